"""Extreme finite inputs: targets and weights whose scale the core's arithmetic cannot take
are rescaled (weights) or refused (targets), never turned into NaN or a constant model."""

import re
from typing import Any

import numpy as np
import pytest
from sklearn.metrics import r2_score

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore
from ardentree import ArdentreeClassifier, ArdentreeRegressor
from ardentree._estimators import validation_rows

SMALL: dict[str, Any] = {"n_estimators": 40, "min_samples_leaf": 3}
# What a package model needs to be the model of a core's own fit: one of the core's split
# modes and its reg_lambda (the package's defaults are "multi" and 1).
AS_CORE: dict[str, Any] = {"split_mode": "hybrid_sampled", "reg_lambda": 0.0}


@pytest.fixture(scope="module")
def linear():
    """y = 3 x0 - 2 x1 plus noise: 300 rows, 4 features; y ranges over 17.7."""
    rng = np.random.default_rng(7)
    X = rng.normal(size=(300, 4))
    return X, 3.0 * X[:, 0] - 2.0 * X[:, 1] + 0.1 * rng.normal(size=300)


def with_value(y, index, value):
    y = y.copy()
    y[index] = value
    return y


@pytest.mark.parametrize(
    ("make_y", "message"),
    [
        # predicted NaN, and the command line wrote empty cells
        (
            lambda y: with_value(y, 5, 1e308),
            "y must have absolute values of at most 1e+100 (larger targets overflow squared "
            "residuals in training), got 1e+308; rescale it",
        ),
        # squared sums overflowed and every split was skipped: a constant model
        (
            lambda y: y * 1e200,
            "y must have absolute values of at most 1e+100 (larger targets overflow squared "
            "residuals in training), got 9.72e+200; rescale it",
        ),
        (
            lambda y: with_value(y, 0, -1e101),
            "y must have absolute values of at most 1e+100 (larger targets overflow squared "
            "residuals in training), got 1e+101; rescale it",
        ),
        # residual mass below the learner's zero: a constant model again
        (
            lambda y: y * 1e-20,
            "y must be constant or vary by at least 1e-10 (the learner treats smaller residuals "
            "as zero), got a range of 1.77e-19; rescale it",
        ),
        (
            lambda y: 1.0 + y * 1e-12,
            "y must be constant or vary by at least 1e-10 (the learner treats smaller residuals "
            "as zero), got a range of 1.77e-11; rescale it",
        ),
    ],
    ids=["one_1e308", "times_1e200", "minus_1e101", "times_1e-20", "one_plus_tiny"],
)
def test_targets_beyond_the_arithmetic_are_refused(linear, make_y, message):
    X, y = linear
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        ArdentreeRegressor(**SMALL).fit(X, make_y(y))


def test_validation_targets_are_bounded_too(linear):
    X, y = linear
    with pytest.raises(
        ValueError,
        match=re.escape(
            "eval_set: y_val must have absolute values of at most 1e+100 (larger targets "
            "overflow squared residuals in training), got 1e+308; rescale it"
        ),
    ):
        ArdentreeRegressor(**SMALL).fit(X, y, eval_set=(X[:5], with_value(y[:5], 0, 1e308)))


@pytest.mark.parametrize("scale", [2.0**300, 2.0**-25, 1e90, 1e-8])
def test_large_or_small_targets_within_bounds_fit_as_well(linear, scale):
    X, y = linear
    plain = ArdentreeRegressor(**SMALL).fit(X, y).predict(X)
    scaled = ArdentreeRegressor(**SMALL).fit(X, y * scale).predict(X)
    assert np.isfinite(scaled).all()
    # a power of two scales every sum exactly; other factors round
    if np.frexp(scale)[0] == 0.5:
        assert np.array_equal(scaled / scale, plain)
    np.testing.assert_allclose(scaled / scale, plain, rtol=0, atol=1e-12)
    assert r2_score(y, scaled / scale) == pytest.approx(r2_score(y, plain), abs=1e-12)


def test_a_constant_target_is_fine(linear):
    X, _ = linear
    model = ArdentreeRegressor(**SMALL).fit(X, np.full(len(X), 7.5))
    np.testing.assert_allclose(model.predict(X), 7.5)


@pytest.mark.parametrize("factor", [1e300, 1e-20, 1e-300, 3.0])
@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_the_scale_of_the_weights_does_not_matter(linear, kind, factor):
    # uniform weights of 1e300 gave R^2 0.0 against 0.96 unweighted; 1e-20 gave
    # predictions about 500 times too small
    X, y = linear
    # A mode whose choices move continuously with the weights: "multi" screens its
    # directions on binned projections, where a last-bit change of a weight can move a row to
    # the next bin and so pick another direction.
    params = {**SMALL, "split_mode": "hybrid_sampled"}
    if kind == "regressor":
        model, target, predict = ArdentreeRegressor(**params), y, "predict"
    else:
        model, target, predict = ArdentreeClassifier(**params), y > 0, "predict_proba"
    w = np.random.default_rng(3).uniform(0.0, 2.0, len(y))
    for weights, reference in ((np.ones(len(y)), None), (w, w)):
        expected = getattr(model.fit(X, target, sample_weight=reference), predict)(X)
        scaled = getattr(model.fit(X, target, sample_weight=weights * factor), predict)(X)
        np.testing.assert_allclose(scaled, expected, rtol=0, atol=1e-12)


def test_the_raw_core_shows_why(linear):
    # the same weights straight into the core: the fault the package works around
    X, y = linear
    core = ArdentreeRegressorCore(**SMALL)
    core.fit(X, y, np.full(len(y), 1e300))
    assert r2_score(y, core.predict(X)) < 0.1
    assert (
        r2_score(
            y,
            ArdentreeRegressor(**SMALL).fit(X, y, sample_weight=np.full(len(y), 1e300)).predict(X),
        )
        > 0.9
    )


@pytest.mark.parametrize(
    "weights", [np.ones(300), 1.0, np.full(300, 0.25)], ids=["ones", "scalar_one", "quarters"]
)
@pytest.mark.parametrize("cls", [ArdentreeRegressor, ArdentreeClassifier])
def test_uniform_weights_give_the_unweighted_model_bit_for_bit(linear, cls, weights):
    # their mean divides them to exactly 1.0, which the core treats as no weights
    X, y = linear
    target = y if cls is ArdentreeRegressor else (y > 0).astype(int)
    plain = cls(**SMALL).fit(X, target)._core.to_bytes()
    assert cls(**SMALL).fit(X, target, sample_weight=weights)._core.to_bytes() == plain


def test_the_core_gets_weights_of_mean_one(linear):
    X, y = linear
    labels = (y > 0).astype(int)
    w = np.linspace(0.5, 7.0, len(y))
    core = ArdentreeClassifierCore(**SMALL, **AS_CORE)
    core.fit(X, labels, w / w.mean())
    ours = ArdentreeClassifier(**SMALL, **AS_CORE).fit(X, labels, sample_weight=w)
    assert ours._core.to_bytes() == core.to_bytes()


def test_training_rows_of_weight_zero_only_are_refused(linear):
    # every row of weight > 0 is held out for validation: the core would fit weights of 0
    X, y = linear
    _, val = validation_rows(len(y), 0.5, 0, None)
    weights = np.zeros(len(y))
    weights[val] = 1.0
    with pytest.raises(
        ValueError,
        match=re.escape(
            "validation_fraction leaves only rows of weight 0 for training; use a smaller fraction"
        ),
    ):
        ArdentreeRegressor(validation_fraction=0.5, **SMALL).fit(X, y, sample_weight=weights)
