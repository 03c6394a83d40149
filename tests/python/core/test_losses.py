"""The loss table, the inverse links and fit_boosted: named losses, objectives, start scores
and several evaluation sets, against the member fit where they must agree with it."""

import math
import re

import numpy as np
import pytest

import _ardentree_core
from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

RNG = np.random.default_rng(3)
X = RNG.normal(size=(300, 4))
MU = np.exp(0.4 * X[:, 0] - 0.3 * X[:, 1])
COUNTS = RNG.poisson(MU).astype(np.float64)
Y = 2.0 * X[:, 0] - X[:, 2] + 0.3 * RNG.normal(size=300)
LABELS = (Y > 0).astype(np.int64)
CLASSES3 = np.digitize(Y, [-1.0, 1.0]).astype(np.int64)


def exact(message):
    return f"^{re.escape(message)}$"


def test_table_lists_every_loss_with_its_link_metric_and_parameters():
    table = {entry["name"]: entry for entry in _ardentree_core.losses()}
    assert list(table) == [
        "squared_error",
        "absolute_error",
        "quantile",
        "huber",
        "poisson",
        "gamma",
        "tweedie",
        "log_loss",
    ]
    assert {name: e["link"] for name, e in table.items() if e["link"] != "identity"} == {
        "poisson": "log",
        "gamma": "log",
        "tweedie": "log",
        "log_loss": "logit",
    }
    params = {name: [p["name"] for p in e["parameters"]] for name, e in table.items()}
    assert params["quantile"] == ["quantile"] and params["tweedie"] == ["tweedie_power"]
    delta = table["huber"]["parameters"][0]
    assert delta["default"] is None and delta["low"] == 0.0 and delta["high"] == math.inf


@pytest.mark.parametrize(
    ("loss", "scores", "expected"),
    [
        ("squared_error", [-1.5, 0.0, 2.0], [-1.5, 0.0, 2.0]),
        ("poisson", [-1.5, 0.0, 2.0], np.exp([-1.5, 0.0, 2.0])),
        ("log_loss", [0.0], [0.5]),
    ],
)
def test_inverse_link(loss, scores, expected):
    np.testing.assert_array_equal(_ardentree_core.inverse_link(loss, np.array(scores)), expected)


def test_inverse_link_of_class_scores_is_the_models_probability():
    model = ArdentreeClassifierCore(n_estimators=5)
    model.fit(X, CLASSES3)
    raw = model.decision_function(X)
    np.testing.assert_array_equal(
        _ardentree_core.inverse_link("log_loss", raw), model.predict_proba(X)
    )


# The member fits and fit_boosted with the default loss -------------------------------------


@pytest.mark.parametrize(
    ("cls", "target"),
    [
        (ArdentreeRegressorCore, Y),
        (ArdentreeClassifierCore, LABELS),
        (ArdentreeClassifierCore, CLASSES3),
    ],
    ids=["regressor", "binary", "multiclass"],
)
def test_default_loss_is_the_member_fit(cls, target):
    params = dict(n_estimators=30, subsample=0.8)
    member = cls(**params)
    member.fit(X[:200], target[:200], None, X[200:], target[200:], 4)
    core = cls(**params)
    out = _ardentree_core.fit_boosted(
        core, X[:200], target[:200], None, [(X[200:], target[200:])], 4
    )
    assert core.to_bytes() == member.to_bytes()
    assert out["eval_losses"] == [member.validation_loss]
    assert out["loss"] == ("squared_error" if cls is ArdentreeRegressorCore else "log_loss")


# Objectives -------------------------------------------------------------------------------


def squared_error_objective(F):
    return F - Y, np.ones_like(F)


def logistic_objective(F):
    # The built-in clipped sigmoid and hessian floor, in the same order of operations.
    p = np.maximum(np.minimum(1.0 / (1.0 + np.exp(-F)), 0.9999999999), 1e-10)
    return p - LABELS, np.maximum((1.0 - p) * p, 1e-10)


@pytest.mark.parametrize(
    ("cls", "target", "objective"),
    [
        (ArdentreeRegressorCore, Y, squared_error_objective),
        (ArdentreeClassifierCore, LABELS, logistic_objective),
    ],
    ids=["squared_error", "logistic"],
)
@pytest.mark.parametrize("subsample", [1.0, 0.7])
def test_objective_with_a_built_in_gradient_gives_the_built_in_model(
    cls, target, objective, subsample
):
    weights = 1.0 + (np.arange(300) % 4) / 3.0
    builtin = cls(n_estimators=25, subsample=subsample)
    builtin.fit(X, target, weights)
    calls = []

    def counted(F):
        calls.append(F.shape)
        return objective(F)

    custom = cls(n_estimators=25, subsample=subsample)
    out = _ardentree_core.fit_boosted(custom, X, target, weights, objective=counted)
    assert custom.to_bytes() == builtin.to_bytes()
    assert out["loss"] == "custom" and calls == [(300,)] * 25


def test_multiclass_objective_gets_and_returns_one_column_per_class():
    shapes = []

    def objective(F):
        shapes.append(F.shape)
        e = np.exp(F - F.max(axis=1, keepdims=True))
        p = e / e.sum(axis=1, keepdims=True)
        return p - np.eye(3)[CLASSES3], p * (1.0 - p)

    est = ArdentreeClassifierCore(n_estimators=10)
    _ardentree_core.fit_boosted(est, X, CLASSES3, objective=objective)
    assert shapes == [(300, 3)] * 10
    assert (est.predict(X) == CLASSES3).mean() > 0.8


# Named losses --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("loss", "params", "target"),
    [
        ("absolute_error", {}, Y),
        ("quantile", {"quantile": 0.25}, Y),
        ("huber", {}, Y),
        ("huber", {"huber_delta": 0.5}, Y),
        ("poisson", {}, COUNTS),
        ("gamma", {}, COUNTS + 0.5),
        ("tweedie", {"tweedie_power": 1.2}, COUNTS),
    ],
)
def test_named_losses_lower_their_own_validation_loss(loss, params, target):
    est = ArdentreeRegressorCore(n_estimators=40)
    out = _ardentree_core.fit_boosted(
        est, X[:200], target[:200], None, [(X[200:], target[200:])], loss=loss, loss_params=params
    )
    history = out["eval_losses"][0]
    assert len(history) == 40 and history[-1] < history[0]
    assert out["loss"] == loss
    # Every parameter as given; Huber's delta, when not given, as chosen from the targets.
    assert params.items() <= out["loss_params"].items()
    assert all(v is not None and v > 0 for v in out["loss_params"].values())
    assert est.validation_loss == history


def test_quantile_loss_covers_its_level():
    est = ArdentreeRegressorCore(n_estimators=100)
    _ardentree_core.fit_boosted(est, X, Y, loss="quantile", loss_params={"quantile": 0.8})
    coverage = float(np.mean(Y <= est.predict(X)))
    assert 0.75 < coverage < 0.85


def test_evaluation_sets_are_weighted_and_scored_in_order():
    weights = np.where(np.arange(100) < 50, 3.0, 0.0)
    est = ArdentreeRegressorCore(n_estimators=5)
    out = _ardentree_core.fit_boosted(
        est, X[:200], Y[:200], None, [(X[200:], Y[200:], weights), (X[200:250], Y[200:250])]
    )
    # Weight 3 on the first half and 0 on the rest is the first half unweighted.
    np.testing.assert_allclose(out["eval_losses"][0], out["eval_losses"][1], rtol=1e-12)
    # The last set is the one early stopping watches.
    assert est.validation_loss == out["eval_losses"][1]


def test_evaluate_decides_what_early_stopping_watches():
    seen = []
    watched = [5.0, 4.0, 4.5, 4.2, 1.0, 0.5]

    def evaluate(iteration, scores, losses):
        seen.append((iteration, [s.shape for s in scores], len(losses)))
        return watched[iteration - 1]

    est = ArdentreeRegressorCore(n_estimators=6)
    _ardentree_core.fit_boosted(
        est,
        X[:200],
        Y[:200],
        None,
        [(X[200:250], Y[200:250]), (X[250:], Y[250:])],
        2,
        evaluate=evaluate,
    )
    # Patience 2 after the best of 4.0 at iteration 2: stopped after iteration 4.
    assert est.best_iteration == 2 and est.validation_loss == watched[:4]
    assert seen == [(i, [(50,), (50,)], 2) for i in range(1, 5)]


def test_init_score_starts_the_rows_and_leaves_the_model_its_own_trees():
    plain = ArdentreeRegressorCore(n_estimators=10)
    plain.fit(X, Y)
    base = _ardentree_core.trees(plain)["base_score"]
    shifted = ArdentreeRegressorCore(n_estimators=10)
    _ardentree_core.fit_boosted(
        shifted,
        X,
        Y,
        eval_sets=[(X[:50], Y[:50], None, np.full(50, base))],
        init_score=np.full(300, base),
    )
    # The same trees, from the same starting scores, under a base score of 0.
    a, b = _ardentree_core.trees(plain), _ardentree_core.trees(shifted)
    assert b["base_score"] == 0.0 and a["trees"] == b["trees"]
    np.testing.assert_allclose(shifted.predict(X) + base, plain.predict(X), rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        (
            {"loss": "hinge"},
            "loss must be one of squared_error, absolute_error, quantile, huber, poisson, gamma, "
            "tweedie, got 'hinge'",
        ),
        (
            {"loss": "quantile", "loss_params": {"quantile": 0.0}},
            "quantile must be in (0, 1), got 0",
        ),
        (
            {"loss": "poisson", "loss_params": {"tweedie_power": 1.5}},
            "tweedie_power is not a parameter of the poisson loss",
        ),
        (
            {"loss": "quantile", "loss_params": {"quantile": "0.5"}},
            "loss_params values must be numbers or None",
        ),
        ({"loss": "poisson", "y": Y}, "y must be non-negative for the poisson loss"),
        (
            {"loss": "gamma", "y": COUNTS, "eval_sets": [(X, COUNTS + 1.0)]},
            "y must be positive for the gamma loss",
        ),
        (
            {"loss": "gamma", "y": COUNTS + 1.0, "eval_sets": [(X, COUNTS)]},
            "y_val must be positive for the gamma loss",
        ),
        (
            {"loss": "poisson", "y": COUNTS, "sample_weight": (COUNTS == 0) * 1.0},
            "y must have a positive weighted mean for the poisson loss",
        ),
        (
            {"objective": squared_error_objective, "loss": "huber"},
            "give either objective or loss and loss_params, not both",
        ),
        (
            {"objective": lambda F: (F, F, F)},
            "objective must return (gradient, hessian), two arrays of shape (300,)",
        ),
        ({"objective": lambda F: (F[:10], F)}, "objective's gradient must have shape (300,)"),
        ({"init_score": np.zeros((300, 1))}, "init_score must have shape (300,)"),
        (
            {"eval_sets": [(X,)]},
            "eval_sets must hold (X_val, y_val[, weight[, start_scores]]) tuples",
        ),
        ({"eval_sets": [(X[:, :2], Y)]}, "X_val has incorrect number of features"),
        ({"eval_sets": [(X, Y, np.ones(3))]}, "sample_weight length must match X rows"),
        ({"eval_sets": [(X, Y, None, np.zeros(2))]}, "start_scores must have shape (300,)"),
        ({"early_stopping_rounds": 3}, "early_stopping_rounds requires an evaluation set"),
    ],
)
def test_fit_boosted_refuses(kwargs, message):
    kwargs = dict(kwargs)
    y = kwargs.pop("y", Y)
    est = ArdentreeRegressorCore(n_estimators=2)
    with pytest.raises(ValueError, match=exact(message)):
        _ardentree_core.fit_boosted(est, X, y, **kwargs)
    assert not est.fitted


def test_classifier_shapes_follow_its_outputs():
    est = ArdentreeClassifierCore(n_estimators=3)
    with pytest.raises(ValueError, match=exact("init_score must have shape (300, 3)")):
        _ardentree_core.fit_boosted(est, X, CLASSES3, init_score=np.zeros(300))
    with pytest.raises(ValueError, match=exact("loss must be one of log_loss, got 'poisson'")):
        _ardentree_core.fit_boosted(est, X, CLASSES3, loss="poisson")
    with pytest.raises(
        ValueError, match=exact("validation labels must be less than the number of classes")
    ):
        _ardentree_core.fit_boosted(est, X, CLASSES3, eval_sets=[(X, CLASSES3 + 1)])


def test_an_objectives_exception_ends_the_fit_and_keeps_the_model():
    est = ArdentreeRegressorCore(n_estimators=5)
    est.fit(X, Y)
    before = est.to_bytes()

    def failing(F):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        _ardentree_core.fit_boosted(est, X, Y, objective=failing)
    assert est.to_bytes() == before
