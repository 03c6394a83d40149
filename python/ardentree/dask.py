"""Batch scoring of dask arrays and DataFrames with a fitted Ardentree model.

Install with ``pip install "ardentree[dask]"`` (dask with its array and DataFrame parts,
and distributed). ``import ardentree`` does not import this module or dask; import it
as ``ardentree.dask``.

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

Why there is no distributed fit
-------------------------------
Training past one machine would need a different learner, not a distributed version
of this one. A node's split has two parts:

- The SEFR direction would distribute well. It needs, over the node's rows, the
  weighted sum of every feature among the rows with a positive residual and among the
  others, and the total weight of each group: about 2d + 2 sums for d features, one
  reduction per node (or per tree level, batched) from which every worker can compute
  the same weights and bias.
- The threshold would not. It is found by scanning the node's rows in the order of
  their projections onto that direction, accumulating gradient and hessian sums and
  keeping the best second-order gain, so it needs a global order of n projections that
  only exist once the direction is known: a distributed sort of the node's rows, per
  node, in every tree. The single-feature splits that compete with the oblique ones
  need the same for every sampled feature.

The workable alternative is the one histogram learners take: each worker summarises
its projections in a mergeable quantile sketch with per-bin gradient and hessian sums,
the sketches are reduced, and the threshold is chosen among bin edges. That costs two
or three synchronised rounds per tree level, and it is a different model: thresholds
move to bin edges, trees differ from those the exact scan grows, and the result depends
on the sketch's resolution. The partial sums would also arrive in an order that depends
on how rows are spread over workers, so bit-for-bit reproducibility would need a fixed
reduction order on top. It is not built because it would trade this library's defining
properties (exact thresholds, and the same model bit for bit from the same data on any
machine) for a scale that a one-machine fit on a sample usually does not need, while
scoring, which is embarrassingly parallel and exact, is what this module provides.
"""

from __future__ import annotations

import hashlib
import sys
import threading
from collections import OrderedDict
from typing import Any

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

from sklearn.utils.validation import check_is_fitted

from . import _io
from ._estimators import _ArdentreeBase

__all__ = ["predict", "predict_proba", "decision_function"]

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
