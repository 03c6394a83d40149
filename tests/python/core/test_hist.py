"""The binned learner: fit_hist in one process, and fit_hist_shards over rows spread across
shards, which must grow the same model bit for bit."""

import re
from typing import Any

import numpy as np
import pytest

import _ardentree_core as core
from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]


def make_task(task: str, n: int = 700, d: int = 6, seed: int = 0):
    """Rows with a linear and a non-linear part, a few NaN cells, and uneven weights."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    signal = X @ rng.normal(size=d) + np.sin(3 * X[:, 0])
    X[rng.random(size=(n, d)) < 0.02] = np.nan
    w = rng.uniform(0.2, 2.0, size=n)
    if task == "regression":
        return ArdentreeRegressorCore, X, signal + 0.1 * rng.normal(size=n), w, 0
    if task == "binary":
        return ArdentreeClassifierCore, X, (signal > 0).astype(np.int64), w, 2
    return ArdentreeClassifierCore, X, np.digitize(signal, [-1.0, 1.0]).astype(np.int64), w, 3


TASKS = ["regression", "binary", "multiclass"]


def fit_over_shards(
    est: Any,
    X: np.ndarray,
    y: np.ndarray,
    w: np.ndarray | None,
    n_classes: int,
    bounds: list[int],
    block: int,
    **kwargs: Any,
) -> Any:
    """Fit ``est`` over shards holding rows [bounds[i], bounds[i + 1]), each as blocks of at
    most ``block`` rows handed over in reverse order; the requests and replies pass as bytes."""
    shards = []
    for a, b in zip(bounds[:-1], bounds[1:], strict=True):
        starts = list(range(a, b, block))[::-1]
        rows = np.concatenate([np.arange(s, min(s + block, b)) for s in starts])
        shards.append(
            core.hist_shard_open(
                [X[s : min(s + block, b)] for s in starts],
                starts,
                y[rows],
                None if w is None else w[rows],
                len(X),
                n_classes,
                est_subsample(kwargs),
                0,
            )
        )
    kwargs.pop("subsample", None)

    def exchange(request: bytes) -> list[bytes]:
        return [core.hist_shard_answer(shard, request) for shard in shards]

    extra = {"n_classes": n_classes} if n_classes else {}
    fit: Any = core.fit_hist_shards  # one overload per estimator class
    fit(est, exchange, X.shape[1], **extra, **kwargs)
    return est


def est_subsample(kwargs: dict[str, Any]) -> float:
    return float(kwargs.get("subsample", 1.0))


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize(
    ("params", "weighted"),
    [
        ({}, True),
        ({"subsample": 0.6, "split_mode": "sefr_only"}, False),  # every iteration's draw replayed
        ({"split_mode": "axis_fallback", "max_depth": 4, "min_samples_leaf": 3}, True),
    ],
)
def test_every_partition_of_the_rows_grows_the_same_model(task, params, weighted):
    cls, X, y, w, n_classes = make_task(task)
    weights = w if weighted else None
    subsample = params.get("subsample", 1.0)
    est = cls(n_estimators=12, **params)
    core.fit_hist(est, X, y, weights)
    expected = est.to_bytes()
    assert expected != cls(n_estimators=12, **params).to_bytes()
    for bounds, block in [
        ([0, 700], 700),
        ([0, 350, 700], 100),
        ([0, 1, 2, 500, 700], 64),  # tiny shards
        ([0, 90, 180, 270, 360, 450, 540, 630, 700], 37),
    ]:
        other = cls(n_estimators=12, **params)
        fit_over_shards(other, X, y, weights, n_classes, bounds, block, subsample=subsample)
        assert other.to_bytes() == expected, (bounds, block)


def test_validation_and_early_stopping_are_the_drivers(regression_data):
    X, y, X_val, y_val = regression_data
    est = ArdentreeRegressorCore(n_estimators=200, learning_rate=0.5)
    core.fit_hist(est, X, y, None, X_val, y_val, 5)
    assert 0 < est.best_iteration < 200
    assert len(est.validation_loss) == est.best_iteration + 5
    other = ArdentreeRegressorCore(n_estimators=200, learning_rate=0.5)
    fit_over_shards(
        other, X, y, None, 0, [0, 123, 400], 50, X_val=X_val, y_val=y_val, early_stopping_rounds=5
    )
    assert other.to_bytes() == est.to_bytes()
    assert other.validation_loss == est.validation_loss


def sequential_mean(terms: np.ndarray) -> float:
    """The mean as the core's losses form it: one running sum in row order."""
    total = 0.0
    for t in terms.tolist():
        total = total + t
    return total / len(terms)


@pytest.mark.parametrize("task", ["regression", "binary"])
@pytest.mark.parametrize("subsample", [1.0, 0.7])
@pytest.mark.parametrize("mode", ["sefr_only", "hybrid"])
def test_training_routes_every_row_as_prediction_does(task, subsample, mode):
    # The training scores after each iteration are the loop's own (leaf ranges, or routing for
    # the rows a subsampled tree did not see); their loss must be that of the predictions,
    # bit for bit, NaN cells included.
    cls, X, y, _, _ = make_task(task, n=400)
    reports: list[Any] = []
    est = cls(n_estimators=6, subsample=subsample, split_mode=mode)
    core.fit_hist(est, X, y, callback=reports.append, record_training_loss=True)
    scores = core.initial_scores(est, X)
    for m, report in enumerate(reports):
        core.add_iteration_scores(est, X, scores, m, m + 1)
        if cls is ArdentreeRegressorCore:
            e = y - scores
            expected = sequential_mean(e * e)
        else:
            p = core.proba_from_scores(est, scores)[:, 1]
            expected = sequential_mean(np.where(y == 1, -np.log(p), -np.log(1.0 - p)))
            # NumPy's log may differ from the core's in a last bit: closely, not bit for bit.
            assert report.training_loss == pytest.approx(expected, rel=1e-13), m
            continue
        assert report.training_loss == expected, m


def test_the_hybrid_modes_are_one_with_histograms():
    # Every feature's axis search costs the same O(bins): nothing is sampled, nothing drawn.
    cls, X, y, _, _ = make_task("regression")
    a, b = (
        cls(split_mode="hybrid", n_estimators=5),
        cls(split_mode="hybrid_sampled", n_estimators=5),
    )
    core.fit_hist(a, X, y)
    core.fit_hist(b, X, y)
    assert core.trees(a) == core.trees(b)


@pytest.mark.parametrize("mode", MODES)
def test_fits_are_repeatable_and_learn(mode):
    cls, X, y, _, _ = make_task("regression", n=2000)
    first, second = cls(split_mode=mode), cls(split_mode=mode)
    importance = core.fit_hist(first, X, y, measure_importance=True)
    core.fit_hist(second, X, y)
    assert first.to_bytes() == second.to_bytes()
    assert np.sum(importance) == pytest.approx(1.0)
    baseline = np.nanmean((y - y.mean()) ** 2)
    assert np.mean((first.predict(X) - y) ** 2) < 0.2 * baseline


def test_a_failed_fit_leaves_the_estimator_as_it_was():
    cls, X, y, _, _ = make_task("regression")
    est = cls(n_estimators=5)
    core.fit_hist(est, X, y)
    before = est.to_bytes()

    def stop(report):
        raise KeyError("stop")

    with pytest.raises(KeyError):
        core.fit_hist(est, X[::2], y[::2], callback=stop)

    def broken(request):
        raise OSError("worker lost")

    with pytest.raises(OSError, match="worker lost"):
        core.fit_hist_shards(est, broken, X.shape[1])
    assert est.to_bytes() == before


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (
            lambda X, y: core.fit_hist(ArdentreeRegressorCore(), X, y, max_bins=1),
            ValueError,
            "max_bins must be in [2, 255]",
        ),
        (
            lambda X, y: core.fit_hist(ArdentreeRegressorCore(), X, y, max_bins=256),
            ValueError,
            "max_bins must be in [2, 255]",
        ),
        (
            lambda X, y: core.fit_hist(ArdentreeRegressorCore(), X, y, projection_bins=1),
            ValueError,
            "projection_bins must be in [2, 65536]",
        ),
        (
            lambda X, y: core.fit_hist(ArdentreeRegressorCore(), X, y, -np.ones(len(y))),
            ValueError,
            "sample_weight must be finite and non-negative",
        ),
        (
            lambda X, y: core.fit_hist(ArdentreeRegressorCore(), X, np.full(len(y), np.inf)),
            ValueError,
            "y must be finite",
        ),
        (
            lambda X, y: core.hist_shard_answer(object(), b""),  # type: ignore[arg-type]
            TypeError,
            None,
        ),
        (
            lambda X, y: core.hist_shard_answer(
                core.hist_shard_open([X], [0], y, None, len(X), 0, 1.0, 0), b"\x00" * 7
            ),
            ValueError,
            "binned fit message is corrupt",
        ),
        (
            lambda X, y: core.hist_shard_open([X], [1], y, None, len(X), 0, 1.0, 0),
            ValueError,
            "a block of training rows lies outside the training set",
        ),
        (
            lambda X, y: core.fit_hist_shards(ArdentreeRegressorCore(), lambda r: [1], X.shape[1]),
            TypeError,
            "exchange must return a list of bytes",
        ),
        (
            lambda X, y: core.fit_hist_shards(ArdentreeRegressorCore(), lambda r: [], X.shape[1]),
            RuntimeError,
            None,
        ),
    ],
)
def test_binned_fits_refuse(call, error, message):
    _, X, y, _, _ = make_task("regression", n=50)
    with pytest.raises(error, match=None if message is None else f"^{re.escape(message)}$"):
        call(X, y)
