"""Huge tree budgets that early stopping or the time limit cut short, and failed allocations."""

import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

I32_MAX = 2**31 - 1
N_ESTIMATORS_AT = slice(7, 11)  # the header's n_estimators field


def exact(message):
    return f"^{re.escape(message)}$"


def without_n_estimators(stream):
    return stream[: N_ESTIMATORS_AT.start] + stream[N_ESTIMATORS_AT.stop :]


def task(name, regression_data, blobs):
    """(make, X, y, X_val, y_val, fit keyword of the validation targets)."""
    if name == "regressor":
        X, y, Xv, yv = regression_data
        yv = yv + np.random.default_rng(3).normal(scale=3.0, size=yv.size)  # so that it stops
        return ArdentreeRegressorCore, X, y, Xv, yv, "y_val"
    X, y, Xv, yv = blobs
    if name == "binary":
        y, yv = (y == 1).astype(np.int64), (yv == 1).astype(np.int64)
    yv = yv.copy()
    yv[::3] = (yv[::3] + 1) % (yv.max() + 1)  # noisy validation labels: it overfits soon
    return ArdentreeClassifierCore, X, y, Xv, yv, "y_val_idx"


def assert_same_model(grown, fresh, X):
    # the budget is stored in the header; everything learned must agree bit for bit
    assert without_n_estimators(grown.to_bytes()) == without_n_estimators(fresh.to_bytes())
    predict = "decision_function" if hasattr(grown, "decision_function") else "predict"
    np.testing.assert_array_equal(getattr(grown, predict)(X), getattr(fresh, predict)(X))


@pytest.mark.parametrize(
    ("name", "n_estimators"),
    [
        ("regressor", 10**9),
        ("binary", 10**9),
        ("multiclass", 7 * 10**8),  # 3 trees per round: 2.1e9 trees still fit an int32
        ("regressor", I32_MAX),
    ],
)
def test_huge_budget_stops_early_like_a_fresh_fit(regression_data, blobs, name, n_estimators):
    make, X, y, Xv, yv, y_val_key = task(name, regression_data, blobs)
    params = dict(learning_rate=1.0, max_depth=6, min_samples_leaf=1)
    grown = make(n_estimators=n_estimators, **params)
    grown.fit(X, y, X_val=Xv, early_stopping_rounds=3, **{y_val_key: yv})
    best = grown.best_iteration
    assert 1 <= best < len(grown.validation_loss) < 200  # stopped by the patience
    fresh = make(n_estimators=best, **params)
    fresh.fit(X, y)
    assert_same_model(grown, fresh, Xv)


@pytest.mark.parametrize(
    ("name", "n_estimators"),
    [
        ("regressor", I32_MAX),
        # 3 * (2**31 - 1) wraps to 2**31 - 3 trees, a positive budget
        ("multiclass", I32_MAX),
    ],
)
def test_largest_budget_runs_until_the_time_limit(regression_data, blobs, name, n_estimators):
    make, X, y, *_ = task(name, regression_data, blobs)
    grown = make(n_estimators=n_estimators, max_depth=2)
    grown.fit(X[:100], y[:100], time_limit=0.3)
    done = grown.best_iteration
    assert done >= 1 and grown.validation_loss == []
    fresh = make(n_estimators=done, max_depth=2)
    fresh.fit(X[:100], y[:100])
    assert_same_model(grown, fresh, X)


@pytest.mark.parametrize(
    ("make", "n_estimators", "y"),
    [
        # 4 * (2**31 - 1) wraps to -4: refused before any tree, however short the time limit
        (ArdentreeClassifierCore, I32_MAX, np.arange(20) % 4),
        (ArdentreeRegressorCore, -(2**31), np.arange(20.0)),
    ],
)
def test_negative_budget_is_still_refused(make, n_estimators, y):
    est = make(n_estimators=n_estimators)
    with pytest.raises(ValueError, match=exact("vector::reserve")):
        est.fit(np.arange(40.0).reshape(20, 2), y, time_limit=0.01)
    assert est.fitted is False


# ---------------------------------------------------------------------------------------------
# Allocation failures. A view with zero strides describes a huge array in a few bytes; any copy
# of it (to C order, or to float64) must be allocated whole, and NumPy refuses that at once.

ROWS, COLS = I32_MAX, 2**20
HUGE_COPY = (
    f"Unable to allocate 16.0 PiB for an array with shape ({ROWS}, {COLS}) and data type float64"
)
X4 = np.arange(40.0).reshape(20, 2)
Y4 = np.arange(20.0)
LABELS = np.arange(20) % 3


def huge_view(dtype, shape=(ROWS, COLS)):
    return as_strided(np.zeros(1, dtype=dtype), shape=shape, strides=(0,) * len(shape))


class ArrayRaisingMemoryError:
    """An array-like whose conversion fails for lack of memory."""

    def __array__(self, dtype=None, copy=None):
        raise MemoryError("no memory for the array")


NO_MEMORY = ArrayRaisingMemoryError()
FITTED_REGRESSOR = ArdentreeRegressorCore(n_estimators=2)
FITTED_REGRESSOR.fit(X4, Y4)
FITTED_CLASSIFIER = ArdentreeClassifierCore(n_estimators=2)
FITTED_CLASSIFIER.fit(X4, LABELS)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        # float64 but not C-contiguous: the copy made by the entry checks
        (lambda: ArdentreeRegressorCore().fit(huge_view(np.float64), Y4), HUGE_COPY),
        # float32: the cast made while the argument is converted (once a TypeError)
        (lambda: ArdentreeRegressorCore().fit(huge_view(np.float32), Y4), HUGE_COPY),
        (lambda: ArdentreeRegressorCore().fit(NO_MEMORY, Y4), "no memory for the array"),
        (lambda: ArdentreeRegressorCore().fit(X4, NO_MEMORY), "no memory for the array"),
        (lambda: ArdentreeClassifierCore().fit(X4, NO_MEMORY), "no memory for the array"),
        (
            lambda: ArdentreeRegressorCore().fit(X4, Y4, sample_weight=NO_MEMORY),
            "no memory for the array",
        ),
        (
            lambda: ArdentreeRegressorCore().fit(X4, Y4, X_val=huge_view(np.float64), y_val=Y4),
            HUGE_COPY,
        ),
        (
            lambda: ArdentreeClassifierCore().fit(X4, LABELS, X_val=X4, y_val_idx=NO_MEMORY),
            "no memory for the array",
        ),
        (lambda: FITTED_REGRESSOR.predict(huge_view(np.float64)), HUGE_COPY),
        (lambda: FITTED_CLASSIFIER.predict(huge_view(np.float32)), HUGE_COPY),
        (lambda: FITTED_CLASSIFIER.predict_proba(NO_MEMORY), "no memory for the array"),
        (lambda: FITTED_CLASSIFIER.decision_function(huge_view(np.float64)), HUGE_COPY),
    ],
)
def test_failed_conversion_raises_memory_error(call, message):
    with pytest.raises(MemoryError, match=exact(message)):
        call()


def test_unconvertible_x_is_still_a_type_error():
    # only a MemoryError passes through the argument conversion; other failures still mean
    # that the argument has the wrong type
    with pytest.raises(TypeError, match="incompatible function arguments"):
        FITTED_REGRESSOR.predict([["a", 1.0]])  # type: ignore[arg-type]


# Real exhaustion, in a child process whose address space is capped a little above what it
# already uses. The arrays are made before the cap and never touched, so they cost no memory.
EXHAUSTION = textwrap.dedent("""
    import resource
    import numpy as np
    from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

    X = np.zeros((50_000_000, 2))
    y = np.zeros(50_000_000)
    small = np.arange(40.0).reshape(20, 2)
    reg = ArdentreeRegressorCore(n_estimators=1)
    reg.fit(small, np.arange(20.0))
    clf = ArdentreeClassifierCore(n_estimators=1)
    clf.fit(small, np.arange(20) % 3)
    calls = {{
        "fit": lambda: ArdentreeRegressorCore(n_estimators=1).fit(X, y),
        "predict": lambda: reg.predict(X),
        "predict_proba": lambda: clf.predict_proba(X),
    }}
    vm = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
              if line.startswith("VmSize"))
    cap = vm + 100 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    try:
        calls[{name!r}]()
    except BaseException as err:
        print(type(err).__name__, err, sep=": ")
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("fit", "MemoryError: std::bad_alloc"),  # the core's own vectors
        (
            "predict",
            "MemoryError: Unable to allocate 381. MiB for an array with shape "
            "(50000000,) and data type float64",
        ),  # the result
        (
            "predict_proba",
            "MemoryError: Unable to allocate 1.12 GiB for an array with shape "
            "(50000000, 3) and data type float64",
        ),
    ],
)
def test_exhausted_memory_raises_memory_error(name, message):
    child = subprocess.run(
        [sys.executable, "-c", EXHAUSTION.format(name=name)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == message


WIDE_IMPORTANCES = textwrap.dedent("""
    import resource
    import numpy as np
    import _ardentree_core
    from _ardentree_core import ArdentreeClassifierCore

    X = np.random.default_rng(0).normal(size=(4, 100_000))
    y = np.array([0, 1, 0, 1])
    # Four rows and leaves of ten: every tree is one leaf, and the model a few bytes a tree.
    core = ArdentreeClassifierCore(n_estimators=200)
    vm = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
              if line.startswith("VmSize"))
    cap = vm + 100 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    importances = _ardentree_core.fit_with_callback(
        core, X, y, None, None, None, 0, 0.0, measure_importance=True
    )
    print(importances.shape, float(importances.sum()))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_importances_of_a_wide_fit_cost_features_not_trees_times_features():
    # Every tree's importances were kept until the fit knew which trees stay: 200 trees over
    # 100,000 features are 160 MB; the sums the fit needs are two vectors of features.
    child = subprocess.run(
        [sys.executable, "-c", WIDE_IMPORTANCES], capture_output=True, text=True, timeout=120
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "(100000,) 0.0"
