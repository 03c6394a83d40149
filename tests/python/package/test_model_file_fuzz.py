"""load_model over mutated model files: truncations, bit flips, overwritten spans and hostile
JSON behind a matching digest. Only ValueError or OSError may come out, and whatever loads
must predict.

Every mutation goes through decode_model, which load_model runs on the bytes it reads, and
every tenth also through load_model on a file: writing thousands of files costs minutes
on some file systems."""

import copy
import hashlib
import json
import random
import struct
import tracemalloc
from typing import Any

import numpy as np
import pandas as pd
import pytest

import ardentree
from ardentree import ArdentreeClassifier, ArdentreeRegressor, _io


def split_file(blob):
    """(metadata, core stream, leaf statistics) of a file of the current format."""
    (length,) = struct.unpack_from("<I", blob, 8)
    meta = json.loads(blob[12 : 12 + length])
    end = len(blob) - 32 - (meta["leaf_statistics"] or 0)
    return meta, blob[12 + length : end], blob[end:-32]


def sealed(meta_text, core, statistics):
    body = b"ARDTPKG1" + struct.pack("<I", len(meta_text)) + meta_text + core + statistics
    return body + hashlib.sha256(body).digest()


def format_1(meta, core, statistics=b""):
    # As format 1 held the metadata, so that the mutations reach its checks: without the keys
    # of later formats, and a dict class_weight (when still a list of pairs) as a JSON object.
    meta = {
        k: v
        for k, v in meta.items()
        if k not in _io.METADATA_FIELDS or _io.METADATA_FIELDS[k].in_format(1)
    }
    params = meta.get("params")
    weights = params.get("class_weight") if isinstance(params, dict) else None
    if isinstance(weights, list) and all(
        isinstance(p, list) and len(p) == 2 and isinstance(p[0], (str, int, float)) for p in weights
    ):
        legacy = json.loads(json.dumps({label: w for label, w in weights}))
        meta["params"] = dict(params, class_weight=legacy)
    meta.update(format=1, core_length=len(core), core_sha256=hashlib.sha256(core).hexdigest())
    text = json.dumps(meta).encode()
    return b"ARDTPKG1" + struct.pack("<I", len(text)) + text + core


@pytest.fixture(scope="module")
def originals():
    """Model files of both classes and both formats, by name."""
    rng = np.random.default_rng(5)
    X = rng.normal(size=(80, 3))
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    labels = np.array(["no", "yes", "maybe"])[(X[:, 0] > 0).astype(int) + (X[:, 1] > 1)]
    models = {
        # a dict class_weight and a training history, so that their checks are mutated too
        "classifier": ArdentreeClassifier(
            n_estimators=6,
            validation_fraction=0.25,
            record_training_loss=True,
            class_weight={"yes": 2.0, "no": 0.5},
        ).fit(frame, labels),
        "regressor": ArdentreeRegressor(n_estimators=6).fit(X, X[:, 0] * 2.0),
        # fill values, an indicator and the levels of a categorical column, one infrequent
        "mixed": ArdentreeRegressor(n_estimators=6).fit(
            frame.assign(
                b=np.where(X[:, 1] > 1, np.nan, X[:, 1]),
                c=np.array(["x", "y", "z", None])[(X[:, 2] > 0) + (X[:, 2] > 2) * 2],
            ),
            X[:, 0],
        ),
        # categorical columns of the other kinds: booleans, integer codes, numbers
        "kinds": ArdentreeClassifier(
            n_estimators=6, min_samples_leaf=2, categorical_features=["b", "c"]
        ).fit(
            frame.assign(
                a=X[:, 0] > 0,
                b=np.where(X[:, 1] > 0, 3, 7),
                c=np.where(X[:, 2] > 0, 0.5, 2.5),
            ),
            labels,
        ),
    }
    files = {}
    for name, model in models.items():
        blob = ardentree._io.encode_model(model)
        files[f"{name}_current"] = blob
        # Format 1 had no preprocessing: its models took X as it was.
        if name not in ("mixed", "kinds"):
            files[f"{name}_1"] = format_1(*split_file(blob))
    return files


def outcome(load):
    """The exception ``load()`` raised, or None after checking that the model predicts and,
    when the file held leaf statistics, explains its predictions."""
    try:
        model = load()
    except (ValueError, OSError) as err:
        return err
    X = np.zeros((3, model.n_features_in_))
    names = getattr(model, "feature_names_in_", None)
    rows = X if names is None else pd.DataFrame(X, columns=names)
    prediction = model.predict(rows)
    assert prediction.shape == (3,)
    if model._leaf_statistics is not None:
        contributions = model.predict_contributions(rows)
        assert contributions.shape[0] == 3 and contributions.shape[-1] == model.n_features_in_ + 1
    return None


def run_all(blobs, path):
    """Loads every blob; returns the messages of the refusals, which name ``path``."""
    messages = []
    for i, blob in enumerate(blobs):
        err = outcome(lambda: ardentree._io.decode_model(blob, str(path)))  # noqa: B023
        if i % 10 == 0:
            path.write_bytes(blob)
            from_file = outcome(lambda: ardentree.load_model(path))
            assert str(from_file) == str(err)
        if err is not None:
            messages.append(str(err))
    return messages


@pytest.mark.parametrize(
    "name",
    [
        "classifier_current",
        "classifier_1",
        "regressor_current",
        "regressor_1",
        "mixed_current",
        "kinds_current",
    ],
)
def test_truncations_flips_and_overwrites(originals, tmp_path, name):
    blob = originals[name]
    rng = random.Random(name)
    mutated = [blob[:n] for n in range(len(blob))]
    for _ in range(1500):
        offset = rng.randrange(len(blob))
        mutated.append(
            blob[:offset] + bytes([blob[offset] ^ (1 << rng.randrange(8))]) + blob[offset + 1 :]
        )
    for _ in range(500):
        start = rng.randrange(len(blob))
        span = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 17)))
        mutated.append(blob[:start] + span + blob[start + len(span) :])
    # a random span may repeat the bytes it overwrites
    mutated = [m for m in mutated if m != blob]
    messages = run_all(mutated, tmp_path / "m")
    # every truncation is refused; a sealed file also refuses every flip and overwrite
    assert len(messages) >= len(blob)
    if name.endswith("_current"):
        assert len(messages) == len(mutated)
    assert all(m.startswith(f"{tmp_path / 'm'}: ") for m in messages)


def hostile_value(rng, depth=0):
    """A random JSON value, biased towards the edges that break naive loaders."""
    choice = rng.randrange(12 if depth < 4 else 9)
    if choice == 0:
        return None
    if choice == 1:
        return rng.choice([True, False])
    if choice == 2:
        return rng.choice([0, -1, 1, 3, 2**31 - 1, 2**31, -(2**31) - 1, 2**63, 10**30, 10**400])
    if choice == 3:
        return rng.choice(
            [0.5, -0.0, 1e308, -1e308, 5e-324, float("inf"), float("-inf"), float("nan"), 3.0]
        )
    if choice == 4:
        return rng.choice(
            [
                "",
                "<i8",
                ",U3",
                "<U999999999",
                "|O",
                "(2,)i4",
                "f8,f8",
                "O",
                "M8[ns]",
                "\ud800",
                "hybrid",
                "ArdentreeClassifier",
                "x" * 500,
            ]
        )
    if choice == 5:
        # nesting far beyond anything a model file holds
        value: list[Any] = []
        for _ in range(rng.randrange(10, 60)):
            value = [value]
        return value
    if choice in (6, 7, 8):
        return rng.choice([[], {}, [1, 2, 3], ["a", "b"], {"dtype": "<i8", "values": [1]}])
    if choice in (9, 10):
        return [hostile_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {
        rng.choice(["a", "dtype", "values", "format"]): hostile_value(rng, depth + 1)
        for _ in range(rng.randrange(3))
    }


# Values that break naive loaders: wrong types, integers beyond 32 and 64 bits and beyond
# the float range, non-finite floats, dtype strings NumPy would parse or evaluate, huge
# widths, lone surrogates, empty and deep containers.
EDGE_VALUES = [
    None,
    True,
    False,
    0,
    -1,
    2**31,
    -(2**31) - 1,
    2**64,
    10**400,
    0.5,
    -0.0,
    1e308,
    float("inf"),
    float("-inf"),
    float("nan"),
    "",
    "<i8",
    ",U3",
    "(2,)i4",
    "<U999999999",
    "\ud800",
    "x" * 300,
    [],
    {},
    [1],
    ["a", "a"],
    {"dtype": "<i8", "values": [1]},
    json.loads("[" * 20 + "]" * 20),
]


def entry_paths(node, path=()):
    """Paths to every entry of a JSON value (the first two items of each list)."""
    items = node.items() if isinstance(node, dict) else enumerate(node[:2])
    for key, value in items:
        yield (*path, key)
        if isinstance(value, (dict, list)):
            yield from entry_paths(value, (*path, key))


def replaced(meta, path, value):
    meta = copy.deepcopy(meta)
    node = meta
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value
    return meta


@pytest.mark.parametrize("name", ["classifier", "regressor", "mixed", "kinds"])
def test_every_entry_replaced_by_every_edge_value(originals, tmp_path, name):
    meta, core, statistics = split_file(originals[f"{name}_current"])
    mutated = []
    for path in entry_paths(meta):
        for value in EDGE_VALUES:
            hostile = replaced(meta, path, value)
            mutated.append(sealed(json.dumps(hostile).encode(), core, statistics))
            mutated.append(format_1(hostile, core))
    assert len(mutated) > 1000
    run_all(mutated, tmp_path / "m")


def mutate_metadata(meta, rng):
    """A copy of ``meta`` with one entry, anywhere in it, replaced, removed or added."""
    meta = copy.deepcopy(meta)
    node = meta
    # walk down a random path of objects and lists
    while True:
        keys = list(node) if isinstance(node, dict) else list(range(len(node)))
        if not keys:
            break
        key = rng.choice(keys)
        if isinstance(node[key], (dict, list)) and node[key] and rng.random() < 0.5:
            node = node[key]
            continue
        break
    action = rng.randrange(3)
    if action == 0 and keys:
        node[key] = hostile_value(rng)
    elif action == 1 and keys:
        del node[key]
    elif isinstance(node, dict):
        node[rng.choice(["evil", "format", "core_length", "classes"])] = hostile_value(rng)
    else:
        node.append(hostile_value(rng))
    return meta


@pytest.mark.parametrize("name", ["classifier", "regressor", "mixed", "kinds"])
def test_hostile_metadata_behind_a_matching_digest(originals, tmp_path, name):
    meta, core, statistics = split_file(originals[f"{name}_current"])
    rng = random.Random(name)
    mutated = []
    for _ in range(600):
        hostile = mutate_metadata(meta, rng)
        mutated.append(sealed(json.dumps(hostile).encode(), core, statistics))
        mutated.append(format_1(hostile, core))
    messages = run_all(mutated, tmp_path / "m")
    assert all(m.startswith(f"{tmp_path / 'm'}: ") for m in messages)
    # the mutations reach the field checks, not only the parser
    reasons = {m.split(": ", 1)[1].split(" (")[0] for m in messages}
    details = {m for m in messages if "metadata is corrupt (" in m}
    assert "model file metadata is corrupt" in reasons and len(details) > 30


# Hostile content under a valid digest: each value replaced by others of its own JSON type,
# at the edges of what the checks allow. Random types are mostly refused by the first type
# test; these reach the checks of ranges, counts and sums behind it (importances of 1e308
# once overflowed a sum with an OverflowError), and the cost of what loads.

SAME_TYPE: dict[type, list[Any]] = {
    bool: [True, False],
    int: [0, -1, 1, 2, 3, 2**31 - 1, 2**31, 2**53 + 1, 2**63, 2**64, -(2**63) - 1, 10**18],
    float: [0.0, -0.0, 0.5, 1.0, 1.0 + 2e-9, 1e308, -1e308, 5e-324, 1e-300, 1e300],
    str: ["", "x" * 65, "\ud800", "str", "int", "bool", "float", "impute", "hybrid", "x" * 2**16],
}


def same_type_values(value):
    """Values of the type of ``value`` that a hostile file could put in its place."""
    if isinstance(value, list):
        # longer, shorter, reordered, one entry repeated thousands of times, and every entry
        # one edge value of its type (two importances of 1e308 overflowed their sum)
        edges = SAME_TYPE.get(type(value[0]), []) if value else []
        return [
            value * 2,
            value[::-1],
            value[1:],
            value[:-1],
            value + value[:1],
            value[:1] * 5000,
            *([edge] * len(value) for edge in edges),
        ]
    if isinstance(value, dict):
        # one key left out, or one key's value under another key
        others = [{k: v for k, v in value.items() if k != key} for key in value]
        return others + ([{**value, "extra": next(iter(value.values()))}] if value else [])
    if value is None:
        return [0, 0.0, "", [], {}]
    return [v for v in SAME_TYPE[type(value)] if v != value or type(v) is not type(value)]


def all_paths(node, path=()):
    """Paths to every entry of a JSON value, the items of short lists each."""
    items = node.items() if isinstance(node, dict) else enumerate(node[:4])
    for key, value in items:
        yield (*path, key)
        if isinstance(value, (dict, list)):
            yield from all_paths(value, (*path, key))


def as_format_3(meta):
    """The metadata as a file of format 3 holds it: a hostile file may claim an older
    format, whose preprocessing has no kinds and no row count to check."""
    fields = _io.METADATA_FIELDS
    meta = {
        k: copy.deepcopy(v) for k, v in meta.items() if k not in fields or fields[k].in_format(3)
    }
    preprocessing = meta.get("preprocessing")
    if isinstance(preprocessing, dict):
        for key in ("kinds", "n_rows"):
            preprocessing.pop(key, None)
    meta["format"] = 3
    return meta


def value_at(node, path):
    for key in path:
        node = node[key]
    return node


def bounded_outcome(blob, path):
    """``outcome`` of decoding ``blob`` (and predicting, if it loads), with the memory it
    took: a hostile file may cost what its size allows, not gigabytes."""
    tracemalloc.reset_peak()
    before, _ = tracemalloc.get_traced_memory()
    err = outcome(lambda: ardentree._io.decode_model(blob, str(path)))
    _, peak = tracemalloc.get_traced_memory()
    assert peak - before < 32 * 2**20 + 40 * len(blob), (peak - before, len(blob))
    return err


@pytest.mark.parametrize("name", ["classifier", "regressor", "mixed", "kinds"])
def test_hostile_values_of_the_right_type_behind_a_matching_digest(originals, tmp_path, name):
    meta, core, statistics = split_file(originals[f"{name}_current"])
    blobs = []
    for path in all_paths(meta):
        for value in same_type_values(value_at(meta, path)):
            hostile = replaced(meta, path, value)
            blobs.append(sealed(json.dumps(hostile).encode(), core, statistics))
            blobs.append(sealed(json.dumps(as_format_3(hostile)).encode(), core, b""))
    assert len(blobs) > 500
    messages = []
    tracemalloc.start()
    try:
        for blob in blobs:
            err = bounded_outcome(blob, tmp_path / "m")
            if err is not None:
                messages.append(str(err))
    finally:
        tracemalloc.stop()
    assert all(m.startswith(f"{tmp_path / 'm'}: ") for m in messages)
    # most values of the right type are still refused, by the checks behind the type test
    details = {m for m in messages if "metadata is corrupt (" in m}
    assert len(details) > 50
