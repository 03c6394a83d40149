"""Training on dask arrays and DataFrames across processes and machines, and batch scoring
of dask collections with a fitted Ardentree model.

Install with ``pip install "ardentree[dask]"`` (dask with its array and DataFrame parts,
and distributed). ``import ardentree`` does not import this module or dask; import it
as ``ardentree.dask``.

Training
--------
:class:`ArdentreeRegressor` and :class:`ArdentreeClassifier` take the parameters of the
in-memory estimators (with ``tree_method="hist"`` by default, the only learner they run
distributed) and fit on dask collections across the workers of the current distributed
``Client``: every worker keeps the rows it holds and answers, node by node, with the
histograms of its rows, which the fit adds up in this process to choose each split. The
sums are exact integers, so the model is, bit for bit, the one the in-memory estimator
fits with ``tree_method="hist"`` on the same rows, whatever the chunking and however many
workers hold them:

>>> import dask.array as da
>>> from dask.distributed import Client, LocalCluster
>>> from sklearn.datasets import load_diabetes
>>> import ardentree.dask
>>> from ardentree import ArdentreeRegressor
>>> X_np, y_np = load_diabetes(return_X_y=True)
>>> with (
...     LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
...                  dashboard_address=":0") as cluster,
...     Client(cluster),
... ):
...     X = da.from_array(X_np, chunks=(100, -1))        # rows in chunks, whole rows each
...     y = da.from_array(y_np, chunks=100)
...     model = ardentree.dask.ArdentreeRegressor(n_estimators=20).fit(X, y)
>>> here = ArdentreeRegressor(n_estimators=20, tree_method="hist").fit(X_np, y_np)
>>> model.to_local()._core.to_bytes() == here._core.to_bytes()
True

What the distributed fit takes: X as a 2-D dask array chunked by rows, or a dask
DataFrame of numeric columns; y and ``sample_weight`` with the same partitions; an
``eval_set`` (computed to this process, where the validation loss and early stopping are
worked out); ``missing`` as the estimators take it (the fill values of ``"impute"`` are the
exact medians of the whole columns); ``class_weight``. It does not take
``validation_fraction`` (give an ``eval_set``) or categorical columns (encode them first).
The fitted estimator is a local one: ``to_local()`` returns the in-memory estimator with the
same state, and ``save_model`` writes the same file either would.

A worker that fails during the fit ends it with an error naming the failure, and the
estimator keeps the state it had. Like prediction, each worker's share of the training
holds the interpreter lock: use worker processes with one thread each.

Scoring
-------
:func:`predict`, :func:`predict_proba` and :func:`decision_function` take a fitted
``ArdentreeClassifier`` or ``ArdentreeRegressor`` and a dask array chunked by rows, or a
dask DataFrame, and return a lazy dask collection of the same kind. Nothing is computed
until you ask. Here with a small cluster of two workers inside this process, and the
data as a NumPy array cut into chunks of rows; on a real cluster the array would come from
storage, for example ``da.from_zarr("features.zarr")``, and the workers would be processes:

>>> import dask.array as da
>>> from dask.distributed import Client, LocalCluster
>>> from sklearn.datasets import load_diabetes
>>> import ardentree.dask
>>> from ardentree import ArdentreeRegressor
>>> X_np, y_np = load_diabetes(return_X_y=True)
>>> model = ArdentreeRegressor(n_estimators=20).fit(X_np, y_np)   # in memory, one machine
>>> with (
...     LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
...                  dashboard_address=":0") as cluster,
...     Client(cluster),
... ):
...     X = da.from_array(X_np, chunks=(100, -1))            # (n_rows, n_features)
...     y = ardentree.dask.predict(model, X)                  # lazy, one chunk per X chunk
...     predictions = y.compute()
>>> bool((predictions == model.predict(X_np)).all())
True

The result equals ``model.predict(X.compute())`` bit for bit, whatever the chunking:
every partition goes through the estimator's own method, and the core scores each row
independently of its neighbours.

What comes back:

=====================  =================================  ==================================
function               dask array in                      dask DataFrame in
=====================  =================================  ==================================
``predict``            1-D array, dtype of ``classes_``   Series on the input's index
                       (float64 for the regressor)
``predict_proba``      (n, K) float64 array, K =          DataFrame with one column per
                       ``len(classes_)`` (2 for binary)   class, named by ``classes_``
``decision_function``  1-D for one or two classes,        Series, or a DataFrame with one
                       (n, K) for three or more           column per class
=====================  =================================  ==================================

Input rules, as for in-memory data:

- A dask array must be two-dimensional and hold whole rows in every block; an array
  chunked along the feature axis is refused with a ValueError (``X.rechunk({1: -1})``
  fixes it). Row chunks may be uneven, empty, or of unknown size.
- A dask DataFrame's columns are checked by name against ``feature_names_in_``, exactly
  as the estimators check a pandas DataFrame: a missing, extra or reordered column is
  refused at once, when the collection is built, with the estimator's own message.
- The number of features is checked when the collection is built, too; only errors that
  depend on the values (a column of text in an object array) wait for the computation.

How the model travels
---------------------
The model goes to the workers as its model-file bytes (the bytes ``save_model`` writes),
never as a pickle of the Python object, and it is in the task graph once, under one key,
however many partitions there are. When a distributed ``Client`` is the scheduler in
use, the bytes are scattered to every worker ahead of the computation
(``broadcast=True``), and the collection, like any that holds futures, is computed by
that client; otherwise they are one ``dask.delayed`` value that the scheduler hands to
each task. Each worker process rebuilds the estimator from the bytes once,
keeps it in a small cache keyed by the bytes' SHA-256, and calls the estimator's
``predict`` / ``predict_proba`` / ``decision_function`` on each partition.

Prediction holds the Python interpreter lock, so threads within one worker process do
not score in parallel: use several worker processes with one thread each
(``LocalCluster(n_workers=..., threads_per_worker=1)``, or ``dask worker --nthreads 1``).

Distributed hyperparameter search
---------------------------------
Fitting stays on one machine per model, but a grid search fits many models, and
joblib's dask backend spreads those fits over a cluster. The estimators pickle through
their core's byte stream, so they travel to the workers as they are:

>>> import joblib
>>> from sklearn.datasets import load_breast_cancer
>>> from sklearn.model_selection import GridSearchCV
>>> from ardentree import ArdentreeClassifier
>>> X, y = load_breast_cancer(return_X_y=True)
>>> grid = {"max_depth": [2, 3], "learning_rate": [0.1, 0.3]}
>>> with (
...     LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
...                  dashboard_address=":0") as cluster,
...     Client(cluster),
... ):
...     search = GridSearchCV(ArdentreeClassifier(n_estimators=20), grid, cv=3, n_jobs=-1)
...     with joblib.parallel_backend("dask"):
...         _ = search.fit(X, y)
>>> search.best_params_
{'learning_rate': 0.3, 'max_depth': 3}

Training is deterministic, so the search finds the same scores and the same best
model as it does on one machine. With large data, ``joblib.parallel_backend("dask",
scatter=[X, y])`` sends X and y to the workers once instead of with every fit.

How the distributed fit works
-----------------------------
Each worker opens one shard of the core's binned learner over the partitions it holds
(no row moves), and the core's boosting loop runs in this process, one round at a time:
per tree level the workers build the histograms of their rows in the level's nodes (the
larger child of each split is its parent's minus the smaller one), then project their rows
on the nodes' oblique directions and return histograms of those projections. The rounds go
out with ``Client.run``. Everything else the fit learns from the rows (the bin cuts, from a
sample chosen by row index; the classes; the checks and the mean of the weights; the
medians) is formed from summaries that combine exactly, so no result depends on which
worker holds which rows.
"""

from __future__ import annotations

import hashlib
import numbers
import sys
import threading
from collections import OrderedDict
from collections.abc import Callable
from typing import Any, ClassVar

import numpy as np

try:
    import dask
    import dask.array as da
    import dask.dataframe as dd
    import pandas as pd
except ImportError as err:  # pragma: no cover - exercised only without the extra
    raise ImportError(
        'ardentree.dask needs dask[array,dataframe] and distributed: pip install "ardentree[dask]"'
    ) from err

from sklearn.utils import check_scalar
from sklearn.utils.validation import check_is_fitted

from . import _io
from ._estimators import ArdentreeClassifier as LocalClassifier
from ._estimators import ArdentreeRegressor as LocalRegressor
from ._estimators import _ArdentreeBase
from ._params import INT32_MAX, Missing, SplitMode, TreeMethod
from ._preprocess import Columns

__all__ = [
    "ArdentreeClassifier",
    "ArdentreeRegressor",
    "decision_function",
    "predict",
    "predict_proba",
]

# How many decoded models a worker process keeps; a worker scoring with a handful of
# models in turn decodes each once, and an old model's memory is freed eventually.
_CACHE_SIZE = 8


class _ModelCache:
    """Estimators rebuilt from model-file bytes, one per distinct model, per process.

    Keyed by the SHA-256 of the bytes, so the same model sent in two computations is
    decoded once. The lock spans the decode: worker threads that need the same model at
    the same time wait for the first to rebuild it rather than each rebuilding it.
    """

    def __init__(self, size: int) -> None:
        self._size = size
        self._models: OrderedDict[bytes, _ArdentreeBase] = OrderedDict()
        self._lock = threading.Lock()
        # Models rebuilt by this process so far; tests read it through the cluster.
        self.decodes = 0

    def get(self, data: bytes) -> _ArdentreeBase:
        digest = hashlib.sha256(data).digest()
        with self._lock:
            model = self._models.get(digest)
            if model is None:
                model = _io.decode_model(data, "ardentree.dask model")
                self._models[digest] = model
                self.decodes += 1
                if len(self._models) > self._size:
                    self._models.popitem(last=False)
            else:
                self._models.move_to_end(digest)
            return model


_MODELS = _ModelCache(_CACHE_SIZE)


# Run on the workers -------------------------------------------------------------------


def _score_block(block: np.ndarray, data: bytes, method: str) -> np.ndarray:
    """One block of rows of a dask array through the estimator's ``method``."""
    return getattr(_MODELS.get(data), method)(block)


def _score_partition(part: Any, data: bytes, method: str, columns: Any) -> Any:
    """One partition of a dask DataFrame, the result indexed like the partition."""
    return _as_pandas(getattr(_MODELS.get(data), method)(part), part.index, columns)


def _as_pandas(scores: np.ndarray, index: Any, columns: Any) -> Any:
    if scores.ndim == 1:
        return pd.Series(scores, index=index)
    return pd.DataFrame(scores, index=index, columns=columns)


# Built on the client ------------------------------------------------------------------


def predict(model: Any, X: Any) -> Any:
    """Predict with a fitted model, lazily, partition by partition.

    Parameters
    ----------
    model : ArdentreeClassifier or ArdentreeRegressor
        A fitted estimator.
    X : dask.array.Array or dask.dataframe.DataFrame
        Features: a 2-D array chunked by rows only, or a DataFrame with the columns
        seen in fit.

    Returns
    -------
    dask.array.Array or dask.dataframe.Series
        A 1-D array with X's row chunks, or a Series on X's index: class labels of the
        dtype of ``classes_`` for the classifier, float64 targets for the regressor.
        Computed, it equals ``model.predict`` on the computed X bit for bit.

    Raises
    ------
    TypeError
        If ``model`` is not an Ardentree estimator or X is not a dask collection.
    ValueError
        If X is chunked along the feature axis, is not 2-D, or does not have the
        features seen in fit.
    sklearn.exceptions.NotFittedError
        If ``model`` is not fitted.
    """
    return _score(model, X, "predict")


def predict_proba(model: Any, X: Any) -> Any:
    """Class probabilities from a fitted classifier, lazily, partition by partition.

    Parameters
    ----------
    model : ArdentreeClassifier
        A fitted classifier.
    X : dask.array.Array or dask.dataframe.DataFrame
        Features, as for :func:`predict`.

    Returns
    -------
    dask.array.Array or dask.dataframe.DataFrame
        An (n_samples, n_classes_) float64 array with X's row chunks and one column
        chunk, or a DataFrame on X's index with one column per class, named by
        ``classes_``. Computed, it equals ``model.predict_proba`` bit for bit.

    Raises
    ------
    TypeError, ValueError, sklearn.exceptions.NotFittedError
        As for :func:`predict`; TypeError also for a regressor.
    """
    return _score(model, X, "predict_proba")


def decision_function(model: Any, X: Any) -> Any:
    """Raw scores from a fitted classifier, lazily, partition by partition.

    Parameters
    ----------
    model : ArdentreeClassifier
        A fitted classifier.
    X : dask.array.Array or dask.dataframe.DataFrame
        Features, as for :func:`predict`.

    Returns
    -------
    dask.array.Array, dask.dataframe.Series or dask.dataframe.DataFrame
        As ``model.decision_function`` shapes them: one score per row (a 1-D array or
        a Series) for one or two classes, one column per class for three or more.
        Computed, it equals ``model.decision_function`` bit for bit.

    Raises
    ------
    TypeError, ValueError, sklearn.exceptions.NotFittedError
        As for :func:`predict`; TypeError also for a regressor.
    """
    return _score(model, X, "decision_function")


def _score(model: Any, X: Any, method: str) -> Any:
    if not isinstance(model, _ArdentreeBase):
        raise TypeError(
            f"model must be an ArdentreeClassifier or ArdentreeRegressor, "
            f"got {type(model).__name__}"
        )
    if not hasattr(model, method):
        raise TypeError(f"{method} needs an ArdentreeClassifier, got {type(model).__name__}")
    check_is_fitted(model)
    # A shallow copy holds the model's fitted state as it is now: the checks made here and
    # the model shipped to the workers are of one fit, even if the estimator is refitted
    # meanwhile. (Its attributes are copied, not the object pickled.)
    snapshot = object.__new__(type(model))
    snapshot.__dict__.update(model.__dict__)
    model = snapshot
    if isinstance(X, da.Array):
        return _score_array(model, X, method)
    if isinstance(X, dd.DataFrame):
        return _score_frame(model, X, method)
    raise TypeError(
        f"X must be a dask array or a dask DataFrame, got {type(X).__name__}; "
        f"for data in memory call model.{method}(X)"
    )


def _score_array(model: _ArdentreeBase, X: Any, method: str) -> Any:
    if X.ndim != 2:
        raise ValueError(
            f"X must be a 2-D dask array of shape (n_samples, n_features), got {X.ndim}-D"
        )
    if len(X.chunks[1]) != 1:
        raise ValueError(
            f"X is chunked along the feature axis ({len(X.chunks[1])} column chunks), but "
            "every block must hold whole rows; rechunk it first: X.rechunk({1: -1})"
        )
    n_features = X.shape[1]
    if np.isnan(n_features):
        raise ValueError(
            "X has an unknown number of columns; compute its chunk sizes first: "
            "X.compute_chunk_sizes()"
        )
    # The estimator on zero rows of X's dtype checks the feature count now, as a local
    # call would, and gives the result's exact dtype and columns for the metadata.
    empty = getattr(model, method)(np.zeros((0, int(n_features)), dtype=X.dtype))
    model_arg = _model_argument(model)
    token = f"ardentree-{method.replace('_', '-')}"
    if empty.ndim == 1:
        return X.map_blocks(
            _score_block,
            model_arg,
            method,
            drop_axis=1,
            dtype=empty.dtype,
            meta=empty,
            token=token,
        )
    return X.map_blocks(
        _score_block,
        model_arg,
        method,
        chunks=(X.chunks[0], (empty.shape[1],)),
        dtype=empty.dtype,
        meta=empty,
        token=token,
    )


def _score_frame(model: _ArdentreeBase, X: Any, method: str) -> Any:
    # The estimator on the empty frame dask keeps as X's metadata checks the column names
    # and count now, with the same message as for a pandas DataFrame.
    empty = getattr(model, method)(X._meta)
    columns = None
    if empty.ndim == 2:
        # Both two-dimensional results have one column per class, in classes_ order.
        columns = pd.Index(model.classes_)
    meta = _as_pandas(empty, X._meta.index, columns)
    return X.map_partitions(
        _score_partition,
        _model_argument(model),
        method,
        columns,
        meta=meta,
        token=f"ardentree-{method.replace('_', '-')}",
    )


def _model_argument(model: _ArdentreeBase) -> Any:
    """The model's file bytes as one graph key: scattered to every worker when a
    distributed client will run the graph, otherwise a ``dask.delayed`` value."""
    data = _io.encode_model(model)
    client = _scheduling_client()
    if client is not None:
        # A fresh key for every call (hash=False): a content-named key would be shared
        # with earlier collections of the same model, and when one of those is dropped
        # the scheduler may release the data under the new one. Workers still decode a
        # model they have seen before only once (the cache is keyed by content).
        return client.scatter(data, broadcast=True, hash=False)
    digest = hashlib.sha256(data).hexdigest()
    return dask.delayed(data, name=f"ardentree-model-{digest}", pure=True, traverse=False)


def _scheduling_client() -> Any:
    """The distributed client dask would compute with now, or None."""
    if "distributed" not in sys.modules:
        # Without distributed imported there can be no client.
        return None
    from distributed import Client

    scheduler = dask.base.get_scheduler()
    client = getattr(scheduler, "__self__", None)
    if isinstance(client, Client) and not client.asynchronous:
        return client
    return None


# Training -------------------------------------------------------------------------------


def _is_collection(X: Any) -> bool:
    return isinstance(X, (da.Array, dd.DataFrame, dd.Series))


def _current_client() -> Any:
    from distributed import get_client

    try:
        return get_client()
    except ValueError:
        raise ValueError(
            "fitting on dask collections needs a distributed Client: create one first, "
            "for example Client(LocalCluster(threads_per_worker=1))"
        ) from None


class _DaskTraining:
    """What both dask estimators add: fit on dask collections across the workers, lazy
    prediction of dask collections, and to_local."""

    _local_class: ClassVar[type[_ArdentreeBase]]

    def to_local(self) -> Any:
        """The fitted model as an in-memory estimator (``ardentree.ArdentreeRegressor`` or
        ``ardentree.ArdentreeClassifier``) with the same parameters and state."""
        check_is_fitted(self)
        local = self._local_class(**self.get_params())  # type: ignore[attr-defined]
        local.__dict__.update(
            {k: v for k, v in self.__dict__.items() if k not in local.get_params()}
        )
        return local

    def _fit_distributed(
        self,
        X: Any,
        y: Any,
        sample_weight: Any,
        eval_set: Any,
        classified: bool,
    ) -> None:
        from ._dask_fit import DistributedRows, checked_weights, distributed_medians, fit_on_shards
        from ._fitting import FitRecord, Reporting, _ReportedLosses, check_binned_fit
        from ._params import checked_fit_params, core_arguments
        from ._preprocess import (
            Preprocessor,
            _refuse_infinity,
            _refuse_missing,
            read_columns,
            seen_by,
        )

        est: Any = self
        given = est.get_params(deep=False)
        params = checked_fit_params(est, given)
        if params["tree_method"] != "hist":
            raise ValueError(
                'the distributed fit grows binned trees only: use tree_method="hist" (the '
                "default of the ardentree.dask estimators)"
            )
        if params["validation_fraction"] is not None:
            raise ValueError(
                "the distributed fit takes its validation set as eval_set, not validation_fraction"
            )
        if isinstance(X, dd.DataFrame):
            if any(not pd.api.types.is_numeric_dtype(t) for t in X.dtypes):
                raise ValueError(
                    "the distributed fit takes numeric columns only; encode categorical "
                    "columns first (the in-memory estimators encode them)"
                )
            feature_names = np.asarray([str(c) for c in X.columns], dtype=object)
        elif isinstance(X, da.Array):
            if X.ndim != 2:
                raise ValueError(f"X must be a 2-D dask array, got {X.ndim}-D")
            feature_names = None
        else:
            raise TypeError(f"X must be a dask array or DataFrame, got {type(X).__name__}")
        n_features = int(X.shape[1])
        # The columns this fit saw, published with the model in one step at its end.
        seen = seen_by(est, n_features, feature_names)
        client = _current_client()
        rows = DistributedRows(client, X, y, sample_weight, classified)
        try:
            for s in rows.summaries:
                if s["columns"] != n_features:
                    raise ValueError(f"every partition of X must have {n_features} columns")
            if rows.n_rows < 1:
                raise ValueError("X must have at least one row")
            names = feature_names
            holes = np.any([s["nan"] for s in rows.summaries], axis=0)
            infinite = np.any([s["inf"] for s in rows.summaries], axis=0)
            # The in-memory checks' own messages, raised on one row that has what was found.
            probe = Columns(
                np.where(infinite, np.inf, np.where(holes, np.nan, 0.0))[None, :],
                np.empty((1, 0), dtype=object),
                tuple(range(n_features)),
                (),
            )
            _refuse_infinity(probe, names)
            if params["missing"] == "error":
                _refuse_missing(probe, names)
            fills: tuple[float, ...] = ()
            indicators: tuple[int, ...] = ()
            if params["missing"] == "impute":
                fills = tuple(distributed_medians(rows, n_features))
                indicators = tuple(int(j) for j in np.flatnonzero(holes))
            preprocessor = Preprocessor(
                missing=params["missing"],
                numeric_columns=tuple(range(n_features)),
                fill_values=fills,
                indicator_columns=indicators,
                n_rows=rows.n_rows,
            )
            classes = None
            encoder = None
            class_weights = None
            n_classes = 0
            if classified:
                from sklearn.preprocessing import LabelEncoder
                from sklearn.utils.multiclass import check_classification_targets

                classes = np.unique(np.concatenate([s["labels"] for s in rows.summaries]))
                check_classification_targets(classes)
                encoder = LabelEncoder()
                encoder.classes_ = classes
                n_classes = max(len(classes), 1)
                n_outputs = len(classes) if len(classes) >= 3 else 1
                if params["n_estimators"] * n_outputs > INT32_MAX:
                    raise ValueError(
                        f"n_estimators * n_classes must be at most {INT32_MAX}, "
                        f"got {params['n_estimators']} * {len(classes)}"
                    )
                class_weights = _class_weights(params["class_weight"], rows, classes)
            elif not all(s["y_finite"] for s in rows.summaries):
                raise ValueError("Input y contains NaN or infinity.")
            scale = checked_weights(rows, classes, class_weights)
            rules = est._loss_rules(params, np.empty(0), None)
            check_binned_fit(rules, 0, False, [], None)
            X_val = y_val = None
            if eval_set is not None:
                val_X, val_y = _in_memory_pair(eval_set)
                val_columns, _ = read_columns(seen, val_X, categorical=(), reset=False)
                if np.ndim(val_y) != 1:
                    raise ValueError(f"eval_set: y_val must be 1-D, got shape {np.shape(val_y)}")
                y_val = est._encode_eval_targets(val_y, encoder)
                if y_val.shape[0] != val_columns.shape[0]:
                    raise ValueError(
                        f"eval_set: X_val has {val_columns.shape[0]} rows but y_val has "
                        f"{y_val.shape[0]}"
                    )
                X_val = preprocessor.transform(val_columns, names)
            core = est._core_class(**core_arguments(params))
            losses = _ReportedLosses("validation", rules.own_metric) if X_val is not None else None
            reports = Reporting(params, rules.own_metric, losses)
            open_args = {
                "preprocessor": preprocessor,
                "classes": classes,
                "class_weights": class_weights,
                "weight_exponent": None if scale is None else scale[0],
                "weight_mean": None if scale is None else scale[1],
                "n_total": rows.n_rows,
                "subsample": params["subsample"],
                "random_state": params["random_state"],
            }
            fit_args = {
                "n_features": preprocessor.n_core_features,
                "X_val": X_val,
                "y_val": y_val,
                "early_stopping_rounds": params["early_stopping_rounds"],
                "time_limit": params["time_limit"],
                "max_bins": params["max_bins"],
                "callback": reports.callback,
                "record_training_loss": reports.record,
                "measure_importance": True,
            }
            if classified:
                fit_args["n_classes"] = n_classes
            importances = fit_on_shards(rows, core, open_args, fit_args)
        finally:
            rows.release()
        if reports.lines is not None:
            reports.lines.finish(params)
        # The workers hold the training rows, so no leaf statistics are measured on them:
        # predict_contributions of a distributed fit takes a background.
        record = FitRecord(
            reports.training,
            losses.history if losses is not None else {},
            losses.watched_history() if losses is not None else [],
            importances,
            str(rules.name),
            {},
            None,
        )
        # The one step that changes the estimator: a fit that raised has left it as it was.
        est._fitted = est._fitted_state(
            seen, (core, preprocessor, record, 0), given, params, classes
        )


def _refuse_fit_keywords(kwargs: dict[str, Any]) -> None:
    """The distributed fit scores one eval_set by the loss's own metric and starts from the
    loss's initial scores: the other keywords of the in-memory fit are refused by name."""
    if kwargs:
        name = sorted(kwargs)[0]
        raise ValueError(f"the distributed fit does not take {name}; fit in memory for it")


def _in_memory_pair(eval_set: Any) -> tuple[Any, Any]:
    """eval_set as one in-memory (X_val, y_val): dask collections are computed here."""
    if isinstance(eval_set, list):
        if len(eval_set) != 1:
            raise ValueError(
                "eval_set takes one validation set, as (X_val, y_val) or "
                f"[(X_val, y_val)]; got a list of {len(eval_set)} items"
            )
        eval_set = eval_set[0]
    if not isinstance(eval_set, (tuple, list)) or len(eval_set) != 2:
        raise ValueError("eval_set must be a pair (X_val, y_val) or a list of one such pair")
    X_val, y_val = eval_set
    if _is_collection(X_val):
        X_val = X_val.compute()
    if _is_collection(y_val):
        y_val = y_val.compute()
    return X_val, y_val


def _class_weights(class_weight: Any, rows: Any, classes: np.ndarray) -> np.ndarray | None:
    """Each class's weight, as compute_sample_weight gives it to the in-memory fit."""
    if class_weight is None:
        return None
    from ._dask_fit import _class_counts

    if isinstance(class_weight, dict):
        labels = set(classes.tolist())
        unknown = [k for k in class_weight if k not in labels]
        if unknown:
            raise ValueError(f"class_weight names labels not seen in y: {unknown!r}")
        for label, weight in class_weight.items():
            check_scalar(weight, f"class_weight[{label!r}]", numbers.Real, min_val=0)
        return np.array([float(class_weight.get(c, 1.0)) for c in classes.tolist()])
    counts = np.sum(rows.per_partition(lambda y, c=classes: _class_counts(y, c), "y"), axis=0)
    # compute_class_weight("balanced"): n_samples / (n_classes * bincount).
    return rows.n_rows / (len(classes) * counts.astype(np.float64))


_TRAINING_DOC = """

    Notes
    -----
    Training on Dask: ``fit`` takes a dask array (chunked by rows) or a DataFrame of
    numeric columns, with y (and sample_weight) partitioned alike, and trains across the
    workers of the current distributed Client: the rows stay where they are, each worker
    holds a shard of the binned learner, and the model equals, bit for bit, the in-memory
    estimator's fit with tree_method="hist" on the same rows, however they are spread. The
    validation set is eval_set (computed to this process); validation_fraction is not
    taken. In-memory X is fitted in this process as the in-memory estimator fits it.
    ``predict`` and the other methods take dask collections (lazily, as
    ardentree.dask.predict) or in-memory data.
"""


# Not registered with the model files: a saved model names (and loads as) the in-memory
# estimator whose _model_name it inherits.
class ArdentreeRegressor(_DaskTraining, LocalRegressor):
    __doc__ = (LocalRegressor.__doc__ or "").replace(
        'tree_method : {"exact", "hist"}, default="exact"',
        'tree_method : {"exact", "hist"}, default="hist"',
    ) + _TRAINING_DOC
    _local_class = LocalRegressor

    def __init__(
        self,
        *,
        loss: str | Callable[..., Any] = "squared_error",
        quantile: float = 0.9,
        huber_delta: float | None = None,
        tweedie_power: float = 1.5,
        n_estimators: int = 100,
        learning_rate: float = 0.1,
        max_depth: int = 3,
        min_samples_leaf: int = 20,
        min_samples_split: int = 2,
        subsample: float = 1.0,
        split_mode: SplitMode = "multi",
        tree_method: TreeMethod = "hist",
        max_bins: int = 255,
        reg_lambda: float = 1.0,
        random_state: Any = 0,
        early_stopping_rounds: int = 0,
        validation_fraction: float | None = None,
        time_limit: float = 0.0,
        verbose: int = 0,
        record_training_loss: bool = False,
        missing: Missing = "impute",
        categorical_features: Any = "from_dtype",
        max_categories: int = 32,
    ) -> None:
        self._store_arguments(locals())

    def fit(
        self, X: Any, y: Any, sample_weight: Any = None, eval_set: Any = None, **kwargs: Any
    ) -> ArdentreeRegressor:
        """Fit on dask collections across the workers, or on in-memory data here (where
        every keyword of the in-memory estimator's fit is taken)."""
        if not _is_collection(X):
            return super().fit(X, y, sample_weight=sample_weight, eval_set=eval_set, **kwargs)
        _refuse_fit_keywords(kwargs)
        # The fitted state is published in one step at the end: a fit that raises (a lost
        # worker included) leaves the estimator as it was.
        self._fit_distributed(X, y, sample_weight, eval_set, classified=False)
        return self

    def predict(
        self, X: Any, iteration_range: tuple[int, int] | None = None, raw_score: bool = False
    ) -> Any:
        if _is_collection(X) and iteration_range is None and not raw_score:
            return predict(self, X)
        return super().predict(X, iteration_range, raw_score)


class ArdentreeClassifier(_DaskTraining, LocalClassifier):
    __doc__ = (LocalClassifier.__doc__ or "").replace(
        'tree_method : {"exact", "hist"}, default="exact"',
        'tree_method : {"exact", "hist"}, default="hist"',
    ) + _TRAINING_DOC
    _local_class = LocalClassifier

    def __init__(
        self,
        *,
        loss: str | Callable[..., Any] = "log_loss",
        n_estimators: int = 100,
        learning_rate: float = 0.1,
        max_depth: int = 3,
        min_samples_leaf: int = 20,
        min_samples_split: int = 2,
        subsample: float = 1.0,
        split_mode: SplitMode = "multi",
        tree_method: TreeMethod = "hist",
        max_bins: int = 255,
        reg_lambda: float = 1.0,
        random_state: Any = 0,
        early_stopping_rounds: int = 0,
        validation_fraction: float | None = None,
        time_limit: float = 0.0,
        verbose: int = 0,
        record_training_loss: bool = False,
        missing: Missing = "impute",
        categorical_features: Any = "from_dtype",
        max_categories: int = 32,
        class_weight: Any = None,
    ) -> None:
        self._store_arguments(locals())

    def fit(
        self, X: Any, y: Any, sample_weight: Any = None, eval_set: Any = None, **kwargs: Any
    ) -> ArdentreeClassifier:
        """Fit on dask collections across the workers, or on in-memory data here (where
        every keyword of the in-memory estimator's fit is taken)."""
        if not _is_collection(X):
            return super().fit(X, y, sample_weight=sample_weight, eval_set=eval_set, **kwargs)
        _refuse_fit_keywords(kwargs)
        self._fit_distributed(X, y, sample_weight, eval_set, classified=True)
        return self

    def predict(self, X: Any, iteration_range: tuple[int, int] | None = None) -> Any:
        if _is_collection(X) and iteration_range is None:
            return predict(self, X)
        return super().predict(X, iteration_range)

    def predict_proba(self, X: Any, iteration_range: tuple[int, int] | None = None) -> Any:
        if _is_collection(X) and iteration_range is None:
            return predict_proba(self, X)
        return super().predict_proba(X, iteration_range)

    def decision_function(self, X: Any, iteration_range: tuple[int, int] | None = None) -> Any:
        if _is_collection(X) and iteration_range is None:
            return decision_function(self, X)
        return super().decision_function(X, iteration_range)
