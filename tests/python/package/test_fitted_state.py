"""The fitted model is one object: readers that overlap a refit (staged predictions, other
threads, a prediction from inside the fit) see one model whole, and every parameter value
that fit accepts survives pickling, copying, model files and the Dask module's shipping."""

import copy
import pickle
import threading
from typing import Any

import numpy as np
import pandas as pd
import pytest

import ardentree
from ardentree import ArdentreeClassifier, ArdentreeRegressor, _io
from ardentree._fitting import observing_fits

SMALL: dict[str, Any] = {"n_estimators": 12, "min_samples_leaf": 3}


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")


def two_fits(n_levels_first, n_levels_second, seed=0):
    """Training frames for two fits of one estimator that learn different trees and
    encoders of different width (3 and 5 colour levels), and rows both can predict."""
    rng = np.random.default_rng(seed)

    def rows(n, levels):
        colour = np.array(["c0", "c1", "c2", "c3", "c4"][:levels])[np.arange(n) % levels]
        return pd.DataFrame({"a": rng.normal(size=n), "colour": pd.Categorical(colour)})

    first, second = rows(90, n_levels_first), rows(90, n_levels_second)
    probe = rows(40, 3).assign(colour=lambda d: d["colour"].astype(str))
    return first, second, probe


# Staged predictions across a refit ---------------------------------------------------

STAGED = [
    (ArdentreeRegressor, "staged_predict", "predict"),
    (ArdentreeClassifier, "staged_predict", "predict"),
    (ArdentreeClassifier, "staged_predict_proba", "predict_proba"),
    (ArdentreeClassifier, "staged_decision_function", "decision_function"),
]


@pytest.mark.parametrize(("cls", "staged", "method"), STAGED)
@pytest.mark.parametrize("refit_after", [0, 3], ids=["before_the_first", "after_three"])
def test_staged_predictions_keep_the_model_they_started_with(cls, staged, method, refit_after):
    # Refitting between two next() calls made the remaining stages add the new model's
    # trees to the old model's scores: the last stage equalled neither model.
    first, second, probe = two_fits(3, 5)
    y_first = (first["a"] > 0).to_numpy() if cls is ArdentreeClassifier else first["a"] * 2
    y_second = (second["a"] < 0.3).to_numpy() if cls is ArdentreeClassifier else -second["a"]
    model = cls(**SMALL).fit(first, y_first)
    expected = list(getattr(model, staged)(probe))
    stages = getattr(model, staged)(probe)
    got = [next(stages) for _ in range(refit_after)]
    model.fit(second, y_second)
    got += list(stages)
    assert len(got) == len(expected) == 12
    assert all(same(g, e) for g, e in zip(got, expected, strict=True))
    # the refitted model's own stages are its own
    assert same(list(getattr(model, staged)(probe))[-1], getattr(model, method)(probe))


def test_staged_predictions_check_x_when_called():
    model = ArdentreeRegressor(**SMALL).fit(np.eye(20), np.arange(20.0))
    with pytest.raises(ValueError, match="^X has 3 features, but ArdentreeRegressor is expect"):
        model.staged_predict(np.zeros((2, 3)))


# Predictions that overlap a fit ------------------------------------------------------


def test_a_prediction_during_a_fit_uses_the_previous_model_whole():
    # The input checks recorded the new fit's column count and names as the fit began, so a
    # prediction made meanwhile met the old trees with the new count: a correct X was
    # refused ("X has 2 features, but ... is expecting 3").
    first, second, probe = two_fits(3, 5)
    model = ArdentreeClassifier(**SMALL).fit(first, first["a"] > 0)
    expected = model.predict_proba(probe)
    seen: list[Any] = []

    def predict_meanwhile(report):
        seen.append(model.predict_proba(probe))
        seen.append(model.n_features_in_)

    wider = second.assign(b=second["a"] * 2)
    with observing_fits(predict_meanwhile):
        model.fit(wider, wider["a"] < 0.3)
    assert len(seen) == 2 * 12
    assert all(same(p, expected) for p in seen[::2]) and set(seen[1::2]) == {2}
    assert model.n_features_in_ == 3


def test_predictions_in_other_threads_see_one_model_or_the_other():
    # 274 of 361 predictions made while another thread refitted matched neither model, and
    # with encoders of different width a correct X raised "X has incorrect number of
    # features".
    first, second, probe = two_fits(3, 5)
    params: dict[str, Any] = dict(SMALL, n_estimators=30)
    y_first, y_second = first["a"] > 0, second["a"] < 0.3
    expected = [
        ArdentreeClassifier(**params).fit(first, y_first).predict_proba(probe),
        ArdentreeClassifier(**params).fit(second, y_second).predict_proba(probe),
    ]
    model = ArdentreeClassifier(**params).fit(first, y_first)
    stop = threading.Event()
    outcomes: list[Any] = []

    def predict_until_stopped():
        while not stop.is_set():
            try:
                proba = model.predict_proba(probe)
            except Exception as err:  # noqa: BLE001 - any error is a finding
                outcomes.append(err)
            else:
                outcomes.append(next((i for i, e in enumerate(expected) if same(proba, e)), None))

    readers = [threading.Thread(target=predict_until_stopped) for _ in range(2)]
    for reader in readers:
        reader.start()
    try:
        for i in range(40):
            rows, y = (first, y_first) if i % 2 else (second, y_second)
            model.fit(rows, y)
    finally:
        stop.set()
        for reader in readers:
            reader.join()
    assert len(outcomes) > 40
    assert set(outcomes) <= {0, 1}, [o for o in outcomes if o not in (0, 1)][:3]


# Every accepted parameter value survives every way of shipping a model ------------------

COLUMNS = ["num", "code", "colour"]


def accepted_values():
    """Parameter values fit accepts that are not the plain Python ones: what a NumPy array
    of options (a parameter grid) yields, arrays and indexes of columns, NumPy numbers."""
    return [
        # (case, estimator, parameters)
        ("numpy_strings", ArdentreeClassifier, {"missing": np.str_("impute")}),
        ("numpy_split_mode", ArdentreeRegressor, {"split_mode": np.array(["hybrid"])[0]}),
        (
            "numpy_numbers",
            ArdentreeRegressor,
            {
                "n_estimators": np.int64(7),
                "learning_rate": np.float32(0.25),
                "subsample": np.float16(0.5),
                "max_categories": np.uint8(4),
                "verbose": np.int8(0),
                "record_training_loss": np.bool_(True),
            },
        ),
        ("seed_numpy", ArdentreeClassifier, {"random_state": np.int32(-5)}),
        ("seed_generator", ArdentreeClassifier, {"random_state": np.random.default_rng(2)}),
        ("columns_array", ArdentreeClassifier, {"categorical_features": np.array([1, 2])}),
        ("columns_index", ArdentreeClassifier, {"categorical_features": pd.Index(["colour"])}),
        (
            "columns_numpy_items",
            ArdentreeClassifier,
            {"categorical_features": (np.str_("code"), np.int64(2))},
        ),
        ("columns_none", ArdentreeRegressor, {"categorical_features": None}),
        ("balanced", ArdentreeClassifier, {"class_weight": np.str_("balanced")}),
        (
            "weights_numpy",
            ArdentreeClassifier,
            {"class_weight": {np.str_("yes"): np.float64(3.0), "no": 1}},
        ),
        ("fraction_numpy", ArdentreeClassifier, {"validation_fraction": np.float64(0.25)}),
        (
            "loss_numpy",
            ArdentreeRegressor,
            {"loss": np.str_("huber"), "huber_delta": np.float64(0.5)},
        ),
        # a model file records "custom" for it: the model loads and predicts
        ("loss_callable", ArdentreeRegressor, {"loss": squared_error_objective}),
    ]


def squared_error_objective(y, raw, weight):
    return raw - y, np.ones_like(raw)


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(8)
    n = 120
    code = rng.integers(0, 4, size=n)
    frame = pd.DataFrame(
        {
            "num": rng.normal(size=n),
            "code": code,
            "colour": np.array(["red", "blue", "green"])[np.arange(n) % 3],
        }
    )
    y = np.where(frame["num"] + (code == 2) > 0.5, "yes", "no")
    return frame, y


@pytest.mark.parametrize(
    ("cls", "params"),
    [c[1:] for c in accepted_values()],
    ids=[c[0] for c in accepted_values()],
)
def test_every_accepted_value_survives_pickle_copy_file_and_dask(table, tmp_path, cls, params):
    # missing=np.str_("impute") fitted, then pickle.loads and deepcopy raised ValueError;
    # categorical_features as an array or an Index could not be saved
    frame, y = table
    if "categorical_features" not in params:
        X = frame.drop(columns="code")
    elif params["categorical_features"] is None:
        X = frame.drop(columns="colour")
    else:
        X = frame
    target = y if cls is ArdentreeClassifier else frame["num"].to_numpy() * 2
    model = cls(**SMALL).set_params(**params).fit(X, target)
    expected = model.predict(X)
    model.save_model(tmp_path / "m")
    # the Dask module ships a model as these bytes
    shipped = _io.decode_model(_io.encode_model(model), "shipped")
    for other in (
        pickle.loads(pickle.dumps(model)),
        copy.deepcopy(model),
        ardentree.load_model(tmp_path / "m"),
        shipped,
    ):
        assert same(other.predict(X), expected)
    # a loaded model refits to the same model: its parameters are the fitted ones (a model
    # file holds no callable loss, which fit then asks for)
    loaded = ardentree.load_model(tmp_path / "m")
    if not isinstance(params.get("random_state"), np.random.Generator) and not callable(
        params.get("loss")
    ):
        assert same(loaded.fit(X, target).predict(X), expected)
    dask = pytest.importorskip("dask")
    import dask.dataframe as dd

    import ardentree.dask as ad

    # Dask scoring on the workers failed for categorical_features=[[0], [1]]
    with dask.config.set(scheduler="sync"):
        scored = ad.predict(model, dd.from_pandas(X, npartitions=3)).compute()
    # (a Series of labels holds them as pandas strings)
    assert same(scored.to_numpy(dtype=expected.dtype), expected)
