"""Model files: a small container around the core's byte stream, written atomically.

The core's stream holds the trees and hyperparameters but not what the package adds on
top: the class labels (the core knows only indices 0..K-1), the feature names, the
validation history and the constructor arguments the core does not take. A model file
therefore is

    offset 0   8 bytes   magic b"ARDTPKG1"
    offset 8   4 bytes   metadata length M, unsigned little-endian
    offset 12  M bytes   metadata: a UTF-8 JSON object (keys below)
    offset 12+M          the core stream, exactly as ``to_bytes`` returned it

Metadata keys: ``format`` (1), ``estimator`` ("ArdentreeClassifier" or
"ArdentreeRegressor"), ``package_version``, ``params`` (``get_params()``), ``n_features_in``,
``feature_names_in`` (list or null), ``best_iteration``, ``validation_loss``,
``core_length`` and ``core_sha256`` of the stream, and for the classifier ``classes``
({"dtype": NumPy dtype string, "values": list}). JSON rather than pickle, so that loading
a file never runs code from it. The checksum catches a damaged file before its bytes
reach the native reader.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import numbers
import os
import secrets
import struct
from typing import TYPE_CHECKING, Any

import numpy as np

from ._params import checked_fit_params

if TYPE_CHECKING:
    from ._estimators import _ArdentreeBase

MAGIC = b"ARDTPKG1"
FORMAT_VERSION = 1
_HEADER = struct.Struct("<8sI")
_CORE_MAGICS = (b"ARDTRC1", b"ARDTRR1")
# Label dtypes whose values survive a trip through JSON unchanged.
_CLASS_DTYPE_KINDS = "biufUO"


def atomic_write_bytes(path: str | os.PathLike[str], data: bytes) -> None:
    """Write ``data`` to ``path`` through a temporary file in the same directory.

    The rename is atomic on POSIX file systems, so readers see the old file or the new
    one, never a partial write; on failure the temporary file is removed and ``path``
    is untouched.
    """
    target = os.path.abspath(os.fspath(path))
    directory, name = os.path.split(target)
    while True:
        tmp = os.path.join(directory, f".{name}.{secrets.token_hex(6)}.tmp")
        try:
            # 0o666 lets the umask decide the final file's mode, as for open(path, "wb").
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            continue
        except OSError as err:
            # Name the file the caller asked for, not the temporary one.
            raise type(err)(err.errno, err.strerror, target) from None
        break
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.replace(tmp, target)
    except BaseException as err:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
        if isinstance(err, OSError) and err.errno is not None:
            raise type(err)(err.errno, err.strerror, target) from None
        raise


def _json_default(value: Any) -> Any:
    # NumPy scalars in get_params() or in labels become plain numbers.
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        return float(value)
    raise TypeError(f"cannot store a value of type {type(value).__name__} in a model file")


def _encode_classes(classes: np.ndarray) -> dict[str, Any]:
    values = classes.tolist()
    if classes.dtype.kind not in _CLASS_DTYPE_KINDS or (
        classes.dtype.kind == "O"
        and not all(isinstance(v, (str, bool, numbers.Real)) for v in values)
    ):
        raise TypeError(f"class labels of dtype {classes.dtype} cannot be saved to a model file")
    return {"dtype": classes.dtype.str, "values": values}


def _decode_classes(entry: Any) -> np.ndarray:
    dtype = np.dtype(entry["dtype"])
    values = entry["values"]
    if dtype.kind not in _CLASS_DTYPE_KINDS or not isinstance(values, list):
        raise ValueError("bad classes entry")
    if not all(isinstance(v, (str, bool, int, float)) for v in values):
        raise ValueError("bad classes entry")
    if dtype.kind == "U":
        # The width comes from the labels, not from the file: a stored "<U999999999"
        # must not allocate gigabytes.
        return np.array(values, dtype=np.str_)
    classes = np.empty(len(values), dtype=dtype)
    classes[:] = values
    return classes


def encode_model(est: _ArdentreeBase) -> bytes:
    """The model file's bytes for a fitted estimator."""
    from . import __version__

    core_bytes = est._core.to_bytes()
    params = est.get_params(deep=False)
    if not (params["random_state"] is None or isinstance(params["random_state"], numbers.Integral)):
        # A generator cannot be stored; the seed it gave this fit can.
        params["random_state"] = est._seed
    meta: dict[str, Any] = {
        "format": FORMAT_VERSION,
        "estimator": type(est)._model_name,
        "package_version": __version__,
        "params": params,
        "n_features_in": est.n_features_in_,
        "feature_names_in": (
            list(est.feature_names_in_) if hasattr(est, "feature_names_in_") else None
        ),
        "best_iteration": est.best_iteration_,
        "validation_loss": est.validation_loss_.tolist(),
        "core_length": len(core_bytes),
        "core_sha256": hashlib.sha256(core_bytes).hexdigest(),
    }
    if hasattr(est, "classes_"):
        meta["classes"] = _encode_classes(est.classes_)
    meta_bytes = json.dumps(meta, default=_json_default, sort_keys=True).encode("utf-8")
    return _HEADER.pack(MAGIC, len(meta_bytes)) + meta_bytes + core_bytes


def save_estimator(est: _ArdentreeBase, path: str | os.PathLike[str]) -> None:
    atomic_write_bytes(path, encode_model(est))


def decode_model(data: bytes, source: str, expected: type | None = None) -> Any:
    """Rebuild a fitted estimator from a model file's bytes.

    ``source`` names the file in messages. With ``expected`` given, the file must hold
    that class (or a class it derives from). Raises ValueError for anything that is not
    an intact model file.
    """
    from ._estimators import ArdentreeClassifier, ArdentreeRegressor

    def fail(reason: str) -> ValueError:
        return ValueError(f"{source}: {reason}")

    if data[:7] in _CORE_MAGICS:
        raise fail("a bare core stream, not an ardentree model file (use the core's from_bytes)")
    if len(data) < _HEADER.size or data[:8] != MAGIC:
        raise fail("not an ardentree model file")
    _, meta_length = _HEADER.unpack_from(data)
    core_start = _HEADER.size + meta_length
    if core_start > len(data):
        raise fail("model file is truncated")
    try:
        meta = json.loads(data[_HEADER.size : core_start].decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError):
        raise fail("model file metadata is corrupt") from None
    if not isinstance(meta, dict):
        raise fail("model file metadata is corrupt")
    if meta.get("format") != FORMAT_VERSION:
        raise fail(f"unsupported model file format {meta.get('format')!r}")
    classes_by_name = {c._model_name: c for c in (ArdentreeClassifier, ArdentreeRegressor)}
    stored = classes_by_name.get(meta.get("estimator"))  # type: ignore[arg-type]
    if stored is None:
        raise fail("model file metadata is corrupt")
    cls = stored
    if expected is not None:
        if not issubclass(expected, stored):
            raise fail(f"holds an {stored.__name__}, not an {expected.__name__}")
        cls = expected
    core_bytes = data[core_start:]
    if (
        meta.get("core_length") != len(core_bytes)
        or meta.get("core_sha256") != hashlib.sha256(core_bytes).hexdigest()
    ):
        raise fail("model file is corrupt (checksum mismatch)")
    try:
        core: Any = stored._core_class.from_bytes(core_bytes)
    except (RuntimeError, ValueError, MemoryError) as err:
        raise fail(f"model file is corrupt ({err})") from None
    try:
        est = cls(**meta["params"])
        # Refitting a loaded model must not meet parameters that fit would refuse.
        checked = checked_fit_params(est)
        n_features = meta["n_features_in"]
        if not core.fitted or core.n_features_in != n_features:
            raise ValueError("core stream disagrees with the metadata")
        names = meta["feature_names_in"]
        if names is not None:
            if len(names) != n_features or not all(isinstance(n, str) for n in names):
                raise ValueError("bad feature names")
            est.feature_names_in_ = np.asarray(names, dtype=object)
        if stored is ArdentreeClassifier:
            classes = _decode_classes(meta["classes"])
            if core.n_classes != len(classes):
                raise ValueError("class count disagrees with the core stream")
            est.classes_ = classes
            est.n_classes_ = len(classes)
            est._encoder = None
        est.n_features_in_ = int(n_features)
        est._core = core
        est._seed = checked["random_state"]
        est.best_iteration_ = int(meta["best_iteration"])
        est.validation_loss_ = np.asarray(meta["validation_loss"], dtype=np.float64)
    except (KeyError, TypeError, ValueError) as err:
        raise fail(f"model file metadata is corrupt ({err})") from None
    return est


def load_estimator(path: str | os.PathLike[str], expected: type | None = None) -> Any:
    with open(path, "rb") as handle:
        data = handle.read()
    return decode_model(data, os.fspath(path), expected)
