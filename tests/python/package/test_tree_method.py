"""tree_method="hist": the estimators over the binned learner, and what a model file keeps."""

import re
from typing import Any

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, make_regression
from sklearn.metrics import log_loss
from sklearn.utils._param_validation import InvalidParameterError

import _ardentree_core
import ardentree
from ardentree import ArdentreeClassifier, ArdentreeRegressor
from ardentree._estimators import weights_of_mean_one


def test_the_package_forwards_to_the_binned_fit():
    X, y = make_regression(n_samples=300, n_features=5, noise=3.0, random_state=0)
    w = np.linspace(0.5, 3.0, len(y))
    # the core's own defaults, which the package's differ from
    core_defaults: dict[str, Any] = {
        "min_samples_leaf": 10,
        "reg_lambda": 0.0,
        "split_mode": "hybrid_sampled",
    }
    ours = ArdentreeRegressor(
        tree_method="hist", max_bins=16, n_estimators=20, **core_defaults
    ).fit(X, y, sample_weight=w)
    core = _ardentree_core.ArdentreeRegressorCore(n_estimators=20)
    _ardentree_core.fit_hist(core, X, y, weights_of_mean_one(w, on_grid=True), max_bins=16)
    assert ours._core.to_bytes() == core.to_bytes()
    # the exact learner's model is another
    exact = ArdentreeRegressor(n_estimators=20).fit(X, y, sample_weight=w)
    assert exact._core.to_bytes() != core.to_bytes()


@pytest.mark.parametrize("scale", [1.0, 1e-200, 7.3e150])
def test_weights_on_the_grid_have_mean_one_whatever_their_scale(scale):
    w = np.linspace(0.0, 5.0, 1001) * scale
    normalised = weights_of_mean_one(w, on_grid=True)
    assert normalised.mean() == pytest.approx(1.0, rel=1e-8)
    # all-ones weights stay exactly ones, so a weighted fit of them is the unweighted fit
    assert np.array_equal(weights_of_mean_one(np.full(10, 3.0), on_grid=True), np.ones(10))


def test_model_files_record_the_learner_and_refit_to_the_same_model(tmp_path):
    X, y = load_breast_cancer(return_X_y=True)
    model = ArdentreeClassifier(tree_method="hist", max_bins=64, n_estimators=30).fit(X, y)
    model.save_model(tmp_path / "m")
    loaded = ardentree.load_model(tmp_path / "m")
    assert (loaded.tree_method, loaded.max_bins) == ("hist", 64)
    assert np.array_equal(loaded.predict_proba(X), model.predict_proba(X))
    assert loaded.fit(X, y)._core.to_bytes() == model._core.to_bytes()


def test_hist_learns_what_exact_learns():
    X, y = load_breast_cancer(return_X_y=True)
    train, test = slice(0, 400), slice(400, None)
    losses = {}
    for method in ("exact", "hist"):
        model = ArdentreeClassifier(tree_method=method, random_state=1).fit(X[train], y[train])
        losses[method] = log_loss(y[test], model.predict_proba(X[test]))
    assert losses["hist"] < 1.25 * losses["exact"]


def test_missing_categorical_and_early_stopping_go_through_the_binned_fit():
    rng = np.random.default_rng(3)
    n = 600
    frame = pd.DataFrame(
        {
            "x": rng.normal(size=n),
            "colour": pd.Categorical(rng.choice(["red", "green", "blue"], size=n)),
            "z": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
        }
    )
    y = frame["x"] + (frame["colour"] == "red") + 0.1 * rng.normal(size=n)
    for missing in ("impute", "native"):
        model = ArdentreeRegressor(
            tree_method="hist",
            missing=missing,
            n_estimators=500,
            early_stopping_rounds=5,
            validation_fraction=0.2,
        ).fit(frame, y)
        assert 0 < model.best_iteration_ < 500
        assert np.mean((model.predict(frame) - y) ** 2) < 0.1 * np.var(y)


@pytest.mark.parametrize(("value", "fragment"), [(1, "max_bins"), (256, "max_bins")])
def test_max_bins_is_a_checked_parameter(value, fragment):
    X, y = make_regression(n_samples=30, n_features=2, random_state=0)
    with pytest.raises(InvalidParameterError, match=re.escape(f"'{fragment}' parameter")):
        ArdentreeRegressor(tree_method="hist", max_bins=value).fit(X, y)


def _squared_gradient(y, raw, weight):
    return raw - y, np.ones_like(raw)


@pytest.mark.parametrize(
    ("params", "fit_kwargs", "message"),
    [
        (
            {"loss": "poisson"},
            {},
            'tree_method="hist" fits loss="squared_error" and loss="log_loss" only; '
            'loss="poisson" needs tree_method="exact"',
        ),
        ({"loss": _squared_gradient}, {}, 'a callable loss needs tree_method="exact"'),
        (
            {},
            {"init_score": np.zeros(200)},
            'init_score (or init_model) needs tree_method="exact"',
        ),
        (
            {},
            {"eval_set": "two"},
            'tree_method="hist" scores one eval_set; 2 sets needs tree_method="exact"',
        ),
        (
            {},
            {"eval_set": "one", "eval_metric": ["r2", "l2"]},
            'with tree_method="hist" early stopping watches the loss\'s own metric ("l2"): '
            "list it first in eval_metric; watching 'r2' needs tree_method=\"exact\"",
        ),
    ],
    ids=["poisson", "callable", "init_score", "two_eval_sets", "other_metric_first"],
)
def test_what_the_binned_learner_does_not_fit_is_refused_by_name(params, fit_kwargs, message):
    # the binned learner has the task's least squares and logistic losses only, and scores
    # one evaluation set as it goes; a fit asking for more must not silently do less
    X, y = make_regression(n_samples=200, n_features=4, noise=1.0, random_state=1)
    y = y - y.min() + 1.0
    sets = {"one": (X[:50], y[:50]), "two": [(X[:50], y[:50]), (X[50:], y[50:])]}
    if isinstance(fit_kwargs.get("eval_set"), str):
        fit_kwargs = dict(fit_kwargs, eval_set=sets[fit_kwargs["eval_set"]])
    model = ArdentreeRegressor(tree_method="hist", n_estimators=5, **params)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        model.fit(X, y, **fit_kwargs)


def test_more_metrics_are_measured_on_the_kept_iterations():
    X, y = make_regression(n_samples=400, n_features=5, noise=5.0, random_state=2)
    model = ArdentreeRegressor(
        tree_method="hist", n_estimators=300, learning_rate=0.5, early_stopping_rounds=3
    ).fit(X[:300], y[:300], eval_set=(X[300:], y[300:]), eval_metric=["l2", "r2", "rmse"])
    history = model.evals_result_["validation"]
    kept = model.best_iteration_
    assert len(history["l2"]) > kept == len(history["r2"]) == len(history["rmse"])
    # each value is the metric of the staged prediction after that many iterations
    staged = list(model.staged_predict(X[300:]))
    np.testing.assert_allclose(
        history["rmse"], [np.sqrt(np.mean((p - y[300:]) ** 2)) for p in staged], rtol=1e-12
    )
    np.testing.assert_allclose(history["rmse"][-1] ** 2, history["l2"][kept - 1], rtol=1e-9)
    assert model.best_score_["validation"]["r2"] == history["r2"][-1]
