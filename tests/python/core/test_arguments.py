"""Argument conversion and the entry checks of fit and prediction, with their exact messages."""

import re

import numpy as np
import pytest

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

X4 = np.arange(40, dtype=np.float64).reshape(20, 2)
Y4 = np.arange(20, dtype=np.float64)
LABELS = np.array([0, 1, 2, 1] * 5, dtype=np.int64)


def exact(message):
    return f"^{re.escape(message)}$"


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"X": Y4}, "X must be a 2-D array"),
        ({"y": Y4.reshape(-1, 1)}, "y must be a 1-D array"),  # (n, 1) counts as 2-D
        ({"y": Y4[:5]}, "X and y must have the same number of rows"),
        ({"X": np.empty((0, 2)), "y": np.empty(0)}, "X must have at least one row"),
        ({"sample_weight": 1.0}, "sample_weight must be a 1-D array"),
        ({"sample_weight": np.ones(3)}, "sample_weight length must match X rows"),
        (
            {"early_stopping_rounds": -1, "X_val": X4, "y_val": Y4},
            "early_stopping_rounds must be non-negative",
        ),
        ({"early_stopping_rounds": 5}, "early_stopping_rounds requires X_val and y_val"),
        ({"X_val": Y4, "y_val": Y4}, "X_val must be a 2-D array"),
        # the column count is checked before y_val is looked at
        ({"X_val": np.ones((3, 5))}, "X_val has incorrect number of features"),
        ({"X_val": X4}, "X_val requires y_val"),
        ({"X_val": X4, "y_val": X4}, "y_val must be a 1-D array"),
        ({"X_val": X4, "y_val": Y4[:3]}, "X_val and y_val must have the same number of rows"),
    ],
)
def test_regressor_fit_rejects(kwargs, message):
    args = {"X": X4, "y": Y4, **kwargs}
    with pytest.raises(ValueError, match=exact(message)):
        ArdentreeRegressorCore(n_estimators=2).fit(**args)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"X": Y4}, "X must be a 2-D array"),
        ({"y_idx": LABELS.reshape(-1, 1)}, "y_idx must be a 1-D array"),
        ({"y_idx": LABELS[:4]}, "X and y_idx must have the same number of rows"),
        (
            {"X": np.empty((0, 2)), "y_idx": np.empty(0, dtype=np.int64)},
            "X must have at least one row",
        ),
        ({"sample_weight": [[1.0]]}, "sample_weight must be a 1-D array"),
        ({"sample_weight": np.ones(21)}, "sample_weight length must match X rows"),
        ({"early_stopping_rounds": -1}, "early_stopping_rounds must be non-negative"),
        ({"early_stopping_rounds": 5}, "early_stopping_rounds requires X_val and y_val"),
        ({"X_val": np.ones(2), "y_val_idx": [0]}, "X_val must be a 2-D array"),
        ({"X_val": np.ones((3, 1))}, "X_val has incorrect number of features"),
        ({"X_val": X4}, "X_val requires y_val_idx"),
        ({"X_val": X4, "y_val_idx": LABELS.reshape(-1, 2)}, "y_val_idx must be a 1-D array"),
        (
            {"X_val": X4, "y_val_idx": LABELS[:2]},
            "X_val and y_val_idx must have the same number of rows",
        ),
        # one label equal to K fails even though the others are valid
        (
            {"X_val": X4[:3], "y_val_idx": [0, 3, 1]},
            "validation labels must be less than the number of classes",
        ),
        (
            {"X_val": X4[:2], "y_val_idx": [-1, -1]},
            "validation set has no rows with a class seen in training",
        ),
        # multi-class training indexes class totals by label: no negatives
        (
            {"y_idx": np.where(LABELS == 1, -1, LABELS)},
            "y_idx must hold class indices between 0 and 2147483646",
        ),
        # 2**32 + 1 looks like 1 in its low 32 bits but is no class index
        (
            {"y_idx": np.where(LABELS == 1, 2**32 + 1, LABELS)},
            "y_idx must hold class indices between 0 and 2147483646",
        ),
        (
            {"y_idx": np.where(LABELS == 1, 2**31 - 1, LABELS)},
            "y_idx must hold class indices between 0 and 2147483646",
        ),
    ],
)
def test_classifier_fit_rejects(kwargs, message):
    args = {"X": X4, "y_idx": LABELS, **kwargs}
    with pytest.raises(ValueError, match=exact(message)):
        ArdentreeClassifierCore(n_estimators=2).fit(**args)


def test_classifier_refuses_class_counts_it_cannot_hold():
    y = np.zeros(20, dtype=np.int64)
    y[0] = 2**31 - 2  # K = 2**31 - 1 with 20 rows
    with pytest.raises(ValueError, match="^y_idx implies too many classes"):
        ArdentreeClassifierCore(n_estimators=1).fit(X4, y)


@pytest.mark.parametrize(
    ("make", "n_estimators", "labels"),
    [
        (ArdentreeRegressorCore, -1, None),
        (ArdentreeClassifierCore, -1, LABELS),
        # 3 * (2**30 + 1) wraps to a negative 32-bit tree count
        (ArdentreeClassifierCore, 2**30 + 1, LABELS),
    ],
)
def test_negative_tree_count_fails_reservation(make, n_estimators, labels):
    est = make(n_estimators=n_estimators)
    with pytest.raises(ValueError, match=exact("vector::reserve")):
        est.fit(X4, Y4 if labels is None else labels)
    assert est.fitted is False


def test_validation_label_edge_cases_accepted():
    est = ArdentreeClassifierCore(n_estimators=2)
    est.fit(X4, LABELS, X_val=X4[:2], y_val_idx=[-1, 0])  # negatives are skipped
    assert len(est.validation_loss) == 2
    # zero validation rows: no label check, validation not active
    est.fit(X4, LABELS, X_val=np.empty((0, 2)), y_val_idx=np.empty(0), early_stopping_rounds=3)
    assert est.validation_loss == [] and est.best_iteration == 2
    # binary mode keeps negative training labels as numbers
    ArdentreeClassifierCore(n_estimators=2).fit(X4, np.where(LABELS == 2, -1, LABELS))


@pytest.mark.parametrize("make", [ArdentreeRegressorCore, ArdentreeClassifierCore])
def test_y_val_without_x_val_is_ignored(make):
    y = Y4 if make is ArdentreeRegressorCore else LABELS
    key = "y_val" if make is ArdentreeRegressorCore else "y_val_idx"
    est = make(n_estimators=2)
    assert est.fit(X4, y, **{key: object()}) is None
    assert est.validation_loss == []


def test_unconvertible_values():
    with pytest.raises(TypeError):
        ArdentreeRegressorCore().fit([["a", 1.0]], [1.0])  # type: ignore[arg-type]  # the binding refuses X
    with pytest.raises(ValueError, match="could not convert"):  # NumPy's own error
        ArdentreeRegressorCore().fit(X4, Y4, X_val=[["a", 1.0]], y_val=[1.0])  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("make", "method"),
    [
        (ArdentreeRegressorCore, "predict"),
        (ArdentreeClassifierCore, "predict"),
        (ArdentreeClassifierCore, "predict_proba"),
        (ArdentreeClassifierCore, "decision_function"),
    ],
)
def test_prediction_checks(make, method):
    est = make(n_estimators=3)
    with pytest.raises(RuntimeError, match=exact("Model is not fitted")):
        getattr(est, method)(np.ones(7))  # not fitted wins over a 1-D X
    est.fit(X4, Y4 if make is ArdentreeRegressorCore else LABELS)
    with pytest.raises(ValueError, match=exact("X must be a 2-D array")):
        getattr(est, method)(np.ones(2))
    with pytest.raises(ValueError, match=exact("X has incorrect number of features")):
        getattr(est, method)(np.ones((4, 3)))


def test_zero_row_predictions_have_empty_shapes():
    X0 = np.empty((0, 2))
    reg = ArdentreeRegressorCore(n_estimators=2)
    reg.fit(X4, Y4)
    assert reg.predict(X0).shape == (0,)
    binary = ArdentreeClassifierCore(n_estimators=2)
    binary.fit(X4, LABELS % 2)
    assert binary.predict_proba(X0).shape == (0, 2)
    assert binary.decision_function(X0).shape == (0,)
    multi = ArdentreeClassifierCore(n_estimators=2)
    multi.fit(X4, LABELS)
    assert multi.predict_proba(X0).shape == (0, 3)
    assert multi.decision_function(X0).shape == (0, 3)
    assert multi.predict(X0).shape == (0,) and multi.predict(X0).dtype == np.int64


def test_conversions_and_caller_arrays_untouched(regression_data):
    X, y, _, _ = regression_data
    reference = ArdentreeRegressorCore(n_estimators=5)
    reference.fit(X, y)
    expected = reference.predict(X)

    fortran = np.asfortranarray(X)
    before = fortran.copy()
    est = ArdentreeRegressorCore(n_estimators=5)
    est.fit(fortran, y.copy())
    np.testing.assert_array_equal(fortran, before)
    assert fortran.flags.f_contiguous
    np.testing.assert_array_equal(est.predict(fortran), expected)
    np.testing.assert_array_equal(est.predict(X.tolist()), expected)

    ints = (X * 10).astype(np.int32)
    a = ArdentreeRegressorCore(n_estimators=3)
    a.fit(ints, y)
    b = ArdentreeRegressorCore(n_estimators=3)
    b.fit(ints.astype(np.float64).tolist(), y.tolist())
    np.testing.assert_array_equal(a.predict(ints), b.predict(ints.tolist()))


def test_float_labels_are_truncated():
    truncated = ArdentreeClassifierCore(n_estimators=2)
    truncated.fit(X4[:3], np.array([0.0, 1.9, 2.2]))
    assert truncated.n_classes == 3
    exact_labels = ArdentreeClassifierCore(n_estimators=2)
    exact_labels.fit(X4[:3], np.array([0, 1, 2]))
    np.testing.assert_array_equal(truncated.predict_proba(X4), exact_labels.predict_proba(X4))


def test_counts_beyond_32_bits_are_refused():
    huge = np.empty((2**31, 0))  # no elements, so no memory
    with pytest.raises(ValueError, match="^X is too large"):
        ArdentreeRegressorCore().fit(huge, np.broadcast_to(0.0, (2**31,)))
