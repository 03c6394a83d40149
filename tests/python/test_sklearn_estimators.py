"""The scikit-learn estimators: labels, shapes, parameter checks, validation sets, pickling."""

import copy
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import make_classification, make_regression
from sklearn.exceptions import NotFittedError

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore
from ardentree import ArdentreeClassifier, ArdentreeRegressor
from ardentree._estimators import validation_rows

SMALL = {"n_estimators": 15, "min_samples_leaf": 3}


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
    ours = ArdentreeRegressor(subsample=0.7, random_state=5, **SMALL).fit(X, y, sample_weight=w)
    core = ArdentreeRegressorCore(subsample=0.7, random_state=5, **SMALL)
    # the package hands the core its weights divided by their mean
    core.fit(X, y, w / w.mean())
    assert same(ours.predict(X), core.predict(X))


def test_classifier_maps_labels_onto_core_indices(three_classes):
    # Labels that sort as 0, 1, 2 after mapping: "ant" < "bee" < "cat".
    X, y = three_classes
    labels = np.array(["ant", "bee", "cat"])[y]
    ours = ArdentreeClassifier(**SMALL).fit(X, labels)
    core = ArdentreeClassifierCore(**SMALL)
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
        assert list(model.predict(X)) == list(
            np.where(model.decision_function(X) > 0, "q", "p")
        )


def test_classifier_refuses_continuous_targets():
    X = np.arange(20.0).reshape(10, 2)
    with pytest.raises(ValueError, match="Unknown label type"):
        ArdentreeClassifier().fit(X, np.linspace(0, 1, 10))


# Parameter checks at fit --------------------------------------------------------------

INT_RANGE = "[0, 2147483647]"


@pytest.mark.parametrize(
    ("param", "value", "error", "message"),
    [
        ("n_estimators", -1, ValueError, f"n_estimators must be an integer in {INT_RANGE}, got -1"),
        ("n_estimators", 2**31, ValueError, f"n_estimators must be an integer in {INT_RANGE}, got 2147483648"),
        ("n_estimators", 10.0, TypeError, "n_estimators must be an int, got float"),
        ("max_depth", True, TypeError, "max_depth must be an int, got bool"),
        ("max_depth", -1, ValueError, f"max_depth must be an integer in {INT_RANGE}, got -1"),
        ("min_samples_leaf", 0, ValueError, "min_samples_leaf must be an integer in [1, 2147483647], got 0"),
        ("min_samples_split", 1, ValueError, "min_samples_split must be an integer in [2, 2147483647], got 1"),
        ("learning_rate", 0.0, ValueError, "learning_rate must be in (0.0, inf), got 0.0"),
        ("learning_rate", float("nan"), ValueError, "learning_rate must be in (0.0, inf), got nan"),
        ("learning_rate", "0.1", TypeError, "learning_rate must be a float, got str"),
        # an int too large for a float gave OverflowError
        ("learning_rate", 10**400, ValueError, "learning_rate must be in (0.0, inf), got inf"),
        ("subsample", 0.0, ValueError, "subsample must be in (0.0, 1.0], got 0.0"),
        ("subsample", 1.5, ValueError, "subsample must be in (0.0, 1.0], got 1.5"),
        ("reg_lambda", -1.0, ValueError, "reg_lambda must be in [0.0, inf), got -1.0"),
        ("split_mode", "Hybrid", ValueError,
         "split_mode must be one of sefr_only, axis_fallback, hybrid_sampled, hybrid, got 'Hybrid'"),
        ("split_mode", 2, TypeError, "split_mode must be a str, got int"),
        ("random_state", 2**31, ValueError,
         "random_state must be an integer in [-2147483648, 2147483647], got 2147483648"),
        ("random_state", "seed", TypeError,
         "random_state must be None, an int, a numpy RandomState or Generator, got str"),
        ("early_stopping_rounds", -1, ValueError,
         f"early_stopping_rounds must be an integer in {INT_RANGE}, got -1"),
        ("validation_fraction", 1.0, ValueError, "validation_fraction must be in (0.0, 1.0), got 1.0"),
        ("validation_fraction", 0, ValueError, "validation_fraction must be in (0.0, 1.0), got 0.0"),
        ("time_limit", -1.0, ValueError, "time_limit must be in [0.0, inf], got -1.0"),
    ],
)
@pytest.mark.parametrize("cls", [ArdentreeClassifier, ArdentreeRegressor])
def test_fit_refuses_bad_parameters(regression_data, cls, param, value, error, message):
    X, y = regression_data
    model = cls(**{param: value})  # stored as given, checked at fit
    assert model.get_params()[param] is value
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        model.fit(X, y > 0)
    with pytest.raises(NotFittedError):
        model.predict(X)


def test_tree_count_must_fit_the_core_counter(three_classes):
    # three classes grow three trees per iteration; 3 * 1e9 trees overflow 32 bits
    X, y = three_classes
    with pytest.raises(ValueError, match=r"^n_estimators \* n_classes must be at most"):
        ArdentreeClassifier(n_estimators=10**9).fit(X, y)


# scikit-learn checks the weights' shape, sign and finiteness, in its own words; a scalar
# weight and all-zero weights (which scikit-learn refuses itself from 1.9 on) are checked here.
ZERO_WEIGHTS = ("sample_weight is zero for every row",
                "Sample weights must contain at least one non-zero number.")


@pytest.mark.parametrize(
    ("weights", "messages"),
    [
        (-np.ones(120), ["Negative values in data passed to `sample_weight`."]),
        (np.full(120, np.nan), ["Input sample_weight contains NaN."]),
        (np.full(120, np.inf),
         ["Input sample_weight contains infinity or a value too large for dtype('float64')."]),
        (np.nan, ["sample_weight must be finite"]),  # a scalar is broadcast unchecked
        (np.inf, ["sample_weight must be finite"]),
        (np.zeros(120), ZERO_WEIGHTS),
        (0.0, ZERO_WEIGHTS),
        (np.ones(119), ["sample_weight.shape == (119,), expected (120,)!"]),
        (np.ones((120, 1)), ["Sample weights must be 1D array or scalar, got 2D array. "
                             "Expected either a scalar value or a 1D array of length 120."]),
    ],
)
def test_fit_refuses_bad_sample_weight(regression_data, weights, messages):
    X, y = regression_data
    with pytest.raises(ValueError) as caught:
        ArdentreeRegressor().fit(X, y, sample_weight=weights)
    assert str(caught.value) in messages


@pytest.mark.parametrize("bad_fit", [
    lambda m, X, y: m.set_params(subsample=0.0).fit(X, y),  # refused parameter
    lambda m, X, y: m.fit(X[:, :2], y, sample_weight=-np.ones(len(y))),  # after X was checked
])
def test_failed_refit_keeps_the_previous_model(regression_data, bad_fit):
    X, y = regression_data
    frame = pd.DataFrame(X, columns=[f"f{j}" for j in range(X.shape[1])])
    model = ArdentreeRegressor(**SMALL).fit(frame, y)
    before = (model.predict(frame), model.n_features_in_, list(model.feature_names_in_),
              model.best_iteration_)
    with pytest.raises(ValueError):
        bad_fit(model, X, y)
    model.set_params(subsample=1.0)
    after = (model.predict(frame), model.n_features_in_, list(model.feature_names_in_),
             model.best_iteration_)
    np.testing.assert_array_equal(after[0], before[0])
    assert after[1:] == before[1:]


# random_state -------------------------------------------------------------------------


def test_random_state_none_means_zero_and_generators_reseed(regression_data):
    X, y = regression_data
    params = dict(SMALL, subsample=0.5)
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
    params = dict(n_estimators=200, early_stopping_rounds=5, random_state=3)
    split = ArdentreeClassifier(validation_fraction=0.3, **params).fit(X, labels, weights)
    train, val = validation_rows(len(y), 0.3, 3, y)
    explicit = ArdentreeClassifier(**params).fit(
        X[train], labels[train], weights[train], eval_set=(X[val], labels[val])
    )
    assert same(split.predict_proba(X), explicit.predict_proba(X))
    assert same(split.validation_loss_, explicit.validation_loss_)
    # early stopping kept the best iteration and recorded the patience after it
    assert 1 <= split.best_iteration_ < 200
    assert len(split.validation_loss_) == split.best_iteration_ + 5 or len(
        split.validation_loss_
    ) == 200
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
        ({"early_stopping_rounds": 5}, {},
         "early_stopping_rounds > 0 needs a validation set: set validation_fraction or pass eval_set"),
        ({"validation_fraction": 0.2}, {"eval_set": "pair"},
         "give either eval_set or validation_fraction, not both"),
        ({}, {"eval_set": "single"}, "eval_set must be a pair (X_val, y_val)"),
        ({}, {"eval_set": "short_y"}, "eval_set: X_val has 10 rows but y_val has 9"),
        ({}, {"eval_set": "unseen"}, "eval_set: y_val holds labels not seen in y"),
        ({}, {"eval_set": "narrow"}, "X has 4 features, but ArdentreeClassifier is expecting 5"),
        # 60 rows of "x", two of "z": a 0.9 fraction cannot keep a "z" for training
        ({"validation_fraction": 0.9}, {"rare": True},
         "validation_fraction leaves no training row of class"),
    ],
)
def test_validation_set_errors(three_classes, kwargs, fit_kwargs, message):
    X, y = three_classes
    labels = np.array(["x", "y", "z"])[y]
    sets = {
        "pair": (X[:10], labels[:10]),
        "single": (X[:10],),
        "short_y": (X[:10], labels[:9]),
        "unseen": (X[:10], np.array(["w"] * 10)),
        "narrow": (X[:10, :4], labels[:10]),
    }
    if fit_kwargs.pop("rare", False):
        X = X[:62]
        labels = np.array(["x"] * 60 + ["z"] * 2)
    if "eval_set" in fit_kwargs:
        fit_kwargs["eval_set"] = sets[fit_kwargs["eval_set"]]
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        ArdentreeClassifier(**kwargs).fit(X, labels, **fit_kwargs)


# Input forms --------------------------------------------------------------------------


def test_pandas_names_are_recorded_and_checked(regression_data):
    X, y = regression_data
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    model = ArdentreeRegressor(**SMALL).fit(frame, pd.Series(y))
    assert list(model.feature_names_in_) == ["a", "b", "c", "d"]
    assert same(model.predict(frame), ArdentreeRegressor(**SMALL).fit(X, y).predict(X))
    with pytest.raises(ValueError, match="Feature names"):
        model.predict(frame[["b", "a", "c", "d"]])


def test_nan_and_infinity_are_routed_not_refused(regression_data):
    X, y = regression_data
    X = X.copy()
    X[::7, 0] = np.nan
    X[::11, 1] = np.inf
    pred = ArdentreeRegressor(**SMALL).fit(X, y).predict(X)
    core = ArdentreeRegressorCore(**SMALL)
    core.fit(X, y)
    assert np.isfinite(pred).all()
    assert same(pred, core.predict(X))


def test_lists_and_fortran_arrays_give_the_same_model(regression_data):
    X, y = regression_data
    reference = ArdentreeRegressor(**SMALL).fit(X, y).predict(X)
    assert same(ArdentreeRegressor(**SMALL).fit(X.tolist(), y.tolist()).predict(X), reference)
    assert same(ArdentreeRegressor(**SMALL).fit(np.asfortranarray(X), y).predict(X), reference)


# Pickling and copying -----------------------------------------------------------------


@pytest.mark.parametrize("copier", [lambda m: pickle.loads(pickle.dumps(m)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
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
