"""The scikit-learn estimators: labels, shapes, parameter checks, validation sets, pickling."""

import copy
import pickle
import re
from typing import Any

import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.datasets import make_classification, make_regression
from sklearn.exceptions import NotFittedError
from sklearn.metrics import accuracy_score, log_loss, r2_score
from sklearn.utils._param_validation import InvalidParameterError

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore
from ardentree import ArdentreeClassifier, ArdentreeRegressor
from ardentree._estimators import validation_rows

SMALL: dict[str, Any] = {"n_estimators": 15, "min_samples_leaf": 3}
# What a package model needs to be the model of a core's own fit: one of the core's split
# modes and its reg_lambda (the package's defaults are "multi" and 1).
AS_CORE: dict[str, Any] = {"split_mode": "hybrid_sampled", "reg_lambda": 0.0}


@pytest.fixture(scope="module")
def three_classes():
    X, y = make_classification(
        n_samples=150, n_features=5, n_informative=3, n_classes=3, random_state=1
    )
    return X, y


@pytest.fixture(scope="module")
def regression_data():
    return make_regression(n_samples=120, n_features=4, noise=5.0, random_state=2)


def same(a, b):
    """Bit-for-bit equality, the promise of the core."""
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b)


# A thin layer: the package's predictions are the core's -------------------------------


def test_regressor_predicts_what_the_core_predicts(regression_data):
    X, y = regression_data
    w = np.linspace(0.5, 2.0, len(y))
    ours = ArdentreeRegressor(subsample=0.7, random_state=5, **SMALL, **AS_CORE).fit(
        X, y, sample_weight=w
    )
    core = ArdentreeRegressorCore(subsample=0.7, random_state=5, **SMALL, **AS_CORE)
    # the package hands the core its weights divided by their mean
    core.fit(X, y, w / w.mean())
    assert same(ours.predict(X), core.predict(X))


def test_classifier_maps_labels_onto_core_indices(three_classes):
    # Labels that sort as 0, 1, 2 after mapping: "ant" < "bee" < "cat".
    X, y = three_classes
    labels = np.array(["ant", "bee", "cat"])[y]
    ours = ArdentreeClassifier(**SMALL, **AS_CORE).fit(X, labels)
    core = ArdentreeClassifierCore(**SMALL, **AS_CORE)
    core.fit(X, y)
    assert same(ours.predict_proba(X), core.predict_proba(X))
    assert same(ours.decision_function(X), core.decision_function(X))
    assert list(ours.predict(X)) == list(np.array(["ant", "bee", "cat"])[core.predict(X)])


# Labels -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "classes",
    [
        np.array(["no", "yes"]),
        np.array([3, 7, 11]),  # non-contiguous integers
        np.array([-5, 0]),  # a negative label must not reach the core as -5
        np.array([False, True]),
        np.array([1.0, 2.0, 4.0]),
        np.array(["b", "a", "c"], dtype=object),  # object dtype, unsorted
    ],
    ids=["strings", "sparse_ints", "negative", "bools", "floats", "objects"],
)
def test_any_labels_round_trip(three_classes, classes):
    X, y = three_classes
    y = y % len(classes)
    labels = classes[y]
    model = ArdentreeClassifier(**SMALL).fit(X, labels)
    assert list(model.classes_) == sorted(classes.tolist())
    assert model.n_classes_ == len(classes)
    predicted = model.predict(X)
    assert predicted.dtype == model.classes_.dtype
    # predict_proba's columns follow classes_
    proba = model.predict_proba(X)
    assert proba.shape == (len(X), len(classes))
    assert list(predicted) == list(model.classes_[np.argmax(proba, axis=1)])
    assert model.score(X, labels) > 0.6


@pytest.mark.parametrize(
    ("n_classes", "decision_shape"),
    [(1, (40,)), (2, (40,)), (3, (40, 3))],
)
def test_output_shapes(three_classes, n_classes, decision_shape):
    X, y = three_classes
    X, y = X[:40], y[:40] % n_classes
    model = ArdentreeClassifier(**SMALL).fit(X, np.array(["p", "q", "r"])[y])
    assert model.predict_proba(X).shape == (40, n_classes)
    assert model.decision_function(X).shape == decision_shape
    assert model.predict_proba(X[:0]).shape == (0, n_classes)
    if n_classes == 1:
        assert (model.predict(X) == "p").all()
        assert (model.predict_proba(X) == 1.0).all()
    if n_classes == 2:
        # positive scores mean classes_[1]
        assert list(model.predict(X)) == list(np.where(model.decision_function(X) > 0, "q", "p"))


def test_classifier_refuses_continuous_targets():
    X = np.arange(20.0).reshape(10, 2)
    with pytest.raises(ValueError, match="Unknown label type"):
        ArdentreeClassifier().fit(X, np.linspace(0, 1, 10))


# Parameter checks at fit --------------------------------------------------------------

INT_RANGE = "an int in the range [0, 2147483647]"
RANDOM_STATES = (
    "an int in the range [-2147483648, 2147483647], an instance of "
    "'numpy.random.mtrand.RandomState', an instance of 'numpy.random._generator.Generator' "
    "or None"
)
SPLIT_MODES = "a str among {'sefr_only', 'axis_fallback', 'hybrid_sampled', 'hybrid', 'multi'}"


@pytest.mark.parametrize(
    ("param", "value", "allowed"),
    [
        ("n_estimators", -1, INT_RANGE),
        ("n_estimators", 2**31, INT_RANGE),  # would wrap in the core's 32-bit count
        ("n_estimators", 10.0, INT_RANGE),
        ("max_depth", -1, INT_RANGE),
        ("min_samples_leaf", 0, "an int in the range [1, 2147483647]"),
        ("min_samples_split", 1, "an int in the range [2, 2147483647]"),
        ("learning_rate", 0.0, "a float in the range (0.0, inf)"),
        ("learning_rate", float("nan"), "a float in the range (0.0, inf)"),
        ("learning_rate", float("inf"), "a float in the range (0.0, inf)"),
        ("learning_rate", "0.1", "a float in the range (0.0, inf)"),
        ("subsample", 0.0, "a float in the range (0.0, 1.0]"),
        ("subsample", 1.5, "a float in the range (0.0, 1.0]"),
        ("reg_lambda", -1.0, "a float in the range [0.0, inf)"),
        ("split_mode", "Hybrid", SPLIT_MODES),  # names are case-sensitive
        ("split_mode", 2, SPLIT_MODES),
        ("random_state", 2**31, RANDOM_STATES),
        ("random_state", "seed", RANDOM_STATES),
        ("early_stopping_rounds", -1, INT_RANGE),
        ("validation_fraction", 1.0, "a float in the range (0.0, 1.0) or None"),
        ("time_limit", -1.0, "a float in the range [0.0, inf]"),
    ],
)
@pytest.mark.parametrize("cls", [ArdentreeClassifier, ArdentreeRegressor])
def test_fit_refuses_bad_parameters(regression_data, cls, param, value, allowed):
    X, y = regression_data
    model = cls(**{param: value})  # stored as given, checked at fit
    assert model.get_params()[param] is value
    message = f"The {param!r} parameter of {cls.__name__} must be {allowed}. Got {value!r} instead."
    with pytest.raises(InvalidParameterError, match=f"^{re.escape(message)}$"):
        model.fit(X, y > 0)
    with pytest.raises(NotFittedError):
        model.predict(X)


@pytest.mark.parametrize(
    ("param", "value", "message"),
    [
        # an int too large for a float gave OverflowError; the core would see infinity
        ("learning_rate", 10**400, "a float in the range (0.0, inf). Got inf instead."),
        ("validation_fraction", 0, "a float in the range (0.0, 1.0) or None. Got 0.0 instead."),
    ],
)
def test_ints_of_float_parameters_are_checked_as_the_float_the_core_gets(
    regression_data, param, value, message
):
    X, y = regression_data
    message = f"The {param!r} parameter of ArdentreeRegressor must be {message}"
    with pytest.raises(InvalidParameterError, match=f"^{re.escape(message)}$"):
        ArdentreeRegressor(**{param: value}).fit(X, y)


def test_parameters_are_checked_even_with_scikit_learns_checks_off(regression_data):
    # skip_parameter_validation switches off scikit-learn's own estimators' checks; a count
    # past 32 bits must still be refused before it reaches the core
    X, y = regression_data
    message = (
        "The 'n_estimators' parameter of ArdentreeRegressor must be an int in the range "
        "[0, 2147483647]. Got 2147483648 instead."
    )
    with sklearn.config_context(skip_parameter_validation=True):
        with pytest.raises(InvalidParameterError, match=f"^{re.escape(message)}$"):
            ArdentreeRegressor(n_estimators=2**31).fit(X, y)


@pytest.mark.parametrize(
    "params",
    [
        {"n_estimators": 0, "max_depth": 0},
        {"n_estimators": np.int64(3), "learning_rate": np.float32(0.5)},  # NumPy scalars
        {"subsample": 1.0, "reg_lambda": 0.0, "time_limit": float("inf")},
        {"random_state": -(2**31)},
        {"random_state": 2**31 - 1, "min_samples_leaf": 2**31 - 1, "min_samples_split": 2**31 - 1},
        {"random_state": np.random.default_rng(0), "validation_fraction": 0.5},
    ],
)
def test_fit_accepts_the_ends_of_every_range(regression_data, params):
    X, y = regression_data
    model = ArdentreeRegressor(**params).fit(X, y)
    assert model.predict(X).shape == y.shape


def test_tree_count_must_fit_the_core_counter(three_classes):
    # three classes grow three trees per iteration; 3 * 1e9 trees overflow 32 bits
    X, y = three_classes
    with pytest.raises(ValueError, match=r"^n_estimators \* n_classes must be at most"):
        ArdentreeClassifier(n_estimators=10**9).fit(X, y)


# scikit-learn checks the weights' shape, sign and finiteness, in its own words; a scalar
# weight and all-zero weights (which scikit-learn refuses itself from 1.9 on) are checked here.
ZERO_WEIGHTS = (
    "sample_weight is zero for every row",
    "Sample weights must contain at least one non-zero number.",
)


@pytest.mark.parametrize(
    ("weights", "messages"),
    [
        (-np.ones(120), ["Negative values in data passed to `sample_weight`."]),
        (np.full(120, np.nan), ["Input sample_weight contains NaN."]),
        (
            np.full(120, np.inf),
            ["Input sample_weight contains infinity or a value too large for dtype('float64')."],
        ),
        (np.nan, ["sample_weight must be finite"]),  # a scalar is broadcast unchecked
        (np.inf, ["sample_weight must be finite"]),
        (np.zeros(120), ZERO_WEIGHTS),
        (0.0, ZERO_WEIGHTS),
        (np.ones(119), ["sample_weight.shape == (119,), expected (120,)!"]),
        (
            np.ones((120, 1)),
            [
                "Sample weights must be 1D array or scalar, got 2D array. "
                "Expected either a scalar value or a 1D array of length 120."
            ],
        ),
    ],
)
def test_fit_refuses_bad_sample_weight(regression_data, weights, messages):
    X, y = regression_data
    with pytest.raises(ValueError) as caught:
        ArdentreeRegressor().fit(X, y, sample_weight=weights)
    assert str(caught.value) in messages


@pytest.mark.parametrize(
    "bad_fit",
    [
        lambda m, X, y: m.set_params(subsample=0.0).fit(X, y),  # refused parameter
        lambda m, X, y: m.fit(X[:, :2], y, sample_weight=-np.ones(len(y))),  # after X was checked
    ],
)
def test_failed_refit_keeps_the_previous_model(regression_data, bad_fit):
    X, y = regression_data
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])])
    model = ArdentreeRegressor(**SMALL).fit(frame, y)
    before = (
        model.predict(frame),
        model.n_features_in_,
        list(model.feature_names_in_),
        model.best_iteration_,
    )
    with pytest.raises(ValueError):
        bad_fit(model, X, y)
    model.set_params(subsample=1.0)
    after = (
        model.predict(frame),
        model.n_features_in_,
        list(model.feature_names_in_),
        model.best_iteration_,
    )
    np.testing.assert_array_equal(after[0], before[0])
    assert after[1:] == before[1:]


# random_state -------------------------------------------------------------------------


def test_random_state_none_means_zero_and_generators_reseed(regression_data):
    X, y = regression_data
    params: dict[str, Any] = dict(SMALL, subsample=0.5)
    zero = ArdentreeRegressor(random_state=0, **params).fit(X, y).predict(X)
    assert same(ArdentreeRegressor(random_state=None, **params).fit(X, y).predict(X), zero)
    # a generator hands each fit a new seed, so two fits from one generator differ
    model = ArdentreeRegressor(random_state=np.random.RandomState(0), **params)
    first = model.fit(X, y).predict(X)
    assert not same(model.fit(X, y).predict(X), first)


# Validation sets and early stopping ---------------------------------------------------


def test_validation_fraction_equals_eval_set_of_the_same_rows(three_classes):
    X, y = three_classes
    labels = np.array(["x", "y", "z"])[y]
    weights = np.linspace(0.5, 1.5, len(y))
    params: dict[str, Any] = dict(n_estimators=200, early_stopping_rounds=5, random_state=3)
    split = ArdentreeClassifier(validation_fraction=0.3, **params).fit(X, labels, weights)
    train, val = validation_rows(len(y), 0.3, 3, y)
    explicit = ArdentreeClassifier(**params).fit(
        X[train], labels[train], weights[train], eval_set=(X[val], labels[val])
    )
    assert same(split.predict_proba(X), explicit.predict_proba(X))
    assert same(split.validation_loss_, explicit.validation_loss_)
    # early stopping kept the best iteration and recorded the patience after it
    assert 1 <= split.best_iteration_ < 200
    assert (
        len(split.validation_loss_) == split.best_iteration_ + 5
        or len(split.validation_loss_) == 200
    )
    assert split.validation_loss_[split.best_iteration_ - 1] == split.validation_loss_.min()


def test_validation_split_is_stratified_and_keeps_row_order():
    y = np.array([0] * 80 + [1] * 20)
    train, val = validation_rows(len(y), 0.25, seed=-7, stratify=y)
    assert np.bincount(y[val]).tolist() == [20, 5]
    assert np.all(np.diff(train) > 0) and np.all(np.diff(val) > 0)
    assert sorted(np.concatenate([train, val]).tolist()) == list(range(100))


def test_regressor_records_validation_mse(regression_data):
    X, y = regression_data
    model = ArdentreeRegressor(validation_fraction=0.25, **SMALL).fit(X, y)
    train, val = validation_rows(len(y), 0.25, 0, None)
    assert len(model.validation_loss_) == 15 == model.best_iteration_
    mse = np.mean((y[val] - model.predict(X[val])) ** 2)
    assert model.validation_loss_[-1] == pytest.approx(mse, rel=1e-12)


@pytest.mark.parametrize(
    ("kwargs", "fit_kwargs", "message"),
    [
        (
            {"early_stopping_rounds": 5},
            {},
            "early_stopping_rounds > 0 needs a validation set: "
            "set validation_fraction or pass eval_set",
        ),
        (
            {"validation_fraction": 0.2},
            {"eval_set": "pair"},
            "give either eval_set or validation_fraction, not both",
        ),
        (
            {},
            {"eval_set": "single"},
            "eval_set must be a pair (X_val, y_val) or a list of such pairs",
        ),
        # a list is a list of pairs, so a list [X_val, y_val] is two sets, neither a pair
        (
            {},
            {"eval_set": "list_pair"},
            "eval_set must be a pair (X_val, y_val) or a list of such pairs",
        ),
        ({}, {"eval_set": "empty_list"}, "eval_set must hold at least one (X_val, y_val) pair"),
        (
            {},
            {"eval_set": "two_sets", "eval_sample_weight": [None]},
            "eval_sample_weight must be a list with one entry per eval_set pair (2)",
        ),
        (
            {},
            {"eval_sample_weight": [None]},
            "eval_sample_weight and eval_init_score need an eval_set",
        ),
        (
            {},
            {"eval_set": "pair", "init_score": "zeros"},
            "init_score needs eval_init_score for every eval_set pair",
        ),
        ({}, {"eval_set": "short_y"}, "eval_set: X_val has 10 rows but y_val has 9"),
        ({}, {"eval_set": "column_y"}, "eval_set: y_val must be 1-D, got shape (10, 1)"),
        ({}, {"eval_set": "unseen"}, "eval_set: y_val holds labels not seen in y"),
        (
            {},
            {"eval_set": "narrow"},
            "eval_set: X_val has 4 features, but ArdentreeClassifier is expecting 5",
        ),
        # 60 rows of "x", two of "z": a 0.9 fraction cannot keep a "z" for training
        (
            {"validation_fraction": 0.9},
            {"rare": True},
            "validation_fraction leaves no training row of class",
        ),
    ],
)
def test_validation_set_errors(three_classes, kwargs, fit_kwargs, message):
    X, y = three_classes
    labels = np.array(["x", "y", "z"])[y]
    sets = {
        "pair": (X[:10], labels[:10]),
        "single": (X[:10],),
        "short_y": (X[:10], labels[:9]),
        "column_y": (X[:10], labels[:10, None]),
        "unseen": (X[:10], np.array(["w"] * 10)),
        "narrow": (X[:10, :4], labels[:10]),
        "two_sets": [(X[:10], labels[:10]), (X[10:20], labels[10:20])],
        "list_pair": [X[:10], labels[:10]],
        "empty_list": [],
    }
    if fit_kwargs.pop("rare", False):
        X = X[:62]
        labels = np.array(["x"] * 60 + ["z"] * 2)
    if "eval_set" in fit_kwargs:
        fit_kwargs["eval_set"] = sets[fit_kwargs["eval_set"]]
    if "init_score" in fit_kwargs:
        fit_kwargs["init_score"] = np.zeros((len(X), 3))
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        ArdentreeClassifier(**kwargs).fit(X, labels, **fit_kwargs)


@pytest.mark.parametrize(
    ("change", "error", "message"),
    [
        (
            lambda f: f.drop(columns="c"),
            ValueError,
            "eval_set: The feature names should match those that were passed during fit.",
        ),
        (
            lambda f: f.assign(b="tall"),
            ValueError,
            "eval_set: X_val column 'b' is neither numeric nor declared categorical (could not "
            "convert string to float: 'tall'); list it in categorical_features, or give it the "
            "pandas dtype 'category'",
        ),
        (
            lambda f: f.assign(b=pd.Timestamp("2024-05-01")),
            ValueError,
            "eval_set: X_val column 'b' holds dates",
        ),
        (
            lambda f: f.to_numpy(),
            UserWarning,
            "eval_set: X_val does not have valid feature names, but ArdentreeRegressor was "
            "fitted with feature names",
        ),
    ],
    ids=["names", "dtype", "dates", "no_names"],
)
def test_what_the_checks_of_x_find_in_an_eval_set_says_so(change, error, message):
    rng = np.random.default_rng(6)
    frame = pd.DataFrame(rng.normal(size=(40, 3)), columns=["a", "b", "c"])
    y = frame["a"].to_numpy()
    model = ArdentreeRegressor(**SMALL)
    if error is UserWarning:
        with pytest.warns(UserWarning, match=f"^{re.escape(message)}$"):
            model.fit(frame, y, eval_set=(change(frame), y))
        assert model.best_iteration_ == SMALL["n_estimators"]
    else:
        with pytest.raises(error, match=f"^{re.escape(message)}"):
            model.fit(frame, y, eval_set=(change(frame), y))


def test_eval_set_may_be_a_list_of_one_pair(three_classes):
    X, y = three_classes
    params: dict[str, Any] = dict(early_stopping_rounds=3, **SMALL)
    pair = ArdentreeClassifier(**params).fit(X[:100], y[:100], eval_set=(X[100:], y[100:]))
    listed = ArdentreeClassifier(**params).fit(X[:100], y[:100], eval_set=[(X[100:], y[100:])])
    assert same(listed.predict_proba(X), pair.predict_proba(X))
    assert listed.evals_result_ == pair.evals_result_ and listed.best_score_ == pair.best_score_


# Validation scores ----------------------------------------------------------------------


def test_classifier_scores_the_kept_model_on_the_held_out_rows(three_classes):
    X, y = three_classes
    labels = np.array(["ant", "bee", "cat"])[y]
    model = ArdentreeClassifier(
        validation_fraction=0.3, n_estimators=200, early_stopping_rounds=5, random_state=3
    ).fit(X, labels, eval_metric=["log_loss", "accuracy"])
    assert model.best_iteration_ < len(model.validation_loss_)  # stopped early
    _, val = validation_rows(len(y), 0.3, 3, y)
    scores = model.best_score_["validation"]
    assert list(model.best_score_) == ["validation"] and list(scores) == ["log_loss", "accuracy"]
    # the kept model's scores: what its predictions give, and its history at the kept iteration
    assert scores["accuracy"] == accuracy_score(labels[val], model.predict(X[val]))
    proba = model.predict_proba(X[val])
    assert scores["log_loss"] == pytest.approx(log_loss(labels[val], proba), rel=1e-9)
    history = model.evals_result_["validation"]
    assert scores == {name: values[model.best_iteration_ - 1] for name, values in history.items()}
    # early stopping watched the first metric, which is the core's own validation loss
    assert history["log_loss"] == list(model.validation_loss_) == model._core.validation_loss
    assert model._n_validation_rows == len(val)


def test_regressor_scores_the_held_out_rows(regression_data):
    X, y = regression_data
    model = ArdentreeRegressor(validation_fraction=0.25, **SMALL).fit(
        X, y, eval_metric=["l2", "r2", "rmse"]
    )
    _, val = validation_rows(len(y), 0.25, 0, None)
    pred = model.predict(X[val])
    assert model.best_score_ == {
        "validation": {
            "l2": pytest.approx(np.mean((y[val] - pred) ** 2), rel=1e-12),
            "r2": pytest.approx(r2_score(y[val], pred), rel=1e-12),
            "rmse": pytest.approx(np.sqrt(np.mean((y[val] - pred) ** 2)), rel=1e-12),
        }
    }
    assert model.evals_result_["validation"]["l2"] == list(model.validation_loss_)


@pytest.mark.parametrize(
    ("make", "scores"),
    [
        # no validation set: nothing to report
        (lambda X, y: ArdentreeRegressor(**SMALL).fit(X, y), {}),
        (lambda X, y: ArdentreeClassifier(**SMALL).fit(X, y > 0), {}),
        # no iteration: nothing kept to score
        (lambda X, y: ArdentreeRegressor(n_estimators=0).fit(X, y, eval_set=(X, y)), {}),
        # R^2 is undefined on one row; scikit-learn would warn
        (
            lambda X, y: ArdentreeRegressor(**SMALL).fit(
                X, y, eval_set=(X[:1], y[:1]), eval_metric=["r2", "rmse"]
            ),
            {"validation": {"r2": "nan", "rmse": "any"}},
        ),
        # one class: every probability is 1 and every prediction right
        (
            lambda X, y: ArdentreeClassifier(validation_fraction=0.2, **SMALL).fit(
                X, y * 0, eval_metric=["accuracy", "log_loss"]
            ),
            {"validation": {"accuracy": 1.0, "log_loss": "tiny"}},
        ),
    ],
    ids=["regressor", "classifier", "no_iteration", "one_row", "one_class"],
)
def test_best_score_edge_cases(regression_data, make, scores):
    X, y = regression_data
    model = make(X, y)
    got = model.best_score_
    if scores.get("validation", {}).get("r2") == "nan":
        assert np.isnan(got["validation"]["r2"]) and got["validation"]["rmse"] >= 0
    elif scores.get("validation", {}).get("log_loss") == "tiny":
        assert got["validation"]["accuracy"] == 1.0 and got["validation"]["log_loss"] < 1e-8
    else:
        assert got == scores


# class_weight -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "class_weight",
    ["balanced", {"ant": 3.0, "cat": 0.5}],  # "bee" left out: weight 1
)
def test_class_weight_multiplies_into_sample_weight(three_classes, class_weight):
    X, y = three_classes
    # uneven classes, so that "balanced" weights are far from 1: 50, 51 and 17 rows
    keep = (y != 2) | (np.arange(len(y)) % 3 == 0)
    X, labels = X[keep], np.array(["ant", "bee", "cat"])[y[keep]]
    if class_weight == "balanced":
        counts = {c: np.sum(labels == c) for c in set(labels)}
        per_row = np.array([len(labels) / (len(counts) * counts[c]) for c in labels])
    else:
        per_row = np.array([class_weight.get(c, 1.0) for c in labels])
    w = np.linspace(0.5, 2.0, len(labels))
    weighted = ArdentreeClassifier(class_weight=class_weight, **SMALL).fit(X, labels, w)
    explicit = ArdentreeClassifier(**SMALL).fit(X, labels, w * per_row)
    assert same(weighted.predict_proba(X), explicit.predict_proba(X))
    unweighted = ArdentreeClassifier(**SMALL).fit(X, labels, w)
    assert not same(weighted.predict_proba(X), unweighted.predict_proba(X))


def test_balanced_weights_count_the_held_out_rows_too():
    # 80 "a" and 20 "b": balanced weights 100 / (2 * 80) and 100 / (2 * 20), from all rows
    rng = np.random.RandomState(5)
    X = rng.normal(size=(100, 3))
    labels = np.array(["a"] * 80 + ["b"] * 20)
    params: dict[str, Any] = dict(n_estimators=10, min_samples_leaf=3, random_state=2)
    split = ArdentreeClassifier(class_weight="balanced", validation_fraction=0.25, **params)
    split.fit(X, labels)
    train, val = validation_rows(100, 0.25, 2, (labels == "b").astype(int))
    weights = np.where(labels == "a", 100 / 160, 100 / 40)
    explicit = ArdentreeClassifier(**params).fit(
        X[train], labels[train], weights[train], eval_set=(X[val], labels[val])
    )
    assert same(split.predict_proba(X), explicit.predict_proba(X))


WEIGHT_OF_ANT = "class_weight['ant'] must be a finite number of at least 0, got "


@pytest.mark.parametrize(
    ("class_weight", "error", "message"),
    [
        (
            {"ant": 1.0, "wolf": 2.0},
            ValueError,
            "class_weight names labels not seen in y: ['wolf']",
        ),
        # one check for every weight, before anything else; save_model and the Dask module
        # refused True with a TypeError, 10**400 escaped as OverflowError
        ({"ant": -1.0}, ValueError, f"{WEIGHT_OF_ANT}-1.0"),
        ({"ant": "heavy"}, ValueError, f"{WEIGHT_OF_ANT}'heavy'"),
        ({"ant": float("nan")}, ValueError, f"{WEIGHT_OF_ANT}nan"),
        ({"ant": float("inf")}, ValueError, f"{WEIGHT_OF_ANT}inf"),
        ({"ant": True}, ValueError, f"{WEIGHT_OF_ANT}True"),
        ({"ant": np.bool_(True)}, ValueError, f"{WEIGHT_OF_ANT}np.True_"),
        ({"ant": 10**400}, ValueError, f"{WEIGHT_OF_ANT}{str(10**400)[:37]}..."),
        ({"ant": 0.0, "bee": 0.0, "cat": 0.0}, ValueError, ZERO_WEIGHTS),
        (
            "heavy",
            InvalidParameterError,
            "The 'class_weight' parameter of ArdentreeClassifier must be an instance of 'dict', "
            "a str among {'balanced'} or None. Got 'heavy' instead.",
        ),
    ],
)
def test_class_weight_errors(three_classes, class_weight, error, message):
    X, y = three_classes
    labels = np.array(["ant", "bee", "cat"])[y]
    with pytest.raises(error) as caught:
        ArdentreeClassifier(class_weight=class_weight).fit(X, labels)
    # all-zero weights have scikit-learn's message from 1.9 on, ours before
    assert str(caught.value) in ((message,) if isinstance(message, str) else message)


# Input forms --------------------------------------------------------------------------


def test_pandas_names_are_recorded_and_checked(regression_data):
    X, y = regression_data
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    model = ArdentreeRegressor(**SMALL).fit(frame, pd.Series(y))
    assert list(model.feature_names_in_) == ["a", "b", "c", "d"]
    assert same(model.predict(frame), ArdentreeRegressor(**SMALL).fit(X, y).predict(X))
    with pytest.raises(ValueError, match="Feature names"):
        model.predict(frame[["b", "a", "c", "d"]])


def test_native_missing_values_are_routed_by_the_core(regression_data):
    X, y = regression_data
    X = X.copy()
    X[::7, 0] = np.nan
    pred = ArdentreeRegressor(missing="native", **SMALL, **AS_CORE).fit(X, y).predict(X)
    core = ArdentreeRegressorCore(**SMALL, **AS_CORE)
    core.fit(X, y)
    assert np.isfinite(pred).all()
    assert same(pred, core.predict(X))


def test_lists_and_fortran_arrays_give_the_same_model(regression_data):
    X, y = regression_data
    reference = ArdentreeRegressor(**SMALL).fit(X, y).predict(X)
    assert same(ArdentreeRegressor(**SMALL).fit(X.tolist(), y.tolist()).predict(X), reference)
    assert same(ArdentreeRegressor(**SMALL).fit(np.asfortranarray(X), y).predict(X), reference)


# Pickling and copying -----------------------------------------------------------------


@pytest.mark.parametrize(
    "copier", [lambda m: pickle.loads(pickle.dumps(m)), copy.deepcopy], ids=["pickle", "deepcopy"]
)
def test_fitted_models_copy_exactly(three_classes, regression_data, copier):
    X, y = three_classes
    labels = np.array(["ant", "bee", "cat"])[y]
    frame = pd.DataFrame(X, columns=list("vwxyz"))
    clf = ArdentreeClassifier(validation_fraction=0.2, **SMALL).fit(frame, labels)
    clf_copy = copier(clf)
    assert clf_copy._core is not clf._core
    assert same(clf_copy.predict_proba(frame), clf.predict_proba(frame))
    assert list(clf_copy.predict(frame)) == list(clf.predict(frame))
    for name in ["classes_", "feature_names_in_", "validation_loss_"]:
        assert same(getattr(clf_copy, name), getattr(clf, name))
    assert clf_copy.best_iteration_ == clf.best_iteration_
    assert clf_copy.best_score_ == clf.best_score_ and clf.best_score_
    assert clf_copy.evals_result_ == clf.evals_result_
    assert clf_copy.get_params() == clf.get_params()

    Xr, yr = regression_data
    reg = ArdentreeRegressor(reg_lambda=2.0, **SMALL).fit(Xr, yr)
    reg_copy = copier(reg)
    assert same(reg_copy.predict(Xr), reg.predict(Xr))
    # reg_lambda lives outside the core's stream; a refit of the copy must still use it
    assert same(reg_copy.fit(Xr, yr).predict(Xr), reg.predict(Xr))


def test_unfitted_models_copy(three_classes):
    model = pickle.loads(pickle.dumps(ArdentreeClassifier(max_depth=5)))
    assert model.max_depth == 5
    with pytest.raises(NotFittedError):
        model.predict(three_classes[0])
