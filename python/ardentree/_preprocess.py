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

from ._params import MISSING_MODES

# A categorical level as a model file stores it; None is the missing value.
Level = str | int | float | bool | None

# The range of integer levels: NumPy's int64 and uint64 values.
_LEVEL_INT_MIN = -(2**63)
_LEVEL_INT_MAX = 2**64 - 1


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
    numeric_columns: tuple[int, ...]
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


def _column_label(j: int, names: Sequence[Any] | None) -> str:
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
        return tuple(j for j, dtype in enumerate(X.dtypes) if is_categorical_dtype(dtype))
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
        return Columns(numeric, empty, tuple(range(n_features)), ()), y_out
    if frame:
        # Names and column count as for any input; each part is then converted on its own,
        # so that a numeric column keeps its exact float values and a category column its
        # levels.
        validate_data(est, X, *((y,) if has_y else ()), reset=reset, skip_check_array=True)
        assert categorical is not None
        numeric_columns = tuple(j for j in range(X.shape[1]) if j not in set(categorical))
        # pandas has no dtype to offer for a frame of no columns, which check_array needs.
        numeric_part = (
            X.iloc[:, list(numeric_columns)] if numeric_columns else np.empty((X.shape[0], 0))
        )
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
        numeric_columns = tuple(j for j in range(matrix.shape[1]) if j not in set(categorical))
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


def _as_object_array(levels: Sequence[Level]) -> NDArray[np.object_]:
    array = np.empty(len(levels), dtype=object)
    array[:] = [np.nan if v is None else v for v in levels]
    return array


@dataclass(frozen=True, eq=False)
class Preprocessor:
    """The fitted preprocessing of an estimator, as plain values.

    ``fill_values`` has one value per numeric column with ``missing="impute"`` and is
    empty otherwise; ``indicator_columns`` are the numeric columns that get a missing
    indicator. ``categories`` has, for each categorical column, its levels in the
    encoder's order (sorted, the missing value last, as None), and ``infrequent`` the
    levels among them that share the infrequent column.
    """

    missing: str
    # A range for a model that hands X on as it is: a model file may claim up to 2**31 - 1
    # features, and nothing proportional to that is built before X arrives.
    numeric_columns: Sequence[int]
    categorical_columns: tuple[int, ...] = ()
    fill_values: tuple[float, ...] = ()
    indicator_columns: tuple[int, ...] = ()
    categories: tuple[tuple[Level, ...], ...] = ()
    infrequent: tuple[tuple[Level, ...], ...] = ()
    _encoders: list[Any] = field(init=False, repr=False, compare=False)

    def __post_init__(self) -> None:
        encoders = []
        if self.categories:
            # Imported here: sklearn.preprocessing is slow to import, and a model without
            # categorical columns never needs it.
            from sklearn.preprocessing import OneHotEncoder

            encoders = [
                _rebuilt_encoder(OneHotEncoder, levels, rare)
                for levels, rare in zip(self.categories, self.infrequent, strict=True)
            ]
        # Derived from the fields, never stored: a frozen dataclass sets it this way.
        object.__setattr__(self, "_encoders", encoders)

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
        names: Sequence[Any] | None,
    ) -> Preprocessor:
        """The preprocessing of ``columns``, the training rows.

        Raises ValueError for infinity, for NaN with ``missing="error"``, and for a
        categorical column whose levels mix strings and numbers or are of a kind a model
        file cannot hold; each message names the column.
        """
        _refuse_infinity(columns, names)
        if missing == "error":
            _refuse_missing(columns, names)
        fills: tuple[float, ...] = ()
        indicators: tuple[int, ...] = ()
        if missing == "impute":
            holes = np.isnan(columns.numeric)
            fills = tuple(
                _median(columns.numeric[:, k], holes[:, k]) for k in range(holes.shape[1])
            )
            indicators = tuple(
                j for k, j in enumerate(columns.numeric_columns) if holes[:, k].any()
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
        )

    # What the rest of the estimator sees ------------------------------------------------

    @property
    def n_features_in(self) -> int:
        return len(self.numeric_columns) + len(self.categorical_columns)

    def _block_widths(self) -> list[int]:
        """The number of core columns of each categorical column's one-hot block."""
        return [
            len(c) - len(r) + (1 if r else 0)
            for c, r in zip(self.categories, self.infrequent, strict=True)
        ]

    @property
    def n_core_features(self) -> int:
        """The number of columns of the matrix ``transform`` returns."""
        return len(self.numeric_columns) + len(self.indicator_columns) + sum(self._block_widths())

    def core_input_columns(self) -> NDArray[np.intp]:
        """For each core column, the user column it is made from."""
        blocks = [
            [j] * width
            for j, width in zip(self.categorical_columns, self._block_widths(), strict=True)
        ]
        return np.array(
            [*self.numeric_columns, *self.indicator_columns, *(j for b in blocks for j in b)],
            dtype=np.intp,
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

    def transform(self, columns: Columns, names: Sequence[Any] | None) -> NDArray[np.float64]:
        """The core's float64 matrix (C order) for ``columns``, read with this state's
        column roles.

        Raises ValueError naming the first column with an infinity, or with a missing
        value under ``missing="error"``.
        """
        _refuse_infinity(columns, names)
        if self.missing == "error":
            _refuse_missing(columns, names)
        numeric = columns.numeric
        parts = []
        if self.missing == "impute":
            holes = np.isnan(numeric)
            if holes.any():
                numeric = np.where(holes, np.asarray(self.fill_values), numeric)
            position = {j: k for k, j in enumerate(self.numeric_columns)}
            observed = ~holes[:, [position[j] for j in self.indicator_columns]]
            parts.append(observed.astype(np.float64))
        n_rows = numeric.shape[0]
        for k, encoder in enumerate(self._encoders):
            if n_rows == 0:
                # The encoder refuses zero rows; the core takes them.
                parts.append(np.zeros((0, self._block_widths()[k])))
            else:
                parts.append(encoder.transform(columns.categorical[:, k : k + 1]))
        parts = [p for p in parts if p.shape[1]]
        if not parts:
            # The numeric columns alone, untouched when nothing was filled: a fit on complete
            # numeric data hands the core exactly the matrix it always got.
            return np.ascontiguousarray(numeric)
        return np.ascontiguousarray(np.hstack([numeric, *parts]), dtype=np.float64)

    # The stored form -------------------------------------------------------------------

    def to_state(self) -> dict[str, Any]:
        """The state as JSON values: what a model file stores under ``preprocessing``."""
        return {
            "missing": self.missing,
            "numeric_columns": list(self.numeric_columns),
            "categorical_columns": list(self.categorical_columns),
            "fill_values": list(self.fill_values),
            "indicator_columns": list(self.indicator_columns),
            "categories": [list(c) for c in self.categories],
            "infrequent": [list(r) for r in self.infrequent],
        }

    @classmethod
    def from_state(cls, state: Any) -> Preprocessor:
        """The preprocessing a model file's ``preprocessing`` entry describes.

        Trusts nothing: raises ValueError saying which part is malformed or inconsistent.
        """
        return cls(**checked_state(state))

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # A pickle holds the same JSON values as a model file, never an encoder.
        return (Preprocessor.from_state, (self.to_state(),))


def _median(column: NDArray[np.float64], holes: NDArray[np.bool_]) -> float:
    """The median of a column's observed values; 0.0 for a column with none."""
    observed = column[~holes]
    return float(np.median(observed)) if observed.size else 0.0


def _first_column(candidates: list[tuple[int, bool]]) -> int | None:
    hits = [j for j, hit in candidates if hit]
    return min(hits) if hits else None


def _refuse_infinity(columns: Columns, names: Sequence[Any] | None) -> None:
    bad = np.isinf(columns.numeric).any(axis=0)
    j = _first_column(list(zip(columns.numeric_columns, bad.tolist(), strict=True)))
    if j is not None:
        raise ValueError(
            f"Input X contains infinity in column {_column_label(j, names)}; infinite values "
            "are not data: replace them with NaN for a missing value, or with a finite number"
        )


def _refuse_missing(columns: Columns, names: Sequence[Any] | None) -> None:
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
    return levels, rare


def _rebuilt_encoder(encoder_class: Any, levels: Sequence[Level], rare: Sequence[Level]) -> Any:
    """A fitted OneHotEncoder whose levels are ``levels`` and whose infrequent levels are
    exactly ``rare``, built from these values alone.

    The encoder is fitted on two rows of every frequent level and one of every rare one
    with a minimum frequency of 2, which marks exactly the rare levels as infrequent; its
    columns then follow ``levels`` as the learned encoder's did.
    """
    rare_set = set(rare)
    rows = [v for v in levels if v not in rare_set for _ in range(2)] + list(rare)
    encoder = encoder_class(
        categories=[_as_object_array(levels)],
        handle_unknown="infrequent_if_exist",
        min_frequency=2,
        sparse_output=False,
    )
    return encoder.fit(_as_object_array(rows)[:, None])


# Checking a stored state ---------------------------------------------------------------


def _index_list(name: str, value: Any) -> tuple[int, ...]:
    if (
        type(value) is not list
        or not all(type(v) is int and 0 <= v < 2**31 - 1 for v in value)
        or any(b <= a for a, b in zip(value, value[1:], strict=False))
    ):
        raise ValueError(f"{name} must be an ascending list of column indices")
    return tuple(value)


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


def _level_list(name: str, value: Any) -> tuple[Level, ...]:
    if type(value) is not list or not all(_is_level(v) for v in value):
        raise ValueError(f"{name} must be a list of strings, numbers, booleans and nulls")
    # Levels the encoder would take as one: 1, 1.0 and True compare equal.
    if len(set(value)) != len(value):
        raise ValueError(f"{name} must be distinct")
    return tuple(value)


def checked_state(state: Any) -> dict[str, Any]:
    """The arguments of ``Preprocessor`` that a stored state gives, every part checked
    on its own and against the others; raises ValueError saying what is wrong."""
    keys = {
        "missing",
        "numeric_columns",
        "categorical_columns",
        "fill_values",
        "indicator_columns",
        "categories",
        "infrequent",
    }
    if type(state) is not dict or set(state) != keys:
        raise ValueError(f"preprocessing must be an object with the keys {', '.join(sorted(keys))}")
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
    fills = state["fill_values"]
    if type(fills) is not list or not all(type(v) is float and math.isfinite(v) for v in fills):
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
    return {
        "missing": missing,
        "numeric_columns": numeric,
        "categorical_columns": categorical,
        "fill_values": tuple(fills),
        "indicator_columns": indicators,
        "categories": tuple(levels_of),
        "infrequent": tuple(rare_of),
    }
