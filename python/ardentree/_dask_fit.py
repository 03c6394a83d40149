"""Training on Dask: the rows stay on the workers, one shard of the binned learner each.

The driver (this process) runs the core's boosting loop, ``fit_hist_shards``, which speaks
to the shards one round at a time; every round is one ``client.run`` on the workers that
hold rows, whose replies the core adds up exactly (integer sums on a grid, maxima and
merges). Whatever the package learns from the data before the core sees it (the classes,
the checks of the weights, their mean, the fill values of missing cells) is formed here
from per-partition summaries that combine exactly too, so the model equals the one that
``tree_method="hist"`` fits in one process on the same rows, bit for bit, however they are
spread over partitions and workers.
"""

from __future__ import annotations

import itertools
import threading
import uuid
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import NDArray

import _ardentree_core

from ._estimators import grid_mean, grid_sum
from ._preprocess import Columns, Preprocessor

# Shards by fit and worker, in each worker process (workers that are threads of one process
# share it). A fit opens its shards with one task per worker and closes them when it ends,
# however it ends.
_SHARDS: dict[tuple[str, str], Any] = {}
_SHARDS_LOCK = threading.Lock()

# Candidates of a median gathered to the driver once the radix rounds have narrowed them
# to this many.
_MEDIAN_GATHER = 1 << 20


# Bytes the fits of this process have sent to and received from shards, and their rounds
# (the benchmark reads them).
TRAFFIC = {"rounds": 0, "sent": 0, "received": 0, "setup_sent": 0, "setup_received": 0}


class WorkerFailed(RuntimeError):
    """A worker died or failed while the distributed fit needed it."""


# Run on the workers -------------------------------------------------------------------


def _numeric(block: Any) -> NDArray[np.float64]:
    """A partition's rows as one float64 matrix (a DataFrame's columns in order)."""
    if hasattr(block, "to_numpy"):
        block = block.to_numpy(dtype=np.float64, na_value=np.nan)
    return np.ascontiguousarray(block, dtype=np.float64)


def _partition_summary(X: Any, y: Any, classified: bool) -> dict[str, Any]:
    """What the driver needs of one partition before training: its rows, which columns hold
    NaN or infinity, and its labels (a classifier's) or whether its targets are finite."""
    x = _numeric(X)
    y_values = np.asarray(y)
    summary: dict[str, Any] = {
        "rows": x.shape[0],
        "columns": x.shape[1],
        "y_rows": y_values.shape[0],
        "y_ndim": y_values.ndim,
        "nan": np.isnan(x).any(axis=0),
        "inf": np.isinf(x).any(axis=0),
    }
    if classified:
        summary["labels"] = np.unique(y_values)
    else:
        summary["y_finite"] = bool(np.isfinite(np.asarray(y_values, dtype=np.float64)).all())
    return summary


def _order_keys(column: NDArray[np.float64]) -> NDArray[np.uint64]:
    """Integer keys in the order of the values (-0.0 as 0.0)."""
    bits = (column + 0.0).view(np.uint64)
    negative = (bits >> np.uint64(63)).astype(bool)
    return np.where(negative, ~bits, bits | np.uint64(1 << 63))


def _digit_counts(X: Any, prefixes: list[list[int]], shift: int, width: int) -> NDArray[np.int64]:
    """Per column and target rank: counts of the next ``width``-bit digit of the observed
    values' keys that share the target's prefix above ``shift + width`` bits."""
    x = _numeric(X)
    out = np.zeros((x.shape[1], len(prefixes[0]), 1 << width), dtype=np.int64)
    for j in range(x.shape[1]):
        column = x[:, j]
        keys = _order_keys(column[~np.isnan(column)])
        high = keys >> np.uint64(shift + width) if shift + width < 64 else np.zeros_like(keys)
        digit = ((keys >> np.uint64(shift)) & np.uint64((1 << width) - 1)).astype(np.int64)
        for t, prefix in enumerate(prefixes[j]):
            out[j, t] = np.bincount(digit[high == np.uint64(prefix)], minlength=1 << width)
    return out


def _candidates(X: Any, prefixes: list[list[int]], shift: int) -> list[list[NDArray[np.uint64]]]:
    """The observed keys of each column that share each target's prefix above ``shift``."""
    x = _numeric(X)
    out = []
    for j in range(x.shape[1]):
        column = x[:, j]
        keys = _order_keys(column[~np.isnan(column)])
        high = keys >> np.uint64(shift) if shift < 64 else np.zeros_like(keys)
        out.append([keys[high == np.uint64(p)] for p in prefixes[j]])
    return out


def _scaled_weight_sum(weights: NDArray[np.float64], exponent: int) -> int:
    """grid_sum of the weights scaled as weights_of_mean_one scales them."""
    return grid_sum(np.ldexp(weights, -exponent))


def _class_counts(y: Any, classes: NDArray[Any]) -> NDArray[np.int64]:
    return np.bincount(np.searchsorted(classes, np.asarray(y)), minlength=len(classes))


def _open_shard(
    fit: str,
    parts: list[tuple[Any, Any, Any, int]],
    preprocessor: Preprocessor,
    classes: NDArray[Any] | None,
    class_weights: NDArray[np.float64] | None,
    weight_exponent: int | None,
    weight_mean: float | None,
    n_total: int,
    subsample: float,
    random_state: int,
) -> int:
    """Opens this worker's shard of a fit from its partitions (X, y, w, first row): the
    preprocessing applied, the labels encoded, the weights scaled as the driver said."""
    blocks, firsts, targets, weights = [], [], [], []
    for X, y, w, first in parts:
        x = _numeric(X)
        columns = Columns(x, np.empty((x.shape[0], 0), dtype=object), tuple(range(x.shape[1])), ())
        blocks.append(preprocessor.transform(columns, None))
        firsts.append(first)
        y_values = np.asarray(y)
        if classes is not None:
            codes = np.searchsorted(classes, y_values)
            targets.append(codes.astype(np.int64))
        else:
            targets.append(np.asarray(y_values, dtype=np.float64))
        if weight_exponent is not None:
            rows = _row_weights(y, w, classes, class_weights)
            weights.append(np.ldexp(rows, -weight_exponent) / weight_mean)
    shard = _ardentree_core.hist_shard_open(
        blocks,
        firsts,
        np.concatenate(targets) if targets else np.empty(0),
        np.concatenate(weights) if weight_exponent is not None else None,
        n_total,
        0 if classes is None else max(len(classes), 1),
        subsample,
        random_state,
    )
    from distributed import get_worker

    with _SHARDS_LOCK:
        _SHARDS[(fit, get_worker().address)] = shard
    return sum(b.shape[0] for b in blocks)


def _answer(fit: str, request: bytes, dask_worker: Any = None) -> bytes:
    with _SHARDS_LOCK:
        shard = _SHARDS.get((fit, dask_worker.address))
    if shard is None:
        raise RuntimeError("this worker holds no shard of the fit (was it restarted?)")
    return _ardentree_core.hist_shard_answer(shard, request)


def _close_shard(fit: str, dask_worker: Any = None) -> None:
    with _SHARDS_LOCK:
        _SHARDS.pop((fit, dask_worker.address), None)


# Run on the driver --------------------------------------------------------------------


class DistributedRows:
    """The partitions of X, y and the weights of one fit, persisted on the workers, with
    what the driver learns of them."""

    def __init__(self, client: Any, X: Any, y: Any, w: Any, classified: bool) -> None:
        self.client = client
        xs, ys = _row_partitions(X), _row_partitions(y)
        ws = _row_partitions(w) if w is not None else []
        n = len(xs)
        if len(ys) != n or (w is not None and len(ws) != n):
            raise ValueError(
                "X, y and sample_weight must be partitioned alike (the same chunks of rows)"
            )
        self.futures = client.compute([*xs, *ys, *ws])
        self.X_futures = self.futures[:n]
        self.y_futures = self.futures[n : 2 * n]
        self.w_futures = self.futures[2 * n :] if w is not None else [None] * n
        self.summaries = self.per_partition(
            lambda X, y: _partition_summary(X, y, classified), "X", "y"
        )
        for s in self.summaries:
            if s["y_ndim"] != 1 or s["y_rows"] != s["rows"]:
                raise ValueError("y must be one-dimensional with one value per row of X")
        self.rows = [s["rows"] for s in self.summaries]
        self.first = list(itertools.accumulate([0, *self.rows]))[:-1]
        self.n_rows = sum(self.rows)

    def per_partition(self, fn: Callable[..., Any], *which: str) -> list[Any]:
        """fn(part of each of ``which``, "X", "y" or "w") on every partition, where it lies,
        in order (a missing w is None)."""
        sources = {"X": self.X_futures, "y": self.y_futures, "w": self.w_futures}
        futures = [
            self.client.submit(fn, *(sources[name][i] for name in which), pure=False)
            for i in range(len(self.X_futures))
        ]
        return self.client.gather(futures)

    def release(self) -> None:
        for f in self.futures:
            f.release()


def _row_partitions(collection: Any) -> list[Any]:
    """The delayed partitions of a dask array (by row chunks) or DataFrame / Series."""
    import dask.array as da

    if isinstance(collection, da.Array):
        if collection.ndim == 2 and len(collection.chunks[1]) != 1:
            raise ValueError(
                f"X is chunked along the feature axis ({len(collection.chunks[1])} column "
                "chunks), but every block must hold whole rows; rechunk it first: "
                "X.rechunk({1: -1})"
            )
        return list(collection.to_delayed().ravel())
    return list(collection.to_delayed())


def distributed_medians(rows: DistributedRows, n_columns: int) -> list[float]:
    """The median of each column's observed values over every partition, as np.median of
    the whole column gives it (0.0 for a column with none): the one or two middle ranks are
    narrowed down by radix rounds over the values' order keys, 12 bits a round, until few
    enough values share their prefixes to be gathered and sorted here."""
    counts = rows.per_partition(lambda X: (~np.isnan(_numeric(X))).sum(axis=0), "X")
    observed = np.sum(counts, axis=0).astype(np.int64)
    ranks = [[(int(m) - 1) // 2, int(m) // 2] for m in observed]
    prefixes = [[0, 0] for _ in range(n_columns)]
    below = [[0, 0] for _ in range(n_columns)]  # keys under each target's prefix
    left = [[int(m), int(m)] for m in observed]  # keys sharing it
    shift = 64
    while shift > 0 and sum(map(sum, left)) > _MEDIAN_GATHER:
        step = min(12, shift)
        shift -= step
        parts = rows.per_partition(
            lambda X, p=prefixes, s=shift, k=step: _digit_counts(X, p, s, k), "X"
        )
        digits = np.sum(parts, axis=0)
        for j in range(n_columns):
            for t in range(2):
                if observed[j] == 0:
                    continue
                cumulative = below[j][t] + np.cumsum(digits[j, t])
                d = int(np.searchsorted(cumulative, ranks[j][t], side="right"))
                if d > 0:
                    below[j][t] = int(cumulative[d - 1])
                left[j][t] = int(digits[j, t, d])
                prefixes[j][t] = (prefixes[j][t] << step) | d
    gathered = rows.per_partition(lambda X, p=prefixes, s=shift: _candidates(X, p, s), "X")
    medians = []
    for j in range(n_columns):
        if observed[j] == 0:
            medians.append(0.0)
            continue
        values = []
        for t in range(2):
            keys = np.sort(np.concatenate([g[j][t] for g in gathered]))
            values.append(_value_of_key(keys[ranks[j][t] - below[j][t]]))
        middle = values[:1] if observed[j] % 2 else values
        medians.append(float(np.mean(np.array(middle))))
    return medians


def _value_of_key(key: np.uint64) -> float:
    bits = int(key)
    raw = bits & ~(1 << 63) if bits >> 63 else ~bits & ((1 << 64) - 1)
    return float(np.array([raw], dtype=np.uint64).view(np.float64)[0])


def shard_workers(rows: DistributedRows) -> dict[str, list[int]]:
    """The partitions each worker holds, by worker address."""
    where = rows.client.who_has(rows.X_futures)
    by_worker: dict[str, list[int]] = {}
    for i, f in enumerate(rows.X_futures):
        holders = sorted(where[f.key])
        by_worker.setdefault(holders[0], []).append(i)
    return by_worker


def fit_on_shards(
    rows: DistributedRows,
    core: Any,
    open_args: dict[str, Any],
    fit_args: dict[str, Any],
) -> Any:
    """Opens a shard on every worker that holds rows, runs the core's fit over them and
    closes them again. A worker that fails ends the fit with WorkerFailed."""
    client = rows.client
    fit = uuid.uuid4().hex
    workers = shard_workers(rows)
    opened = [
        client.submit(
            _open_shard,
            fit,
            [
                (rows.X_futures[i], rows.y_futures[i], rows.w_futures[i], rows.first[i])
                for i in parts
            ],
            workers=[address],
            allow_other_workers=False,
            pure=False,
            **open_args,
        )
        for address, parts in workers.items()
    ]
    addresses = list(workers)
    try:
        try:
            client.gather(opened)
        except Exception as err:
            raise WorkerFailed(f"ardentree.dask: opening the shards failed: {err}") from err

        rounds = [0]

        def exchange(request: bytes) -> list[bytes]:
            try:
                replies = client.run(_answer, fit, request, workers=addresses)
            except Exception as err:
                raise WorkerFailed(
                    f"ardentree.dask: a worker failed during the fit ({type(err).__name__}: "
                    f"{err}); nothing was fitted"
                ) from err
            if len(replies) != len(addresses):
                raise WorkerFailed(
                    "ardentree.dask: a worker left during the fit; nothing was fitted"
                )
            # The first two rounds of a fit (the bin sample, the codes) are its setup.
            setup = "setup_" if rounds[0] < 2 else ""
            rounds[0] += 1
            TRAFFIC["rounds"] += 1
            TRAFFIC[setup + "sent"] += len(request) * len(addresses)
            TRAFFIC[setup + "received"] += sum(len(r) for r in replies.values())
            return list(replies.values())

        return _ardentree_core.fit_hist_shards(core, exchange, **fit_args)
    finally:
        try:
            client.run(_close_shard, fit, workers=addresses)
        except Exception:  # noqa: BLE001 - a worker that is gone holds nothing to close
            pass


def _row_weights(
    y: Any, w: Any, classes: NDArray[Any] | None, class_weights: NDArray[np.float64] | None
) -> NDArray[np.float64]:
    """Each row's weight as the in-memory fit forms it: sample_weight times its class's."""
    n = np.asarray(y).shape[0]
    rows = np.ones(n) if w is None else np.asarray(w, dtype=np.float64)
    if class_weights is not None and classes is not None:
        rows = rows * class_weights[np.searchsorted(classes, np.asarray(y))]
    return rows


def _weight_summary(y: Any, w: Any, classes: Any, class_weights: Any) -> tuple[int, str, float]:
    """A partition's row count, what is wrong with its weights ("" for nothing) and the
    largest of them."""
    rows = _row_weights(y, w, classes, class_weights)
    if not np.isfinite(rows).all():
        return rows.shape[0], "sample_weight must be finite", 0.0
    if (rows < 0).any():
        return rows.shape[0], "sample_weight must be non-negative", 0.0
    return rows.shape[0], "", float(rows.max()) if rows.size else 0.0


def checked_weights(
    rows: DistributedRows, classes: Any, class_weights: Any
) -> tuple[int, float] | None:
    """The exponent and the grid mean that weights_of_mean_one(on_grid=True) scales every
    row's weight by, or None when every row weighs 1. Refuses weights as fit does."""
    if rows.w_futures[0] is None and class_weights is None:
        return None
    summaries = rows.per_partition(
        lambda y, w, c=classes, cw=class_weights: _weight_summary(y, w, c, cw), "y", "w"
    )
    if any(n != r for (n, _, _), r in zip(summaries, rows.rows, strict=True)):
        raise ValueError("sample_weight must have one value per row of X")
    for _, problem, _ in summaries:
        if problem:
            raise ValueError(problem)
    largest = max(m for _, _, m in summaries)
    if largest == 0.0:
        raise ValueError("sample_weight is zero for every row")
    exponent = int(np.frexp(largest)[1])
    total = sum(
        rows.per_partition(
            lambda y, w, c=classes, cw=class_weights, e=exponent: _scaled_weight_sum(
                _row_weights(y, w, c, cw), e
            ),
            "y",
            "w",
        )
    )
    return exponent, grid_mean(total, rows.n_rows)


__all__ = [
    "DistributedRows",
    "WorkerFailed",
    "checked_weights",
    "distributed_medians",
    "fit_on_shards",
]
