"""Model files: round trips, the digest, refusal of damaged, hostile or foreign files, files
of formats 1 and 2, and writes through links, onto devices and into FIFOs."""

import errno
import hashlib
import json
import os
import pickle
import re
import socket
import stat
import struct
import threading
from typing import Any

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.datasets import make_classification
from sklearn.exceptions import NotFittedError

import ardentree
from ardentree import ArdentreeClassifier, ArdentreeRegressor, _io

# Files of formats 1 to 3 cannot name the default split mode, "multi": the models these tests
# also write as files of those formats use one that every format holds.
SMALL: dict[str, Any] = {"n_estimators": 12, "min_samples_leaf": 3, "split_mode": "hybrid_sampled"}


@pytest.fixture(scope="module")
def data():
    X, y = make_classification(
        n_samples=120, n_features=4, n_informative=3, n_redundant=0, n_classes=3, random_state=4
    )
    return X, y


@pytest.fixture(scope="module")
def classifier(data):
    X, y = data
    frame = pd.DataFrame(X, columns=["f0", "f1", "f2", "f3"])
    return ArdentreeClassifier(validation_fraction=0.2, record_training_loss=True, **SMALL).fit(
        frame, np.array(["low", "mid", "high"])[y]
    )


@pytest.fixture
def saved(classifier, tmp_path):
    path = tmp_path / "model.ardentree"
    classifier.save_model(path)
    return path


# The container, written from the layout in ardentree._io's docstring -------------------


def split_file(blob):
    """(metadata dict, core stream) of a sealed file (format 2 or later); from format 4 on,
    the leaf statistics between the core stream and the digest are statistics_of's."""
    (length,) = struct.unpack_from("<I", blob, 8)
    meta = json.loads(blob[12 : 12 + length])
    return meta, blob[12 + length : len(blob) - 32 - (meta.get("leaf_statistics") or 0)]


def statistics_of(blob):
    """The leaf statistics of a sealed file (empty before format 4)."""
    meta, core = split_file(blob)
    (length,) = struct.unpack_from("<I", blob, 8)
    return blob[12 + length + len(core) : -32]


def sealed(metadata_bytes, core, statistics=b""):
    """A sealed file: header, metadata, core, statistics and the SHA-256 of all of it."""
    body = b"ARDTPKG1" + struct.pack("<I", len(metadata_bytes)) + metadata_bytes + core
    body += statistics
    return body + hashlib.sha256(body).digest()


def sealed_with_length(blob, length):
    """The file with another metadata length in its header, resealed."""
    body = blob[:8] + struct.pack("<I", length) + blob[12:-32]
    return body + hashlib.sha256(body).digest()


def kept_statistics(blob, meta):
    """The statistics of ``blob`` for a file with metadata ``meta``: none once the key is gone
    (a file of an older format)."""
    return statistics_of(blob) if "leaf_statistics" in meta else b""


def rewrite_metadata(blob, change):
    """The file with its metadata changed by ``change`` and a digest that matches: what a
    hostile or hand-edited file looks like, which only the checks of the fields can refuse."""
    meta, core = split_file(blob)
    change(meta)
    return sealed(json.dumps(meta).encode(), core, kept_statistics(blob, meta))


def replace_in_metadata(blob, old, new):
    """The file with the text ``old`` of its metadata replaced by ``new``, resealed."""
    (length,) = struct.unpack_from("<I", blob, 8)
    text = blob[12 : 12 + length]
    assert text.count(old) == 1, (old, text)
    return sealed(text.replace(old, new), blob[12 + length : -32])


def with_core(blob, core):
    """The file with another core stream, resealed."""
    meta, _ = split_file(blob)
    return sealed(json.dumps(meta).encode(), core, kept_statistics(blob, meta))


def core_of(blob):
    return split_file(blob)[1]


def older_metadata(meta, version):
    """The metadata as a file of an older format held it: without the keys that format did
    not have (as the loader declares them), and for formats 1 and 2 a dict class_weight as
    the JSON object those formats wrote, whose keys JSON made strings."""
    # (keys the loader does not know, which some tests plant, are kept for it to refuse)
    fields = _io.METADATA_FIELDS
    meta = {k: v for k, v in meta.items() if k not in fields or fields[k].in_format(version)}
    preprocessing = meta.get("preprocessing")
    if version <= 3 and isinstance(preprocessing, dict):
        # format 4 added each categorical column's kind and the training row count
        meta["preprocessing"] = {
            k: v for k, v in preprocessing.items() if k not in ("kinds", "n_rows")
        }
    params = meta.get("params")
    weights = params.get("class_weight") if isinstance(params, dict) else None
    if version <= 2 and isinstance(weights, list):
        legacy = json.loads(json.dumps({label: w for label, w in weights}))
        meta["params"] = dict(params, class_weight=legacy)
    scores = meta.get("best_score")
    if version == 3 and isinstance(scores, dict) and "validation" in scores:
        # format 3 held the kept model's fixed scores, whatever its history
        names = _io._SCORE_NAMES[meta["estimator"]]
        meta["best_score"] = {"validation": dict.fromkeys(names, 0.5)}
    if version <= 3 and isinstance(params, dict):
        # the parameters of the binned learner came with format 4
        meta["params"] = {
            k: v for k, v in meta["params"].items() if k not in ("tree_method", "max_bins")
        }
    meta["format"] = version
    return meta


def as_format(blob, version):
    """The same model as a file of format ``version`` (the current one: unchanged)."""
    if version == _io.FORMAT_VERSION:
        return blob
    if version == 1:
        return as_format_1(blob)
    meta, core = split_file(blob)
    return sealed(json.dumps(older_metadata(meta, version), sort_keys=True).encode(), core)


def as_format_2(blob):
    """The same model as a file of format 2."""
    return as_format(blob, 2)


def as_format_1(blob):
    """The same model as a format-1 file: the checksum of the core alone sits in the
    metadata, and nothing follows the core stream."""
    meta, core = split_file(blob)
    meta = older_metadata(meta, 1)
    meta.update(core_length=len(core), core_sha256=hashlib.sha256(core).hexdigest())
    text = json.dumps(meta, sort_keys=True).encode()
    return b"ARDTPKG1" + struct.pack("<I", len(text)) + text + core


def flip(blob, offset, bit=0):
    return blob[:offset] + bytes([blob[offset] ^ (1 << bit)]) + blob[offset + 1 :]


def refused(path, message, cls=ArdentreeClassifier):
    """Loading ``path`` raises ValueError with exactly ``path: message``."""
    with pytest.raises(ValueError) as caught:
        cls.load_model(path)
    assert str(caught.value) == f"{path}: {message}"


# Round trips ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "labels",
    [
        np.array(["low", "mid", "high"]),
        np.array(["low", "mid", "high"], dtype=object),
        np.array([10, -3, 7]),
        np.array([10, -3, 7], dtype=">i2"),  # written little-endian, read back as such
        np.array([2.0, 1.0, 4.0]),
        np.array([2.0, 1.0, 4.0], dtype=np.float32),
        np.array([True, False, False]),
    ],
    ids=["str", "object", "int", "big_endian_int16", "float", "float32", "bool"],
)
def test_classifier_round_trip(data, tmp_path, labels):
    X, y = data
    model = ArdentreeClassifier(random_state=np.random.RandomState(9), **SMALL)
    model.fit(X, labels[y])
    path = tmp_path / "m.ardentree"
    model.save_model(path)
    for loaded in (ArdentreeClassifier.load_model(path), ardentree.load_model(str(path))):
        assert type(loaded) is ArdentreeClassifier
        assert loaded.classes_.dtype == model.classes_.dtype.newbyteorder("=")
        assert np.array_equal(loaded.classes_, model.classes_)
        assert np.array_equal(loaded.predict_proba(X), model.predict_proba(X))
        assert np.array_equal(loaded.predict(X), model.predict(X))
        # a generator cannot be stored; the seed it gave the fit is
        assert loaded.random_state == model._seed
        assert not hasattr(loaded, "feature_names_in_")


def test_fitted_attributes_and_params_survive(classifier, saved):
    loaded = ArdentreeClassifier.load_model(saved)
    assert loaded.get_params() == classifier.get_params()
    assert list(loaded.feature_names_in_) == ["f0", "f1", "f2", "f3"]
    assert loaded.best_iteration_ == classifier.best_iteration_
    assert np.array_equal(loaded.validation_loss_, classifier.validation_loss_)
    assert loaded.n_features_in_ == 4 and loaded.n_classes_ == 3
    importances = loaded.feature_importances_
    assert importances.tobytes() == classifier.feature_importances_.tobytes()
    assert loaded.best_score_ == classifier.best_score_ and set(loaded.best_score_) == {
        "validation"
    }
    assert loaded.evals_result_ == classifier.evals_result_
    assert set(loaded.evals_result_) == {"training", "validation"}


@pytest.mark.parametrize(
    ("classes", "class_weight"),
    [
        (np.array([3, 7, 11]), {11: 0.5, 3: 2.0}),
        (np.array(["low", "mid", "high"]), {"mid": 3.0}),
        (np.array([False, True, True]), {True: 0.25, False: 1.5}),
        (np.array([2.0, 1.0, 4.0]), {4.0: 2.0}),
    ],
    ids=["int", "str", "bool", "float"],
)
@pytest.mark.parametrize("form", ["current", "format_2", "format_1"])
def test_a_dict_class_weight_survives_save_load_pickle_and_clone(
    data, tmp_path, classes, class_weight, form
):
    # load_model refused such files ("params must be an object of numbers, strings and
    # nulls"), and JSON had made the labels strings: {3: 2.0} came back as {"3": 2.0}
    X, y = data
    labels = classes[y]
    model = ArdentreeClassifier(class_weight=class_weight, **SMALL).fit(X, labels)
    path = tmp_path / "m"
    model.save_model(path)
    if form != "current":
        path.write_bytes(
            {"format_2": as_format_2, "format_1": as_format_1}[form](path.read_bytes())
        )
    loaded = ArdentreeClassifier.load_model(path)
    for copy in (loaded, pickle.loads(pickle.dumps(loaded)), clone(loaded)):
        weights = copy.get_params()["class_weight"]
        assert weights == class_weight
        assert {k: type(k) for k in weights} == {k: type(k) for k in class_weight}
        # the weights still weigh: a refit learns the saved model again
        assert np.array_equal(copy.fit(X, labels).predict_proba(X), model.predict_proba(X))


@pytest.mark.parametrize(
    "changed",
    [
        {"class_weight": {7: 2.0}},  # not a class: refused by save_model
        {"n_estimators": 3},  # fewer than the model's iterations: the file did not load
        {"max_categories": 2, "missing": "error"},
        {"categorical_features": [[0], [1]]},  # the file did not load
        {"learning_rate": np.float32(0.5), "random_state": np.random.RandomState(1)},
    ],
    ids=["class_weight", "n_estimators", "preprocessing", "nested_list", "numpy_values"],
)
def test_parameters_changed_after_fit_do_not_reach_the_file(data, tmp_path, changed):
    # the file records the parameters the model was fitted with, whatever get_params now says
    X, y = data
    frame = pd.DataFrame(X, columns=["f0", "f1", "f2", "f3"]).assign(
        colour=np.array(["red", "blue", "green"])[y]
    )
    model = ArdentreeClassifier(**SMALL).fit(frame, y)
    fitted_with = model.get_params()
    model.set_params(**changed)
    model.save_model(tmp_path / "m")
    loaded = ArdentreeClassifier.load_model(tmp_path / "m")
    assert loaded.get_params() == fitted_with
    assert np.array_equal(loaded.predict_proba(frame), model.predict_proba(frame))


def test_files_of_format_2_load_without_importances(classifier, data, saved):
    saved.write_bytes(as_format_2(saved.read_bytes()))
    frame = pd.DataFrame(data[0], columns=["f0", "f1", "f2", "f3"])
    reason = (
        "this ArdentreeClassifier has no feature_importances_: it comes from a model file (or a "
        "pickle) made before they were stored with the model, and they are measured on the "
        "training rows, which neither holds; refit the model to get them"
    )
    for _ in range(2):  # loaded, then saved in the current format and loaded again
        loaded = ArdentreeClassifier.load_model(saved)
        assert np.array_equal(loaded.predict_proba(frame), classifier.predict_proba(frame))
        with pytest.raises(AttributeError, match=f"^{re.escape(reason)}$"):
            loaded.feature_importances_  # noqa: B018
        # their history was the validation loss alone, and their scores are unknown
        assert loaded.evals_result_ == {
            "validation": {"log_loss": list(classifier.validation_loss_)}
        }
        assert not hasattr(loaded, "best_score_")
        loaded.save_model(saved)
    assert split_file(saved.read_bytes())[0]["format"] == _io.FORMAT_VERSION
    assert loaded.fit(frame, classifier.predict(frame)).feature_importances_.sum() == pytest.approx(
        1
    )


def test_regressor_round_trip(data, tmp_path):
    X, y = data
    model = ArdentreeRegressor(reg_lambda=1.5, **SMALL).fit(X, y * 2.5)
    model.save_model(tmp_path / "r")
    loaded = ardentree.load_model(tmp_path / "r")
    assert type(loaded) is ArdentreeRegressor
    assert np.array_equal(loaded.predict(X), model.predict(X))
    # reg_lambda is not in the core's stream but is in the file's parameters
    assert loaded.reg_lambda == 1.5
    assert np.array_equal(loaded.fit(X, y * 2.5).predict(X), model.predict(X))


@pytest.mark.parametrize("cls", [ArdentreeClassifier, ArdentreeRegressor])
def test_a_package_split_mode_saves_loads_and_pickles_bit_for_bit(data, tmp_path, cls):
    X, y = data
    model = cls(validation_fraction=0.2, **{**SMALL, "split_mode": "multi"}).fit(X, y)
    model.save_model(tmp_path / "m")
    meta, core = split_file((tmp_path / "m").read_bytes())
    assert meta["params"]["split_mode"] == "multi" and meta["format"] == 4
    # the core holds its stand-in, hybrid_sampled (code 2), which prediction does not read;
    # the stream's split_mode follows the magic, three int32, an int32 pair and two float64
    assert struct.unpack_from("<i", core, 7 + 4 + 8 + 4 + 4 + 4 + 8)[0] == 2
    loaded = ardentree.load_model(tmp_path / "m")
    pickled = pickle.loads(pickle.dumps(model))
    raw = "decision_function" if cls is ArdentreeClassifier else "predict"
    for other in (loaded, pickled):
        assert other.split_mode == "multi"
        assert getattr(other, raw)(X).tobytes() == getattr(model, raw)(X).tobytes()
        assert other._core.to_bytes() == model._core.to_bytes()
    # refitting the loaded model grows the same trees again
    assert loaded.fit(X, y)._core.to_bytes() == model._core.to_bytes()
    # a file of an older format cannot name it
    (tmp_path / "m").write_bytes(as_format((tmp_path / "m").read_bytes(), 3))
    refused(
        tmp_path / "m",
        "model file metadata is corrupt (params split_mode 'multi' is not a split mode of "
        "format 3)",
        cls,
    )


def test_the_digest_covers_metadata_and_core(classifier, saved):
    blob = saved.read_bytes()
    meta, core = split_file(blob)
    assert meta["format"] == _io.FORMAT_VERSION and "core_sha256" not in meta
    assert core == classifier._core.to_bytes()
    assert blob[-32:] == hashlib.sha256(blob[:-32]).digest()
    assert blob == ardentree._io.encode_model(classifier)


def test_format_1_files_still_load(classifier, data, saved):
    frame = pd.DataFrame(data[0], columns=["f0", "f1", "f2", "f3"])
    saved.write_bytes(as_format_1(saved.read_bytes()))
    loaded = ArdentreeClassifier.load_model(saved)
    assert np.array_equal(loaded.predict_proba(frame), classifier.predict_proba(frame))
    # format 1 predates preprocessing: its models took X as it was
    assert loaded.get_params() == dict(classifier.get_params(), missing="native")
    assert np.array_equal(loaded.validation_loss_, classifier.validation_loss_)
    # their checksum covers the core stream
    blob = saved.read_bytes()
    saved.write_bytes(flip(blob, len(blob) - 1))
    refused(saved, "model file is corrupt (checksum mismatch)")


@pytest.mark.parametrize("version", range(1, _io.FORMAT_VERSION + 1))
def test_a_file_of_every_format_loads(classifier, data, saved, version):
    # a key declared only for the formats that existed when it was added made every file of
    # the next format fail to load
    frame = pd.DataFrame(data[0], columns=["f0", "f1", "f2", "f3"])
    saved.write_bytes(as_format(saved.read_bytes(), version))
    loaded = ArdentreeClassifier.load_model(saved)
    assert np.array_equal(loaded.predict_proba(frame), classifier.predict_proba(frame))
    assert loaded.best_iteration_ == classifier.best_iteration_
    assert hasattr(loaded, "feature_importances_") == (version >= 3)
    # best_score_ is the history at the kept iteration in every format that has one
    if version >= 3:
        assert loaded.best_score_ == classifier.best_score_
    assert (loaded._leaf_statistics is not None) == (version >= 4)


def with_statistics(blob, statistics, length=None):
    """The file with other leaf statistics (and their length, or ``length``), resealed."""
    meta, core = split_file(blob)
    meta["leaf_statistics"] = len(statistics) if length is None else length
    return sealed(json.dumps(meta).encode(), core, statistics)


def negated_first_cover(blob):
    statistics = bytearray(statistics_of(blob))
    statistics[7] ^= 0x80  # the sign bit of the first leaf's cover
    return with_statistics(blob, bytes(statistics))


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (
            lambda b: with_statistics(b, statistics_of(b)[:-8]),
            "model file is corrupt (the leaf statistics hold {values_short} values, not whole rows "
            "of 6)",
        ),
        (
            lambda b: with_statistics(b, statistics_of(b)[: -6 * 8]),
            "model file is corrupt (leaf_statistics must have shape ({leaves}, 6), as "
            "leaf_statistics(estimator, ...) returns it)",
        ),
        (
            negated_first_cover,
            "model file is corrupt (leaf_statistics must have finite, non-negative covers)",
        ),
        (
            lambda b: with_statistics(b, statistics_of(b), length=8 * len(b)),
            "model file metadata is corrupt (leaf_statistics exceeds the file)",
        ),
        (
            lambda b: with_statistics(b, statistics_of(b), length=12),
            "model file metadata is corrupt (leaf_statistics must be null or a byte count, a "
            "multiple of 8)",
        ),
    ],
    ids=["a_value_short", "a_leaf_short", "negative_cover", "longer_than_the_file", "not_whole"],
)
def test_leaf_statistics_must_fit_the_trees(classifier, saved, change, message):
    blob = saved.read_bytes()
    leaves = len(classifier._leaf_statistics)
    saved.write_bytes(change(blob))
    refused(saved, message.format(leaves=leaves, values_short=leaves * 6 - 1))


def test_a_model_without_statistics_saves_and_loads_without_them(classifier, data, saved):
    saved.write_bytes(as_format(saved.read_bytes(), 3))
    loaded = ArdentreeClassifier.load_model(saved)
    loaded.save_model(saved)
    assert split_file(saved.read_bytes())[0]["leaf_statistics"] is None
    assert ArdentreeClassifier.load_model(saved)._leaf_statistics is None


# Damaged, hostile and foreign files ----------------------------------------------------

CORRUPTIONS = [
    # (case, how the file is damaged, the message after "PATH: ")
    ("empty", lambda b: b"", "not an ardentree model file"),
    ("csv", lambda b: b"a,b\n1,2\n", "not an ardentree model file"),
    (
        "bare_core_stream",
        core_of,
        "a bare core stream, not an ardentree model file (use the core's from_bytes)",
    ),
    ("header_only", lambda b: b[:10], "not an ardentree model file"),
    ("truncated_metadata", lambda b: b[:40], "model file is truncated"),
    (
        "metadata_byte_damaged",
        lambda b: b[:12] + b"\xff" + b[13:],
        "model file is corrupt (checksum mismatch)",
    ),
    (
        "core_byte_flipped",
        lambda b: flip(b, len(b) - 40),
        "model file is corrupt (checksum mismatch)",
    ),
    (
        "digest_byte_flipped",
        lambda b: flip(b, len(b) - 1),
        "model file is corrupt (checksum mismatch)",
    ),
    ("truncated_core", lambda b: b[:-1], "model file is corrupt (checksum mismatch)"),
    ("bytes_appended", lambda b: b + b"\0", "model file is corrupt (checksum mismatch)"),
    (
        "future_format",
        lambda b: rewrite_metadata(b, lambda m: m.update(format=_io.FORMAT_VERSION + 1)),
        f"unsupported model file format {_io.FORMAT_VERSION + 1}",
    ),
    (
        "format_1_with_a_digest",
        lambda b: rewrite_metadata(b, lambda m: m.update(format=1)),
        "model file metadata is corrupt (format 1 with a digest)",
    ),
    (
        "metadata_length_beyond_file",
        lambda b: b[:8] + struct.pack("<I", len(b)) + b[12:],
        "model file is truncated",
    ),
    (
        "metadata_length_huge",
        lambda b: b[:8] + struct.pack("<I", 2**32 - 1) + b[12:],
        "model file metadata is corrupt (longer than 67108864 bytes)",
    ),
    # damage behind a matching digest must still be refused, not crash
    (
        "core_cut_resealed",
        lambda b: with_core(b, core_of(b)[:-1]),
        "model file is corrupt (Ardentree deserialize: unexpected end of buffer)",
    ),
    (
        "regressor_core_resealed",
        lambda b: with_core(
            b, ArdentreeRegressor().fit(np.eye(12), np.arange(12.0))._core.to_bytes()
        ),
        "model file is corrupt (Ardentree deserialize: invalid magic header)",
    ),
]


@pytest.mark.parametrize(
    ("damage", "message"), [c[1:] for c in CORRUPTIONS], ids=[c[0] for c in CORRUPTIONS]
)
def test_damaged_files_are_refused(saved, damage, message):
    saved.write_bytes(damage(saved.read_bytes()))
    refused(saved, message)


def test_one_flipped_bit_anywhere_is_refused(data, tmp_path):
    # One bit turned the label "yes" into "xes" and changed 48 of 100 predictions, unseen,
    # when the checksum covered the core stream only. Now every bit of the file counts.
    X, y = data
    model = ArdentreeClassifier(**SMALL).fit(X, np.array(["no", "yes", "yes"])[y])
    blob = ardentree._io.encode_model(model)
    (length,) = struct.unpack_from("<I", blob, 8)
    label = blob.index(b'"yes"', 12) + 1
    assert flip(blob, label, 0)[label : label + 3] == b"xes"
    decode = ardentree._io.decode_model
    # every bit of the header and the metadata, every 7th byte of the core and digest
    offsets = list(range(12 + length)) + list(range(12 + length, len(blob), 7))
    seen = set()
    for offset in offsets:
        for bit in range(8):
            with pytest.raises(ValueError) as caught:
                decode(flip(blob, offset, bit), "m")
            message = str(caught.value)
            if offset >= 12:
                assert message == "m: model file is corrupt (checksum mismatch)", (offset, bit)
            seen.add(message)
    # the magic and the length field have messages of their own
    assert seen == {
        "m: not an ardentree model file",
        "m: model file is truncated",
        "m: model file metadata is corrupt (longer than 67108864 bytes)",
        "m: model file is corrupt (checksum mismatch)",
    }


HOSTILE_METADATA = [
    # (case, the metadata text (or a change to it) behind a matching digest, message)
    (
        "deep_nesting",
        lambda b: sealed(b"[" * 100_000 + b"]" * 100_000, core_of(b)),
        "model file metadata is corrupt (nested more than 16 levels deep, or unbalanced)",
    ),
    (
        "deep_in_a_field",
        lambda b: replace_in_metadata(
            b,
            b'"package_version": ',
            b'"x": ' + b"[" * 17 + b"]" * 17 + b', "package_version": ',
        ),
        "model file metadata is corrupt (nested more than 16 levels deep, or unbalanced)",
    ),
    (
        "length_beyond_sealed_file",
        lambda b: sealed_with_length(b, 10**6),
        "model file is corrupt (metadata length exceeds the file)",
    ),
    (
        "unbalanced",
        lambda b: sealed(b'{"a": [}', core_of(b)),
        "model file metadata is corrupt (nested more than 16 levels deep, or unbalanced)",
    ),
    (
        "not_utf8",
        lambda b: sealed(b'{"a": "\xff"}', core_of(b)),
        "model file metadata is corrupt (not valid JSON: 'utf-8' codec can't decode byte 0xff "
        "in position 7: invalid start byte)",
    ),
    (
        "not_json",
        lambda b: sealed(b"{'format': 2}", core_of(b)),
        "model file metadata is corrupt (not valid JSON: Expecting property name enclosed in "
        "double quotes: line 1 column 2 (char 1))",
    ),
    (
        "too_many_digits",
        lambda b: replace_in_metadata(
            b, b'"best_iteration": 12', b'"best_iteration": ' + b"9" * 5000
        ),
        "model file metadata is corrupt (not valid JSON: Exceeds the limit (4300 digits) for "
        "integer string conversion: value has 5000...)",
    ),
    (
        "a_list",
        lambda b: sealed(b"[2]", core_of(b)),
        "model file metadata is corrupt (not a JSON object)",
    ),
    (
        "duplicate_key",
        lambda b: replace_in_metadata(
            b,
            f'"format": {_io.FORMAT_VERSION}'.encode(),
            f'"format": {_io.FORMAT_VERSION}, "format": {_io.FORMAT_VERSION}'.encode(),
        ),
        "model file metadata is corrupt (a key appears twice)",
    ),
    (
        "best_iteration_infinity",
        lambda b: replace_in_metadata(b, b'"best_iteration": 12', b'"best_iteration": Infinity'),
        "model file metadata is corrupt (best_iteration must be an integer in [0, 2147483647], "
        "got inf)",
    ),
    (
        "best_iteration_nan",
        lambda b: replace_in_metadata(b, b'"best_iteration": 12', b'"best_iteration": NaN'),
        "model file metadata is corrupt (best_iteration must be an integer in [0, 2147483647], "
        "got nan)",
    ),
    (
        "best_iteration_float",
        lambda b: replace_in_metadata(b, b'"best_iteration": 12', b'"best_iteration": 1e400'),
        "model file metadata is corrupt (best_iteration must be an integer in [0, 2147483647], "
        "got inf)",
    ),
    (
        "best_iteration_bool",
        lambda b: rewrite_metadata(b, lambda m: m.update(best_iteration=True)),
        "model file metadata is corrupt (best_iteration must be an integer in [0, 2147483647], "
        "got True)",
    ),
    (
        "best_beyond_n_estimators",
        lambda b: rewrite_metadata(b, lambda m: m.update(best_iteration=13, validation_loss=[])),
        "model file metadata is corrupt (best_iteration 13 exceeds n_estimators 12)",
    ),
    (
        "losses_beyond_n_estimators",
        lambda b: rewrite_metadata(b, lambda m: m.update(validation_loss=[0.5] * 13)),
        "model file metadata is corrupt (validation_loss has 13 entries for n_estimators 12)",
    ),
    (
        "best_beyond_losses",
        lambda b: rewrite_metadata(b, lambda m: m.update(validation_loss=m["validation_loss"][:3])),
        "model file metadata is corrupt (best_iteration 12 exceeds the 3 validation losses)",
    ),
    (
        "estimator_list",
        lambda b: rewrite_metadata(b, lambda m: m.update(estimator=["ArdentreeClassifier"])),
        "model file metadata is corrupt (estimator must be one of ArdentreeRegressor, "
        "ArdentreeClassifier, got ['ArdentreeClassifier'])",
    ),
    (
        "unknown_estimator",
        lambda b: rewrite_metadata(b, lambda m: m.update(estimator="os")),
        "model file metadata is corrupt (estimator must be one of ArdentreeRegressor, "
        "ArdentreeClassifier, got 'os')",
    ),
    (
        "missing_entry",
        lambda b: rewrite_metadata(b, lambda m: m.pop("best_iteration")),
        "model file metadata is corrupt (no best_iteration entry)",
    ),
    (
        "unexpected_entry",
        lambda b: rewrite_metadata(b, lambda m: m.update(evil=1)),
        "model file metadata is corrupt (unexpected entry 'evil')",
    ),
    (
        "format_1_entry_in_format_2",
        lambda b: rewrite_metadata(b, lambda m: m.update(core_length=1)),
        "model file metadata is corrupt (unexpected entry 'core_length')",
    ),
    (
        "package_version_long",
        lambda b: rewrite_metadata(b, lambda m: m.update(package_version="9" * 65)),
        "model file metadata is corrupt (package_version must be a string of at most 64 "
        "characters, got '999999999999999999999999999999999999...)",
    ),
    (
        "params_list",
        lambda b: rewrite_metadata(b, lambda m: m.update(params=[1])),
        "model file metadata is corrupt (params must be an object of numbers, strings, nulls and "
        "lists of names or indices)",
    ),
    # a list of column names or indices is a value (categorical_features); nothing deeper is
    (
        "param_nested_list",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(categorical_features=[["a"]])),
        "model file metadata is corrupt (params must be an object of numbers, strings, nulls and "
        "lists of names or indices)",
    ),
    (
        "param_list",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(max_depth=[3])),
        "model file metadata is corrupt (The 'max_depth' parameter of ArdentreeClassifier must be "
        "an int in the range [0, 2147483647]. Got [3] instead.)",
    ),
    (
        "bad_param",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(max_depth=-2)),
        "model file metadata is corrupt (The 'max_depth' parameter of ArdentreeClassifier must be "
        "an int in the range [0, 2147483647]. Got -2 instead.)",
    ),
    (
        "param_huge_integer",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(learning_rate=10**400)),
        "model file metadata is corrupt (The 'learning_rate' parameter of ArdentreeClassifier "
        "must be a float in the range (0.0, inf). Got inf instead.)",
    ),
    (
        "param_type",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(max_depth="3")),
        "model file metadata is corrupt (The 'max_depth' parameter of ArdentreeClassifier must be "
        "an int in the range [0, 2147483647]. Got '3' instead.)",
    ),
    (
        "unknown_param",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(evil=1)),
        "model file metadata is corrupt (params has an unknown parameter 'evil')",
    ),
    (
        "n_features_text",
        lambda b: rewrite_metadata(b, lambda m: m.update(n_features_in="4")),
        "model file metadata is corrupt (n_features_in must be an integer in [1, 2147483647], "
        "got '4')",
    ),
    (
        "n_features_disagree",
        lambda b: rewrite_metadata(b, lambda m: m.update(n_features_in=3, feature_names_in=None)),
        "model file metadata is corrupt (n_features_in is 3 but preprocessing has 4 columns)",
    ),
    (
        "names_not_strings",
        lambda b: rewrite_metadata(b, lambda m: m.update(feature_names_in=[1, 2, 3, 4])),
        "model file metadata is corrupt (feature_names_in must be null or a list of strings)",
    ),
    # a JSON escape can spell a lone surrogate, which no CSV writer or string array takes
    (
        "names_lone_surrogate",
        lambda b: rewrite_metadata(
            b, lambda m: m.update(feature_names_in=["\ud800", "b", "c", "d"])
        ),
        "model file metadata is corrupt (feature_names_in must be null or a list of strings)",
    ),
    # found by the fuzz of values of the right type: loaded, then every prediction refused
    (
        "names_repeated",
        lambda b: rewrite_metadata(b, lambda m: m.update(feature_names_in=["a", "b", "c", "a"])),
        "model file metadata is corrupt (feature_names_in must be distinct)",
    ),
    (
        "names_count",
        lambda b: rewrite_metadata(b, lambda m: m.update(feature_names_in=["a", "b", "c"])),
        "model file metadata is corrupt (feature_names_in has 3 names for 4 features)",
    ),
    (
        "losses_text",
        lambda b: rewrite_metadata(b, lambda m: m.update(validation_loss=["0.5"])),
        "model file metadata is corrupt (validation_loss must be a list of numbers)",
    ),
    (
        "losses_huge_integer",
        lambda b: rewrite_metadata(b, lambda m: m.update(validation_loss=[10**400])),
        "model file metadata is corrupt (validation_loss must be a list of numbers)",
    ),
    (
        "importances_count",
        lambda b: rewrite_metadata(b, lambda m: m.update(feature_importances=[0.5, 0.5])),
        "model file metadata is corrupt (feature_importances has 2 entries for 4 features)",
    ),
    (
        "importances_negative",
        lambda b: rewrite_metadata(b, lambda m: m.update(feature_importances=[1.5, -0.5, 0, 0])),
        "model file metadata is corrupt (feature_importances must be a list of numbers in [0, 1])",
    ),
    (
        "importances_nan",
        lambda b: rewrite_metadata(
            b, lambda m: m.update(feature_importances=[float("nan"), 1.0, 0, 0])
        ),
        "model file metadata is corrupt (feature_importances must be a list of numbers in [0, 1])",
    ),
    # the sum of the shares overflowed: "unexpected OverflowError" from the command line
    (
        "importances_huge",
        lambda b: rewrite_metadata(b, lambda m: m.update(feature_importances=[1e308, 1e308, 0, 0])),
        "model file metadata is corrupt (feature_importances must be a list of numbers in [0, 1])",
    ),
    (
        "importances_not_shares",
        lambda b: rewrite_metadata(b, lambda m: m.update(feature_importances=[0.5, 0.1, 0, 0])),
        "model file metadata is corrupt (feature_importances must sum to 1 or be all zeros, "
        "got a sum of 0.6)",
    ),
    (
        "best_score_list",
        lambda b: rewrite_metadata(b, lambda m: m.update(best_score=[0.5])),
        "model file metadata is corrupt (best_score must be null or {set name: {metric name: "
        "number}})",
    ),
    (
        "best_score_names",
        lambda b: rewrite_metadata(b, lambda m: m.update(best_score={"validation": {"r2": 0.5}})),
        "model file metadata is corrupt (best_score is not every metric of every evaluation set "
        "at best_iteration)",
    ),
    # best_score is the history at the kept iteration, not any number
    (
        "best_score_value",
        lambda b: rewrite_metadata(b, lambda m: m["best_score"]["validation"].update(log_loss=2)),
        "model file metadata is corrupt (best_score is not every metric of every evaluation set "
        "at best_iteration)",
    ),
    (
        "best_score_without_validation",
        lambda b: rewrite_metadata(b, lambda m: m.update(best_score={})),
        "model file metadata is corrupt (best_score is not every metric of every evaluation set "
        "at best_iteration)",
    ),
    (
        "evals_not_lists",
        lambda b: rewrite_metadata(b, lambda m: m["evals_result"].update(test={"log_loss": 1})),
        "model file metadata is corrupt (evals_result must map each set name to {metric name: "
        "list of numbers})",
    ),
    (
        "evals_other_set",
        lambda b: rewrite_metadata(b, lambda m: m["evals_result"].update(test={"log_loss": []})),
        "model file metadata is corrupt (evals_result has histories of different lengths)",
    ),
    (
        "evals_loss_name",
        lambda b: rewrite_metadata(
            b, lambda m: m["evals_result"].update(validation={"l2": m["validation_loss"]})
        ),
        "model file metadata is corrupt (best_score is not every metric of every evaluation set "
        "at best_iteration)",
    ),
    (
        "evals_disagree",
        lambda b: rewrite_metadata(
            b, lambda m: m["evals_result"]["validation"]["log_loss"].__setitem__(0, 9.0)
        ),
        "model file metadata is corrupt (validation_loss is none of the evaluation sets' "
        "histories)",
    ),
    (
        "evals_training_short",
        lambda b: rewrite_metadata(b, lambda m: m["evals_result"]["training"]["log_loss"].pop()),
        "model file metadata is corrupt (evals_result has histories of different lengths)",
    ),
    (
        "evals_beyond_n_estimators",
        lambda b: rewrite_metadata(
            b,
            lambda m: m["evals_result"].update(
                training={"log_loss": [0.5] * 13}, validation={"log_loss": [0.5] * 13}
            ),
        ),
        "model file metadata is corrupt (evals_result has 13 entries for n_estimators 12)",
    ),
    (
        "loss_record_shape",
        lambda b: rewrite_metadata(b, lambda m: m.update(loss={"name": "log_loss"})),
        'model file metadata is corrupt (loss must be {"name": loss name, "params": {name: '
        "number}})",
    ),
    # a regression loss in a classifier's file
    (
        "loss_of_another_task",
        lambda b: rewrite_metadata(b, lambda m: m.update(loss={"name": "poisson", "params": {}})),
        "model file metadata is corrupt (loss 'poisson' is not a loss of a classification model)",
    ),
    (
        "loss_disagrees_with_params",
        lambda b: rewrite_metadata(b, lambda m: m["loss"].update(name="custom")),
        "model file metadata is corrupt (loss 'custom' differs from params loss 'log_loss')",
    ),
    (
        "loss_params_unknown",
        lambda b: rewrite_metadata(b, lambda m: m["loss"].update(params={"quantile": 0.5})),
        "model file metadata is corrupt (loss params must be [] for the log_loss loss)",
    ),
    (
        "class_weight_unknown_label",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(class_weight=[["wolf", 1.0]])),
        "model file metadata is corrupt (params class_weight names 'wolf', not a class)",
    ),
    # a label of another type than the classes' is not one of them
    (
        "class_weight_label_type",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(class_weight=[[1, 1.0]])),
        "model file metadata is corrupt (params class_weight names 1, not a class)",
    ),
    (
        "class_weight_twice",
        lambda b: rewrite_metadata(
            b, lambda m: m["params"].update(class_weight=[["low", 1.0], ["low", 2.0]])
        ),
        "model file metadata is corrupt (params class_weight names a class twice)",
    ),
    (
        "class_weight_negative",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(class_weight=[["low", -1.0]])),
        "model file metadata is corrupt (params class_weight must be null, a string or a list "
        "of [label, weight] pairs with finite non-negative weights)",
    ),
    (
        "class_weight_object",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(class_weight={"low": 2.0})),
        "model file metadata is corrupt (params class_weight must be a list of [label, weight] "
        "pairs)",
    ),
    (
        "classes_missing",
        lambda b: rewrite_metadata(b, lambda m: m.pop("classes")),
        "model file metadata is corrupt (no classes entry)",
    ),
    (
        "classes_list",
        lambda b: rewrite_metadata(b, lambda m: m.update(classes=["a"])),
        'model file metadata is corrupt (classes must be an object with keys "dtype" and "values")',
    ),
    # a flipped bit made this ",U4", which NumPy's dtype parser hands to a literal evaluator
    (
        "dtype_comma",
        lambda b: rewrite_metadata(b, lambda m: m["classes"].update(dtype=",U4")),
        "model file metadata is corrupt (classes dtype must be one of |b1, |O, |i1, <i2, <i4, "
        "<i8, |u1, <u2, <u4, <u8, <f2, <f4, <f8 or <U<width>, got ',U4')",
    ),
    (
        "dtype_record",
        lambda b: rewrite_metadata(b, lambda m: m["classes"].update(dtype=[["a", "<i8"]])),
        "model file metadata is corrupt (classes dtype must be one of |b1, |O, |i1, <i2, <i4, "
        "<i8, |u1, <u2, <u4, <u8, <f2, <f4, <f8 or <U<width>, got [['a', '<i8']])",
    ),
    (
        "labels_of_other_dtype",
        lambda b: rewrite_metadata(b, lambda m: m["classes"].update(dtype="<i8")),
        "model file metadata is corrupt (classes values must be a non-empty list of labels of "
        "dtype <i8)",
    ),
    (
        "label_out_of_range",
        lambda b: rewrite_metadata(
            b, lambda m: m["classes"].update(dtype="|i1", values=[1, 2, 300])
        ),
        "model file metadata is corrupt (classes values must be a non-empty list of labels of "
        "dtype |i1)",
    ),
    (
        "labels_not_distinct",
        lambda b: rewrite_metadata(b, lambda m: m["classes"].update(values=["a", "b", "a"])),
        "model file metadata is corrupt (classes values must be distinct)",
    ),
    (
        "label_count",
        lambda b: rewrite_metadata(b, lambda m: m["classes"]["values"].pop()),
        "model file metadata is corrupt (classes has 2 labels but the core stream has 3 classes)",
    ),
]


@pytest.mark.parametrize(
    ("damage", "message"), [c[1:] for c in HOSTILE_METADATA], ids=[c[0] for c in HOSTILE_METADATA]
)
def test_hostile_metadata_is_refused(saved, damage, message):
    saved.write_bytes(damage(saved.read_bytes()))
    refused(saved, message)


# Cases that are not JSON, that rewrite the header, or that format 1 allows.
NOT_FORMAT_1 = {
    "deep_nesting",
    "length_beyond_sealed_file",
    "unbalanced",
    "not_utf8",
    "not_json",
    "too_many_digits",
    "a_list",
    "duplicate_key",
    "format_1_entry_in_format_2",
    # entries that format 1 does not have, or holds in another form
    "importances_count",
    "importances_negative",
    "importances_nan",
    "importances_huge",
    "importances_not_shares",
    "best_score_list",
    "best_score_names",
    "best_score_value",
    "best_score_without_validation",
    "evals_not_lists",
    "evals_other_set",
    "evals_loss_name",
    "evals_disagree",
    "evals_training_short",
    "evals_beyond_n_estimators",
    "loss_record_shape",
    "loss_of_another_task",
    "loss_disagrees_with_params",
    "loss_params_unknown",
    "class_weight_twice",  # one key of a JSON object
    "class_weight_object",  # what format 1 wrote
}
# Without a digest, metadata that cannot be parsed is a damaged file of whichever format.
FORMAT_1_MESSAGES = {
    "deep_in_a_field": "model file is corrupt (checksum mismatch)",
    # a class_weight of format 1 is an object whose keys are the labels as JSON wrote them
    "class_weight_unknown_label": "model file metadata is corrupt (params class_weight names "
    "'wolf', which is not exactly one class)",
    "class_weight_label_type": "model file metadata is corrupt (params class_weight names "
    "'1', which is not exactly one class)",
    # without preprocessing, the core stream's columns are the features
    "n_features_disagree": "model file metadata is corrupt (n_features_in is 3 but the core "
    "stream has 4)",
}
FORMAT_1_CASES = [
    (case, damage, FORMAT_1_MESSAGES.get(case, message))
    for case, damage, message in HOSTILE_METADATA
    if case not in NOT_FORMAT_1
]


@pytest.mark.parametrize(
    ("damage", "message"), [c[1:] for c in FORMAT_1_CASES], ids=[c[0] for c in FORMAT_1_CASES]
)
def test_format_1_metadata_is_checked_too(saved, damage, message):
    # format 1 had no digest over the metadata, so its fields face the same checks
    saved.write_bytes(as_format_1(damage(saved.read_bytes())))
    refused(saved, message)


@pytest.fixture(scope="module")
def mixed(data):
    """A model that learned fill values, an indicator and categories, one of them rare."""
    X, y = data
    frame = pd.DataFrame(X, columns=["f0", "f1", "f2", "f3"]).drop(columns="f3")
    frame.loc[::5, "f1"] = np.nan
    colour = np.array(["red", "blue"], dtype=object)[(y > 0).astype(int)]
    colour[:2] = "rare"  # two rows, fewer than a leaf's three: infrequent, as is the one NaN
    colour[2] = np.nan
    frame["colour"] = pd.Categorical(colour)
    model = ArdentreeClassifier(**SMALL).fit(frame, y)
    assert model._core_feature_names()[3:] == [
        "f1_observed",
        "colour=blue",
        "colour=red",
        "colour=infrequent",
    ]
    return model, frame


def preprocessing(change):
    """A change to the metadata's preprocessing entry."""
    return lambda b: rewrite_metadata(b, lambda m: change(m["preprocessing"]))


CORRUPT = "model file metadata is corrupt "
KEYS = (
    "categorical_columns, categories, fill_values, indicator_columns, infrequent, kinds, "
    "missing, n_rows, numeric_columns"
)
LEVELS = "must be a list of strings, numbers, booleans and nulls"
HOSTILE_PREPROCESSING = [
    # (case, a change to the preprocessing entry, message after "corrupt ")
    ("a_list", lambda p: p.clear(), f"(preprocessing must be an object with the keys {KEYS})"),
    (
        "extra_key",
        lambda p: p.update(scaler=1),
        f"(preprocessing must be an object with the keys {KEYS})",
    ),
    (
        "missing_mode",
        lambda p: p.update(missing="mean"),
        "(preprocessing missing must be one of impute, error, native)",
    ),
    (
        "columns_unsorted",
        lambda p: p.update(numeric_columns=[1, 0, 2]),
        "(preprocessing numeric_columns must be an ascending list of column indices)",
    ),
    (
        "column_bool",
        lambda p: p.update(numeric_columns=[False, 1, 2]),
        "(preprocessing numeric_columns must be an ascending list of column indices)",
    ),
    (
        "column_twice",
        lambda p: p.update(categorical_columns=[2]),
        "(preprocessing numeric_columns and categorical_columns must hold every column once)",
    ),
    (
        "fill_nan",
        lambda p: p["fill_values"].__setitem__(0, float("nan")),
        "(preprocessing fill_values must be a list of finite numbers)",
    ),
    (
        "fill_count",
        lambda p: p["fill_values"].pop(),
        '(preprocessing fill_values must have one value per numeric column with missing="impute" '
        "and none otherwise)",
    ),
    (
        "fills_for_native",
        lambda p: p.update(missing="native"),
        '(preprocessing fill_values must have one value per numeric column with missing="impute" '
        "and none otherwise)",
    ),
    (
        "indicator_of_categorical",
        lambda p: p.update(indicator_columns=[1, 3]),
        '(preprocessing indicator_columns must be numeric columns, with missing="impute")',
    ),
    (
        "categories_count",
        lambda p: p["categories"].append(["x"]),
        "(preprocessing categories and infrequent must have one list per categorical column)",
    ),
    (
        "level_list",
        lambda p: p["categories"][0].append(["x"]),
        f"(preprocessing categories[0] {LEVELS})",
    ),
    (
        "level_nan",
        lambda p: p["categories"][0].append(float("nan")),
        f"(preprocessing categories[0] {LEVELS})",
    ),
    (
        "level_surrogate",
        lambda p: p["categories"][0].append("\ud800"),
        f"(preprocessing categories[0] {LEVELS})",
    ),
    (
        "level_huge",
        lambda p: p["categories"][0].append(2**64),
        f"(preprocessing categories[0] {LEVELS})",
    ),
    (
        "levels_repeated",
        lambda p: p["categories"][0].insert(0, "blue"),
        "(preprocessing categories[0] must be distinct)",
    ),
    # 1 and true are one level to the encoder
    (
        "levels_equal",
        lambda p: p["categories"].__setitem__(0, [1, True, None, 2]),
        "(preprocessing categories[0] must be distinct)",
    ),
    (
        "levels_mixed",
        lambda p: p["categories"][0].insert(0, 1),
        "(preprocessing categories[0] mixes strings and numbers)",
    ),
    (
        "missing_level_first",
        lambda p: p["categories"][0].insert(0, p["categories"][0].pop()),
        "(preprocessing categories[0] must have the missing level last)",
    ),
    (
        "no_levels",
        lambda p: p["categories"][0].clear(),
        "(preprocessing categories[0] must not be empty)",
    ),
    (
        "rare_unknown",
        lambda p: p["infrequent"][0].append("green"),
        "(preprocessing infrequent[0] must be levels of categories[0])",
    ),
    # what no fit can produce: more levels than rows to have them, a kind the levels are not
    (
        "levels_beyond_rows",
        lambda p: p.update(n_rows=3),
        "(preprocessing categories[0] has 4 levels, more than the 3 training rows)",
    ),
    (
        "no_rows",
        lambda p: p.update(n_rows=0),
        "(preprocessing n_rows must be null or an integer in [1, 2147483647])",
    ),
    (
        "kind_of_other_levels",
        lambda p: p.update(kinds=["int"]),
        "(preprocessing kinds[0] is int, but categories[0] holds levels of kind str)",
    ),
    (
        "kind_unknown",
        lambda p: p.update(kinds=["date"]),
        "(preprocessing kinds[0] must be null or one of bool, int, float, str)",
    ),
    (
        "kinds_count",
        lambda p: p.update(kinds=["str", "str"]),
        "(preprocessing kinds must have one entry per categorical column)",
    ),
    # consistent in itself, but not with the core stream's columns (n_features_disagree above
    # is the case of the feature count)
    (
        "one_level_fewer",
        lambda p: p["categories"][0].remove("blue"),
        "(preprocessing gives 6 columns but the core stream has 7)",
    ),
]


@pytest.mark.parametrize(
    ("change", "message"),
    [c[1:] for c in HOSTILE_PREPROCESSING],
    ids=[c[0] for c in HOSTILE_PREPROCESSING],
)
def test_hostile_preprocessing_is_refused(mixed, tmp_path, change, message):
    model, _ = mixed
    path = tmp_path / "m"
    model.save_model(path)
    path.write_bytes(preprocessing(change)(path.read_bytes()))
    refused(path, CORRUPT + message)


def test_more_one_hot_columns_than_max_categories_is_refused(mixed, tmp_path):
    model, _ = mixed
    model.save_model(tmp_path / "m")
    (tmp_path / "m").write_bytes(
        rewrite_metadata(
            (tmp_path / "m").read_bytes(), lambda m: m["params"].update(max_categories=2)
        )
    )
    refused(
        tmp_path / "m",
        CORE_COLUMNS_MESSAGE.format(width=3, limit=2),
    )
    # a model loaded from a file of format 3 is saved without the rows its levels came
    # from, and its parameters may be those of a set_params after its fit: not checked
    (tmp_path / "m").write_bytes(as_format((tmp_path / "m").read_bytes(), 3))
    old = ArdentreeClassifier.load_model(tmp_path / "m")
    old.save_model(tmp_path / "again")
    assert ArdentreeClassifier.load_model(tmp_path / "again")._preprocessor.n_rows is None


CORE_COLUMNS_MESSAGE = (
    "model file metadata is corrupt (preprocessing categories[0] gives {width} one-hot "
    "columns, more than max_categories {limit})"
)


def hostile_levels(n_levels):
    """A model file (format 3, which records no training rows) whose one categorical
    column lists ``n_levels`` levels, each of its own one-hot column, over a core of no trees
    that claims that many features: 2 MB for 200,000 levels, with a digest that matches."""
    # a split mode that files of format 3 can name
    model = ArdentreeRegressor(n_estimators=0, min_samples_leaf=1, split_mode="hybrid_sampled").fit(
        pd.DataFrame({"c": list("abcdefg") * 3}), np.arange(21.0)
    )
    blob = ardentree._io.encode_model(model)
    meta, core = split_file(blob)
    assert core.count(struct.pack("<i", 7)) == 2  # the feature count, in the header and model
    core = core.replace(struct.pack("<i", 7), struct.pack("<i", n_levels))
    levels = [f"l{i:07d}" for i in range(n_levels)]
    meta["preprocessing"].update(categories=[levels], infrequent=[[]])
    meta["params"]["max_categories"] = n_levels
    return as_format(sealed(json.dumps(meta).encode(), core), 3)


def test_hostile_levels_are_encoded_block_by_block(tmp_path):
    # 10**6 levels loaded in 5 s (an encoder fitted on two rows of each), and predicting 200
    # rows of one text column built their 200 x 10**6 matrix at once: 2.3 GB
    import tracemalloc

    n_levels = 200_000
    path = tmp_path / "m"
    path.write_bytes(hostile_levels(n_levels))
    model = ardentree.load_model(path)
    rows = pd.DataFrame({"c": [f"l{i:07d}" for i in range(0, 2 * n_levels, 1000)]})
    tracemalloc.start()
    try:
        prediction = model.predict(rows)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert prediction.shape == (400,) and (prediction == prediction[0]).all()
    # a whole matrix would be 400 x 200,000 doubles, 640 MB; a block is at most 32 MB
    assert peak < 100 * 2**20, peak / 2**20


def test_learned_preprocessing_round_trips(mixed, tmp_path):
    model, frame = mixed
    model.save_model(tmp_path / "m")
    meta, _ = split_file((tmp_path / "m").read_bytes())
    # plain JSON values: the levels, the missing one as null, never a pickle
    assert meta["preprocessing"]["categories"] == [["blue", "rare", "red", None]]
    assert meta["preprocessing"]["infrequent"] == [["rare", None]]
    loaded = ArdentreeClassifier.load_model(tmp_path / "m")
    assert np.array_equal(loaded.predict_proba(frame), model.predict_proba(frame))


def test_a_huge_feature_count_costs_nothing_until_rows_arrive(tmp_path, no_blocking):
    # A core stream of no trees is a few bytes whatever feature count it states; a file
    # without preprocessing (format 2) once built a list of every column index on loading:
    # 2**31 of them
    core = ArdentreeRegressor(n_estimators=0).fit(np.eye(7), np.arange(7.0))._core.to_bytes()
    huge = core.replace(struct.pack("<i", 7), struct.pack("<i", 2**31 - 1))
    assert core.count(struct.pack("<i", 7)) == 2

    def claim(meta):
        older = older_metadata(meta, 2)
        meta.clear()
        meta.update(older, n_features_in=2**31 - 1)

    path = tmp_path / "m"
    ArdentreeRegressor(n_estimators=0, split_mode="hybrid_sampled").fit(
        np.eye(7), np.arange(7.0)
    ).save_model(path)
    path.write_bytes(with_core(rewrite_metadata(path.read_bytes(), claim), huge))
    with no_blocking(seconds=10):
        model = ardentree.load_model(path)
    assert model.n_features_in_ == 2**31 - 1
    with pytest.raises(ValueError, match="X has 7 features, but ArdentreeRegressor is expecting"):
        model.predict(np.eye(7))


def test_stored_label_width_is_not_trusted(saved, classifier):
    # a width of 10**8 characters would cost gigabytes if it were honoured
    saved.write_bytes(
        rewrite_metadata(saved.read_bytes(), lambda m: m["classes"].update(dtype="<U100000000"))
    )
    loaded = ArdentreeClassifier.load_model(saved)
    assert loaded.classes_.dtype == np.dtype("<U4")
    assert list(loaded.classes_) == list(classifier.classes_)


def test_labels_that_cannot_be_stored(data, tmp_path):
    X, y = data
    model = ArdentreeClassifier(**SMALL).fit(X, np.array([1.0, 2.0, 3.0], dtype=np.longdouble)[y])
    with pytest.raises(
        TypeError,
        match=r"^class labels of dtype float128 cannot be saved to a "
        r"model file$",
    ):
        model.save_model(tmp_path / "m")
    assert os.listdir(tmp_path) == []


def test_a_file_of_the_other_class_is_refused(saved):
    refused(saved, "holds an ArdentreeClassifier, not an ArdentreeRegressor", ArdentreeRegressor)


def test_a_subclass_loads_its_base_class_files(saved):
    class Mine(ArdentreeClassifier):
        pass

    assert type(Mine.load_model(saved)) is Mine


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        ardentree.load_model(tmp_path / "nothing")


# What load_model reads -----------------------------------------------------------------


@pytest.fixture
def special_files(tmp_path):
    """Paths of things that are not regular files, by kind."""
    os.mkfifo(tmp_path / "fifo")
    (tmp_path / "dir").mkdir()
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(tmp_path / "sock"))
    (tmp_path / "link_to_fifo").symlink_to(tmp_path / "fifo")
    yield {
        "fifo": (tmp_path / "fifo", "a FIFO"),
        "zero": ("/dev/zero", "a character device"),
        "null": ("/dev/null", "a character device"),
        "directory": (tmp_path / "dir", "a directory"),
        "socket": (tmp_path / "sock", "a socket"),
        "link_to_fifo": (tmp_path / "link_to_fifo", "a FIFO"),
    }
    server.close()


@pytest.mark.parametrize("kind", ["fifo", "zero", "null", "directory", "socket", "link_to_fifo"])
def test_only_regular_files_are_read(special_files, kind, no_blocking):
    # a FIFO blocked forever, /dev/zero read until MemoryError
    path, what = special_files[kind]
    with no_blocking():
        refused(path, f"is {what}, not a model file")


@pytest.mark.parametrize(
    ("head", "message"),
    [
        (b"PK\x03\x04 not a model", "not an ardentree model file"),
        # the magic of a model file, and a metadata length beyond the limit
        (
            b"ARDTPKG1" + struct.pack("<I", 2**32 - 1),
            "model file metadata is corrupt (longer than 67108864 bytes)",
        ),
    ],
    ids=["magic", "metadata_length"],
)
def test_the_header_is_checked_before_the_rest_is_read(tmp_path, no_blocking, head, message):
    # a terabyte, sparse: reading it whole would fail with MemoryError or take hours
    path = tmp_path / "huge"
    with open(path, "wb") as handle:
        handle.write(head)
        try:
            handle.truncate(2**40)
        except OSError:
            pytest.skip("the file system cannot hold a sparse terabyte")
    with no_blocking():
        refused(path, message)


def test_a_symlinked_model_loads(saved, tmp_path):
    (tmp_path / "link").symlink_to(saved)
    assert type(ardentree.load_model(tmp_path / "link")) is ArdentreeClassifier


# How save_model writes -----------------------------------------------------------------


def test_save_replaces_atomically_and_leaves_no_temporary_files(classifier, data, saved):
    X, y = data
    other = ArdentreeRegressor(**SMALL).fit(X, y)
    other.save_model(saved)
    assert type(ardentree.load_model(saved)) is ArdentreeRegressor
    assert os.listdir(saved.parent) == [saved.name]


def test_failed_saves_leave_nothing_behind(classifier, tmp_path):
    with pytest.raises(NotFittedError):
        ArdentreeClassifier().save_model(tmp_path / "unfitted")
    (tmp_path / "a_directory").mkdir()
    with pytest.raises(IsADirectoryError):
        classifier.save_model(tmp_path / "a_directory")
    with pytest.raises(FileNotFoundError) as caught:
        classifier.save_model(tmp_path / "no" / "m")
    assert caught.value.filename == str(tmp_path / "no" / "m")
    assert os.listdir(tmp_path) == ["a_directory"]


def test_save_honours_the_umask(classifier, tmp_path):
    old = os.umask(0o027)
    try:
        classifier.save_model(tmp_path / "m")
    finally:
        os.umask(old)
    assert (tmp_path / "m").stat().st_mode & 0o777 == 0o640


def test_saving_through_a_symlink_twice_keeps_the_link_and_the_mode(classifier, data, tmp_path):
    # the link was replaced by a regular file, the target kept the old model, and a 0600
    # file came back 0644
    X, y = data
    (tmp_path / "models").mkdir()
    target = tmp_path / "models" / "v1.ardentree"
    link = tmp_path / "current.ardentree"
    link.symlink_to(os.path.join("models", "v1.ardentree"))  # relative, as ln -s makes them
    classifier.save_model(link)  # a dangling link: its target is created
    assert link.is_symlink() and target.is_file()
    os.chmod(target, 0o600)
    regressor = ArdentreeRegressor(**SMALL).fit(X, y)
    for model in (regressor, classifier):
        model.save_model(link)
        assert link.is_symlink() and os.readlink(link) == os.path.join("models", "v1.ardentree")
        assert type(ardentree.load_model(target)) is type(model)
        assert stat.S_IMODE(target.stat().st_mode) == 0o600
    # the temporary file went beside the target, and is gone
    assert sorted(os.listdir(tmp_path)) == ["current.ardentree", "models"]
    assert os.listdir(tmp_path / "models") == ["v1.ardentree"]


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755, 0o444])
def test_a_replaced_file_keeps_its_mode(classifier, tmp_path, mode):
    path = tmp_path / "m"
    path.write_bytes(b"old")
    os.chmod(path, mode)
    classifier.save_model(path)
    assert stat.S_IMODE(path.stat().st_mode) == mode
    assert path.read_bytes() == ardentree._io.encode_model(classifier)


def test_a_chain_of_links_is_followed_to_the_end(classifier, tmp_path):
    (tmp_path / "file").write_bytes(b"old")
    (tmp_path / "inner").symlink_to(tmp_path / "file")
    (tmp_path / "outer").symlink_to(tmp_path / "inner")
    classifier.save_model(tmp_path / "outer")
    assert (tmp_path / "outer").is_symlink() and (tmp_path / "inner").is_symlink()
    assert (tmp_path / "file").read_bytes() == ardentree._io.encode_model(classifier)


def test_devices_are_written_directly(classifier):
    classifier.save_model("/dev/null")
    assert stat.S_ISCHR(os.stat("/dev/null").st_mode)


def test_a_fifo_is_written_directly(classifier, tmp_path, no_blocking):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    with no_blocking():
        classifier.save_model(fifo)
    reader.join(10)
    assert received == [ardentree._io.encode_model(classifier)]
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert os.listdir(tmp_path) == ["fifo"]


def test_a_socket_cannot_be_written(classifier, tmp_path):
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(tmp_path / "sock"))
    try:
        with pytest.raises(OSError) as caught:
            classifier.save_model(tmp_path / "sock")
    finally:
        server.close()
    assert caught.value.errno == errno.ENXIO and caught.value.filename == str(tmp_path / "sock")
    assert stat.S_ISSOCK(os.stat(tmp_path / "sock").st_mode)


def test_metadata_beyond_the_limit_is_refused_when_saving(data, tmp_path, monkeypatch):
    X, y = data
    model = ArdentreeRegressor(n_estimators=2).fit(
        pd.DataFrame(X, columns=[c * 100 for c in "abcd"]), y
    )
    monkeypatch.setattr(ardentree._io, "MAX_METADATA_BYTES", 400)
    with pytest.raises(ValueError, match=re.escape("exceeds the 400 bytes a model file holds")):
        model.save_model(tmp_path / "m")
    assert os.listdir(tmp_path) == []
