"""What the estimators do to the user's columns before the core sees them.

The core takes one dense float64 matrix and routes NaN by its arithmetic (a row whose
split score is NaN goes right). The estimators add two things on top, learned at fit
from the training rows and applied to every row after:

- missing values: with ``missing="impute"`` each numeric column's NaN become the median
  of its observed training values, and every column that had a NaN in training gets an
  indicator column, so that an oblique split can weigh "was missing" against the other
  features. ``"error"`` refuses NaN; ``"native"`` passes it on as it is.
- categorical columns: one-hot encoded by scikit-learn's ``OneHotEncoder``, levels of
  fewer than ``min_samples_leaf`` training rows (and those past ``max_categories``)
  grouped into one infrequent column, a missing value a level of its own, an unknown
  level at predict time the infrequent column (or all zeros without one).

The core's columns are, in this order: the numeric columns in the user's order, one
indicator per column that had NaN in training, then the one-hot block of each categorical
column.

An indicator is 1 where its column was observed and 0 where it was missing, and is named
``"<column>_observed"``. That way round because the oblique direction weighs a feature by
the difference of its class means over their sum, after scaling it to [0, 1] in the node:
a column that is 1 on the few missing rows has two small means, and noise in them makes a
large weight (on breast cancer with 5% of the cells missing at random, 3.6 points of
accuracy lost against 0.9 this way round), while a difference of missing rates that does
carry signal still gives the observed indicator a clear weight.
``Preprocessor`` holds the fitted state as plain JSON values (what a model file stores,
and what a pickle holds), and rebuilds its encoders from them, so a fitted, a loaded and
an unpickled model encode alike. Infinite values are refused everywhere: they are not
data, and they would turn the medians and the split arithmetic into NaN.
"""

from __future__ import annotations

import math
import numbers
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray
from sklearn.utils.validation import check_array, check_X_y, validate_data

from ._categorical import KINDS, Level, LevelTable, converted, kind_of_levels
from ._params import INT32_MAX, MISSING_MODES

# The longest text a categorical level may be (1 MiB of ASCII): a model file stores every
# level, and no category is that long.
MAX_LEVEL_CHARS = 2**20

# The range of integer levels: NumPy's int64 and uint64 values.
_LEVEL_INT_MIN = -(2**63)
_LEVEL_INT_MAX = 2**64 - 1


# Column names as messages take them: those fit saw, or None to name columns by index.
Names = Sequence[Any] | NDArray[Any] | None


# Reading X -----------------------------------------------------------------------------


@dataclass(frozen=True)
class Columns:
    """The rows of X split by the role of their columns.

    ``numeric`` holds the numeric columns as float64 in C order, ``categorical`` the
    categorical ones as objects with every kind of missing value (None, NaN, pandas' NA)
    turned into a float NaN. ``numeric_columns`` and ``categorical_columns`` are the
    user's column indices of each, ascending; together they are every column once.
    """

    numeric: NDArray[np.float64]
    categorical: NDArray[np.object_]
    # A range when every column is numeric: nothing per column for a wide X.
    numeric_columns: Sequence[int]
    categorical_columns: tuple[int, ...]

    @property
    def shape(self) -> tuple[int, int]:
        """(rows, user columns), so that scikit-learn's sample-weight checks can count rows."""
        return (
            self.numeric.shape[0],
            len(self.numeric_columns) + len(self.categorical_columns),
        )

    def take(self, rows: NDArray[np.intp]) -> Columns:
        """The given rows, in their order."""
        return Columns(
            self.numeric[rows],
            self.categorical[rows],
            self.numeric_columns,
            self.categorical_columns,
        )


class ColumnsSeen:
    """What scikit-learn's input checks record at fit (``n_features_in_`` and, for a
    DataFrame, ``feature_names_in_``) and compare X against afterwards.

    The estimators hand these checks one of these instead of themselves, so that a fit
    publishes the columns it saw together with the model in one step, and a prediction
    compares X with the columns of the model it is about to use, even while another
    thread refits the estimator. ``seen_by(est)`` makes one named like the estimator's
    class, which the checks' messages name.
    """

    def __init__(
        self, tags: Any, n_features_in: int | None, feature_names_in: NDArray[Any] | None
    ) -> None:
        self._tags = tags
        if n_features_in is not None:
            self.n_features_in_ = n_features_in
        if feature_names_in is not None:
            self.feature_names_in_ = feature_names_in

    def __sklearn_tags__(self) -> Any:
        return self._tags


_SEEN_CLASSES: dict[type, type] = {}


def seen_by(
    est: Any, n_features_in: int | None = None, feature_names_in: NDArray[Any] | None = None
) -> ColumnsSeen:
    """A ``ColumnsSeen`` for the estimator ``est``: empty for a fit to fill, or holding the
    columns a fitted model saw."""
    cls = type(est)
    seen_class = _SEEN_CLASSES.get(cls)
    if seen_class is None:
        seen_class = type(cls.__name__, (ColumnsSeen,), {"__module__": cls.__module__})
        _SEEN_CLASSES[cls] = seen_class
    seen: ColumnsSeen = seen_class(est.__sklearn_tags__(), n_features_in, feature_names_in)
    return seen


# Arguments of every conversion of numeric columns: float64 in C order is what the core
# reads without a copy; NaN and infinity are looked at afterwards, by column.
_NUMERIC_CHECKS: dict[str, Any] = {"dtype": np.float64, "order": "C", "ensure_all_finite": False}


def _is_frame(X: Any) -> bool:
    pandas = sys.modules.get("pandas")
    return pandas is not None and isinstance(X, pandas.DataFrame)


def is_categorical_dtype(dtype: Any) -> bool:
    """Whether ``categorical_features="from_dtype"`` takes a pandas column of ``dtype``:
    category, object, string (either kind) or bool, the nullable boolean included."""
    import pandas as pd

    return (
        isinstance(dtype, pd.CategoricalDtype)
        or pd.api.types.is_object_dtype(dtype)
        or pd.api.types.is_string_dtype(dtype)
        or pd.api.types.is_bool_dtype(dtype)
    )


def _column_label(j: int, names: Names) -> str:
    """How messages name user column ``j``: its name when X had names, else its index."""
    return repr(str(names[j])) if names is not None else str(j)


def categorical_columns(declared: Any, X: Any, n_features: int) -> tuple[int, ...]:
    """The user columns ``categorical_features`` selects in X of ``n_features`` columns.

    Raises ValueError for names that X does not have, indices out of range, a repeated
    column, or items that are neither names nor indices.
    """
    if declared is None:
        return ()
    if isinstance(declared, str):  # "from_dtype", the only string the parameter takes
        if not _is_frame(X):
            return ()
        # Decided once per dtype: a frame may have a million columns of one dtype.
        dtypes = X.dtypes.tolist()
        categorical = {dtype: is_categorical_dtype(dtype) for dtype in set(dtypes)}
        return tuple(j for j, dtype in enumerate(dtypes) if categorical[dtype])
    names = [str(c) for c in X.columns] if _is_frame(X) else None
    chosen: list[int] = []
    for item in np.asarray(declared, dtype=object).ravel().tolist():
        if isinstance(item, str):
            if names is None:
                raise ValueError(
                    f"categorical_features names the column {item!r}, but X has no column "
                    "names (pass a pandas DataFrame, or give column indices)"
                )
            if item not in names:
                raise ValueError(f"categorical_features names {item!r}, which is not a column of X")
            index = names.index(item)
        elif isinstance(item, numbers.Integral) and not isinstance(item, (bool, np.bool_)):
            index = int(item)
            if not 0 <= index < n_features:
                raise ValueError(
                    f"categorical_features has the index {index}, but X has {n_features} "
                    f"columns (indices 0 to {n_features - 1})"
                )
        else:
            raise ValueError(
                f"categorical_features must list column names or indices, got {item!r}"
            )
        if index in chosen:
            raise ValueError(
                f"categorical_features lists column {_column_label(index, names)} twice"
            )
        chosen.append(index)
    return tuple(sorted(chosen))


def read_columns(
    est: Any,
    X: Any,
    y: Any = "no_validation",
    *,
    categorical: tuple[int, ...] | None,
    declared: Any = None,
    reset: bool,
    ensure_min_samples: int = 1,
    **y_checks: Any,
) -> tuple[Columns, Any]:
    """Validate X (and y, when given) as scikit-learn does and split X by column role.

    ``categorical`` gives the categorical columns (those of the fit, for rows to predict
    on); None resolves ``declared`` (the ``categorical_features`` parameter) on X, at fit.
    ``y`` is validated with X unless it is left at "no_validation", as in scikit-learn's
    ``validate_data`` (so a fit given y=None is refused as such). With ``reset`` the
    estimator records ``n_features_in_`` and ``feature_names_in_``; otherwise X is checked
    against them. Returns the columns and the validated y (None without y).

    Without categorical columns X goes through exactly the check the estimators always
    made, so the core gets the matrix it got before categorical columns existed.

    Raises ValueError (or TypeError, as NumPy's conversion does) naming the first column
    that is neither numeric nor categorical.
    """
    _refuse_dates(X)
    frame = _is_frame(X)
    if categorical is None and (declared is None or (isinstance(declared, str) and not frame)):
        categorical = ()
    if categorical is None and frame:
        categorical = categorical_columns(declared, X, X.shape[1])
    has_y = not (isinstance(y, str) and y == "no_validation")
    if categorical == ():
        matrix = _float_matrix(X)
        if matrix is not None:
            # A frame of NumPy numbers: names and column count checked on it, its values as
            # one matrix, since scikit-learn's check of a frame looks at every column's dtype.
            validate_data(est, X, *((y,) if has_y else ()), reset=reset, skip_check_array=True)
            common = {"estimator": est, "ensure_min_samples": ensure_min_samples}
            checked = (
                check_X_y(matrix, y, **common, **_NUMERIC_CHECKS, **y_checks)
                if has_y
                else check_array(matrix, input_name="X", **common, **_NUMERIC_CHECKS)
            )
        else:
            checked = _numeric_or_refused(
                lambda: validate_data(
                    est,
                    X,
                    *((y,) if has_y else ()),
                    reset=reset,
                    ensure_min_samples=ensure_min_samples,
                    **_NUMERIC_CHECKS,
                    **y_checks,
                ),
                X,
                None,
                est,
            )
        numeric, y_out = checked if has_y else (checked, None)
        n_features = numeric.shape[1]
        empty = np.empty((numeric.shape[0], 0), dtype=object)
        return Columns(numeric, empty, range(n_features), ()), y_out
    if frame:
        # Names and column count as for any input; each part is then converted on its own,
        # so that a numeric column keeps its exact float values and a category column its
        # levels.
        validate_data(est, X, *((y,) if has_y else ()), reset=reset, skip_check_array=True)
        assert categorical is not None
        chosen = set(categorical)
        numeric_columns = tuple(j for j in range(X.shape[1]) if j not in chosen)
        # pandas has no dtype to offer for a frame of no columns, which check_array needs.
        numeric_part = (
            X.iloc[:, list(numeric_columns)] if numeric_columns else np.empty((X.shape[0], 0))
        )
        matrix = _float_matrix(numeric_part)
        if matrix is not None:
            numeric_part = matrix
        common = {"estimator": est, "ensure_min_samples": ensure_min_samples}
        if has_y:
            numeric, y_out = _numeric_or_refused(
                lambda: check_X_y(
                    numeric_part, y, ensure_min_features=0, **common, **_NUMERIC_CHECKS, **y_checks
                ),
                numeric_part,
                numeric_columns,
                est,
            )
        else:
            y_out = None
            numeric = _numeric_or_refused(
                lambda: check_array(
                    numeric_part, input_name="X", ensure_min_features=0, **common, **_NUMERIC_CHECKS
                ),
                numeric_part,
                numeric_columns,
                est,
            )
        values = check_array(
            X.iloc[:, list(categorical)],
            input_name="X",
            dtype=object,
            ensure_all_finite=False,
            **common,
        )
    else:
        checked = validate_data(
            est,
            X,
            *((y,) if has_y else ()),
            reset=reset,
            ensure_min_samples=ensure_min_samples,
            dtype=None,
            ensure_all_finite=False,
            **y_checks,
        )
        matrix, y_out = checked if has_y else (checked, None)
        if categorical is None:
            categorical = categorical_columns(declared, X, matrix.shape[1])
        chosen = set(categorical)
        numeric_columns = tuple(j for j in range(matrix.shape[1]) if j not in chosen)
        numeric_part = matrix[:, list(numeric_columns)]
        numeric = _numeric_or_refused(
            lambda: check_array(
                numeric_part,
                input_name="X",
                ensure_min_features=0,
                ensure_min_samples=0,
                estimator=est,
                **_NUMERIC_CHECKS,
            ),
            numeric_part,
            numeric_columns,
            est,
        )
        values = matrix[:, list(categorical)].astype(object)
    values = np.array(values, dtype=object)  # a copy of our own, whatever X was
    values[_missing_mask(values)] = np.nan
    return Columns(numeric, values, numeric_columns, categorical), y_out


def _refuse_dates(X: Any) -> None:
    """Refuse a column of dates or durations (NumPy's datetime64 and timedelta64, with or
    without a time zone), naming it and saying how to turn it into numbers: as numbers they
    would count units that depend on the dtype (days, nanoseconds), silently."""
    if _is_frame(X):
        import pandas as pd

        # Each distinct dtype once: a wide frame has few of them and many columns.
        if not any(
            pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype)
            for dtype in set(X.dtypes.tolist())
        ):
            return
        kinds = [
            "dates"
            if pd.api.types.is_datetime64_any_dtype(dtype)
            else "durations"
            if pd.api.types.is_timedelta64_dtype(dtype)
            else None
            for dtype in X.dtypes
        ]
        labels = [repr(str(name)) for name in X.columns]
        dtypes = [str(dtype) for dtype in X.dtypes]
    elif isinstance(X, np.ndarray) and X.dtype.kind in "mM" and X.ndim == 2:
        kinds = ["dates" if X.dtype.kind == "M" else "durations"] * X.shape[1]
        labels = [str(j) for j in range(X.shape[1])]
        dtypes = [str(X.dtype)] * X.shape[1]
    else:
        return
    for kind, label, dtype in zip(kinds, labels, dtypes, strict=True):
        if kind == "dates":
            raise ValueError(
                f"X column {label} holds dates ({dtype}), which are not numbers; convert it "
                "first, to the days since a date of your choice (for example "
                "(X[column] - pd.Timestamp('2000-01-01')).dt.days) or to parts such as "
                ".dt.year, .dt.month and .dt.dayofweek"
            )
        if kind == "durations":
            raise ValueError(
                f"X column {label} holds durations ({dtype}), which are not numbers; convert "
                "it first, to seconds for example (X[column].dt.total_seconds())"
            )


def _float_matrix(X: Any) -> NDArray[np.float64] | None:
    """A pandas frame whose columns are all NumPy booleans, integers or floats as one
    float64 matrix, the values scikit-learn's check would give; None for anything else."""
    if not _is_frame(X) or X.shape[1] == 0:
        return None
    if not all(isinstance(d, np.dtype) and d.kind in "biuf" for d in set(X.dtypes.tolist())):
        return None
    return X.to_numpy(dtype=np.float64)


def _numeric_or_refused(
    convert: Any, part: Any, user_columns: Sequence[int] | None, est: Any
) -> Any:
    """``convert()``; if it fails because a column of ``part`` is not numeric, the same
    kind of error naming that column and saying how to declare it categorical.

    ``user_columns`` maps the columns of ``part`` to the user's; None when ``part`` is X.
    """
    try:
        return convert()
    except (ValueError, TypeError) as err:
        position = _first_non_numeric(part)
        if position is None:
            raise
        # The fit's names (set before X is converted); without them, the column's index.
        column = position if user_columns is None else user_columns[position]
        label = _column_label(column, getattr(est, "feature_names_in_", None))
        raise type(err)(
            f"X column {label} is neither numeric nor declared categorical ({err}); "
            f"list it in categorical_features, or give it the pandas dtype 'category'"
        ) from None


def _first_non_numeric(part: Any) -> int | None:
    """The position of the first column of ``part`` that does not convert to float64, or
    None when each column converts on its own (the failure was of another kind)."""
    if _is_frame(part):
        columns = [part.iloc[:, [j]] for j in range(part.shape[1])]
    else:
        try:
            matrix = np.asarray(part)
        except (ValueError, TypeError):
            return None
        if matrix.ndim != 2:
            return None
        columns = [matrix[:, [j]] for j in range(matrix.shape[1])]
    for j, column in enumerate(columns):
        try:
            check_array(column, ensure_min_samples=0, **_NUMERIC_CHECKS)
        except (ValueError, TypeError):
            return j
    return None


def _missing_mask(values: NDArray[np.object_]) -> NDArray[np.bool_]:
    """Where ``values`` holds a missing value of any kind."""
    pandas = sys.modules.get("pandas")
    if pandas is not None:
        # None, NaN, pandas' NA and NaT.
        return np.asarray(pandas.isna(values), dtype=bool)
    # Without pandas imported, only None and float NaN can be there.
    mask = np.zeros(values.shape, dtype=bool)
    for index, value in np.ndenumerate(values):
        mask[index] = _is_nan_or_none(value)
    return mask


def _is_nan_or_none(value: Any) -> bool:
    return value is None or (isinstance(value, (float, np.floating)) and math.isnan(value))


# The fitted state ----------------------------------------------------------------------


def _json_level(level: Any) -> Level:
    """A learned level as the plain JSON value a model file stores; raises TypeError for a
    level no model file can hold."""
    if _is_nan_or_none(level):
        return None
    if isinstance(level, (bool, np.bool_)):
        return bool(level)
    if isinstance(level, str):
        try:
            level.encode("utf-8")
        except UnicodeEncodeError:
            raise TypeError(f"the level {level!r} is not valid Unicode text") from None
        return str(level)
    if isinstance(level, numbers.Integral):
        value = int(level)
        if _LEVEL_INT_MIN <= value <= _LEVEL_INT_MAX:
            return value
    elif isinstance(level, numbers.Real) and math.isfinite(float(level)):
        return float(level)
    raise TypeError(f"the level {level!r} of type {type(level).__name__}")


def _level_name(level: Level) -> str:
    return "nan" if level is None else str(level)


# A block of rows is encoded into at most this many cells of the core's matrix (32 MiB of
# float64) at a time: a model whose categorical columns give millions of one-hot columns
# predicts a few rows at a time instead of building the whole matrix at once.
BLOCK_CELLS = 2**22


@dataclass(frozen=True)
class Prepared:
    """Rows checked and looked up, ready to be encoded block by block: the numeric columns
    with their fill values in, the missing indicators, and for each categorical column the
    one-hot column of every row (-1: none)."""

    numeric: NDArray[np.float64]
    observed: NDArray[np.float64] | None
    one_hot: list[NDArray[np.intp]]

    @property
    def n_rows(self) -> int:
        return int(self.numeric.shape[0])


@dataclass(frozen=True, eq=False)
class Preprocessor:
    """The fitted preprocessing of an estimator, as plain values.

    ``fill_values`` has one value per numeric column with ``missing="impute"`` and is
    empty otherwise; ``indicator_columns`` are the numeric columns that get a missing
    indicator. ``categories`` has, for each categorical column, its levels in the
    encoder's order (sorted, the missing value last, as None), ``infrequent`` the
    levels among them that share the infrequent column, and ``kinds`` its kind (see
    ``_categorical``), None where a model file of format 3 or earlier recorded none.
    ``n_rows`` is the number of rows the state was learned from, None for a state from
    such a file.
    """

    missing: str
    # A range for a model that hands X on as it is: a model file may claim up to 2**31 - 1
    # features, and nothing proportional to that is built before X arrives.
    numeric_columns: Sequence[int]
    categorical_columns: tuple[int, ...] = ()
    # An array, a float per numeric column, as fit learns it; a tuple as a stored state gives.
    fill_values: Sequence[float] | NDArray[np.float64] = ()
    indicator_columns: tuple[int, ...] = ()
    categories: tuple[tuple[Level, ...], ...] = ()
    infrequent: tuple[tuple[Level, ...], ...] = ()
    kinds: tuple[str | None, ...] = ()
    n_rows: int | None = None
    _tables: list[LevelTable] = field(init=False, repr=False, compare=False)
    _fills: NDArray[np.float64] = field(init=False, repr=False, compare=False)
    _indicator_positions: NDArray[np.intp] = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        # Derived from the fields, never stored: a frozen dataclass sets them this way.
        if not self.kinds:
            object.__setattr__(self, "kinds", (None,) * len(self.categorical_columns))
        tables = [
            LevelTable(levels, rare)
            for levels, rare in zip(self.categories, self.infrequent, strict=True)
        ]
        object.__setattr__(self, "_tables", tables)
        object.__setattr__(self, "_fills", np.asarray(self.fill_values, dtype=np.float64))
        positions = np.zeros(0, dtype=np.intp)
        if self.indicator_columns:
            positions = np.searchsorted(
                np.asarray(self.numeric_columns), np.asarray(self.indicator_columns)
            )
        object.__setattr__(self, "_indicator_positions", positions)

    @classmethod
    def passthrough(cls, n_features: int, missing: str = "native") -> Preprocessor:
        """The state of a model that hands X to the core as it is: a model file written
        before the estimators learned any preprocessing loads with this."""
        return cls(missing=missing, numeric_columns=range(n_features))

    @classmethod
    def learn(
        cls,
        columns: Columns,
        *,
        missing: str,
        min_frequency: int,
        max_categories: int,
        names: Names,
    ) -> Preprocessor:
        """The preprocessing of ``columns``, the training rows.

        Raises ValueError for infinity, for NaN with ``missing="error"``, and for a
        categorical column whose levels mix strings and numbers, are of a kind a model
        file cannot hold or are longer than ``MAX_LEVEL_CHARS``; each message names the
        column.
        """
        _refuse_infinity(columns, names)
        if missing == "error":
            _refuse_missing(columns, names)
        fills: NDArray[np.float64] = np.zeros(0)
        indicators: tuple[int, ...] = ()
        if missing == "impute":
            holes = np.isnan(columns.numeric)
            fills = _medians(columns.numeric, holes)
            indicators = tuple(
                np.asarray(columns.numeric_columns, dtype=np.intp)[holes.any(axis=0)].tolist()
            )
        categories = []
        infrequent = []
        if columns.categorical_columns:
            from sklearn.preprocessing import OneHotEncoder

            for k, j in enumerate(columns.categorical_columns):
                levels, rare = _learned_levels(
                    OneHotEncoder,
                    columns.categorical[:, k : k + 1],
                    min_frequency,
                    max_categories,
                    _column_label(j, names),
                )
                categories.append(levels)
                infrequent.append(rare)
        return cls(
            missing=missing,
            numeric_columns=columns.numeric_columns,
            categorical_columns=columns.categorical_columns,
            fill_values=fills,
            indicator_columns=indicators,
            categories=tuple(categories),
            infrequent=tuple(infrequent),
            kinds=tuple(kind_of_levels(levels) for levels in categories),
            n_rows=columns.shape[0],
        )

    # What the rest of the estimator sees ------------------------------------------------

    @property
    def n_features_in(self) -> int:
        return len(self.numeric_columns) + len(self.categorical_columns)

    def block_widths(self) -> list[int]:
        """The number of core columns of each categorical column's one-hot block."""
        return [table.width for table in self._tables]

    @property
    def n_core_features(self) -> int:
        """The number of columns of the matrix ``transform`` returns."""
        return len(self.numeric_columns) + len(self.indicator_columns) + sum(self.block_widths())

    def core_input_columns(self) -> NDArray[np.intp]:
        """For each core column, the user column it is made from."""
        blocks = [
            np.full(width, j, dtype=np.intp)
            for j, width in zip(self.categorical_columns, self.block_widths(), strict=True)
        ]
        return np.concatenate(
            [
                np.asarray(self.numeric_columns, dtype=np.intp),
                np.asarray(self.indicator_columns, dtype=np.intp),
                *blocks,
            ]
        )

    def core_feature_names(self, names: Sequence[str]) -> list[str]:
        """A name for each core column, from the user columns' ``names``: the name itself,
        ``"<name>_observed"`` for an indicator, ``"<name>=<level>"`` and
        ``"<name>=infrequent"`` for one-hot columns."""
        out = [names[j] for j in self.numeric_columns]
        out += [f"{names[j]}_observed" for j in self.indicator_columns]
        for j, levels, rare in zip(
            self.categorical_columns, self.categories, self.infrequent, strict=True
        ):
            rare_set = set(rare)
            out += [f"{names[j]}={_level_name(v)}" for v in levels if v not in rare_set]
            if rare:
                out.append(f"{names[j]}=infrequent")
        return out

    def prepare(self, columns: Columns, names: Names) -> Prepared:
        """``columns``, read with this state's column roles, checked and looked up.

        Raises ValueError naming the first column with an infinity, or with a missing
        value under ``missing="error"``, and naming a categorical column that holds a
        value which does not convert to its kind.
        """
        _refuse_infinity(columns, names)
        if self.missing == "error":
            _refuse_missing(columns, names)
        numeric = columns.numeric
        observed = None
        if self.missing == "impute":
            holes = np.isnan(numeric)
            if holes.any():
                numeric = np.where(holes, self._fills, numeric)
            if self.indicator_columns:
                observed = (~holes[:, self._indicator_positions]).astype(np.float64)
        one_hot = []
        for k, (j, kind, table) in enumerate(
            zip(self.categorical_columns, self.kinds, self._tables, strict=True)
        ):
            label = _column_label(j, names)
            values = columns.categorical[:, k]
            if kind is not None:
                values = converted(values, kind, label)
            one_hot.append(table.columns_of(values, label))
        return Prepared(numeric, observed, one_hot)

    def row_blocks(self, n_rows: int) -> list[tuple[int, int]]:
        """The (start, stop) row ranges that ``encode`` takes one at a time: one range of
        every row unless their matrix would exceed ``BLOCK_CELLS`` cells."""
        if self.n_core_features * n_rows <= BLOCK_CELLS:
            return [(0, n_rows)]
        step = max(1, BLOCK_CELLS // max(1, self.n_core_features))
        return [(start, min(start + step, n_rows)) for start in range(0, n_rows, step)]

    def encode(
        self, prepared: Prepared, start: int = 0, stop: int | None = None
    ) -> NDArray[np.float64]:
        """The core's float64 matrix (C order) of the prepared rows ``start`` to ``stop``."""
        rows = slice(start, prepared.n_rows if stop is None else stop)
        numeric = prepared.numeric[rows]
        parts = []
        if prepared.observed is not None:
            parts.append(prepared.observed[rows])
        parts += [
            table.one_hot(columns[rows])
            for table, columns in zip(self._tables, prepared.one_hot, strict=True)
        ]
        if not parts:
            # The numeric columns alone, untouched when nothing was filled: a fit on complete
            # numeric data hands the core exactly the matrix it always got.
            return np.ascontiguousarray(numeric)
        return np.ascontiguousarray(np.hstack([numeric, *parts]), dtype=np.float64)

    def transform(self, columns: Columns, names: Names) -> NDArray[np.float64]:
        """The core's float64 matrix (C order) of every row of ``columns``; raises as
        ``prepare`` does."""
        return self.encode(self.prepare(columns, names))

    # The stored form -------------------------------------------------------------------

    def to_state(self) -> dict[str, Any]:
        """The state as JSON values: what a model file stores under ``preprocessing``."""
        return {
            "missing": self.missing,
            "numeric_columns": list(self.numeric_columns),
            "categorical_columns": list(self.categorical_columns),
            "fill_values": self._fills.tolist(),
            "indicator_columns": list(self.indicator_columns),
            "categories": [list(c) for c in self.categories],
            "infrequent": [list(r) for r in self.infrequent],
            "kinds": list(self.kinds),
            "n_rows": self.n_rows,
        }

    @classmethod
    def from_state(cls, state: Any, version: int | None = None) -> Preprocessor:
        """The preprocessing a model file's ``preprocessing`` entry describes, as a file of
        format ``version`` holds it (None: any format, as a pickle may).

        Trusts nothing: raises ValueError saying which part is malformed or inconsistent.
        """
        return cls(**checked_state(state, version))

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # A pickle holds the same JSON values as a model file, never an encoder.
        return (Preprocessor.from_state, (self.to_state(),))


def _medians(numeric: NDArray[np.float64], holes: NDArray[np.bool_]) -> NDArray[np.float64]:
    """The median of each column's observed values, as ``np.median`` gives it, bit for bit;
    0.0 for a column with none. Vectorised over the columns: a wide matrix would otherwise
    cost a call per column."""
    n_rows, n_columns = numeric.shape
    medians = np.zeros(n_columns)
    if n_rows == 0:
        return medians
    has_holes = holes.any(axis=0)
    complete = np.flatnonzero(~has_holes)
    if complete.size:
        medians[complete] = np.median(numeric[:, complete], axis=0)
    gappy = np.flatnonzero(has_holes)
    if gappy.size:
        # NaN sorts last, so each column's observed values come first, in order; its median
        # is the middle one, or the mean of the middle two, as np.median takes them.
        ordered = np.sort(numeric[:, gappy], axis=0)
        count = n_rows - holes[:, gappy].sum(axis=0)
        low = np.maximum(count - 1, 0) // 2
        high = count // 2
        picks = np.arange(gappy.size)
        a = ordered[np.minimum(low, n_rows - 1), picks]
        b = ordered[np.minimum(high, n_rows - 1), picks]
        with np.errstate(over="ignore", invalid="ignore"):
            middle = np.where(low == high, a, (a + b) / 2.0)
        medians[gappy] = np.where(count > 0, middle, 0.0)
    return medians


def _first_column(candidates: list[tuple[int, bool]]) -> int | None:
    hits = [j for j, hit in candidates if hit]
    return min(hits) if hits else None


def _refuse_infinity(columns: Columns, names: Names) -> None:
    bad = np.isinf(columns.numeric).any(axis=0)
    if not bad.any():
        return
    j = _first_column(list(zip(columns.numeric_columns, bad.tolist(), strict=True)))
    if j is not None:
        raise ValueError(
            f"Input X contains infinity in column {_column_label(j, names)}; infinite values "
            "are not data: replace them with NaN for a missing value, or with a finite number"
        )


def _refuse_missing(columns: Columns, names: Names) -> None:
    numeric = np.isnan(columns.numeric).any(axis=0).tolist()
    categorical = _missing_mask(columns.categorical).any(axis=0).tolist()
    j = _first_column(
        [
            *zip(columns.numeric_columns, numeric, strict=True),
            *zip(columns.categorical_columns, categorical, strict=True),
        ]
    )
    if j is not None:
        raise ValueError(
            f"Input X contains NaN (a missing value) in column {_column_label(j, names)}, and "
            'missing="error" refuses it; use missing="impute" or missing="native" to learn '
            "from incomplete rows"
        )


def _learned_levels(
    encoder_class: Any,
    column: NDArray[np.object_],
    min_frequency: int,
    max_categories: int,
    label: str,
) -> tuple[tuple[Level, ...], tuple[Level, ...]]:
    """The levels of one categorical training column and the infrequent ones among them."""
    encoder = encoder_class(
        handle_unknown="infrequent_if_exist",
        min_frequency=min_frequency,
        max_categories=max_categories,
        sparse_output=False,
    )
    try:
        encoder.fit(column)
    except TypeError as err:
        # "Encoders require their input argument must be uniformly strings or numbers."
        raise ValueError(
            f"categorical column {label} mixes kinds of values ({err}); convert it to one "
            "kind, for example with .astype(str)"
        ) from None
    try:
        levels = tuple(_json_level(v) for v in encoder.categories_[0].tolist())
        rare_found = encoder.infrequent_categories_[0]
        rare = () if rare_found is None else tuple(_json_level(v) for v in rare_found.tolist())
    except TypeError as err:
        raise ValueError(
            f"categorical column {label} has {err}; levels must be strings, integers, finite "
            "floats or booleans"
        ) from None
    longest = max((len(v) for v in levels if type(v) is str), default=0)
    if longest > MAX_LEVEL_CHARS:
        raise ValueError(
            f"categorical column {label} has a level of {longest} characters, more than the "
            f"{MAX_LEVEL_CHARS} a level may have (a model file stores every level); is it "
            "a column of free text?"
        )
    return levels, rare


# Checking a stored state ---------------------------------------------------------------


def floats_of(values: list[Any]) -> NDArray[np.float64] | None:
    """``values`` as a float64 array when every one is a float (what JSON gives for the
    numbers of a model file), checked in one pass; None otherwise."""
    if not set(map(type, values)) <= {float}:
        return None
    return np.array(values, dtype=np.float64)


def _index_list(name: str, value: Any) -> tuple[int, ...]:
    # Checked as an array: a model file may list a column index for each of 10**6 columns.
    indices = None
    if type(value) is list and set(map(type, value)) <= {int}:
        try:
            indices = np.array(value, dtype=np.int64)
        except OverflowError:
            indices = None
    if (
        indices is None
        or not ((indices >= 0) & (indices < 2**31 - 1)).all()
        or not (np.diff(indices) > 0).all()
    ):
        raise ValueError(f"{name} must be an ascending list of column indices")
    return tuple(value)


def texts_are_valid(values: list[Any]) -> bool:
    """Whether every one of ``values`` is valid Unicode text (see ``is_text``), checked in
    one pass: a lone surrogate anywhere fails the one encoding."""
    if not set(map(type, values)) <= {str}:
        return False
    try:
        "".join(values).encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def is_text(value: Any) -> bool:
    """A str that is valid Unicode text: JSON escapes can spell lone surrogates, which no
    encoder (a CSV writer, pandas' string arrays) accepts."""
    if type(value) is not str:
        return False
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _is_level(value: Any) -> bool:
    if value is None or type(value) is bool:
        return True
    if type(value) is str:
        return is_text(value)
    if type(value) is int:
        return _LEVEL_INT_MIN <= value <= _LEVEL_INT_MAX
    return type(value) is float and math.isfinite(value)


def _are_levels(values: list[Any]) -> bool:
    # Levels of text, the usual kind, are checked in one pass (a lone surrogate anywhere
    # fails the one encoding): a model file may list a million of them.
    texts = values[:-1] if values and values[-1] is None else values
    if texts_are_valid(texts):
        return True
    return all(_is_level(v) for v in values)


def _level_list(name: str, value: Any) -> tuple[Level, ...]:
    if type(value) is not list or not _are_levels(value):
        raise ValueError(f"{name} must be a list of strings, numbers, booleans and nulls")
    # Levels the encoder would take as one: 1, 1.0 and True compare equal.
    if len(set(value)) != len(value):
        raise ValueError(f"{name} must be distinct")
    return tuple(value)


# The keys of a stored state: those of format 3, and those format 4 added.
_STATE_KEYS = frozenset(
    {
        "missing",
        "numeric_columns",
        "categorical_columns",
        "fill_values",
        "indicator_columns",
        "categories",
        "infrequent",
    }
)
_STATE_KEYS_4 = _STATE_KEYS | {"kinds", "n_rows"}


def checked_state(state: Any, version: int | None = None) -> dict[str, Any]:
    """The arguments of ``Preprocessor`` that a stored state gives, every part checked
    on its own and against the others; raises ValueError saying what is wrong.

    ``version`` is the model-file format whose keys the state must have (format 4 added
    ``kinds`` and ``n_rows``); None takes the keys of any format, as an unpickled state
    may have those of an earlier version of the package.
    """
    if version is None:
        allowed = [_STATE_KEYS, _STATE_KEYS_4]
    else:
        allowed = [_STATE_KEYS_4 if version >= 4 else _STATE_KEYS]
    if type(state) is not dict or set(state) not in allowed:
        keys = ", ".join(sorted(allowed[-1]))
        raise ValueError(f"preprocessing must be an object with the keys {keys}")
    missing = state["missing"]
    if type(missing) is not str or missing not in MISSING_MODES:
        raise ValueError(f"preprocessing missing must be one of {', '.join(MISSING_MODES)}")
    numeric = _index_list("preprocessing numeric_columns", state["numeric_columns"])
    categorical = _index_list("preprocessing categorical_columns", state["categorical_columns"])
    if sorted(numeric + categorical) != list(range(len(numeric) + len(categorical))):
        raise ValueError(
            "preprocessing numeric_columns and categorical_columns must hold every column once"
        )
    if not numeric + categorical:
        raise ValueError("preprocessing has no columns")
    numeric_columns: Sequence[int] = numeric
    if numeric and numeric[-1] == len(numeric) - 1:
        # Ascending from 0 to its length less one: every index once, as a range holds them.
        numeric_columns = range(len(numeric))
    fills = state["fill_values"]
    fill_array = floats_of(fills) if type(fills) is list else None
    if fill_array is None or not np.isfinite(fill_array).all():
        raise ValueError("preprocessing fill_values must be a list of finite numbers")
    if len(fills) != (len(numeric) if missing == "impute" else 0):
        raise ValueError(
            "preprocessing fill_values must have one value per numeric column with "
            'missing="impute" and none otherwise'
        )
    indicators = _index_list("preprocessing indicator_columns", state["indicator_columns"])
    if not set(indicators) <= set(numeric) or (indicators and missing != "impute"):
        raise ValueError(
            'preprocessing indicator_columns must be numeric columns, with missing="impute"'
        )
    categories, infrequent = state["categories"], state["infrequent"]
    if (
        type(categories) is not list
        or type(infrequent) is not list
        or len(categories) != len(categorical)
        or len(infrequent) != len(categorical)
    ):
        raise ValueError(
            "preprocessing categories and infrequent must have one list per categorical column"
        )
    levels_of = []
    rare_of = []
    for k, (levels, rare) in enumerate(zip(categories, infrequent, strict=True)):
        levels = _level_list(f"preprocessing categories[{k}]", levels)
        rare = _level_list(f"preprocessing infrequent[{k}]", rare)
        if not levels:
            raise ValueError(f"preprocessing categories[{k}] must not be empty")
        present = [v for v in levels if v is not None]
        if not (all(type(v) is str for v in present) or all(type(v) is not str for v in present)):
            raise ValueError(f"preprocessing categories[{k}] mixes strings and numbers")
        if None in levels[:-1]:
            raise ValueError(f"preprocessing categories[{k}] must have the missing level last")
        if not set(rare) <= set(levels):
            raise ValueError(f"preprocessing infrequent[{k}] must be levels of categories[{k}]")
        levels_of.append(levels)
        rare_of.append(rare)
    kinds = _checked_kinds(state.get("kinds"), levels_of)
    n_rows = state.get("n_rows")
    if n_rows is not None:
        if type(n_rows) is not int or not 1 <= n_rows <= INT32_MAX:
            raise ValueError(f"preprocessing n_rows must be null or an integer in [1, {INT32_MAX}]")
        for k, levels in enumerate(levels_of):
            # Every level is a value of at least one training row.
            if len(levels) > n_rows:
                raise ValueError(
                    f"preprocessing categories[{k}] has {len(levels)} levels, more than the "
                    f"{n_rows} training rows"
                )
    return {
        "missing": missing,
        "numeric_columns": numeric_columns,
        "categorical_columns": categorical,
        "fill_values": fill_array,
        "indicator_columns": indicators,
        "categories": tuple(levels_of),
        "infrequent": tuple(rare_of),
        "kinds": kinds,
        "n_rows": n_rows,
    }


def _checked_kinds(kinds: Any, levels_of: list[tuple[Level, ...]]) -> tuple[str | None, ...]:
    """The stored kinds (absent before format 4: all None), one per categorical column,
    each null or the kind its levels have."""
    if kinds is None:
        return (None,) * len(levels_of)
    if type(kinds) is not list or len(kinds) != len(levels_of):
        raise ValueError("preprocessing kinds must have one entry per categorical column")
    for k, (kind, levels) in enumerate(zip(kinds, levels_of, strict=True)):
        if kind is not None and (type(kind) is not str or kind not in KINDS):
            raise ValueError(f"preprocessing kinds[{k}] must be null or one of {', '.join(KINDS)}")
        if kind is not None and kind != kind_of_levels(levels):
            raise ValueError(
                f"preprocessing kinds[{k}] is {kind}, but categories[{k}] holds levels of kind "
                f"{kind_of_levels(levels)}"
            )
    return tuple(kinds)
