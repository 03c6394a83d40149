"""A fitted categorical column: its kind, the conversion of what arrives to that kind, and
its one-hot encoding from the stored levels.

A column's kind is what its training levels were: booleans ("bool"), integers ("int"),
numbers of which some were not integers ("float") or text ("str"). The same values often
arrive in another form: a boolean or an integer code as text from a CSV file, an integer
as a float after a NaN passed through pandas, text as a pandas category or an arrow
string. Whatever arrives is converted to the column's kind before its levels are looked
up, so that True and "True" are one level of a boolean column, and 3, 3.0 and "3" one
level of an integer column. Text converts exactly as the command line reads its CSV
files: "True"/"False" (and "TRUE", "true", ...) for booleans, integer text for integers,
decimal text for numbers, and pandas' missing-value spellings ("NA", "nan", "<NA>", ...)
as missing in a column that is not text. A value that does not convert is refused with
a ValueError naming the column and the value; a model without stored kinds (one from a
file of format 3 or earlier) looks up what arrives as it is, as it always did.

The encoding is that of scikit-learn's ``OneHotEncoder`` with
``handle_unknown="infrequent_if_exist"``, which learned the levels: one column per
frequent level in the stored order, then one infrequent column shared by the rare levels
and by levels never seen (all zeros without an infrequent column). It is built from the
stored levels as a lookup table, without fitting an encoder, so that a model file's levels
cost a dictionary entry each, and rows are encoded into the core's columns block by block.
"""

from __future__ import annotations

import math
import numbers
import re
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import pandas as pd
from numpy.typing import NDArray

# A categorical level as a model file stores it; None is the missing value.
Level = str | int | float | bool | None

# The kinds a categorical column can have, as a model file names them.
KINDS = ("bool", "int", "float", "str")

# pandas' default missing-value spellings in a CSV file: text that the command line reads
# as a missing value, and so the same here in a column whose kind is not text.
NA_TEXT = frozenset(
    [
        "",
        "#N/A",
        "#N/A N/A",
        "#NA",
        "-1.#IND",
        "-1.#QNAN",
        "-NaN",
        "-nan",
        "1.#IND",
        "1.#QNAN",
        "<NA>",
        "N/A",
        "NA",
        "NULL",
        "NaN",
        "None",
        "n/a",
        "nan",
        "null",
    ]
)
# The spellings of booleans that pandas reads as such.
_BOOL_TEXT = {"True": True, "TRUE": True, "true": True, "False": False, "FALSE": False}
_BOOL_TEXT["false"] = False
_INTEGER_TEXT = re.compile(r"[+-]?[0-9]+")
_DECIMAL_TEXT = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")

# What a kind's values are called in a refusal.
_KIND_TEXT = {
    "bool": "booleans in fit: each value must be a boolean, or the text True or False",
    "int": "integers in fit: each value must be a whole number, or its text",
    "float": "numbers in fit: each value must be a finite number, or its text",
    "str": "text in fit: each value must be a string, a number or a boolean",
}


def kind_of_levels(levels: Sequence[Level]) -> str:
    """The kind of a column whose training levels are ``levels`` (plain JSON values, None
    the missing one): text when there is no other level."""
    present = [v for v in levels if v is not None]
    if all(type(v) is str for v in present):
        return "str"
    if all(type(v) is bool for v in present):
        return "bool"
    if all(type(v) in (bool, int) for v in present):
        return "int"
    return "float"


class _Unconvertible(Exception):
    """A value that does not convert to the column's kind."""


def _bool_of(value: Any) -> Any:
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, str):
        if value in _BOOL_TEXT:
            return _BOOL_TEXT[value]
        if value in NA_TEXT:
            return None
    elif isinstance(value, numbers.Real) and value in (0, 1):
        return bool(value)
    raise _Unconvertible


def _int_of(value: Any) -> Any:
    if isinstance(value, (numbers.Integral, np.bool_)):  # True is 1
        return int(value)
    if isinstance(value, str):
        if value in NA_TEXT:
            return None
        try:
            if _INTEGER_TEXT.fullmatch(value):
                return int(value)
            if _DECIMAL_TEXT.fullmatch(value):
                value = float(value)
        except ValueError:  # more digits than Python converts
            raise _Unconvertible from None
    if isinstance(value, numbers.Real) and math.isfinite(value) and float(value).is_integer():
        return int(float(value))
    raise _Unconvertible


def _float_of(value: Any) -> Any:
    if isinstance(value, str):
        if value in NA_TEXT:
            return None
        if not _DECIMAL_TEXT.fullmatch(value):
            raise _Unconvertible
    elif not isinstance(value, (numbers.Real, np.bool_)):
        raise _Unconvertible
    try:
        number = float(value)
    except OverflowError:
        raise _Unconvertible from None
    if not math.isfinite(number):
        raise _Unconvertible
    return number


def _str_of(value: Any) -> Any:
    # As a CSV file holds the value: pandas writes True, 3 and 0.5 as "True", "3", "0.5".
    if isinstance(value, str):
        return str(value)
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return repr(float(value))
    raise _Unconvertible


_CONVERT: dict[str, Callable[[Any], Any]] = {
    "bool": _bool_of,
    "int": _int_of,
    "float": _float_of,
    "str": _str_of,
}


def _refusal(label: str, kind: str, value: Any) -> ValueError:
    shown = repr(value)
    if len(shown) > 40:
        shown = shown[:37] + "..."
    return ValueError(
        f"categorical column {label} held {_KIND_TEXT[kind]}; got {shown} of type "
        f"{type(value).__name__}"
    )


def _factorized(
    values: NDArray[np.object_], label: str
) -> tuple[NDArray[np.intp], NDArray[np.object_]]:
    """Pandas' codes and distinct values of ``values`` (-1: missing); ValueError naming
    the column for a value that cannot be a level at all (a list, a dict)."""
    try:
        return pd.factorize(values, use_na_sentinel=True)
    except TypeError:
        bad = next(v for v in values.tolist() if not _is_hashable(v))
        raise ValueError(
            f"categorical column {label} holds {repr(bad)[:40]} of type {type(bad).__name__}; "
            "levels must be strings, numbers or booleans"
        ) from None


def _is_hashable(value: Any) -> bool:
    try:
        hash(value)
    except TypeError:
        return False
    return True


def converted(values: NDArray[np.object_], kind: str, label: str) -> NDArray[np.object_]:
    """``values`` (one column, NaN for a missing value) converted to ``kind``, NaN where
    a value is missing or spells a missing value.

    Raises ValueError naming the column ``label`` and the first value that does not
    convert.
    """
    convert = _CONVERT[kind]
    codes, uniques = _factorized(values, label)
    out = np.empty(len(values), dtype=object)
    out[:] = np.nan
    if kind == "str" and pd.api.types.infer_dtype(uniques, skipna=False) not in ("string", "empty"):
        # pandas takes True, 1 and 1.0 as one value, but they are three texts: convert
        # value by value.
        for i, value in enumerate(values):
            if codes[i] >= 0:
                try:
                    out[i] = convert(value)
                except _Unconvertible:
                    raise _refusal(label, kind, value) from None
        return out
    # Values that pandas takes as one (True, 1, 1.0, np.int64(1)) are equal, and every
    # kind but text converts equal values to one value.
    results = np.empty(len(uniques) + 1, dtype=object)
    results[-1] = np.nan  # code -1: missing
    for i, value in enumerate(uniques.tolist()):
        try:
            result = convert(value)
        except _Unconvertible:
            raise _refusal(label, kind, value) from None
        results[i] = np.nan if result is None else result
    return results[codes]


class LevelTable:
    """The one-hot encoding of one categorical column, from its stored levels.

    ``levels`` are in the learned encoder's order (sorted, the missing level None last);
    ``rare`` are the infrequent ones among them. Each frequent level has a column, in
    that order, and the infrequent column comes last.
    """

    def __init__(self, levels: Sequence[Level], rare: Sequence[Level]) -> None:
        rare_set = set(rare)
        frequent = [v for v in levels if v not in rare_set]
        self.width = len(frequent) + (1 if rare else 0)
        # Where a level never seen in training goes: the infrequent column, or nowhere.
        self.unknown = len(frequent) if rare else -1
        column = {v: k for k, v in enumerate(frequent)}
        column.update((v, self.unknown) for v in rare)
        self.missing = column.pop(None, self.unknown)
        # Looked up with Python's equality, as the encoder did: 1, 1.0 and True are one.
        self._column = column

    def columns_of(self, values: NDArray[np.object_], label: str) -> NDArray[np.intp]:
        """For each value (NaN: missing), its one-hot column, or -1 for none; ``label``
        names the column in a refusal."""
        codes, uniques = _factorized(values, label)
        lookup = np.empty(len(uniques) + 1, dtype=np.intp)
        lookup[-1] = self.missing
        get = self._column.get
        unknown = self.unknown
        lookup[:-1] = [get(v, unknown) for v in uniques.tolist()]
        return lookup[codes]

    def one_hot(self, columns: NDArray[np.intp]) -> NDArray[np.float64]:
        """The one-hot rows of ``columns`` (from ``columns_of``)."""
        block = np.zeros((len(columns), self.width))
        hit = np.flatnonzero(columns >= 0)
        block[hit, columns[hit]] = 1.0
        return block
