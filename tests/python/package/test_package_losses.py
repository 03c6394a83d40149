"""The estimators' losses, custom objectives, evaluation metrics and sets, start scores, and
their model files: what a user of loss=..., eval_metric=..., init_score=... relies on."""

import math
import re
from typing import Any

import numpy as np
import pytest
from sklearn.metrics import mean_absolute_error, mean_poisson_deviance, roc_auc_score

import ardentree
from ardentree import ArdentreeClassifier, ArdentreeRegressor

RNG = np.random.default_rng(5)
X = RNG.normal(size=(400, 4))
MU = np.exp(0.5 * X[:, 0] - 0.4 * X[:, 1])
COUNTS = RNG.poisson(MU).astype(np.float64)
POSITIVE = MU * RNG.gamma(2.0, size=400) / 2.0
Y = 2.0 * X[:, 0] - X[:, 2] + 0.5 * RNG.standard_t(3, size=400)
LABELS = np.where(Y + 0.5 * RNG.normal(size=400) > 0, "up", "down")
SMALL: dict[str, Any] = dict(n_estimators=15, max_depth=2)

# (loss, its parameters, targets, link)
LOSSES: list[tuple[str, dict[str, Any], Any, str]] = [
    ("squared_error", {}, Y, "identity"),
    ("absolute_error", {}, Y, "identity"),
    ("quantile", {"quantile": 0.3}, Y, "identity"),
    ("huber", {}, Y, "identity"),
    ("huber", {"huber_delta": 0.7}, Y, "identity"),
    ("poisson", {}, COUNTS, "log"),
    ("gamma", {}, POSITIVE, "log"),
    ("tweedie", {"tweedie_power": 1.3}, COUNTS, "log"),
]
IDS = [f"{loss}{'_' + '_'.join(map(str, p.values())) if p else ''}" for loss, p, _, _ in LOSSES]


def exact(message):
    return f"^{re.escape(message)}$"


@pytest.fixture(scope="module", params=LOSSES, ids=IDS)
def fitted(request):
    loss, params, y, link = request.param
    model = ArdentreeRegressor(loss=loss, **params, **SMALL).fit(
        X[:300], y[:300], eval_set=(X[300:], y[300:])
    )
    return model, y, link


def test_every_prediction_path_applies_the_link(fitted, tmp_path):
    model, _, link = fitted
    raw = model.predict(X, raw_score=True)
    predicted = model.predict(X)
    assert np.array_equal(predicted, np.exp(raw) if link == "log" else raw)
    stages = list(model.staged_predict(X))
    assert np.array_equal(stages[-1], predicted)
    assert np.array_equal(list(model.staged_predict(X, raw_score=True))[-1], raw)
    assert np.array_equal(model.predict(X, iteration_range=(0, 5)), stages[4])
    assert np.array_equal(
        model.predict(X, iteration_range=(0, 5), raw_score=True),
        list(model.staged_predict(X, raw_score=True))[4],
    )


def test_model_files_round_trip_every_loss(fitted, tmp_path):
    model, _, _ = fitted
    model.save_model(tmp_path / "m")
    loaded = ArdentreeRegressor.load_model(tmp_path / "m")
    assert np.array_equal(loaded.predict(X), model.predict(X))
    assert loaded.get_params() == model.get_params()
    assert loaded.loss_params_ == model.loss_params_
    assert loaded.evals_result_ == model.evals_result_ and loaded.best_score_ == model.best_score_
    # saved again, the file is the same bytes
    loaded.save_model(tmp_path / "again")
    assert (tmp_path / "again").read_bytes() == (tmp_path / "m").read_bytes()


def test_the_own_metric_is_recorded_and_lowered(fitted):
    model, _, _ = fitted
    own = ardentree._params.LOSSES[model.loss]["metric"]
    history = model.evals_result_["validation"][own]
    assert history == list(model.validation_loss_) and history[-1] < history[0]
    assert model.best_score_ == {"validation": {own: history[-1]}}


def test_huber_delta_is_chosen_from_the_targets_spread():
    model = ArdentreeRegressor(loss="huber", **SMALL).fit(X, Y)
    mad = np.median(np.abs(Y - np.median(Y)))
    assert model.loss_params_["huber_delta"] == pytest.approx(1.345 * 1.4826 * mad, rel=1e-12)
    fixed = ArdentreeRegressor(loss="huber", huber_delta=0.7, **SMALL).fit(X, Y)
    assert fixed.loss_params_ == {"huber_delta": 0.7}


@pytest.mark.parametrize(
    ("params", "y", "message"),
    [
        ({"loss": "poisson"}, Y, "y must be non-negative for the poisson loss"),
        ({"loss": "gamma"}, COUNTS, "y must be positive for the gamma loss"),
        (
            {"loss": "hinge"},
            Y,
            "The 'loss' parameter of ArdentreeRegressor must be a str among {'squared_error', "
            "'absolute_error', 'quantile', 'huber', 'poisson', 'gamma', 'tweedie'} or a callable. "
            "Got 'hinge' instead.",
        ),
        (
            {"loss": "quantile", "quantile": 1.0},
            Y,
            "The 'quantile' parameter of ArdentreeRegressor must be a float in the range (0.0, "
            "1.0). Got 1.0 instead.",
        ),
        (
            {"tweedie_power": 2.0},
            Y,
            "The 'tweedie_power' parameter of ArdentreeRegressor must be a float in the range "
            "(1.0, 2.0). Got 2.0 instead.",
        ),
        (
            {"huber_delta": 0.0},
            Y,
            "The 'huber_delta' parameter of ArdentreeRegressor must be a float in the range "
            "(0.0, inf) or None. Got 0.0 instead.",
        ),
        (
            {"loss": "custom"},
            Y,
            "loss='custom' stands for a callable loss, which a model file cannot hold; set loss "
            "to the callable (or to a loss name) to fit again",
        ),
    ],
)
def test_losses_refuse(params, y, message):
    with pytest.raises(ValueError, match=exact(message)):
        ArdentreeRegressor(**params, **SMALL).fit(X, y)


def test_the_classifier_has_the_logistic_loss_alone():
    with pytest.raises(ValueError, match="The 'loss' parameter of ArdentreeClassifier must be"):
        ArdentreeClassifier(loss="poisson").fit(X, LABELS)
    with pytest.raises(TypeError):
        ArdentreeClassifier(quantile=0.5)  # type: ignore[call-arg]


# Custom objectives -----------------------------------------------------------------------


def squared_error(y, raw, weight):
    return raw - y, np.ones_like(raw)


def logistic(y, raw, weight):
    p = np.maximum(np.minimum(1.0 / (1.0 + np.exp(-raw)), 0.9999999999), 1e-10)
    return p - y, np.maximum((1.0 - p) * p, 1e-10)


@pytest.mark.parametrize(
    ("cls", "y", "objective"),
    [(ArdentreeRegressor, Y, squared_error), (ArdentreeClassifier, LABELS, logistic)],
    ids=["regressor", "binary"],
)
def test_a_callable_with_the_built_in_gradient_gives_the_built_in_model(cls, y, objective):
    params: dict[str, Any] = dict(
        n_estimators=30, subsample=0.8, validation_fraction=0.2, early_stopping_rounds=4
    )
    weights = 1.0 + (np.arange(400) % 3)
    builtin = cls(**params).fit(X, y, weights)
    seen = []

    def recorded(y_true, raw, weight):
        seen.append((y_true.dtype, raw.shape, None if weight is None else weight.shape))
        return objective(y_true, raw, weight)

    custom = cls(loss=recorded, **params).fit(X, y, weights)
    assert custom._core.to_bytes() == builtin._core.to_bytes()
    assert custom.evals_result_ == builtin.evals_result_
    # the training rows of the validation_fraction split, their targets and weights
    target_dtype = np.float64 if cls is ArdentreeRegressor else np.int64
    assert seen[0] == (target_dtype, (320,), (320,))
    assert len(seen) == len(builtin.validation_loss_)


def test_a_multiclass_callable_takes_and_returns_a_column_per_class():
    y = np.digitize(Y, [-1.0, 1.0])
    shapes = []

    def softmax(y_true, raw, weight):
        shapes.append(raw.shape)
        e = np.exp(raw - raw.max(axis=1, keepdims=True))
        p = e / e.sum(axis=1, keepdims=True)
        return p - np.eye(3)[y_true], p * (1.0 - p)

    model = ArdentreeClassifier(loss=softmax, **SMALL).fit(X, y)
    assert shapes == [(400, 3)] * 15
    assert model.score(X, y) > 0.7


def test_a_callable_model_saves_as_custom_and_predicts(tmp_path):
    model = ArdentreeRegressor(loss=squared_error, **SMALL).fit(X, Y)
    model.save_model(tmp_path / "m")
    loaded = ArdentreeRegressor.load_model(tmp_path / "m")
    assert loaded.loss == "custom" and np.array_equal(loaded.predict(X), model.predict(X))
    with pytest.raises(ValueError, match="^loss='custom' stands for a callable loss"):
        loaded.fit(X, Y)
    assert np.array_equal(
        loaded.set_params(loss=squared_error).fit(X, Y).predict(X), model.predict(X)
    )


@pytest.mark.parametrize(
    ("objective", "message"),
    [
        (
            lambda y, raw, w: raw - y,
            "objective must return (gradient, hessian), two arrays of shape (400,)",
        ),
        (lambda y, raw, w: (raw[:5], raw), "objective's gradient must have shape (400,)"),
    ],
)
def test_a_callable_returning_the_wrong_shape_is_refused(objective, message):
    with pytest.raises(ValueError, match=exact(message)):
        ArdentreeRegressor(loss=objective, **SMALL).fit(X, Y)


# Metrics and evaluation sets -------------------------------------------------------------


def test_eval_metric_names_callables_and_triples_are_recorded_per_set():
    def mean_bias(y, p, w):
        return float(np.average(p - y, weights=w))

    def coverage(y, p, w):
        return ("coverage", float(np.mean(y <= p)), True)

    sets = [(X[:100], Y[:100]), (X[100:200], Y[100:200])]
    weights = [None, np.linspace(0.0, 2.0, 100)]
    model = ArdentreeRegressor(loss="quantile", quantile=0.7, **SMALL).fit(
        X[200:],
        Y[200:],
        eval_set=sets,
        eval_sample_weight=weights,
        eval_metric=["mae", mean_bias, coverage, "quantile"],
    )
    assert list(model.evals_result_) == ["validation_0", "validation_1"]
    for (Xs, ys), w, name in zip(sets, weights, model.evals_result_, strict=True):
        history = model.evals_result_[name]
        assert list(history) == ["mae", "mean_bias", "coverage", "quantile"]
        assert all(len(values) == 15 for values in history.values())
        p = model.predict(Xs)
        assert history["mae"][-1] == pytest.approx(mean_absolute_error(ys, p, sample_weight=w))
        assert history["coverage"][-1] == np.mean(ys <= p)
        # the loss's own metric is the core's pinball loss, weighted as the set is
        d = ys - p
        pinball = np.average(np.where(d > 0, 0.7 * d, -0.3 * d), weights=w)
        assert history["quantile"][-1] == pytest.approx(pinball, rel=1e-12)
    # early stopping (and validation_loss_) watch the first metric on the last set
    assert list(model.validation_loss_) == model.evals_result_["validation_1"]["mae"]


def test_early_stopping_watches_the_first_metric_on_the_last_set():
    y = LABELS
    sets = [(X[:100], y[:100]), (X[100:200], y[100:200])]
    model = ArdentreeClassifier(n_estimators=100, early_stopping_rounds=3, learning_rate=0.5).fit(
        X[200:], y[200:], eval_set=sets, eval_metric=["auc", "log_loss"]
    )
    auc = model.evals_result_["validation_1"]["auc"]
    # higher is better: the kept iteration is the best AUC, the last one within the patience
    best = model.best_iteration_
    assert auc[best - 1] == max(auc) and len(auc) <= best + 3
    assert model.best_score_["validation_1"]["auc"] == auc[best - 1]
    proba = model.predict_proba(X[100:200])[:, 1]
    assert auc[best - 1] == pytest.approx(roc_auc_score(y[100:200] == "up", proba))
    assert set(model.best_score_) == {"validation_0", "validation_1"}


@pytest.mark.parametrize(
    ("eval_metric", "message"),
    [
        (
            "auc",
            "eval_metric must name one of l2, rmse, mae, r2, quantile, huber, poisson, gamma, "
            "tweedie, got 'auc'",
        ),
        ([], "eval_metric must name at least one metric"),
        (["mae", "mae"], "eval_metric names 'mae' twice"),
        ([3], "eval_metric must be a metric name, a callable or a list of them, got int"),
        (
            "huber",
            "eval_metric 'huber' needs a delta: set huber_delta, or fit with loss='huber', "
            "which chooses one",
        ),
        (lambda y, p, w: "bad", "eval_metric '<lambda>' must return a number, got str"),
    ],
)
def test_eval_metric_refuses(eval_metric, message):
    with pytest.raises(ValueError, match=exact(message)):
        ArdentreeRegressor(**SMALL).fit(X, Y, eval_set=(X, Y), eval_metric=eval_metric)


def test_the_poisson_metric_of_a_least_squares_model_needs_positive_predictions():
    model = ArdentreeRegressor(loss="poisson", **SMALL).fit(
        X, COUNTS, eval_set=(X, COUNTS), eval_metric=["mae", "poisson"]
    )
    assert model.evals_result_["validation"]["poisson"][-1] == pytest.approx(
        mean_poisson_deviance(COUNTS, model.predict(X)), rel=1e-9
    )
    with pytest.raises(ValueError, match="^eval_metric 'poisson' needs positive predictions"):
        ArdentreeRegressor(**SMALL).fit(X, Y, eval_set=(X, Y), eval_metric="poisson")


def test_verbose_lines_show_every_set_and_metric(capsys):
    ArdentreeRegressor(n_estimators=2, verbose=2).fit(
        X[:300],
        Y[:300],
        eval_set=[(X[300:350], Y[300:350]), (X[350:], Y[350:])],
        eval_metric=["l2", "mae"],
    )
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2
    assert re.fullmatch(
        r"\[2/2\] \d+\.\d\d s, training l2 \S+, validation_0 l2 \S+, validation_0 mae \S+, "
        r"validation_1 l2 \S+, validation_1 mae \S+, best iteration 2",
        lines[1],
    ), lines[1]


# Start scores ----------------------------------------------------------------------------


def test_init_score_gives_a_model_of_its_own_trees():
    plain = ArdentreeRegressor(**SMALL).fit(X, Y, eval_set=(X[:50], Y[:50]))
    base = plain.predict(X[:1], iteration_range=(0, 0))[0]
    shifted = ArdentreeRegressor(**SMALL).fit(
        X,
        Y,
        init_score=np.full(400, base),
        eval_set=(X[:50], Y[:50]),
        eval_init_score=[np.full(50, base)],
    )
    # the same trees from the same start; the model's own initial score is 0
    assert shifted.predict(X[:1], iteration_range=(0, 0))[0] == 0.0
    assert shifted.dump_model()["trees"] == plain.dump_model()["trees"]
    np.testing.assert_allclose(shifted.predict(X) + base, plain.predict(X), rtol=0, atol=1e-12)
    assert shifted.evals_result_ == plain.evals_result_


def test_init_model_continues_from_its_raw_scores():
    y = COUNTS
    first = ArdentreeRegressor(loss="poisson", **SMALL).fit(X, y)
    second = ArdentreeRegressor(loss="poisson", **SMALL).fit(
        X, y, init_model=first, eval_set=(X, y)
    )
    raw = first.predict(X, raw_score=True) + second.predict(X, raw_score=True)
    start = mean_poisson_deviance(y, first.predict(X))
    assert mean_poisson_deviance(y, np.exp(raw)) < start
    # the evaluation set started from the first model's raw scores too
    assert second.evals_result_["validation"]["poisson"][0] < start
    with pytest.raises(ValueError, match="^init_model predicts through the log link"):
        ArdentreeRegressor(**SMALL).fit(X, y, init_model=first)
    with pytest.raises(ValueError, match="^init_model must be a fitted ArdentreeRegressor"):
        ArdentreeRegressor(**SMALL).fit(X, y, init_model=ArdentreeClassifier())


def test_init_model_of_a_classifier_needs_its_classes():
    first = ArdentreeClassifier(**SMALL).fit(X, LABELS)
    second = ArdentreeClassifier(**SMALL).fit(X, LABELS, init_model=first)
    raw = first.decision_function(X) + second.decision_function(X)
    assert np.mean((raw > 0) == (LABELS == "up")) >= first.score(X, LABELS)
    with pytest.raises(ValueError, match="^init_model must have been fitted on the same classes"):
        ArdentreeClassifier(**SMALL).fit(X, np.where(LABELS == "up", "a", "b"), init_model=first)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        (
            {"init_score": np.zeros(3)},
            "init_score must have one row of raw scores per row of its X (400), got shape (3,)",
        ),
        ({"init_score": np.full(400, np.inf)}, "init_score must be finite"),
        ({"init_score": np.zeros((400, 2))}, "init_score must have shape (400,)"),
    ],
)
def test_init_score_refuses(kwargs, message):
    with pytest.raises(ValueError, match=exact(message)):
        ArdentreeRegressor(**SMALL).fit(X, Y, **kwargs)


def test_dask_scores_a_log_link_model_as_predict_does():
    da = pytest.importorskip("dask.array")
    import ardentree.dask as ad

    model = ArdentreeRegressor(loss="gamma", **SMALL).fit(X, POSITIVE)
    lazy = ad.predict(model, da.from_array(X, chunks=(150, -1)))
    assert np.array_equal(lazy.compute(scheduler="sync"), model.predict(X))


def test_plot_metric_draws_every_set_and_metric():
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    model = ArdentreeRegressor(**SMALL).fit(
        X, Y, eval_set=[(X[:50], Y[:50]), (X[50:100], Y[50:100])], eval_metric=["l2", "mae"]
    )
    ax = ardentree.plot_metric(model)
    labels = [line.get_label() for line in ax.get_lines()]
    assert labels[:4] == [
        "validation_0 l2",
        "validation_0 mae",
        "validation_1 l2",
        "validation_1 mae",
    ]
    assert math.isclose(
        ax.get_lines()[1].get_ydata()[-1], model.evals_result_["validation_0"]["mae"][-1]
    )
