"""ardentree.dask: lazy scoring of dask collections on a two-process local cluster, and a
grid search through joblib's dask backend."""

import pickle
import re
import subprocess
import sys
from typing import Any

import numpy as np
import pytest

dask = pytest.importorskip(
    "dask", reason='ardentree.dask needs dask: pip install "ardentree[dask]"'
)
pytest.importorskip(
    "distributed", reason='ardentree.dask needs distributed: pip install "ardentree[dask]"'
)

import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import joblib  # noqa: E402
import pandas as pd  # noqa: E402
from distributed import Client, LocalCluster, get_task_stream  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.model_selection import GridSearchCV  # noqa: E402

import ardentree.dask as ad  # noqa: E402
from ardentree import ArdentreeClassifier, ArdentreeRegressor, _io  # noqa: E402

SMALL: dict[str, Any] = {"n_estimators": 8, "max_depth": 3, "min_samples_leaf": 5}
COLUMNS = ["f0", "f1", "f2", "f3", "f4"]
LABELS = np.array(["ant", "bee", "cat"])


@pytest.fixture(scope="module")
def client():
    # Worker processes on the loopback address, one thread each because prediction holds the
    # interpreter lock. The dashboard's port is any free one: dashboard_address=None still
    # asks for 8787, and another cluster on the machine (another test run) may hold it.
    with (
        LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=":0",
        ) as cluster,
        Client(cluster) as c,
    ):
        yield c


@pytest.fixture(scope="module")
def data():
    """301 rows (not a multiple of the core's four-row blocks) of five features."""
    rng = np.random.default_rng(3)
    X = rng.normal(size=(301, 5))
    X[::17, 2] = np.nan  # NaN routing must agree between local and distributed scoring
    y = X[:, 0] - 2.0 * X[:, 1] + 0.1 * rng.normal(size=301)
    three = LABELS[(X[:, 0] > 0).astype(int) + (X[:, 1] > 0.5)]
    return X, y, three


@pytest.fixture(scope="module")
def models(data):
    """Fitted on arrays and on DataFrames, so each has or lacks feature_names_in_."""
    X, y, three = data
    frame = pd.DataFrame(X, columns=COLUMNS)
    fitted = {}
    for name, make, target in [
        ("regressor", ArdentreeRegressor, y),
        ("three", ArdentreeClassifier, three),  # string labels, softmax
        ("binary", ArdentreeClassifier, three == "ant"),  # bool labels, sigmoid
        ("single", ArdentreeClassifier, np.full(301, "z")),  # one class: K = 1
    ]:
        fitted[name] = make(**SMALL).fit(X, target)
        fitted[name + "_named"] = make(**SMALL).fit(frame, target)
    return fitted


def same_bits(got, expected):
    got, expected = np.asarray(got), np.asarray(expected)
    return (
        got.dtype == expected.dtype
        and got.shape == expected.shape
        and (got.tobytes() == expected.tobytes())
    )


# (model, method): every output shape the functions can give
CASES = [
    ("regressor", "predict"),  # float64 targets
    ("three", "predict"),  # '<U3' labels
    ("three", "predict_proba"),  # (n, 3)
    ("three", "decision_function"),  # (n, 3)
    ("binary", "predict"),  # bool labels
    ("binary", "predict_proba"),  # (n, 2)
    ("binary", "decision_function"),  # 1-D log-odds
    ("single", "predict_proba"),  # (n, 1) of ones
    ("single", "decision_function"),  # 1-D for one class too
]

ROW_CHUNKS = {
    "even": (101, 100, 100),
    "uneven_with_empty": (1, 0, 7, 33, 0, 255, 5),
    "single": (301,),
}


@pytest.mark.parametrize("chunking", list(ROW_CHUNKS) + ["unknown_sizes"])
@pytest.mark.parametrize(("model_name", "method"), CASES)
def test_array_scores_equal_local_bit_for_bit(client, data, models, model_name, method, chunking):
    X = data[0]
    model = models[model_name]
    if chunking == "unknown_sizes":
        # row counts per chunk unknown until computed, as after a DataFrame filter
        dX = dd.from_pandas(pd.DataFrame(X), npartitions=3).to_dask_array()
        assert np.isnan(dX.shape[0])
    else:
        dX = da.from_array(X, chunks=(ROW_CHUNKS[chunking], (5,)))
    expected = getattr(model, method)(X)
    result = getattr(ad, method)(model, dX)
    assert isinstance(result, da.Array)
    # the metadata promised before computing is what computing gives
    assert result.dtype == expected.dtype and result.ndim == expected.ndim
    assert result.chunks[0] == dX.chunks[0] or chunking == "unknown_sizes"
    if expected.ndim == 2:
        assert result.chunks[1] == (expected.shape[1],)
    assert same_bits(result.compute(), expected)


@pytest.mark.parametrize(("model_name", "method"), CASES)
def test_dataframe_scores_equal_local_and_keep_the_index(client, data, models, model_name, method):
    model = models[model_name + "_named"]
    frame = pd.DataFrame(data[0], columns=COLUMNS, index=np.arange(1000, 1301))
    # uneven partitions, one of them empty
    pieces = [frame.iloc[0:5], frame.iloc[5:5], frame.iloc[5:100], frame.iloc[100:]]
    ddf = dd.from_delayed([dask.delayed(p) for p in pieces], meta=frame.iloc[:0])
    assert ddf.map_partitions(len).compute().tolist() == [5, 0, 95, 201]
    expected = getattr(model, method)(frame)
    result = getattr(ad, method)(model, ddf)
    computed = result.compute()
    if expected.ndim == 1:
        assert isinstance(result, dd.Series)
        assert computed.dtype == result.dtype
    else:
        assert isinstance(result, dd.DataFrame)
        assert list(result.columns) == list(model.classes_)
        assert list(computed.columns) == list(model.classes_)
        assert (computed.dtypes == result.dtypes).all()
    assert computed.index.equals(frame.index)
    values = computed.to_numpy()
    if expected.dtype.kind == "U":
        # pandas holds strings as its own string dtype; the labels must be the same
        values = values.astype(expected.dtype)
    assert same_bits(values, expected)


# Wrong input is refused while the collection is built, as a local call refuses it.
@pytest.mark.parametrize(
    "make_bad",
    [
        lambda frame: frame[["f1", "f0", "f2", "f3", "f4"]],  # reordered
        lambda frame: frame[["f0", "f1", "f2", "f3"]],  # a column missing
        lambda frame: frame.assign(target=0.0),  # an extra column
    ],
    ids=["reordered", "missing", "extra"],
)
def test_dataframe_columns_are_matched_by_name(data, models, make_bad):
    model = models["three_named"]
    bad = make_bad(pd.DataFrame(data[0], columns=COLUMNS))
    with pytest.raises(ValueError) as local:
        model.predict(bad)
    with pytest.raises(ValueError, match=f"^{re.escape(str(local.value))}$"):
        ad.predict(model, dd.from_pandas(bad, npartitions=2))


def test_wrong_feature_count_is_refused_like_a_local_call(data, models):
    model = models["regressor"]
    narrow = data[0][:, :4]
    with pytest.raises(ValueError) as local:
        model.predict(narrow)
    with pytest.raises(ValueError, match=f"^{re.escape(str(local.value))}$"):
        ad.predict(model, da.from_array(narrow, chunks=(100, 4)))


@pytest.mark.parametrize(
    ("make_call", "error", "message"),
    [
        (
            lambda m, X: ad.predict(m["regressor"], da.from_array(X, chunks=(100, 2))),
            ValueError,
            "X is chunked along the feature axis (3 column chunks), but every block must hold "
            "whole rows; rechunk it first: X.rechunk({1: -1})",
        ),
        (
            lambda m, X: ad.predict(m["regressor"], da.from_array(X[:, 0], chunks=100)),
            ValueError,
            "X must be a 2-D dask array of shape (n_samples, n_features), got 1-D",
        ),
        (
            lambda m, X: ad.predict(m["regressor"], X),
            TypeError,
            "X must be a dask array or a dask DataFrame, got ndarray; "
            "for data in memory call model.predict(X)",
        ),
        (
            lambda m, X: ad.predict_proba(m["regressor"], da.from_array(X)),
            TypeError,
            "predict_proba needs an ArdentreeClassifier, got ArdentreeRegressor",
        ),
        (
            lambda m, X: ad.predict(object(), da.from_array(X)),
            TypeError,
            "model must be an ArdentreeClassifier or ArdentreeRegressor, got object",
        ),
    ],
    ids=["feature_chunks", "one_dimensional", "numpy_input", "regressor_proba", "not_a_model"],
)
def test_rejects(data, models, make_call, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        make_call(models, data[0])


def test_unfitted_model_is_refused(data):
    with pytest.raises(NotFittedError):
        ad.predict(ArdentreeClassifier(), da.from_array(data[0]))


# How the model travels ---------------------------------------------------------------


class UnpicklableRegressor(ArdentreeRegressor):
    def __reduce_ex__(self, protocol):
        raise TypeError("the estimator object must not be pickled into the graph")


def test_the_model_travels_as_file_bytes_and_is_decoded_once_per_worker(client, data):
    X, y, _ = data
    # a model no worker has seen, so every worker that scores it decodes it now
    model = UnpicklableRegressor(**SMALL, reg_lambda=0.25).fit(X, y)
    before = client.run(lambda: ad._MODELS.decodes)
    result = ad.predict(model, da.from_array(X, chunks=(10, 5)))  # 31 partitions
    assert same_bits(result.compute(), model.predict(X))
    after = client.run(lambda: ad._MODELS.decodes)
    new = [after[w] - before[w] for w in before]
    assert all(n in (0, 1) for n in new) and sum(new) >= 1, new


@pytest.mark.parametrize("scheduler", ["distributed", "sync"])
def test_the_model_bytes_are_in_the_graph_once(client, data, models, scheduler):
    model = models["three"]
    dX = da.from_array(data[0], chunks=(10, 5))  # 31 partitions
    model_size = len(_io.encode_model(model))
    inputs_size = len(pickle.dumps(dict(dX.__dask_graph__())))
    # "sync" has no client to scatter to: the bytes ride in the graph as one value
    with dask.config.set(scheduler=client if scheduler == "distributed" else "sync"):
        result = ad.predict_proba(model, dX)
        graph_size = len(pickle.dumps(dict(result.__dask_graph__())))
        assert graph_size - inputs_size < 2 * model_size
        assert same_bits(result.compute(), model.predict_proba(data[0]))


def test_importing_ardentree_does_not_import_dask():
    code = "import sys, ardentree; print(sorted({'dask', 'distributed'} & set(sys.modules)))"
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert result.stdout.strip() == "[]"


# Distributed search ------------------------------------------------------------------


def test_grid_search_runs_on_the_cluster_and_matches_a_local_search(client, data):
    X, _, three = data
    grid = {"max_depth": [1, 3], "learning_rate": [0.1, 0.3]}
    local = GridSearchCV(ArdentreeClassifier(**SMALL), grid, cv=3).fit(X, three)
    with get_task_stream(client) as tasks:
        with joblib.parallel_backend("dask"):
            remote = GridSearchCV(ArdentreeClassifier(**SMALL), grid, cv=3, n_jobs=-1)
            remote.fit(X, three)
    assert len(tasks.data) > 0  # the fits ran on the workers, not in this process
    assert remote.best_params_ == local.best_params_
    for key in ["mean_test_score", "std_test_score", "rank_test_score"]:
        assert same_bits(remote.cv_results_[key], local.cv_results_[key])
    assert same_bits(remote.predict_proba(X), local.predict_proba(X))
