"""ardentree.dask's estimators: a fit across worker processes grows, bit for bit, the model
of the in-memory hist fit on the same rows, whichever workers hold them."""

import os
import re
from typing import Any

import numpy as np
import pytest

pytest.importorskip(
    "distributed", reason='ardentree.dask needs distributed: pip install "ardentree[dask]"'
)

dask = pytest.importorskip(
    "dask", reason='ardentree.dask needs dask: pip install "ardentree[dask]"'
)
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import pandas as pd  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import ardentree  # noqa: E402
import ardentree.dask as ad  # noqa: E402
from ardentree._dask_fit import WorkerFailed  # noqa: E402
from ardentree._fitting import observing_fits  # noqa: E402

SMALL: dict[str, Any] = {"n_estimators": 10, "max_depth": 3, "min_samples_leaf": 5}


def cluster(n_workers: int) -> Any:
    return LocalCluster(
        n_workers=n_workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
    )


@pytest.fixture(scope="module")
def client():
    with cluster(4) as c, Client(c) as cl:
        yield cl


@pytest.fixture(scope="module")
def data():
    """1203 rows with NaN cells, a linear and a non-linear part, weights and three labels."""
    rng = np.random.default_rng(5)
    X = rng.normal(size=(1203, 6))
    y = X[:, 0] - 2.0 * X[:, 1] + np.sin(3 * X[:, 2]) + 0.1 * rng.normal(size=1203)
    X[rng.random(X.shape) < 0.03] = np.nan
    w = rng.uniform(0.2, 3.0, size=1203)
    labels = np.array(["ant", "bee", "cat"])[np.digitize(y, [-1.0, 1.0])]
    return X, y, w, labels


def placed(client, array: np.ndarray, chunk: int, workers: list[str]) -> Any:
    """``array`` as a dask array of row chunks held by the given workers in turn."""
    pieces = []
    for i, start in enumerate(range(0, len(array), chunk)):
        block = array[start : start + chunk]
        # A fresh key each time (hash=False): a key named by content is shared with earlier
        # scatters of the same block, whose release would lose it.
        future = client.scatter(block, workers=[workers[i % len(workers)]], hash=False)
        pieces.append(da.from_delayed(future, shape=block.shape, dtype=block.dtype))
    return da.concatenate(pieces)


def core_bytes(est: Any) -> bytes:
    return est._core.to_bytes()


@pytest.mark.parametrize("n_workers", [1, 2, 4])
@pytest.mark.parametrize("chunk", [1203, 250, 97])
def test_the_distributed_regressor_is_the_in_memory_hist_fit(client, data, n_workers, chunk):
    X, y, w, _ = data
    workers = sorted(client.scheduler_info()["workers"])[:n_workers]
    local = ardentree.ArdentreeRegressor(tree_method="hist", **SMALL).fit(X, y, sample_weight=w)
    model = ad.ArdentreeRegressor(**SMALL).fit(
        placed(client, X, chunk, workers),
        placed(client, y, chunk, workers),
        sample_weight=placed(client, w, chunk, workers),
    )
    assert core_bytes(model) == core_bytes(local)
    # the fill values of the missing cells are the whole columns' medians
    assert model._preprocessor.to_state() == local._preprocessor.to_state()
    assert np.array_equal(model.feature_importances_, local.feature_importances_)


def test_a_classifier_on_dataframes_with_early_stopping_and_class_weights(client, data):
    X, _, w, labels = data
    columns = [f"c{j}" for j in range(X.shape[1])]
    frame = pd.DataFrame(X, columns=columns)
    params: dict[str, Any] = dict(
        SMALL, n_estimators=200, learning_rate=0.5, early_stopping_rounds=2, class_weight="balanced"
    )
    train, val = slice(0, 1000), slice(1000, None)
    local = ardentree.ArdentreeClassifier(tree_method="hist", subsample=0.8, **params).fit(
        frame[train], labels[train], sample_weight=w[train], eval_set=(frame[val], labels[val])
    )
    model = ad.ArdentreeClassifier(subsample=0.8, **params).fit(
        dd.from_pandas(frame[train], npartitions=3),
        dd.from_pandas(pd.Series(labels[train]), npartitions=3),
        sample_weight=dd.from_pandas(pd.Series(w[train]), npartitions=3),
        eval_set=(frame[val], labels[val]),
    )
    assert core_bytes(model) == core_bytes(local)
    assert 0 < model.best_iteration_ < 200
    assert model.evals_result_ == local.evals_result_
    local_copy = model.to_local()
    assert type(local_copy) is ardentree.ArdentreeClassifier
    assert np.array_equal(local_copy.predict_proba(frame), local.predict_proba(frame))
    lazy = model.predict(dd.from_pandas(frame, npartitions=4))
    assert np.array_equal(lazy.compute().to_numpy(), local.predict(frame))


@pytest.mark.parametrize(
    ("params", "make", "message"),
    [
        ({"tree_method": "exact"}, None, "the distributed fit grows binned trees only"),
        ({"validation_fraction": 0.2}, None, "the distributed fit takes its validation set"),
        (
            {},
            lambda X, y: (dd.from_pandas(pd.DataFrame({"a": ["x", "y"] * 50}), npartitions=2), y),
            "the distributed fit takes numeric columns only",
        ),
        (
            {},
            lambda X, y: (X, y.rechunk(30)),
            "X, y and sample_weight must be partitioned alike",
        ),
        (
            {},
            lambda X, y: (X.rechunk((50, 1)), y),
            "X is chunked along the feature axis",
        ),
    ],
)
def test_the_distributed_fit_refuses(client, params, make, message):
    X = da.from_array(np.arange(200.0).reshape(100, 2), chunks=(50, 2))
    y = da.from_array(np.arange(100.0), chunks=50)
    if make is not None:
        X, y = make(X, y)
    model = ad.ArdentreeRegressor(**params)
    with pytest.raises(ValueError, match=re.escape(message)):
        model.fit(X, y)
    assert not hasattr(model, "_core")


# Last in the module: it kills one of the cluster's workers (its nanny starts a new one).
def test_a_worker_lost_mid_fit_ends_it_and_fits_nothing(client, data):
    X, y, _, _ = data
    workers = sorted(client.scheduler_info()["workers"])[:2]
    model = ad.ArdentreeRegressor(n_estimators=50)
    model.fit(placed(client, X[:300], 150, workers), placed(client, y[:300], 150, workers))
    before = core_bytes(model)

    async def die() -> None:
        os._exit(1)

    def kill_after_two(report: Any) -> None:
        if report.iteration == 2:
            client.run(die, workers=[workers[1]], wait=False)

    # The round to the dead worker fails once connecting to it times out (30 s by default).
    with (
        dask.config.set({"distributed.comm.timeouts.connect": "2s"}),
        observing_fits(kill_after_two),
        pytest.raises(WorkerFailed, match="a worker"),
    ):
        model.fit(placed(client, X, 150, workers), placed(client, y, 150, workers))
    assert core_bytes(model) == before
    client.wait_for_workers(4, timeout=60)
