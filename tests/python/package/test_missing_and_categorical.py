"""What the estimators do to X before the core sees it: missing values (imputed, refused or
routed) and categorical columns (one-hot encoded), learned at fit and kept by model files,
pickles and clones."""

import datetime
import pickle
import re
from io import StringIO
from typing import Any

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.datasets import load_breast_cancer
from sklearn.model_selection import train_test_split

import ardentree
from _ardentree_core import ArdentreeClassifierCore
from ardentree import ArdentreeClassifier, ArdentreeRegressor
from ardentree._estimators import validation_rows
from test_package_io import as_format, rewrite_metadata

SMALL: dict[str, Any] = {"n_estimators": 10, "min_samples_leaf": 3}
N = 120


def frame(holes=(), colour_dtype="category", **columns):
    """Two numeric columns and a colour that matters; ``holes`` are (row, column) cells
    made NaN."""
    rng = np.random.default_rng(1)
    data = pd.DataFrame(
        {
            "a": rng.normal(size=N),
            "b": rng.normal(size=N),
            "colour": np.array(["red", "green", "blue"], dtype=object)[np.arange(N) % 3],
        }
    )
    data["colour"] = data["colour"].astype(colour_dtype)
    for row, column in holes:
        data.loc[row, column] = np.nan
    for name, values in columns.items():
        data[name] = values
    return data


def target(data):
    return (data["a"].fillna(0) + (data["colour"] == "red") > 0.5).to_numpy()


B_HOLES = [(i, "b") for i in range(0, N, 7)]
WHOLE_B = [(i, "b") for i in range(N)]


# The cases: what fit sees, what predict sees, the core's columns ---------------------------

CASES = [
    # (case, params, fit rows, predict rows, the core's columns)
    ("complete", {}, frame(), frame(), ["a", "b", "colour=blue", "colour=green", "colour=red"]),
    (
        "nan_at_fit_only",
        {},
        frame(B_HOLES),
        frame(),
        ["a", "b", "b_observed", "colour=blue", "colour=green", "colour=red"],
    ),
    (
        "nan_at_predict_only",
        {},
        frame(),
        frame(B_HOLES + [(3, "a")]),
        ["a", "b", "colour=blue", "colour=green", "colour=red"],
    ),
    (
        "nan_at_both",
        {},
        frame(B_HOLES),
        frame(B_HOLES[::2] + [(3, "a")]),
        ["a", "b", "b_observed", "colour=blue", "colour=green", "colour=red"],
    ),
    (
        "whole_nan_column",
        {},
        frame(WHOLE_B),
        frame(),
        ["a", "b", "b_observed", "colour=blue", "colour=green", "colour=red"],
    ),
    (
        "object_colour",
        {},
        frame(colour_dtype=object),
        frame(colour_dtype=object),
        ["a", "b", "colour=blue", "colour=green", "colour=red"],
    ),
    (
        "unseen_level",
        {},
        frame(),
        frame(colour=["purple"] * N),
        ["a", "b", "colour=blue", "colour=green", "colour=red"],
    ),
    (
        "missing_level",
        {},
        frame([(0, "colour"), (1, "colour"), (2, "colour")]),
        frame([(5, "colour")]),
        ["a", "b", "colour=blue", "colour=green", "colour=red", "colour=nan"],
    ),
    (
        "native",
        {"missing": "native"},
        frame(B_HOLES),
        frame(B_HOLES),
        ["a", "b", "colour=blue", "colour=green", "colour=red"],
    ),
    (
        "named_as_categorical",
        {"categorical_features": ["b", "colour"], "max_categories": 3},
        frame(b=np.arange(N) % 4),
        frame(b=np.arange(N) % 5),  # the level 4 is unseen
        # three columns, the infrequent one counted, as scikit-learn's encoder counts them:
        # of levels equally frequent, the first in the encoder's order become infrequent
        ["a", "b=2", "b=3", "b=infrequent", "colour=green", "colour=red", "colour=infrequent"],
    ),
    (
        "no_categorical",
        {"categorical_features": None},
        frame(colour=np.arange(N) % 3),
        frame(colour=np.arange(N) % 3),
        ["a", "b", "colour"],
    ),
]


@pytest.fixture(scope="module", params=CASES, ids=[c[0] for c in CASES])
def case(request):
    _, params, fit_rows, predict_rows, core_names = request.param
    model = ArdentreeClassifier(**params, **SMALL).fit(fit_rows, target(fit_rows))
    return model, params, fit_rows, predict_rows, core_names


def test_the_core_columns_and_the_user_columns(case):
    model, _, fit_rows, predict_rows, core_names = case
    # the indicators and one-hot columns are internal: the user's columns stay the user's
    assert list(model.feature_names_in_) == ["a", "b", "colour"] and model.n_features_in_ == 3
    assert model._core_feature_names() == core_names
    assert model._core.n_features_in == len(core_names)
    sources = [name.split("=")[0].removesuffix("_observed") for name in core_names]
    assert [["a", "b", "colour"][j] for j in model._core_input_columns()] == sources
    proba = model.predict_proba(predict_rows)
    assert proba.shape == (N, 2) and np.isfinite(proba).all()


@pytest.mark.parametrize(
    "copy",
    [
        lambda m, rows, path: (m.save_model(path), ArdentreeClassifier.load_model(path))[1],
        lambda m, rows, path: pickle.loads(pickle.dumps(m)),
        # an unfitted clone, refitted on the same rows
        lambda m, rows, path: clone(m).fit(rows, target(rows)),
    ],
    ids=["save_load", "pickle", "clone"],
)
def test_save_load_pickle_and_clone_keep_the_preprocessing(case, tmp_path, copy):
    model, params, fit_rows, predict_rows, core_names = case
    other = copy(model, fit_rows, tmp_path / "m")
    assert other.get_params() == model.get_params()
    assert other._core_feature_names() == core_names
    assert np.array_equal(
        other._checked_X(predict_rows), model._checked_X(predict_rows), equal_nan=True
    )
    assert np.array_equal(other.predict_proba(predict_rows), model.predict_proba(predict_rows))


# What each case's rows become ----------------------------------------------------------


def test_nan_gets_the_training_median_and_the_indicator_says_so():
    fit_rows = frame(B_HOLES)
    model = ArdentreeRegressor(**SMALL).fit(fit_rows, fit_rows["a"])
    median = np.nanmedian(fit_rows["b"])
    rows = frame([(0, "a"), (0, "b"), (1, "b")]).iloc[:3]
    matrix = model._checked_X(rows)
    # a: never missing in training, so its NaN gets its median and no indicator
    assert matrix[0, 0] == np.median(fit_rows["a"]) and matrix[1, 0] == rows["a"][1]
    assert matrix[:, 1].tolist() == [median, median, rows["b"][2]]
    assert matrix[:, 2].tolist() == [0.0, 0.0, 1.0]  # b_observed


def test_a_whole_nan_column_is_filled_with_zero():
    model = ArdentreeRegressor(**SMALL).fit(frame(WHOLE_B), np.arange(N, dtype=float))
    matrix = model._checked_X(frame().iloc[:2].assign(b=[np.nan, 4.5]))
    assert matrix[:, 1:3].tolist() == [[0.0, 0.0], [4.5, 1.0]]


def test_a_category_column_and_the_same_column_as_objects_give_the_same_model():
    as_category = ArdentreeClassifier(**SMALL).fit(frame(), target(frame()))
    for dtype in [object, "str"]:
        rows = frame(colour_dtype=dtype)
        other = ArdentreeClassifier(**SMALL).fit(rows, target(rows))
        assert other._core.to_bytes() == as_category._core.to_bytes()
    # and predicts the same whichever form it is given
    assert np.array_equal(
        as_category.predict_proba(frame(colour_dtype=object)), as_category.predict_proba(frame())
    )


@pytest.mark.parametrize(
    ("min_samples_leaf", "max_categories", "block"),
    [
        # "rare" (5 rows) is infrequent under a leaf of 6 rows; unseen levels join it
        (6, 32, {"red": [0, 0, 1, 0], "rare": [0, 0, 0, 1], "unseen": [0, 0, 0, 1]}),
        # with leaves of 5 it is a level of its own, and unseen levels are all zeros
        (5, 32, {"red": [0, 0, 0, 1], "rare": [0, 0, 1, 0], "unseen": [0, 0, 0, 0]}),
        # at most three columns: the two rarest levels (rare, and blue of a tie at 38 rows)
        # share the infrequent one
        (1, 3, {"red": [0, 1, 0], "rare": [0, 0, 1], "unseen": [0, 0, 1]}),
    ],
)
def test_rare_and_unseen_levels(min_samples_leaf, max_categories, block):
    colour = np.array(["blue", "green", "red"] * 40, dtype=object)
    colour[:5] = "rare"  # 5 rows of "rare"; blue 38, green 38, red 39
    rows = frame(colour=colour)
    model = ArdentreeClassifier(
        n_estimators=3, min_samples_leaf=min_samples_leaf, max_categories=max_categories
    ).fit(rows, target(rows))
    probe = frame().iloc[:3].assign(colour=["red", "rare", "unseen"])
    width = len(block["red"])
    assert model._checked_X(probe)[:, 2:].tolist() == list(block.values())
    assert model._core.n_features_in == 2 + width


@pytest.mark.parametrize(
    ("min_samples_leaf", "max_categories"), [(1, 32), (4, 32), (1, 3), (4, 4), (500, 32)]
)
def test_the_stored_levels_encode_as_the_learned_encoder(min_samples_leaf, max_categories):
    # The model keeps only the levels and the infrequent ones, as JSON values, and rebuilds
    # its encoder from them: it must encode as the encoder that learned them.
    from sklearn.preprocessing import OneHotEncoder

    counts = {"a": 30, "b": 12, "c": 5, "d": 4, "e": 3, "f": 1, None: 4}
    colour = np.array([level for level, n in counts.items() for _ in range(n)], dtype=object)
    colour = np.random.default_rng(6).permutation(colour)
    rows = frame().iloc[: len(colour)].assign(colour=colour)
    model = ArdentreeClassifier(
        n_estimators=2, min_samples_leaf=min_samples_leaf, max_categories=max_categories
    ).fit(rows, target(rows))
    learned = OneHotEncoder(
        handle_unknown="infrequent_if_exist",
        min_frequency=min_samples_leaf,
        max_categories=max_categories,
        sparse_output=False,
    ).fit(np.where(pd.isna(colour), np.nan, colour)[:, None])
    probe = np.array([*counts, "unseen"], dtype=object)
    expected = learned.transform(np.where(pd.isna(probe), np.nan, probe)[:, None])
    got = model._checked_X(frame().iloc[: len(probe)].assign(colour=probe))[:, 2:]
    assert np.array_equal(got, expected)


def test_none_and_nan_are_the_one_missing_level():
    rows = frame(colour=np.array(["red", None, np.nan, "blue"] * (N // 4), dtype=object))
    model = ArdentreeClassifier(**SMALL).fit(rows, target(rows))
    assert model._core_feature_names()[2:] == ["colour=blue", "colour=red", "colour=nan"]
    probe = frame().iloc[:3].assign(colour=pd.array([None, np.nan, pd.NA], dtype=object))
    assert model._checked_X(probe)[:, 2:].tolist() == [[0, 0, 1]] * 3


def test_numpy_columns_by_index():
    rows = frame()
    X = rows.to_numpy()  # object dtype: numbers and colour names
    by_index = ArdentreeClassifier(categorical_features=[2], **SMALL).fit(X, target(rows))
    by_dtype = ArdentreeClassifier(**SMALL).fit(rows, target(rows))
    assert by_index._core.to_bytes() == by_dtype._core.to_bytes()
    assert by_index._core_feature_names()[2:] == ["x2=blue", "x2=green", "x2=red"]


def test_validation_rows_go_through_what_the_training_rows_taught():
    # The fill values and levels are learned on the training part of the split only: the
    # same as an eval_set of the held-out rows.
    rows = frame(B_HOLES)
    y = target(rows)
    params: dict[str, Any] = dict(n_estimators=50, early_stopping_rounds=5, random_state=3)
    split = ArdentreeClassifier(validation_fraction=0.3, **params).fit(rows, y)
    train, val = validation_rows(N, 0.3, 3, y.astype(int))
    explicit = ArdentreeClassifier(**params).fit(
        rows.iloc[train], y[train], eval_set=(rows.iloc[val], y[val])
    )
    assert split._core.to_bytes() == explicit._core.to_bytes()
    assert np.array_equal(split.validation_loss_, explicit.validation_loss_)
    assert split._preprocessor.fill_values[1] == np.nanmedian(rows["b"].iloc[train])
    assert split._preprocessor.fill_values[1] != np.nanmedian(rows["b"])


@pytest.mark.parametrize("cls", [ArdentreeClassifier, ArdentreeRegressor])
def test_complete_numeric_data_gives_the_model_it_always_gave(cls):
    # no NaN, no categorical column: the core gets X untouched, whatever missing says
    rng = np.random.default_rng(4)
    X = rng.normal(size=(150, 4))
    y = X[:, 0] > 0 if cls is ArdentreeClassifier else X[:, 0]
    # one of the core's split modes and its reg_lambda, so that the core's own fit can
    # give the same model
    params = {**SMALL, "split_mode": "hybrid_sampled", "reg_lambda": 0.0}
    default = cls(**params).fit(X, y)._core.to_bytes()
    assert default == cls(missing="native", **params).fit(X, y)._core.to_bytes()
    assert default == cls(missing="error", **params).fit(pd.DataFrame(X), y)._core.to_bytes()
    if cls is ArdentreeClassifier:
        core = ArdentreeClassifierCore(**params)
        core.fit(X, y.astype(np.int64))
        assert default == core.to_bytes()


# A column's kind: what arrives is converted to what fit saw ------------------------------

# The values of a two-level column (and a missing one where the kind can have it), as fit
# sees them: rows alternate between the first and the second level, and every fifth of a
# nullable kind is missing.
FIT_KINDS = {
    # (values, whether categorical_features must name the column)
    "bool": (lambda k: np.array([False, True])[k], False),
    "boolean": (lambda k: pd.array([False, True, None])[k], False),
    "int": (lambda k: np.array([3, 7])[k], True),
    "Int64": (lambda k: pd.array([3, 7, None], dtype="Int64")[k], True),
    "float": (lambda k: np.array([0.5, 2.5])[k], True),
    "str": (lambda k: np.array(["blue", "red"], dtype=object)[k], False),
    "category": (lambda k: pd.Categorical(np.array(["blue", "red"])[k]), False),
    "pyarrow": (lambda k: pd.array(np.array(["blue", "red"])[k], dtype="string[pyarrow]"), False),
}
TEXT_DTYPES = ["str", "object", "category", "string[pyarrow]"]
# The dtypes each kind of column can be cast to without losing its values (a float of 0.5
# cast to int becomes 0; a missing value has no bool).
PREDICT_DTYPES = {
    "bool": ["bool", "boolean", "int64", "Int64", "float64", *TEXT_DTYPES],
    "boolean": ["boolean", "Int64", "float64", *TEXT_DTYPES],
    "int": ["int64", "Int64", "float64", *TEXT_DTYPES],
    "Int64": ["Int64", "float64", *TEXT_DTYPES],
    "float": ["float64", *TEXT_DTYPES],
    "str": TEXT_DTYPES,
    "category": TEXT_DTYPES,
    "pyarrow": TEXT_DTYPES,
}
KIND_CASES = [(fit, dtype) for fit, dtypes in PREDICT_DTYPES.items() for dtype in dtypes]


def kind_frame(fit_kind, n=200):
    """A numeric column of noise and a column ``flag`` of ``fit_kind`` that decides the
    label (a missing flag is a third level, labelled True)."""
    rng = np.random.default_rng(9)
    make, declared = FIT_KINDS[fit_kind]
    nullable = fit_kind in ("boolean", "Int64")
    k = (np.arange(n) % 2) if not nullable else np.where(np.arange(n) % 5 == 0, 2, np.arange(n) % 2)
    rows = pd.DataFrame({"noise": rng.normal(size=n), "flag": make(k)})
    params = {"categorical_features": ["flag"]} if declared else {}
    return rows, k != 0, params


@pytest.fixture(scope="module")
def kind_models():
    models = {}
    for fit_kind in FIT_KINDS:
        rows, y, params = kind_frame(fit_kind)
        # a split mode that files of format 3 can name: one test writes them as such
        model = ArdentreeClassifier(n_estimators=20, split_mode="hybrid_sampled", **params)
        models[fit_kind] = (model.fit(rows, y), rows, y)
    return models


@pytest.mark.parametrize(("fit_kind", "dtype"), KIND_CASES, ids=[f"{f}-{d}" for f, d in KIND_CASES])
def test_a_column_predicts_alike_in_every_form_of_its_values(kind_models, fit_kind, dtype):
    # A boolean column that arrived as text (as from a CSV file) was an unseen level:
    # accuracy 0.50 instead of 1.00; an integer code declared categorical likewise.
    model, rows, y = kind_models[fit_kind]
    assert (model.predict(rows) == y).all()
    cast = rows.astype({"flag": dtype})
    assert np.array_equal(model.predict_proba(cast), model.predict_proba(rows))


@pytest.mark.parametrize(
    ("fit_kind", "values", "shown"),
    [
        ("bool", ["yes", "no"], "'yes' of type str"),
        ("bool", [2, 0], "2 of type int"),
        ("int", [2.5, 3.0], "2.5 of type float"),
        ("int", ["3", "x"], "'x' of type str"),
        ("int", ["3", "1" * 5000], repr("1" * 5000)[:37] + "... of type str"),
        ("float", ["0.5", "big"], "'big' of type str"),
        ("float", [0.5, np.inf], "inf of type float"),
        ("str", [datetime.date(2020, 1, 1)] * 2, "datetime.date(2020, 1, 1) of type date"),
    ],
)
def test_a_value_that_is_not_of_the_column_kind_is_refused(kind_models, fit_kind, values, shown):
    model, rows, _ = kind_models[fit_kind]
    kinds = {
        "bool": "booleans in fit: each value must be a boolean, or the text True or False",
        "int": "integers in fit: each value must be a whole number, or its text",
        "float": "numbers in fit: each value must be a finite number, or its text",
        "str": "text in fit: each value must be a string, a number or a boolean",
    }
    probe = rows.iloc[:2].assign(flag=pd.Series(values, dtype=object, index=rows.index[:2]))
    message = f"categorical column 'flag' held {kinds[fit_kind]}; got {shown}"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        model.predict(probe)


def test_text_converts_as_the_command_line_reads_a_csv_file():
    # The conversion of text to a column's kind is pandas' reading of a CSV column of that
    # text: its booleans, its integers (as floats, with a missing value among them), its
    # numbers and its missing values.
    from ardentree._categorical import NA_TEXT, converted

    cells = {
        "bool": ["True", "False", "TRUE", "false", "true", "FALSE", "", "NA", "<NA>"],
        "int": ["3", "-7", "+2", "007", "9007199254740993", "", "nan", "NULL"],
        "float": ["0.5", "1e3", "-.5", "3.", "+1E-5", "2.2250738585072011e-308", "", "n/a"],
    }
    for kind, texts in cells.items():
        text = "x\n" + "\n".join(f'"{t}"' for t in texts) + "\n"
        read = pd.read_csv(StringIO(text), dtype={"x": "Int64"} if kind == "int" else None)["x"]
        expected = [None if pd.isna(v) else v for v in read.tolist()]
        got = [None if v != v else v for v in converted(np.array(texts, dtype=object), kind, "x")]
        assert got == expected, kind
        assert [type(v) for v in got] == [type(v) for v in expected], kind
    from pandas._libs.parsers import STR_NA_VALUES

    assert set(STR_NA_VALUES) | {""} == NA_TEXT


def test_a_model_file_keeps_the_kinds_and_a_file_of_format_3_reads_as_before(kind_models, tmp_path):
    model, rows, y = kind_models["bool"]
    text = rows.astype({"flag": str})
    model.save_model(tmp_path / "m")
    loaded = ardentree.load_model(tmp_path / "m")
    assert loaded._preprocessor.kinds == ("bool",)
    assert np.array_equal(loaded.predict_proba(text), model.predict_proba(rows))
    # a file of format 3 has no kinds: "True" is then an unseen level, as it always was
    (tmp_path / "m").write_bytes(as_format((tmp_path / "m").read_bytes(), 3))
    old = ardentree.load_model(tmp_path / "m")
    assert old._preprocessor.kinds == (None,)
    unseen = rows.assign(flag=pd.Series(["maybe"] * len(rows), dtype=object))
    assert np.array_equal(old.predict_proba(text), old.predict_proba(unseen))
    assert np.array_equal(old.predict_proba(rows), model.predict_proba(rows))


# Refusals ------------------------------------------------------------------------------

INF_B = "Input X contains infinity in column 'b'; infinite values are not data: replace them"


@pytest.mark.parametrize(
    ("params", "fit", "predict", "message"),
    [
        ({}, frame([(4, "b")]).assign(b=lambda d: d["b"].fillna(np.inf)), None, INF_B),
        ({"missing": "native"}, frame(), frame().assign(b=-np.inf), INF_B),
        # NumPy input: the column by its index
        (
            {},
            np.array([[1.0, 2.0], [3.0, np.inf]] * 10),
            None,
            "Input X contains infinity in column 1;",
        ),
        (
            {"missing": "error"},
            frame(B_HOLES),
            None,
            "Input X contains NaN (a missing value) in column 'b', and missing=\"error\" refuses "
            'it; use missing="impute" or missing="native" to learn from incomplete rows',
        ),
        # the first column that holds one, a categorical column too
        (
            {"missing": "error"},
            frame(),
            frame([(9, "colour"), (2, "b")]),
            "Input X contains NaN (a missing value) in column 'b',",
        ),
        (
            {"missing": "error"},
            frame(),
            frame([(9, "colour")]),
            "Input X contains NaN (a missing value) in column 'colour',",
        ),
        (
            {"categorical_features": None},
            frame(),
            None,
            "X column 'colour' is neither numeric nor declared categorical (could not convert "
            "string to float: 'red'); list it in categorical_features, or give it the pandas "
            "dtype 'category'",
        ),
        # b was numeric in fit: text in it at predict time is refused, not taken as a level
        (
            {},
            frame(),
            frame().assign(b="tall"),
            "X column 'b' is neither numeric nor declared categorical",
        ),
        (
            {},
            frame(colour=np.array([1, "x"] * (N // 2), dtype=object)),
            None,
            "categorical column 'colour' mixes kinds of values (Encoders require their input "
            "argument must be uniformly strings or numbers. Got ['int', 'str']); convert it to "
            "one kind, for example with .astype(str)",
        ),
        (
            {},
            frame(colour=np.array([datetime.date(2020, 1, 1)] * N, dtype=object)),
            None,
            "categorical column 'colour' has the level datetime.date(2020, 1, 1) of type date; "
            "levels must be strings, integers, finite floats or booleans",
        ),
        (
            {"categorical_features": ["size"]},
            frame(),
            None,
            "categorical_features names 'size', which is not a column of X",
        ),
        (
            {"categorical_features": [3]},
            frame(),
            None,
            "categorical_features has the index 3, but X has 3 columns (indices 0 to 2)",
        ),
        (
            {"categorical_features": ["colour", 2]},
            frame(),
            None,
            "categorical_features lists column 'colour' twice",
        ),
        (
            {"categorical_features": [True]},
            frame(),
            None,
            "categorical_features must list column names or indices, got True",
        ),
        (
            {"categorical_features": ["colour"]},
            np.zeros((N, 3)),
            None,
            "categorical_features names the column 'colour', but X has no column names",
        ),
        # dates and durations are refused by name, with how to turn them into numbers
        (
            {},
            frame(when=pd.Timestamp("2024-05-01")),
            None,
            "X column 'when' holds dates (datetime64[",
        ),
        (
            {},
            frame(when=pd.Timestamp("2024-05-01", tz="Europe/Paris")),
            None,
            "X column 'when' holds dates (datetime64[",
        ),
        (
            {},
            frame(),
            frame().assign(b=pd.Timedelta(hours=3)),
            "X column 'b' holds durations (timedelta64[",
        ),
        (
            {},
            np.array(["2024-05-01", "2024-06-01"] * 10, dtype="datetime64[D]").reshape(-1, 1),
            None,
            "X column 0 holds dates (datetime64[D]), which are not numbers; convert it first, "
            "to the days since a date of your choice (for example (X[column] - "
            "pd.Timestamp('2000-01-01')).dt.days) or to parts such as .dt.year, .dt.month and "
            ".dt.dayofweek",
        ),
        # fit flattened these, save_model wrote them, and load_model refused its own file
        (
            {"categorical_features": [[2], [0]]},
            frame(),
            None,
            "categorical_features must be a flat list of column names or indices, got [[2], [0]]",
        ),
        (
            {"categorical_features": np.array([["colour"]])},
            frame(),
            None,
            "categorical_features must be a flat list of column names or indices, got "
            "array([['colour']], dtype='<U6')",
        ),
        (
            {"categorical_features": [["colour"], 2]},
            frame(),
            None,
            "categorical_features must list column names or indices, got ['colour']",
        ),
    ],
    ids=[
        "inf_at_fit",
        "minus_inf_at_predict_native",
        "inf_numpy",
        "nan_error_at_fit",
        "nan_error_first_column",
        "nan_error_categorical",
        "undeclared_text",
        "text_in_numeric_column",
        "mixed_levels",
        "unstorable_level",
        "unknown_name",
        "index_out_of_range",
        "twice",
        "bool_item",
        "names_without_names",
        "dates",
        "dates_with_a_time_zone",
        "durations_at_predict",
        "numpy_dates",
        "nested_list",
        "two_dimensional_array",
        "ragged_list",
    ],
)
def test_refused(params, fit, predict, message):
    y = np.arange(len(fit)) % 2
    model = ArdentreeClassifier(**params, **SMALL)
    if predict is None:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
            model.fit(fit, y)
        return
    model.fit(fit, y)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        model.predict(predict)


def test_infinity_in_a_validation_set_is_refused():
    rows = frame()
    with pytest.raises(ValueError, match=re.escape(INF_B)):
        ArdentreeClassifier(**SMALL).fit(
            rows, target(rows), eval_set=(rows.assign(b=np.inf), target(rows))
        )


def test_a_numpy_object_column_that_is_not_a_number_keeps_numpys_error_type():
    # scikit-learn's checks expect NumPy's TypeError for a value that is not a scalar
    X = np.zeros((N, 2), dtype=object)
    X[0, 1] = {"foo": "bar"}
    with pytest.raises(TypeError, match=r"^X column 1 is neither numeric nor declared categorical"):
        ArdentreeRegressor().fit(X, np.arange(N, dtype=float))


# Model files ---------------------------------------------------------------------------


def test_a_file_without_preprocessing_loads_as_native(tmp_path):
    # what a model file looked like before the estimators learned any preprocessing
    rows = frame(B_HOLES).drop(columns="colour")
    # a mode that files of format 2 could name
    native = ArdentreeClassifier(missing="native", split_mode="hybrid_sampled", **SMALL).fit(
        rows, rows["a"] > 0
    )
    path = tmp_path / "old"
    native.save_model(path)
    blob = path.read_bytes()

    def old(meta):
        # format 2, the last before preprocessing and the history kept in files
        for key in [
            "preprocessing",
            "feature_importances",
            "best_score",
            "evals_result",
            "loss",
            "leaf_statistics",
        ]:
            del meta[key]
        meta["format"] = 2
        for name in ["missing", "categorical_features", "max_categories", "loss"]:
            del meta["params"][name]

    path.write_bytes(rewrite_metadata(blob, old))
    loaded = ardentree.load_model(path)
    assert loaded.missing == "native" and loaded.get_params() == native.get_params()
    assert np.array_equal(loaded.predict_proba(rows), native.predict_proba(rows))


# The accuracy it buys ------------------------------------------------------------------


@pytest.mark.slow
def test_breast_cancer_with_five_percent_missing_cells():
    # 70/30 splits, 5% of the cells NaN at random: the mean test accuracy over ten splits
    # and three patterns of holes stays within 1.5 points of the complete data's. (A single
    # split moves by one row of 171, 0.58 points, either way.) Handing NaN to the trees
    # instead loses about 28 points.
    X, y = load_breast_cancer(return_X_y=True)
    complete, imputed, native = [], [], []
    for split in range(10):
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.3, random_state=split, stratify=y)
        full = ArdentreeClassifier().fit(Xtr, ytr).score(Xte, yte)
        for pattern in range(3):
            holes = np.random.default_rng(pattern).uniform(size=X.shape) < 0.05
            Xh = np.where(holes, np.nan, X)
            Htr, Hte = train_test_split(Xh, test_size=0.3, random_state=split, stratify=y)
            complete.append(full)
            imputed.append(ArdentreeClassifier().fit(Htr, ytr).score(Hte, yte))
            if pattern == 0:
                native.append(
                    full - ArdentreeClassifier(missing="native").fit(Htr, ytr).score(Hte, yte)
                )
    drop = 100 * (np.mean(complete) - np.mean(imputed))
    assert drop < 1.5, drop
    assert 100 * np.mean(native) > 10
