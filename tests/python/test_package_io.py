"""Model files: round trips, atomic replacement, and refusal of damaged or foreign files."""

import hashlib
import json
import os
import re
import struct
from typing import Any

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import make_classification
from sklearn.exceptions import NotFittedError

import ardentree
from ardentree import ArdentreeClassifier, ArdentreeRegressor

SMALL: dict[str, Any] = {"n_estimators": 12, "min_samples_leaf": 3}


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
    return ArdentreeClassifier(validation_fraction=0.2, **SMALL).fit(
        frame, np.array(["low", "mid", "high"])[y]
    )


@pytest.fixture
def saved(classifier, tmp_path):
    path = tmp_path / "model.ardentree"
    classifier.save_model(path)
    return path


@pytest.mark.parametrize(
    "labels",
    [
        np.array(["low", "mid", "high"]),
        np.array(["low", "mid", "high"], dtype=object),
        np.array([10, -3, 7]),
        np.array([2.0, 1.0, 4.0]),
        np.array([True, False, False]),
    ],
    ids=["str", "object", "int", "float", "bool"],
)
def test_classifier_round_trip(data, tmp_path, labels):
    X, y = data
    model = ArdentreeClassifier(random_state=np.random.RandomState(9), **SMALL)
    model.fit(X, labels[y])
    path = tmp_path / "m.ardentree"
    model.save_model(path)
    for loaded in (ArdentreeClassifier.load_model(path), ardentree.load_model(str(path))):
        assert type(loaded) is ArdentreeClassifier
        assert loaded.classes_.dtype == model.classes_.dtype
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
    assert os.listdir(tmp_path) == ["a_directory"]


def test_save_honours_the_umask(classifier, tmp_path):
    old = os.umask(0o027)
    try:
        classifier.save_model(tmp_path / "m")
    finally:
        os.umask(old)
    assert (tmp_path / "m").stat().st_mode & 0o777 == 0o640


def rewrite_metadata(blob, change):
    """The file with its JSON metadata changed by ``change`` (checksum left as is)."""
    (length,) = struct.unpack_from("<I", blob, 8)
    meta = json.loads(blob[12 : 12 + length])
    change(meta)
    text = json.dumps(meta).encode()
    return blob[:8] + struct.pack("<I", len(text)) + text + blob[12 + length :]


def with_core(blob, core):
    """The file with another core stream and a matching checksum."""

    def change(meta):
        meta["core_length"] = len(core)
        meta["core_sha256"] = hashlib.sha256(core).hexdigest()

    (length,) = struct.unpack_from("<I", blob, 8)
    return rewrite_metadata(blob[: 12 + length] + core, change)


def core_of(blob):
    (length,) = struct.unpack_from("<I", blob, 8)
    return blob[12 + length :]


def flip_last_byte(blob):
    return blob[:-1] + bytes([blob[-1] ^ 1])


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
    ("metadata_not_json", lambda b: b[:12] + b"\xff" + b[13:], "model file metadata is corrupt"),
    (
        "future_format",
        lambda b: rewrite_metadata(b, lambda m: m.update(format=2)),
        "unsupported model file format 2",
    ),
    (
        "unknown_estimator",
        lambda b: rewrite_metadata(b, lambda m: m.update(estimator="os")),
        "model file metadata is corrupt",
    ),
    ("flipped_core_byte", flip_last_byte, "model file is corrupt (checksum mismatch)"),
    ("truncated_core", lambda b: b[:-1], "model file is corrupt (checksum mismatch)"),
    # damage that the checksum cannot see must still be refused, not crash
    (
        "core_cut_checksum_ok",
        lambda b: with_core(b, core_of(b)[:-1]),
        "model file is corrupt (Ardentree deserialize: unexpected end of buffer)",
    ),
    (
        "regressor_core_checksum_ok",
        lambda b: with_core(
            b, ArdentreeRegressor().fit(np.eye(12), np.arange(12.0))._core.to_bytes()
        ),
        "model file is corrupt (Ardentree deserialize: invalid magic header)",
    ),
    (
        "classes_mismatch",
        lambda b: rewrite_metadata(b, lambda m: m["classes"]["values"].pop()),
        "model file metadata is corrupt (class count disagrees with the core stream)",
    ),
    (
        "bad_params",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(max_depth=-2)),
        "model file metadata is corrupt (The 'max_depth' parameter of ArdentreeClassifier must be "
        "an int in the range [0, 2147483647]. Got -2 instead.)",
    ),
    (
        "unknown_param",
        lambda b: rewrite_metadata(b, lambda m: m["params"].update(evil=1)),
        "model file metadata is corrupt",
    ),
    (
        "bad_names",
        lambda b: rewrite_metadata(b, lambda m: m.update(feature_names_in=[1, 2, 3, 4])),
        "model file metadata is corrupt (bad feature names)",
    ),
]


@pytest.mark.parametrize(
    ("damage", "message"), [c[1:] for c in CORRUPTIONS], ids=[c[0] for c in CORRUPTIONS]
)
def test_damaged_files_are_refused(saved, damage, message):
    saved.write_bytes(damage(saved.read_bytes()))
    with pytest.raises(ValueError, match=f"^{re.escape(f'{saved}: {message}')}"):
        ArdentreeClassifier.load_model(saved)


def test_stored_label_width_is_not_trusted(saved, classifier):
    # a width of 10**8 characters would cost gigabytes if it were honoured
    saved.write_bytes(
        rewrite_metadata(saved.read_bytes(), lambda m: m["classes"].update(dtype="<U100000000"))
    )
    loaded = ArdentreeClassifier.load_model(saved)
    assert loaded.classes_.dtype == np.dtype("<U4")
    assert list(loaded.classes_) == list(classifier.classes_)


def test_a_file_of_the_other_class_is_refused(saved):
    with pytest.raises(
        ValueError,
        match=re.escape(f"{saved}: holds an ArdentreeClassifier, not an ArdentreeRegressor"),
    ):
        ArdentreeRegressor.load_model(saved)


def test_a_subclass_loads_its_base_class_files(saved):
    class Mine(ArdentreeClassifier):
        pass

    assert type(Mine.load_model(saved)) is Mine


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        ardentree.load_model(tmp_path / "nothing")
