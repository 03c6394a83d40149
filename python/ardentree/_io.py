"""Model files: a small container around the core's byte stream, written atomically.

The core's stream holds the trees and hyperparameters but not what the package adds on
top: the class labels (the core knows only indices 0..K-1), the feature names, the
training history, the feature importances, the constructor arguments the core does not
take, what fit learned about the columns (fill values, missing indicators, categories)
and the leaf statistics of the training rows that ``predict_contributions`` reads. A model
file of format 4, the one written, is

    offset 0          8 bytes   magic b"ARDTPKG1"
    offset 8          4 bytes   metadata length M, unsigned little-endian
    offset 12         M bytes   metadata: a UTF-8 JSON object (keys below)
    offset 12+M       C bytes   the core stream, exactly as ``to_bytes`` returned it
    offset 12+M+C     S bytes   the leaf statistics: little-endian float64 values, the rows
                                of the core's ``leaf_statistics`` one after the other
    offset 12+M+C+S  32 bytes   SHA-256 of every byte before it

so one digest covers all of it. S is the metadata's ``leaf_statistics`` (0 and that entry
null for a model that has none, having been loaded from an older file). Formats 2 and 3,
still read, have no statistics (S is 0) and fewer metadata keys; the ``params`` of format 3
lack ``tree_method`` and ``max_bins`` (its models were all grown by the exact learner, the
default). Only format 4 may name a split mode of the package's own ("multi") in ``params``:
the core grows its trees by name and its stream records a stand-in (the core cannot store
such a mode, and prediction does not depend on it). Format 1, still read, has the first
four parts only; its metadata records ``core_length`` and ``core_sha256`` of the core
stream, and damage to the metadata itself went unseen. Every format from 2 on ends with the
digest: that is how a reader tells a damaged file from a file of format 1.

Metadata keys (``METADATA_FIELDS`` checks each): ``format``, ``estimator``
("ArdentreeClassifier" or "ArdentreeRegressor"), ``package_version``, ``params``
(``get_params()``; a dict ``class_weight`` as a list of [label, weight] pairs, each label
typed as the classes are), ``n_features_in``, ``feature_names_in`` (list or null),
``best_iteration``, ``validation_loss``, for the classifier ``classes`` ({"dtype": a
NumPy dtype string from a fixed list, "values": list}), from format 3 on
``feature_importances`` (list), ``best_score`` and ``evals_result`` (objects as the
attributes hold them) and ``preprocessing`` (``Preprocessor.to_state()``: column roles,
fill values, indicator columns, and each categorical column's levels as JSON strings,
numbers, booleans and null), from format 4 on ``loss`` ({"name": the loss as the fit used it,
"custom" for a callable, "params": its parameters as used, a value chosen from the data
included}) and ``leaf_statistics`` (S, or null), and in format 1 ``core_length`` and
``core_sha256``. The core stream of a regressor holds no loss: the ``loss`` record says how
its raw scores become predictions, and files of formats 1 to 3 hold squared-error models. In
format 4 ``evals_result`` holds any evaluation sets and metrics and ``best_score`` every
metric of every set at the kept iteration; in format 3 they held one validation loss and the
kept model's fixed scores. Files of
formats 1 and 2 wrote a dict ``class_weight`` as a JSON object, whose keys JSON turned into
strings; their labels are recovered by matching the keys against the classes. They have no
``preprocessing`` either: their models handed X to the core as it was, and they load with
``missing="native"``.

Reading trusts nothing in the file. JSON rather than pickle, so that loading never runs
code from it; no string from the file reaches a parser that evaluates it (dtype strings are
looked up in a table); the JSON's size and nesting are bounded before it is parsed; every
field is checked for type and range and against the core stream, which the core's own
bounds-checked reader parses, and the leaf statistics are checked by the core against its
trees. Whatever is wrong, the caller gets a ValueError that names
the file.
"""

from __future__ import annotations

import contextlib
import errno
import hashlib
import json
import math
import numbers
import os
import re
import secrets
import stat
import struct
from collections.abc import Callable
from dataclasses import dataclass, replace
from typing import Any, BinaryIO, cast

import numpy as np

import _ardentree_core

from ._fitted import FittedModel
from ._metrics import scores_at
from ._params import (
    CORE_SPLIT_MODES,
    CUSTOM_LOSS,
    INT32_MAX,
    LOSSES,
    checked_fit_params,
    stored_params,
)
from ._preprocess import Preprocessor, floats_of, is_text, texts_are_valid
from ._version import __version__

MAGIC = b"ARDTPKG1"
FORMAT_VERSION = 4
_HEADER = struct.Struct("<8sI")
_DIGEST_SIZE = hashlib.sha256().digest_size
_CORE_MAGICS = (b"ARDTRC1", b"ARDTRR1")

# The metadata a file may carry. Ours is a few kilobytes plus one name per feature and one
# loss per iteration; the bound keeps a hostile length from costing more memory than that.
MAX_METADATA_BYTES = 64 * 2**20
# Rounds of the nesting check before parsing; each round strips at least one and at most
# two levels, so a block that passes is nested at most 16 deep (ours: 4, the levels of
# categorical columns).
_NESTING_ROUNDS = 8


# Model classes -------------------------------------------------------------------------

# The estimator classes by the name a model file records. The estimators module registers
# its classes as it defines them, so this module never imports it.
_MODEL_CLASSES: dict[str, type] = {}
# Names of the registered classes whose files carry class labels.
_LABELLED: set[str] = set()
# The names of the scores in best_score_["validation"], by registered class name.
_SCORE_NAMES: dict[str, tuple[str, ...]] = {}


def register_model_class(*, labelled: bool, scores: tuple[str, ...]) -> Callable[[type], type]:
    """Class decorator: files naming ``cls._model_name`` are loaded as ``cls``.

    ``labelled`` classes (the classifier) store their class labels in the metadata;
    ``scores`` are the names of the validation scores its ``best_score_`` holds.
    """

    def register(cls: type) -> type:
        name: str = cls._model_name  # type: ignore[attr-defined]
        _MODEL_CLASSES[name] = cls
        _SCORE_NAMES[name] = scores
        if labelled:
            _LABELLED.add(name)
        return cls

    return register


# Writing -------------------------------------------------------------------------------


def _named(err: OSError, path: str) -> OSError:
    # The caller's path in the message, not a temporary file's or the resolved one.
    if err.errno is None:
        return err
    return type(err)(err.errno, err.strerror, path)


def _fsync_directory(directory: str) -> None:
    # Makes the rename itself durable. Not every file system can sync a directory; the
    # file's own data is synced already, so a failure here is not worth an error.
    with contextlib.suppress(OSError):
        fd = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def _write_in_place(path: str) -> BinaryIO | None:
    """Open an existing non-regular target (a device, a FIFO) for writing.

    Returns None when the path has become a regular file since it was looked at: such a
    file is replaced instead, since writing into it in place could leave a mixture.
    """
    # No O_CREAT (it exists) and no O_TRUNC (meaningless for a device or a FIFO). A FIFO
    # without a reader blocks here, as a shell's redirection does.
    fd = os.open(path, os.O_WRONLY | os.O_NOCTTY)
    if stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        return None
    return os.fdopen(fd, "wb")


def atomic_write_bytes(path: str | os.PathLike[str], data: bytes) -> None:
    """Write ``data`` to ``path`` so that no reader ever sees a partial file.

    A symbolic link is followed to its final target, and that file is the one replaced, so
    the link survives; a dangling link gets its target created. The data goes to a
    temporary file beside the target, which is synced and renamed over it: the rename is
    atomic on POSIX file systems, so readers see the old file or the new one. A replaced
    file keeps its permission bits; a new one gets those the umask allows, as with
    ``open(path, "wb")``. A target that exists but is not a regular file (a character
    device such as ``/dev/null`` or a terminal, a FIFO) would be destroyed by a rename, so
    it is opened and written directly.

    Raises OSError (naming ``path``) if the file cannot be written; then any temporary file
    is removed and the target is untouched.
    """
    requested = os.fspath(path)
    try:
        # Follows every link, the kernel's /proc/self/fd links (/dev/stdout) included.
        existing: os.stat_result | None = os.stat(requested)
    except FileNotFoundError:
        existing = None
    except OSError as err:
        raise _named(err, requested) from None
    if existing is not None and stat.S_ISDIR(existing.st_mode):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), requested)
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        try:
            handle = _write_in_place(requested)
            if handle is not None:
                with handle:
                    handle.write(data)
                return
            existing = os.stat(requested)
        except OSError as err:
            raise _named(err, requested) from None

    target = os.path.realpath(requested)
    directory, name = os.path.split(target)
    while True:
        tmp = os.path.join(directory, f".{name}.{secrets.token_hex(6)}.tmp")
        try:
            # 0o666 lets the umask decide a new file's mode; a replaced file's mode is set
            # below, and until then the empty temporary file is private.
            fd = os.open(
                tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666 if existing is None else 0o600
            )
        except FileExistsError:
            continue
        except OSError as err:
            raise _named(err, requested) from None
        break
    try:
        with os.fdopen(fd, "wb") as handle:
            if existing is not None:
                os.fchmod(handle.fileno(), stat.S_IMODE(existing.st_mode))
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(tmp, target)
    except BaseException as err:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        if isinstance(err, OSError):
            raise _named(err, requested) from None
        raise
    _fsync_directory(directory)


# Reading -------------------------------------------------------------------------------

_FILE_KINDS = (
    (stat.S_ISDIR, "a directory"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
)


def _refuse_special(mode: int, path: str, what: str) -> None:
    if stat.S_ISREG(mode):
        return
    kind = next((k for test, k in _FILE_KINDS if test(mode)), "not a regular file")
    raise ValueError(f"{path}: is {kind}, not {what}")


def open_regular_file(path: str | os.PathLike[str], what: str) -> BinaryIO:
    """Open ``path`` for binary reading, refusing anything but a regular file.

    Reading a FIFO waits for a writer and a device may never end, so neither is read. The
    kind is checked on the path before opening (opening some devices has effects of its
    own) and again on the open descriptor, in case the path changed in between; O_NONBLOCK
    keeps the open itself from waiting on a FIFO.

    Raises
    ------
    OSError
        If the file cannot be opened (FileNotFoundError when it does not exist).
    ValueError
        ``"PATH: is a FIFO, not WHAT"`` (or a directory, a device, a socket).
    """
    name = os.fspath(path)
    _refuse_special(os.stat(name).st_mode, name, what)
    fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    try:
        _refuse_special(os.fstat(fd).st_mode, name, what)
        os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _check_magic(head: bytes, source: str) -> None:
    if head[:7] in _CORE_MAGICS:
        raise ValueError(
            f"{source}: a bare core stream, not an ardentree model file (use the core's from_bytes)"
        )
    if head[: len(MAGIC)] != MAGIC:
        raise ValueError(f"{source}: not an ardentree model file")


def read_model_file(path: str | os.PathLike[str]) -> bytes:
    """The bytes of a model file: its magic and its metadata length are checked before the
    rest is read, and no more than the size the file reports is read."""
    source = os.fspath(path)
    with open_regular_file(source, "a model file") as handle:
        size = os.fstat(handle.fileno()).st_size
        head = handle.read(_HEADER.size)
        _check_magic(head, source)
        if len(head) == _HEADER.size and _HEADER.unpack(head)[1] > MAX_METADATA_BYTES:
            raise ValueError(_metadata_too_long(source))
        handle.seek(0)
        try:
            return handle.read(size)
        except MemoryError:
            raise ValueError(f"{source}: too large to load ({size} bytes)") from None


# Metadata ------------------------------------------------------------------------------


def _clip(text: str, limit: int = 40) -> str:
    # Text from the file, quoted in a message; a hostile file may hold megabytes.
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _brief(value: Any) -> str:
    return _clip(repr(value))


def _is_real(value: Any) -> bool:
    # A JSON number that converts to a float64 (a huge integer does not).
    return type(value) is float or (type(value) is int and abs(value) <= 1.7976931348623157e308)


def _integer(low: int, high: int) -> Callable[[str, Any], int]:
    def check(name: str, value: Any) -> int:
        # type() rather than isinstance: a bool is not a count, and Infinity is a float.
        if type(value) is not int or not low <= value <= high:
            raise ValueError(f"{name} must be an integer in [{low}, {high}], got {_brief(value)}")
        return value

    return check


def _short_string(name: str, value: Any) -> str:
    if not is_text(value) or len(value) > 64:
        raise ValueError(f"{name} must be a string of at most 64 characters, got {_brief(value)}")
    return value


def _estimator_name(name: str, value: Any) -> str:
    if type(value) is not str or value not in _MODEL_CLASSES:
        raise ValueError(f"{name} must be one of {', '.join(_MODEL_CLASSES)}, got {_brief(value)}")
    return value


def _is_scalar(value: Any) -> bool:
    return value is None or type(value) in (bool, int, float, str)


def _is_names(value: Any) -> bool:
    # A list of column names or indices (categorical_features).
    return type(value) is list and all(is_text(v) or type(v) is int for v in value)


def _is_weight(value: Any) -> bool:
    # A finite class weight of at least 0, which is what fit accepted.
    return _is_real(value) and math.isfinite(value) and value >= 0


def _is_weight_pair(pair: Any) -> bool:
    return (
        type(pair) is list
        and len(pair) == 2
        and _is_scalar(pair[0])
        and pair[0] is not None
        and _is_weight(pair[1])
    )


def _params(name: str, value: Any) -> dict[str, Any]:
    # The values are checked by the estimator's own parameter checks once it is built, a
    # class_weight's labels against the classes (_class_weight_of).
    if type(value) is not dict:
        raise ValueError(
            f"{name} must be an object of numbers, strings, nulls and lists of names or indices"
        )
    for key, v in value.items():
        if key == "class_weight" and not _is_scalar(v):
            pairs = type(v) is list and all(_is_weight_pair(p) for p in v)
            legacy = type(v) is dict and all(_is_weight(w) for w in v.values())
            if not (pairs or legacy):
                raise ValueError(
                    f"{name} class_weight must be null, a string or a list of [label, weight] "
                    "pairs with finite non-negative weights"
                )
        elif not (_is_scalar(v) or _is_names(v)):
            raise ValueError(
                f"{name} must be an object of numbers, strings, nulls and lists of names or indices"
            )
    return value


def _feature_names(name: str, value: Any) -> list[str] | None:
    if value is not None and (type(value) is not list or not texts_are_valid(value)):
        raise ValueError(f"{name} must be null or a list of strings")
    # A DataFrame with a repeated column name is refused by fit, and would be by predict.
    if value is not None and len(set(value)) != len(value):
        raise ValueError(f"{name} must be distinct")
    return value


def _losses(name: str, value: Any) -> np.ndarray:
    if type(value) is not list:
        raise ValueError(f"{name} must be a list of numbers")
    losses = floats_of(value)
    if losses is None:
        if not all(_is_real(v) for v in value):
            raise ValueError(f"{name} must be a list of numbers")
        losses = np.array(value, dtype=np.float64)
    return losses


def _importances(name: str, value: Any) -> np.ndarray | None:
    # null: the model was itself loaded from a file of a format without them.
    if value is None:
        return None
    # Each a share of a whole: at most 1 (with room for rounding), which also keeps the sum
    # below from overflowing.
    shares = floats_of(value) if type(value) is list else None
    if shares is None and type(value) is list and all(_is_real(v) for v in value):
        shares = np.array(value, dtype=np.float64)
    if shares is None or not ((shares >= 0) & (shares <= 1.0 + 1e-9)).all():
        raise ValueError(f"{name} must be a list of numbers in [0, 1]")
    # Shares of a whole, or no split at all; the bound leaves room for rounding only.
    total = math.fsum(value)
    if total != 0.0 and abs(total - 1.0) > 1e-9:
        raise ValueError(f"{name} must sum to 1 or be all zeros, got a sum of {total!r}")
    return shares


def _statistics_length(name: str, value: Any) -> int | None:
    # null: the model was itself loaded from a file of a format without them.
    if value is None:
        return None
    if type(value) is not int or value < 0 or value % 8:
        raise ValueError(f"{name} must be null or a byte count, a multiple of 8")
    return value


def _number_object(value: Any) -> bool:
    return type(value) is dict and all(_is_real(v) for v in value.values())


def _best_score(name: str, value: Any) -> dict[str, dict[str, float]] | None:
    # Which scores, and whether there may be any, is checked against the estimator class
    # and the history in _check_history; null, as for feature_importances.
    if value is None:
        return None
    if type(value) is not dict or not all(
        is_text(k) and _number_object(v) and all(is_text(m) for m in v) for k, v in value.items()
    ):
        raise ValueError(f"{name} must be null or {{set name: {{metric name: number}}}}")
    return {k: {m: float(x) for m, x in v.items()} for k, v in value.items()}


def _evals_result(name: str, value: Any) -> dict[str, dict[str, list[float]]]:
    if type(value) is not dict or not all(
        is_text(k)
        and type(v) is dict
        and v
        and all(
            is_text(m) and type(h) is list and all(_is_real(x) for x in h) for m, h in v.items()
        )
        for k, v in value.items()
    ):
        raise ValueError(f"{name} must map each set name to {{metric name: list of numbers}}")
    return {k: {m: [float(x) for x in h] for m, h in v.items()} for k, v in value.items()}


def _loss_record(name: str, value: Any) -> dict[str, Any]:
    # Which loss the estimator class may hold, and its parameters' ranges, are checked in
    # _loss_of, which knows the class.
    if (
        type(value) is not dict
        or set(value) != {"name", "params"}
        or type(value["name"]) is not str
        or type(value["params"]) is not dict
        or not all(type(k) is str and _is_real(v) for k, v in value["params"].items())
    ):
        raise ValueError(f'{name} must be {{"name": loss name, "params": {{name: number}}}}')
    return {"name": value["name"], "params": {k: float(v) for k, v in value["params"].items()}}


def _hex_digest(name: str, value: Any) -> str:
    if type(value) is not str or re.fullmatch(r"[0-9a-f]{64}", value) is None:
        raise ValueError(f"{name} must be 64 hexadecimal digits, got {_brief(value)}")
    return value


# Label dtypes a file may name, looked up rather than parsed: NumPy's dtype parser hands
# some strings to a Python-literal evaluator. Each maps to a check of one label. Multi-byte
# types are written little-endian whatever the machine; unicode widths come from the labels.
def _dtype_table() -> dict[str, tuple[np.dtype, Callable[[Any], bool]]]:
    table: dict[str, tuple[np.dtype, Callable[[Any], bool]]] = {
        "|b1": (np.dtype(np.bool_), lambda v: type(v) is bool),
        "|O": (
            np.dtype(object),
            lambda v: (
                is_text(v) or type(v) in (bool, int) or (type(v) is float and math.isfinite(v))
            ),
        ),
    }
    for scalar in (
        np.int8,
        np.int16,
        np.int32,
        np.int64,
        np.uint8,
        np.uint16,
        np.uint32,
        np.uint64,
    ):
        dtype = np.dtype(scalar).newbyteorder("<")
        info = np.iinfo(scalar)
        table[dtype.str] = (
            dtype,
            lambda v, lo=int(info.min), hi=int(info.max): type(v) is int and lo <= v <= hi,  # type: ignore[misc]
        )
    for real in (np.float16, np.float32, np.float64):
        dtype = np.dtype(real).newbyteorder("<")
        top = float(np.finfo(real).max)
        # abs(NaN) <= top is false, so this also refuses NaN and infinity.
        table[dtype.str] = (dtype, lambda v, top=top: _is_real(v) and abs(v) <= top)  # type: ignore[misc]
    return table


_CLASS_DTYPES = _dtype_table()
_UNICODE_DTYPE = re.compile(r"<U[1-9][0-9]{0,9}")


def _label_dtype_key(dtype: np.dtype) -> str | None:
    """The table key a dtype is written under, or None if labels of it cannot be stored."""
    if dtype.kind == "U":
        return dtype.newbyteorder("<").str
    key = dtype.newbyteorder("<").str if dtype.kind in "iuf" else dtype.str
    return key if key in _CLASS_DTYPES else None


def _encode_classes(classes: np.ndarray) -> dict[str, Any]:
    key = _label_dtype_key(classes.dtype)
    values = classes.tolist()
    if key is None or (key == "|O" and not all(_CLASS_DTYPES["|O"][1](v) for v in values)):
        raise TypeError(f"class labels of dtype {classes.dtype} cannot be saved to a model file")
    return {"dtype": key, "values": values}


def _class_labels(name: str, value: Any) -> np.ndarray:
    if type(value) is not dict or set(value) != {"dtype", "values"}:
        raise ValueError(f'{name} must be an object with keys "dtype" and "values"')
    key, values = value["dtype"], value["values"]
    is_label: Callable[[Any], bool]
    if type(key) is str and _UNICODE_DTYPE.fullmatch(key):
        dtype, is_label = np.dtype(np.str_), is_text
    elif type(key) is str and key in _CLASS_DTYPES:
        dtype, is_label = _CLASS_DTYPES[key]
    else:
        raise ValueError(
            f"{name} dtype must be one of {', '.join(_CLASS_DTYPES)} or <U<width>, "
            f"got {_brief(key)}"
        )
    if type(values) is not list or not values or not all(is_label(v) for v in values):
        raise ValueError(f"{name} values must be a non-empty list of labels of dtype {key}")
    if len(set(values)) != len(values):
        raise ValueError(f"{name} values must be distinct")
    if dtype.kind == "U":
        # The width comes from the labels, not from the file: a stored "<U999999999" must
        # not allocate gigabytes.
        return np.array(values, dtype=np.str_)
    labels = np.empty(len(values), dtype=dtype)
    labels[:] = values
    return labels


def _preprocessing(name: str, value: Any, version: int) -> Preprocessor:
    # The state's own checks, with the keys of its format; those against the feature count,
    # the parameters and the core come later.
    return Preprocessor.from_state(value, version)


@dataclass(frozen=True)
class MetaField:
    """How one metadata key is checked: ``check(name, value)`` returns the value as the
    loader uses it or raises ValueError saying what is wrong."""

    check: Callable[..., Any]
    # The first format whose files carry the key, and the last (None: every later format);
    # in the formats between, it is required. A new format therefore keeps every key it
    # does not drop, without touching its declaration.
    since: int = 1
    until: int | None = None
    # Carried by files of labelled estimators (the classifier) only.
    labelled_only: bool = False
    # The check also takes the file's format: check(name, value, version).
    with_version: bool = False

    def in_format(self, version: int) -> bool:
        """Whether files of format ``version`` carry the key."""
        return self.since <= version and (self.until is None or version <= self.until)


METADATA_FIELDS: dict[str, MetaField] = {
    "format": MetaField(_integer(1, FORMAT_VERSION)),
    "estimator": MetaField(_estimator_name),
    "package_version": MetaField(_short_string),
    "params": MetaField(_params),
    "n_features_in": MetaField(_integer(1, INT32_MAX)),
    "feature_names_in": MetaField(_feature_names),
    "best_iteration": MetaField(_integer(0, INT32_MAX)),
    "validation_loss": MetaField(_losses),
    "classes": MetaField(_class_labels, labelled_only=True),
    "feature_importances": MetaField(_importances, since=3),
    "best_score": MetaField(_best_score, since=3),
    "evals_result": MetaField(_evals_result, since=3),
    "preprocessing": MetaField(_preprocessing, since=3, with_version=True),
    "loss": MetaField(_loss_record, since=4),
    "leaf_statistics": MetaField(_statistics_length, since=4),
    "core_length": MetaField(_integer(0, 2**63 - 1), until=1),
    "core_sha256": MetaField(_hex_digest, until=1),
}


def _nesting_is_bounded(text: bytes) -> bool:
    """Whether JSON ``text`` nests at most 2 * _NESTING_ROUNDS deep (checked without
    parsing, so that a hostile file cannot make the parser recurse).

    Strings are cut out first (a feature name may hold brackets), then everything but the
    brackets; each round deletes the innermost empty pairs. Well-formed JSON of bounded
    depth is empty after the rounds; unbalanced brackets never empty and are refused too.
    """
    # Without its escape pairs, every quote left in the text opens or closes a string, so
    # the pieces outside strings are every other piece between quotes.
    plain = _JSON_ESCAPE.sub(b"", text).translate(None, _NOT_BRACKETS_OR_QUOTES)
    skeleton = b"".join(plain.split(b'"')[::2])
    for _ in range(_NESTING_ROUNDS):
        if not skeleton:
            return True
        skeleton = skeleton.replace(b"[]", b"").replace(b"{}", b"")
    return not skeleton


_JSON_ESCAPE = re.compile(rb"\\.", re.DOTALL)
_NOT_BRACKETS_OR_QUOTES = bytes(b for b in range(256) if b not in b'[]{}"')


class _DuplicateKey(Exception):
    """Raised through the JSON parser, which would report a ValueError as its own."""


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    result = dict(pairs)
    if len(result) != len(pairs):
        # Which of two values was meant is not for the reader to guess.
        raise _DuplicateKey
    return result


def _parse_metadata(text: bytes) -> dict[str, Any]:
    """The metadata object; raises ValueError saying what is wrong with it."""
    if not _nesting_is_bounded(text):
        raise ValueError(f"nested more than {2 * _NESTING_ROUNDS} levels deep, or unbalanced")
    try:
        meta = json.loads(text.decode("utf-8"), object_pairs_hook=_unique_keys)
    except _DuplicateKey:
        raise ValueError("a key appears twice") from None
    except RecursionError:
        raise ValueError("nested too deeply") from None
    except ValueError as err:
        # Also UnicodeDecodeError, and an integer of more digits than Python converts.
        raise ValueError(f"not valid JSON: {_clip(str(err), 80)}") from None
    if type(meta) is not dict:
        raise ValueError("not a JSON object")
    return meta


def _checked_fields(meta: dict[str, Any], version: int) -> dict[str, Any]:
    """Every key of ``meta`` checked by its METADATA_FIELDS entry; refuses missing and
    unknown keys."""
    name = METADATA_FIELDS["estimator"].check("estimator", meta.get("estimator"))
    labelled = name in _LABELLED
    wanted = [
        key
        for key, field in METADATA_FIELDS.items()
        if field.in_format(version) and (labelled or not field.labelled_only)
    ]
    missing = [key for key in wanted if key not in meta]
    if missing:
        raise ValueError(f"no {missing[0]} entry")
    unknown = sorted(key for key in meta if key not in wanted)
    if unknown:
        raise ValueError(f"unexpected entry {_brief(unknown[0])}")
    checked = {}
    for key in wanted:
        field = METADATA_FIELDS[key]
        if field.with_version:
            checked[key] = field.check(key, meta[key], version)
        else:
            checked[key] = field.check(key, meta[key])
    return checked


# Encoding and decoding -----------------------------------------------------------------


def _json_default(value: Any) -> Any:
    # NumPy scalars in get_params() or in labels become plain numbers, and an array of
    # column names or indices (categorical_features) a list.
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    raise TypeError(f"cannot store a value of type {type(value).__name__} in a model file")


def _encode_class_weight(class_weight: dict[Any, Any], classes: np.ndarray) -> list[list[Any]]:
    """A dict class_weight as [label, weight] pairs in the order of ``classes``, each label
    written as the classes are, so that it reads back with their type: JSON would turn the
    keys of an object into strings."""
    labels = classes.tolist()
    # Looked up as fit looks them up, by equality: np.int64(3), 3 and 3.0 are one label. Fit
    # checked the weights (finite floats of at least 0) and the labels; a pickle of an
    # earlier version of the package may hold a class_weight set after its fit.
    position = {label: i for i, label in enumerate(labels)}
    pairs: dict[int, list[Any]] = {}
    for key, weight in class_weight.items():
        if key not in position:
            raise ValueError(
                f"class_weight names a label that is not a class of the fitted model: {key!r}"
            )
        pairs[position[key]] = [labels[position[key]], float(weight)]
    return [pairs[i] for i in sorted(pairs)]


def encode_model(est: Any) -> bytes:
    """The model file's bytes (format 4) for a fitted estimator of a registered class.

    Raises NotFittedError for an unfitted estimator, TypeError for labels that a model file
    cannot hold, and ValueError if the metadata would exceed ``MAX_METADATA_BYTES``.
    """
    return encode_fitted(est._fitted_model(), type(est))


def encode_fitted(fitted: FittedModel, cls: type) -> bytes:
    """The model file's bytes for the fitted state ``fitted`` of an estimator of class
    ``cls``; raises as ``encode_model`` does."""
    core_bytes = fitted.core.to_bytes()
    # The parameters the model was fitted with: those of the estimator could have been
    # changed since, and a file whose parameters disagree with its model does not load.
    params = dict(fitted.params)
    if not (params["random_state"] is None or isinstance(params["random_state"], numbers.Integral)):
        # A generator cannot be stored; the seed it gave this fit can.
        params["random_state"] = fitted.seed
    labelled = cls._model_name in _LABELLED  # type: ignore[attr-defined]
    if labelled and isinstance(params.get("class_weight"), dict):
        params["class_weight"] = _encode_class_weight(params["class_weight"], fitted.labels)
    if callable(params["loss"]):
        # A callable is code, which a model file does not hold; the model still predicts,
        # and fit asks for the callable again.
        params["loss"] = CUSTOM_LOSS
    importances = fitted.feature_importances
    statistics = fitted.leaf_statistics
    statistics_bytes = (
        b"" if statistics is None else np.ascontiguousarray(statistics, dtype="<f8").tobytes()
    )
    meta: dict[str, Any] = {
        "format": FORMAT_VERSION,
        "estimator": cls._model_name,  # type: ignore[attr-defined]
        "package_version": __version__,
        "params": params,
        "n_features_in": fitted.n_features_in,
        "feature_names_in": (
            None if fitted.feature_names_in is None else list(fitted.feature_names_in)
        ),
        "best_iteration": fitted.best_iteration,
        "validation_loss": fitted.validation_loss.tolist(),
        # Both null for a model loaded from a file of a format that did not hold them.
        "feature_importances": None if importances is None else importances.tolist(),
        "best_score": fitted.best_score,
        "evals_result": fitted.evals_result,
        "preprocessing": fitted.preprocessor.to_state(),
        "loss": {"name": fitted.loss, "params": fitted.loss_params},
        "leaf_statistics": None if statistics is None else len(statistics_bytes),
    }
    if labelled:
        meta["classes"] = _encode_classes(fitted.labels)
    meta_bytes = json.dumps(meta, default=_json_default, sort_keys=True).encode("utf-8")
    if len(meta_bytes) > MAX_METADATA_BYTES:
        raise ValueError(
            f"the model's metadata ({len(meta_bytes)} bytes: feature names, labels, "
            f"validation losses) exceeds the {MAX_METADATA_BYTES} bytes a model file holds"
        )
    body = _HEADER.pack(MAGIC, len(meta_bytes)) + meta_bytes + core_bytes + statistics_bytes
    return body + hashlib.sha256(body).digest()


def save_estimator(fitted: FittedModel, cls: type, path: str | os.PathLike[str]) -> None:
    atomic_write_bytes(path, encode_fitted(fitted, cls))


def _metadata_too_long(source: str) -> str:
    return f"{source}: model file metadata is corrupt (longer than {MAX_METADATA_BYTES} bytes)"


def _split_container(data: bytes, source: str) -> tuple[dict[str, Any], bytes, bytes | None]:
    """The checked metadata, the core stream and the leaf statistics (None when the file
    has none) of a file of any supported format."""

    def fail(reason: str) -> ValueError:
        return ValueError(f"{source}: {reason}")

    _check_magic(data[: len(MAGIC)], source)
    if len(data) < _HEADER.size:
        raise fail("not an ardentree model file")
    _, meta_length = _HEADER.unpack_from(data)
    view = memoryview(data)
    sealed = (
        len(data) >= _HEADER.size + _DIGEST_SIZE
        and hashlib.sha256(view[:-_DIGEST_SIZE]).digest() == data[-_DIGEST_SIZE:]
    )
    body_end = len(data) - _DIGEST_SIZE if sealed else len(data)
    core_start = _HEADER.size + meta_length
    if meta_length > MAX_METADATA_BYTES:
        raise ValueError(_metadata_too_long(source))
    if core_start > body_end:
        raise fail(
            "model file is corrupt (metadata length exceeds the file)"
            if sealed
            else "model file is truncated"
        )
    try:
        meta = _parse_metadata(data[_HEADER.size : core_start])
    except ValueError as err:
        if not sealed:
            # Intact files of format 1 hold valid JSON, and damage to any later format is
            # what the digest is for.
            raise fail("model file is corrupt (checksum mismatch)") from None
        raise fail(f"model file metadata is corrupt ({err})") from None
    version = meta.get("format")
    if sealed and not (type(version) is int and version >= 2):
        raise fail(f"model file metadata is corrupt (format {_brief(version)} with a digest)")
    if not sealed and (version != 1 or "core_sha256" not in meta):
        # A format of 2 or later whose digest does not match: damaged or cut short. One
        # flipped bit turns the 3 of format 3 into a 1, but every file of format 1 carries
        # the checksum of its core.
        raise fail("model file is corrupt (checksum mismatch)")
    version = cast(int, version)  # refused above unless an int
    if version > FORMAT_VERSION:
        raise fail(f"unsupported model file format {version}")
    try:
        fields = _checked_fields(meta, version)
    except (ValueError, ArithmeticError) as err:
        # An arithmetic error of a check is a defect of the file too (values that
        # overflow a sum); the checks are meant to see every such value first.
        raise fail(f"model file metadata is corrupt ({err})") from None
    statistics_length = fields.get("leaf_statistics")
    statistics_start = body_end - (statistics_length or 0)
    if statistics_start < core_start:
        raise fail("model file metadata is corrupt (leaf_statistics exceeds the file)")
    core_bytes = data[core_start:statistics_start]
    statistics = None if statistics_length is None else data[statistics_start:body_end]
    if version == 1 and (
        fields["core_length"] != len(core_bytes)
        or fields["core_sha256"] != hashlib.sha256(core_bytes).hexdigest()
    ):
        raise fail("model file is corrupt (checksum mismatch)")
    return fields, core_bytes, statistics


def _leaf_statistics(data: bytes, core: Any) -> np.ndarray:
    """The leaf statistics a file holds, as the core's ``leaf_statistics`` shapes them;
    raises ValueError where they do not fit the core's trees."""
    width = int(core.n_features_in) + 2
    values = np.frombuffer(data, dtype="<f8")
    if values.size % width:
        raise ValueError(
            f"the leaf statistics hold {values.size} values, not whole rows of {width}"
        )
    statistics = values.reshape(-1, width).astype(np.float64)
    # The core's own checks of their shape and values, over no rows.
    _ardentree_core.contributions(core, np.empty((0, width - 2)), statistics)
    return statistics


def decode_model(data: bytes, source: str, expected: type | None = None) -> Any:
    """Rebuild a fitted estimator from a model file's bytes (of any format).

    ``source`` names the file in messages. With ``expected`` given, the file must hold
    that class (or a class it derives from). Raises ValueError, whose message starts with
    ``source``, for anything that is not an intact model file.
    """

    def fail(reason: str) -> ValueError:
        return ValueError(f"{source}: {reason}")

    if not isinstance(data, bytes):
        data = bytes(data)  # a bytearray or memoryview: slices must decode and compare
    fields, core_bytes, statistics = _split_container(data, source)
    stored = _MODEL_CLASSES[fields["estimator"]]
    cls = stored
    if expected is not None:
        if not issubclass(expected, stored):
            raise fail(f"holds an {stored.__name__}, not an {expected.__name__}")
        cls = expected
    try:
        core: Any = stored._core_class.from_bytes(core_bytes)  # type: ignore[attr-defined]
    except (RuntimeError, ValueError, MemoryError) as err:
        raise fail(f"model file is corrupt ({err})") from None
    try:
        est = _rebuilt_estimator(cls, fields, core, labelled=fields["estimator"] in _LABELLED)
    except (TypeError, ValueError, ArithmeticError) as err:
        raise fail(f"model file metadata is corrupt ({err})") from None
    if statistics is not None:
        try:
            est._fitted = replace(est._fitted, leaf_statistics=_leaf_statistics(statistics, core))
        except ValueError as err:
            raise fail(f"model file is corrupt ({err})") from None
    return est


def _legacy_key(label: Any) -> str:
    """The JSON object key that formats 1 and 2 wrote for a class_weight label."""
    return next(iter(json.loads(json.dumps({label: 0}))))


def _class_weight_of(value: Any, classes: np.ndarray, version: int) -> dict[Any, float]:
    """A stored dict class_weight with its labels typed as the classes are.

    Each stored label must be one of the classes, of the same JSON type (a file that says
    1 for the class 1.0 is not one this package wrote), at most once.
    """
    labels = classes.tolist()
    if version >= 3:
        if type(value) is not list:
            raise ValueError("params class_weight must be a list of [label, weight] pairs")
        found = []
        for label, weight in value:
            match = [c for c in labels if type(c) is type(label) and c == label]
            if not match:
                raise ValueError(f"params class_weight names {_brief(label)}, not a class")
            found.append((match[0], weight))
    else:
        if type(value) is not dict:
            raise ValueError("params class_weight must be an object of weights by label")
        by_key: dict[str, list[Any]] = {}
        for c in labels:
            by_key.setdefault(_legacy_key(c), []).append(c)
        found = []
        for key, weight in value.items():
            match = by_key.get(key, [])
            if len(match) != 1:
                raise ValueError(
                    f"params class_weight names {_brief(key)}, which is not exactly one class"
                )
            found.append((match[0], weight))
    weights = {label: float(weight) for label, weight in found}
    if len(weights) != len(found):
        raise ValueError("params class_weight names a class twice")
    return weights


def _check_history(
    fields: dict[str, Any], model_name: str, loss_name: str, n_estimators: int
) -> None:
    """best_score and evals_result against each other, the validation losses and the class."""
    if fields["format"] >= 4:
        _check_evaluations(fields, n_estimators)
        return
    best_score, evals = fields["best_score"], fields["evals_result"]
    if set(evals) - {"training", "validation"} or not all(len(h) == 1 for h in evals.values()):
        raise ValueError(
            'evals_result must map "training" and "validation" to {loss name: list of numbers}'
        )
    if best_score is not None and set(best_score) - {"validation"}:
        raise ValueError('best_score must be null, an empty object or {"validation": {...}}')
    losses = fields["validation_loss"]
    for kind, history in evals.items():
        if list(history) != [loss_name]:
            raise ValueError(f"evals_result {kind} must hold {loss_name}")
        if len(history[loss_name]) > n_estimators:
            raise ValueError(
                f"evals_result {kind} has {len(history[loss_name])} entries for n_estimators "
                f"{n_estimators}"
            )
    validation = evals.get("validation", {}).get(loss_name, [])
    if not np.array_equal(np.array(validation, dtype=np.float64), losses, equal_nan=True):
        raise ValueError("evals_result validation differs from validation_loss")
    training = evals.get("training", {}).get(loss_name)
    if "validation" in evals and training is not None and len(training) != len(validation):
        raise ValueError("evals_result has training and validation histories of different lengths")
    if best_score is not None:
        if ("validation" in best_score) != ("validation" in evals):
            raise ValueError("best_score and evals_result disagree on a validation set")
        names = _SCORE_NAMES[model_name]
        scores = best_score.get("validation", {})
        if scores and sorted(scores) != sorted(names):
            raise ValueError(f"best_score validation must hold {', '.join(names)}")
        for score_name, v in scores.items():
            # R^2 is undefined (NaN) for a single validation row; every other score is finite.
            if not (math.isfinite(v) or (score_name == "r2" and math.isnan(v))):
                raise ValueError(f"best_score validation {score_name} must be finite")
            if score_name == "accuracy" and not 0.0 <= v <= 1.0:
                raise ValueError("best_score validation accuracy must be in [0, 1]")


def _same_numbers(a: list[float], b: list[float]) -> bool:
    return np.array_equal(
        np.array(a, dtype=np.float64), np.array(b, dtype=np.float64), equal_nan=True
    )


def _check_evaluations(fields: dict[str, Any], n_estimators: int) -> None:
    """Format 4: every history as long as the others and no longer than n_estimators, the
    watched history (validation_loss) one of the evaluation sets', and best_score every
    metric of every evaluation set at the kept iteration."""
    evals, best_score = fields["evals_result"], fields["best_score"]
    lengths = {len(h) for history in evals.values() for h in history.values()}
    if len(lengths) > 1:
        raise ValueError("evals_result has histories of different lengths")
    if lengths and max(lengths) > n_estimators:
        raise ValueError(f"evals_result has {max(lengths)} entries for n_estimators {n_estimators}")
    sets = {name: h for name, h in evals.items() if name != "training"}
    losses = list(fields["validation_loss"])
    watched = [h for history in sets.values() for h in history.values()]
    if sets and not any(_same_numbers(losses, h) for h in watched):
        raise ValueError("validation_loss is none of the evaluation sets' histories")
    if not sets and losses:
        raise ValueError("validation_loss without an evaluation set in evals_result")
    best = fields["best_iteration"]
    expected = (
        {n: {m: h[best - 1] for m, h in history.items()} for n, history in sets.items()}
        if sets and 1 <= best <= min(lengths)
        else {}
    )
    if best_score is not None and (
        {n: sorted(v) for n, v in best_score.items()} != {n: sorted(v) for n, v in expected.items()}
        or not all(
            _same_numbers([best_score[n][m]], [v])
            for n, e in expected.items()
            for m, v in e.items()
        )
    ):
        raise ValueError("best_score is not every metric of every evaluation set at best_iteration")


def _loss_of(
    cls: type, fields: dict[str, Any], params: dict[str, Any]
) -> tuple[str, dict[str, float]]:
    """The loss a file's model was fitted with, and its parameters: from format 4's record,
    checked against the class and the params; older files hold the class's default loss."""
    default: str = cls._default_loss  # type: ignore[attr-defined]
    record = fields.get("loss")
    if record is None:
        return default, {}
    name, values = record["name"], record["params"]
    task = LOSSES[default]["task"]
    if name != CUSTOM_LOSS and (name not in LOSSES or LOSSES[name]["task"] != task):
        raise ValueError(f"loss {_brief(name)} is not a loss of a {task} model")
    if params.get("loss", default) != name:
        raise ValueError(
            f"loss {_brief(name)} differs from params loss {_brief(params.get('loss'))}"
        )
    declared = {} if name == CUSTOM_LOSS else {p["name"]: p for p in LOSSES[name]["parameters"]}
    if set(values) != set(declared):
        raise ValueError(f"loss params must be {sorted(declared)} for the {name} loss")
    for key, v in values.items():
        low, high = declared[key]["low"], declared[key]["high"]
        if not low < v < high:
            raise ValueError(f"loss params {key} must be in ({low}, {high}), got {_brief(v)}")
    return name, values


def _rebuilt_estimator(cls: type, fields: dict[str, Any], core: Any, labelled: bool) -> Any:
    """The estimator from checked metadata and a parsed core, after the checks that need
    both; raises ValueError or TypeError where they disagree."""
    params = dict(fields["params"])
    known = set(cls._get_param_names())  # type: ignore[attr-defined]
    unknown = sorted(set(params) - known)
    if unknown:
        raise ValueError(f"params has an unknown parameter {_brief(unknown[0])}")
    version = fields["format"]
    # The split modes of the package's own came with format 4; an older file names one of
    # the core's.
    if version < 4 and params.get("split_mode", CORE_SPLIT_MODES[0]) not in CORE_SPLIT_MODES:
        raise ValueError(
            f"params split_mode {_brief(params['split_mode'])} is not a split mode of "
            f"format {version}"
        )
    if labelled and isinstance(params.get("class_weight"), (list, dict)):
        params["class_weight"] = _class_weight_of(
            params["class_weight"], fields["classes"], version
        )
    n_features = fields["n_features_in"]
    preprocessor = fields.get("preprocessing")
    if preprocessor is None:
        # A file from before the estimators learned any preprocessing: its model took X as
        # it was, NaN routed by the trees.
        params = dict(params, missing="native")
    loss, loss_params = _loss_of(cls, fields, params)
    est = cls(**params)
    # Refitting a loaded model must not meet parameters that fit would refuse.
    checked = checked_fit_params(est)
    if not core.fitted:
        raise ValueError("the core stream holds no fitted model")
    if preprocessor is None:
        if core.n_features_in != n_features:
            raise ValueError(
                f"n_features_in is {n_features} but the core stream has {core.n_features_in}"
            )
        preprocessor = Preprocessor.passthrough(n_features)
    if core.n_features_in != preprocessor.n_core_features:
        raise ValueError(
            f"preprocessing gives {preprocessor.n_core_features} columns but the core stream "
            f"has {core.n_features_in}"
        )
    if preprocessor.n_features_in != n_features:
        raise ValueError(
            f"n_features_in is {n_features} but preprocessing has {preprocessor.n_features_in} "
            "columns"
        )
    if preprocessor.n_rows is not None:
        # Learned by a fit of format 4 or later, with the max_categories its file records.
        for k, width in enumerate(preprocessor.block_widths()):
            if width > checked["max_categories"]:
                raise ValueError(
                    f"preprocessing categories[{k}] gives {width} one-hot columns, more than "
                    f"max_categories {checked['max_categories']}"
                )
    names = fields["feature_names_in"]
    feature_names = None
    if names is not None:
        if len(names) != n_features:
            raise ValueError(f"feature_names_in has {len(names)} names for {n_features} features")
        feature_names = np.asarray(names, dtype=object)
    losses = fields["validation_loss"]
    best = fields["best_iteration"]
    # A fit keeps at most n_estimators iterations and records one loss per iteration run.
    if best > checked["n_estimators"]:
        raise ValueError(f"best_iteration {best} exceeds n_estimators {checked['n_estimators']}")
    if len(losses) > checked["n_estimators"]:
        raise ValueError(
            f"validation_loss has {len(losses)} entries for n_estimators {checked['n_estimators']}"
        )
    if len(losses) and best > len(losses):
        raise ValueError(f"best_iteration {best} exceeds the {len(losses)} validation losses")
    classes = None
    if labelled:
        classes = fields["classes"]
        if core.n_classes != len(classes):
            raise ValueError(
                f"classes has {len(classes)} labels but the core stream has {core.n_classes} "
                "classes"
            )
    loss_name: str = cls._loss_name  # type: ignore[attr-defined]
    importances = None
    best_score = None
    if version >= 3:
        _check_history(fields, fields["estimator"], loss_name, checked["n_estimators"])
        importances = fields["feature_importances"]
        if importances is not None and len(importances) != n_features:
            raise ValueError(
                f"feature_importances has {len(importances)} entries for {n_features} features"
            )
        if fields["best_score"] is not None:
            # Format 3 held the kept model's fixed scores; today best_score_ holds every
            # metric of every evaluation set at the kept iteration, which its history gives.
            best_score = (
                fields["best_score"] if version >= 4 else scores_at(fields["evals_result"], best)
            )
        evals = fields["evals_result"]
    else:
        # The only history these files kept; best_score_ and feature_importances_ stay unknown.
        evals = {"validation": {loss_name: losses.tolist()}} if len(losses) else {}
    est._fitted = FittedModel(
        core=core,
        preprocessor=preprocessor,
        params=stored_params(est.get_params(deep=False), checked),
        n_features_in=n_features,
        feature_names_in=feature_names,
        classes=classes,
        seed=checked["random_state"],
        best_iteration=best,
        validation_loss=losses,
        evals_result=evals,
        best_score=best_score,
        feature_importances=importances,
        loss=loss,
        loss_params=loss_params,
    )
    return est


def load_estimator(path: str | os.PathLike[str], expected: type | None = None) -> Any:
    """Read and decode a model file; OSError if it cannot be read, ValueError naming it
    if it is not a regular file or not an intact model file."""
    return decode_model(read_model_file(path), os.fspath(path), expected)
