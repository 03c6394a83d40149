"""The command line's reading of CSV files: a cell size checked before anything is parsed,
and wide files of plain numbers parsed without pandas' cost per column.

pandas reads a CSV file at about 26 ns a cell, but spends about 35 us and 1.2 KB on every
column it builds: a file of 4 rows and 10**6 columns (15 MB) took it 45 s and 1.9 GB. A
file of many columns and few lines whose body holds only plain decimal numbers and empty
cells (no text, no quotes, no spellings of missing values but the empty cell) is therefore
parsed here, line by line with NumPy, into the frame pandas would have made: the same
names, the same values bit for bit (NumPy and pandas both parse decimal text to the
nearest double), int64 for a column of integers without a gap and float64 for the
others, text for the columns asked as text. Any other file, or one of these with anything
unexpected in it, is read by pandas.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from typing import Any, BinaryIO

import numpy as np

# The largest cell a CSV file may hold, in bytes, its quotes included: no number, name or
# category is that long, and a longer one (a 2 GB line read as one categorical level
# peaked at 12.8 GB) is refused before it is parsed.
MAX_CELL_BYTES = 2**20

# Files of at least this many columns and at most this many lines are parsed here when
# they hold plain numbers: below the first, pandas' cost per column is small; beyond the
# second, its speed per cell wins.
WIDE_COLUMNS = 1000
WIDE_MAX_LINES = 1000

_CHUNK = 2**20
_QUOTE, _COMMA, _NEWLINE, _RETURN = (ord(c) for c in '",\n\r')
# The bytes a body of plain numbers is made of.
_NUMBER_BYTES = b"0123456789+-.eE,"


class CellTooLarge(ValueError):
    """A cell longer than ``MAX_CELL_BYTES``; the message names its line."""


def checked_cells(handle: BinaryIO) -> int:
    """The number of lines of the CSV file ``handle`` (read from its start, left at its
    start), after checking that no cell exceeds ``MAX_CELL_BYTES``.

    A quote opens or closes a quoted cell, in which commas and line ends are text (a
    doubled quote inside one toggles twice, so the count of quotes says which bytes are
    inside). Reads the file in chunks of 1 MiB: nothing proportional to it is kept.

    Raises CellTooLarge naming the line where the long cell starts.
    """
    inside = 0  # whether the bytes so far leave a quoted cell open
    offset = 0
    last_boundary = -1  # the offset of the last comma or line end outside quotes
    lines_before = 0  # line ends outside quotes before the last boundary
    lines = 0
    while True:
        chunk = handle.read(_CHUNK)
        if not chunk:
            break
        data = np.frombuffer(chunk, dtype=np.uint8)
        quotes = data == _QUOTE
        # The parity of the quotes before each byte: odd inside a quoted cell. A running sum
        # of bytes wraps at 256, which keeps the parity.
        before = (np.cumsum(quotes, dtype=np.uint8) - quotes.astype(np.uint8) + inside) & 1
        ends = (data == _NEWLINE) | (data == _RETURN)
        boundary = ((data == _COMMA) | ends) & (before == 0)
        positions = np.flatnonzero(boundary)
        starts = np.concatenate(([last_boundary - offset], positions[:-1]))
        lengths = positions - starts - 1
        if lengths.size and lengths.max() > MAX_CELL_BYTES:
            k = int(np.argmax(lengths > MAX_CELL_BYTES))
            line = lines + int(np.count_nonzero(ends[positions[:k]])) + 1
            raise CellTooLarge(_too_large(line))
        if positions.size:
            last_boundary = offset + int(positions[-1])
            lines += int(np.count_nonzero(data[positions] == _NEWLINE))
            lines_before = lines
        elif offset + len(data) - last_boundary - 1 > MAX_CELL_BYTES:
            raise CellTooLarge(_too_large(lines_before + 1))
        inside = int(before[-1] ^ quotes[-1])
        offset += len(data)
    if offset - last_boundary - 1 > MAX_CELL_BYTES:
        raise CellTooLarge(_too_large(lines_before + 1))
    handle.seek(0)
    trailing = offset > 0 and last_boundary != offset - 1
    return lines + (1 if trailing else 0)


def _too_large(line: int) -> str:
    return (
        f"line {line}: a cell of more than {MAX_CELL_BYTES} bytes; a CSV file for ardentree "
        "holds numbers, names and categories, none of them that long"
    )


def wide_number_frame(handle: BinaryIO, n_lines: int, text_columns: Sequence[str]) -> Any:
    """The frame pandas would read from ``handle`` (a file of ``n_lines`` lines, read from
    its start and left there), for a wide file of plain numbers; None for any other file,
    which pandas is then to read.

    ``text_columns`` are read as text, as ``dtype=str`` makes pandas read them.
    """
    if n_lines > WIDE_MAX_LINES:
        return None
    try:
        return _parsed(handle, text_columns)
    except _NotPlain:
        return None
    finally:
        handle.seek(0)


class _NotPlain(Exception):
    """Something in the file that pandas reads its own way."""


# An empty cell: at the start of a line or after a comma, and before a comma or the end.
_EMPTY_CELL = re.compile(rb"(?:^|(?<=,))(?=,|$)")
# The bytes that make a number not an integer to pandas.
_POINT, _LOWER_E, _UPPER_E = (ord(c) for c in ".eE")


def _parsed(handle: BinaryIO, text_columns: Sequence[str]) -> Any:
    import pandas as pd

    header = handle.readline()
    if b'"' in header:
        raise _NotPlain
    try:
        # pandas drops a byte-order mark
        names = header.rstrip(b"\r\n").decode("utf-8-sig").split(",")
    except UnicodeDecodeError:
        raise _NotPlain from None
    # pandas renames repeated and empty names ("a.1", "Unnamed: 3")
    if len(names) < WIDE_COLUMNS or len(set(names)) != len(names) or "" in names:
        raise _NotPlain
    n_columns = len(names)
    # An index of the names as they are, plain Python strings (pandas' own index of strings
    # would hold a second copy of each, and cost a microsecond per name to iterate).
    columns = pd.Index(names, dtype=object)
    wanted = set(text_columns)
    is_text = np.array([name in wanted for name in names]) if wanted else np.zeros(n_columns, bool)
    text_positions = np.flatnonzero(is_text).tolist()
    # Columns pandas would not read as int64: a decimal point, an exponent or an empty cell
    # in any line; and the longest cell of each column.
    not_integer = np.zeros(n_columns, dtype=bool)
    longest = np.zeros(n_columns, dtype=np.int64)
    rows = []
    texts = []
    for line in handle:
        line = line.rstrip(b"\r\n")
        if not line:
            continue  # pandas skips blank lines
        if line.translate(None, _NUMBER_BYTES):
            raise _NotPlain
        data = np.frombuffer(line, dtype=np.uint8)
        commas = np.flatnonzero(data == _COMMA)
        if len(commas) != n_columns - 1:
            raise _NotPlain
        bounds = np.concatenate(([-1], commas, [len(data)]))
        lengths = np.diff(bounds) - 1
        marks = np.flatnonzero((data == _POINT) | (data == _LOWER_E) | (data == _UPPER_E))
        not_integer[np.searchsorted(commas, marks)] = True
        not_integer[lengths == 0] = True
        np.maximum(longest, lengths, out=longest)
        if text_positions:
            cells = line.split(b",")
            texts.append([cells[j].decode() if cells[j] else None for j in text_positions])
        try:
            # NumPy's parser, exact as pandas' is; an empty cell is a missing value.
            rows.append(
                np.loadtxt([_EMPTY_CELL.sub(b"nan", line).decode()], delimiter=",", ndmin=2)
            )
        except ValueError:
            raise _NotPlain from None  # a cell such as "1e" or "+-", text to pandas
    if not rows:
        raise _NotPlain
    values = np.concatenate(rows)
    del rows
    int_columns = ~not_integer & ~is_text
    # An integer of more than 15 digits might not be exact as a double (pandas keeps it
    # exact, or reads a column of larger ones as text).
    if (longest[int_columns] > 15).any():
        raise _NotPlain
    float_columns = ~int_columns & ~is_text
    if float_columns.all():
        return pd.DataFrame(values, columns=columns, copy=False)
    if int_columns.all():
        return pd.DataFrame(values.astype(np.int64), columns=columns, copy=False)
    parts = []
    if float_columns.any():
        parts.append(pd.DataFrame(values[:, float_columns], columns=columns[float_columns]))
    if int_columns.any():
        ints = values[:, int_columns].astype(np.int64)
        parts.append(pd.DataFrame(ints, columns=columns[int_columns]))
    if text_positions:
        parts.append(pd.DataFrame(texts, columns=columns[is_text], dtype="str"))
    if len(parts) == 1:
        return parts[0]
    return pd.concat(parts, axis=1)[columns]
