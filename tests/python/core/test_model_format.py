"""to_bytes / from_bytes: the stream layout, every refusal, round trips and corrupted input."""

import random
import re
import struct
import time
from typing import Any

import numpy as np
import pytest

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

CLASSES = [ArdentreeClassifierCore, ArdentreeRegressorCore]
MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]
I32_MAX = 2**31 - 1
I32_MIN = -(2**31)

TOO_SMALL = "Ardentree deserialize: buffer too small"
MAGIC = "Ardentree deserialize: invalid magic header"
END = "Ardentree deserialize: unexpected end of buffer"
NEGATIVE = "vector::_M_default_append"
C_LENGTH = "Ardentree deserialize: classifier model length mismatch"
R_LENGTH = "Ardentree deserialize: regressor model length mismatch"
INDEX = "Ardentree deserialize: node index out of range"
ORDER = "Ardentree deserialize: child index must follow its parent"
WEIGHTS = "Ardentree deserialize: internal node has wrong number of weights"
FEATURES = "Ardentree deserialize: n_features does not match n_features_in"
NEG_FEATURES = "Ardentree deserialize: negative n_features"
CLASSES_DISAGREE = "Ardentree deserialize: n_classes does not match the model"
NEG_CLASSES = "Ardentree deserialize: negative n_classes"
FEW_INIT = "Ardentree deserialize: too few init_scores"


# ---------------------------------------------------------------------------------------------
# A hand encoder for the streams, written from the layout, not from the module. It records where
# every i32 and f64 field sits so that the robustness test can corrupt fields, not only bytes.


class Enc:
    def __init__(self):
        self.buf = bytearray()
        self.i32_at = []
        self.f64_at = []

    def raw(self, b):
        self.buf += b

    def u8(self, v):
        self.buf += struct.pack("<B", v)

    def i32(self, v):
        self.i32_at.append(len(self.buf))
        self.buf += struct.pack("<i", v)

    def f64(self, v):
        self.f64_at.append(len(self.buf))
        self.buf += struct.pack("<d", v)

    def block(self, inner, length=None):
        """The model length (i32), then the block, keeping the block's field offsets."""
        self.i32(len(inner.buf) if length is None else length)
        base = len(self.buf)
        self.buf += inner.buf
        self.i32_at += [base + o for o in inner.i32_at]
        self.f64_at += [base + o for o in inner.f64_at]


def leaf(value):
    return {"leaf": 1, "value": value, "bias": 0.0, "left": -1, "right": -1, "weights": []}


def split(weights, bias, left, right):
    return {"leaf": 0, "value": 0.0, "bias": bias, "left": left, "right": right, "weights": weights}


def stump(d, j=0, t=0.5, lo=-1.0, hi=2.0):
    """Axis split x_j <= t over d features: lo to the left, hi to the right."""
    w = [0.0] * d
    w[j] = 1.0
    return (0, [split(w, -t, 1, 2), leaf(lo), leaf(hi)])


def put_trees(e, trees):
    e.i32(len(trees))
    for root, nodes in trees:
        e.i32(len(nodes))
        e.i32(root)
        for n in nodes:
            e.u8(n["leaf"])
            e.f64(n["value"])
            e.f64(n["bias"])
            e.i32(n["left"])
            e.i32(n["right"])
            e.i32(len(n["weights"]))
            for w in n["weights"]:
                e.f64(w)


DEFAULT_PARAMS = dict(
    n_estimators=100,
    learning_rate=0.1,
    max_depth=3,
    min_samples_leaf=10,
    min_samples_split=2,
    subsample=1.0,
    split_mode=2,
    random_state=0,
)


def header(e, magic, params, fitted, n_features_in):
    p = dict(DEFAULT_PARAMS, **(params or {}))
    e.raw(magic)
    e.i32(p["n_estimators"])
    e.f64(p["learning_rate"])
    e.i32(p["max_depth"])
    e.i32(p["min_samples_leaf"])
    e.i32(p["min_samples_split"])
    e.f64(p["subsample"])
    e.i32(p["split_mode"])
    e.i32(p["random_state"])
    e.u8(fitted)
    e.i32(n_features_in)


def classifier_stream(
    *,
    fitted=1,
    n_features_in=2,
    n_classes=2,
    params=None,
    n_features=None,
    model_classes=None,
    learning_rate=0.5,
    tree_scale=1.0,
    init_scores=(0.25,),
    reserved=(),
    trees=(),
    length=None,
    magic=b"ARDTRC1",
):
    e = Enc()
    header(e, magic, params, fitted, n_features_in)
    e.i32(n_classes)
    m = Enc()
    k = n_classes if model_classes is None else model_classes
    m.i32(n_features_in if n_features is None else n_features)
    m.i32(k)
    m.f64(learning_rate)
    m.f64(tree_scale)
    m.u8(1 if k > 2 else 0)
    m.i32(k if k > 2 else 1)
    m.i32(len(init_scores))
    for v in init_scores:
        m.f64(v)
    m.i32(len(reserved))
    for v in reserved:
        m.i32_at.append(len(m.buf))  # an i64: corrupt its low half like an i32
        m.raw(struct.pack("<q", v))
    put_trees(m, list(trees))
    e.block(m, length)
    return e


def regressor_stream(
    *,
    fitted=1,
    n_features_in=2,
    params=None,
    n_features=None,
    learning_rate=0.5,
    base_score=10.0,
    trees=(),
    length=None,
    magic=b"ARDTRR1",
):
    e = Enc()
    header(e, magic, params, fitted, n_features_in)
    m = Enc()
    m.i32(n_features_in if n_features is None else n_features)
    m.f64(learning_rate)
    m.f64(base_score)
    put_trees(m, list(trees))
    e.block(m, length)
    return e


def parse_stream(stream):
    """The fields of a stream, read by the layout, as keyword arguments of the encoders."""
    pos = 7

    def take(fmt):
        nonlocal pos
        (value,) = struct.unpack_from("<" + fmt, stream, pos)
        pos += struct.calcsize("<" + fmt)
        return value

    classifier = stream[:7] == b"ARDTRC1"
    names = [
        "n_estimators",
        "learning_rate",
        "max_depth",
        "min_samples_leaf",
        "min_samples_split",
        "subsample",
        "split_mode",
        "random_state",
    ]
    params = {name: take(f) for name, f in zip(names, "idiiidii", strict=True)}
    kw = dict(params=params, fitted=take("B"), n_features_in=take("i"))
    if classifier:
        kw["n_classes"] = take("i")
    kw["length"] = take("i")
    kw["n_features"] = take("i")
    if classifier:
        kw["model_classes"] = take("i")
        kw["learning_rate"], kw["tree_scale"] = take("d"), take("d")
        take("B"), take("i")  # multiclass and n_outputs, which the encoder derives from K
        kw["init_scores"] = [take("d") for _ in range(take("i"))]
        kw["reserved"] = [take("q") for _ in range(take("i"))]
    else:
        kw["learning_rate"], kw["base_score"] = take("d"), take("d")
    trees = []
    for _ in range(take("i")):
        n_nodes, root = take("i"), take("i")
        nodes = []
        for _ in range(n_nodes):
            node = {
                "leaf": take("B"),
                "value": take("d"),
                "bias": take("d"),
                "left": take("i"),
                "right": take("i"),
            }
            node["weights"] = [take("d") for _ in range(take("i"))]
            nodes.append(node)
        trees.append((root, nodes))
    kw["trees"] = trees
    return kw


def reencode(stream):
    """Parses a stream by the layout and encodes it again, recording its field offsets."""
    encoder = classifier_stream if stream[:7] == b"ARDTRC1" else regressor_stream
    return encoder(**parse_stream(stream))


def C(**kw):
    return bytes(classifier_stream(**kw).buf)


def R(**kw):
    return bytes(regressor_stream(**kw).buf)


# Hand-built fitted models: every prediction path, including trees that are not a whole round.
TWO_CLASS = dict(trees=[stump(2), (0, [leaf(0.5)]), (-1, [])])
MULTI = dict(
    n_classes=3,
    tree_scale=2.0 / 3.0,
    init_scores=(-1.0, 0.0, 1.0),
    trees=[
        stump(2),
        stump(2, j=1),
        (0, [leaf(1.0)]),
        stump(2, t=-1.0),
        (0, []),
        (0, [leaf(-2.0)]),
        stump(2),
    ],
)
ONE_CLASS = dict(n_classes=1, init_scores=(0.0,), trees=[stump(2), (0, [leaf(3.0)])])
DEEP = [
    (
        0,
        [
            split([1.0, 1.0], 0.0, 1, 2),
            split([1.0, 0.0], -1.0, 3, 4),
            leaf(7.0),
            leaf(-1.0),
            leaf(1.0),
        ],
    )
]

X4 = np.array([[0.0, 0.0], [1.0, -3.0], [np.nan, 1.0], [2.0, 2.0]])


def prediction_members(est):
    if isinstance(est, ArdentreeClassifierCore):
        names = ["predict", "predict_proba", "decision_function"]
    else:
        names = ["predict"]
    return [(name, getattr(est, name)) for name in names]


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


# ---------------------------------------------------------------------------------------------
# Registration


@pytest.mark.parametrize("cls", CLASSES)
def test_registered_last_with_from_bytes_static(cls):
    members = [n for n in vars(cls) if not n.startswith("_")]
    assert members[-2:] == ["to_bytes", "from_bytes"]
    assert isinstance(vars(cls)["from_bytes"], staticmethod)


@pytest.mark.parametrize("cls", CLASSES)
def test_from_bytes_on_the_class_and_through_an_instance(cls):
    source = cls(n_estimators=7, random_state=3).to_bytes()
    existing = cls(max_depth=5)
    before = existing.to_bytes()
    for loaded in (cls.from_bytes(source), existing.from_bytes(source)):
        assert type(loaded) is cls and loaded is not existing
        assert loaded.to_bytes() == source
    assert existing.to_bytes() == before  # the instance it was called through is untouched


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("data", [bytearray(b"ARDTRR1"), memoryview(b"ARDTRC1"), "ARDTRC1", None])
def test_from_bytes_takes_bytes_only(cls, data):
    with pytest.raises(TypeError):
        cls.from_bytes(data)


@pytest.mark.parametrize("cls", CLASSES)
def test_from_bytes_argument_has_no_name(cls):
    stream = cls().to_bytes()
    with pytest.raises(TypeError):
        cls.from_bytes(data=stream)


# ---------------------------------------------------------------------------------------------
# Layout

HEADER_FORMAT = "<7s i d i i i d i i B i"
DEFAULT_HEADER = (100, 0.1, 3, 10, 2, 1.0, 2, 0, 0, 0)


def test_default_regressor_writes_80_bytes():
    b = ArdentreeRegressorCore().to_bytes()
    assert len(b) == 80
    fields = struct.unpack(HEADER_FORMAT + " i  i d d i", b)
    assert fields == (b"ARDTRR1", *DEFAULT_HEADER, 24, 0, 0.1, 0.0, 0)


def test_default_classifier_writes_101_bytes():
    b = ArdentreeClassifierCore().to_bytes()
    assert len(b) == 101
    fields = struct.unpack(HEADER_FORMAT + " i i  i i d d B i i i i", b)
    assert fields == (b"ARDTRC1", *DEFAULT_HEADER, 0, 41, 0, 2, 0.1, 1.0, 0, 1, 0, 0, 0)


def test_header_holds_the_hyperparameters_but_reg_lambda():
    est = ArdentreeRegressorCore(-3, 0.25, 0, I32_MAX, I32_MIN, 0.5, "hybrid", 9.0, -77)
    b = est.to_bytes()
    assert struct.unpack_from(HEADER_FORMAT, b) == (
        b"ARDTRR1",
        -3,
        0.25,
        0,
        I32_MAX,
        I32_MIN,
        0.5,
        3,
        -77,
        0,
        0,
    )
    # reg_lambda is not stored: the stream equals that of the same estimator with 0.0
    same = ArdentreeRegressorCore(-3, 0.25, 0, I32_MAX, I32_MIN, 0.5, "hybrid", random_state=-77)
    assert b == same.to_bytes()


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize(
    ("code", "written"), [(0, 0), (1, 1), (2, 2), (3, 3), (7, 2), (-1, 2), (4, 2), (I32_MIN, 2)]
)
def test_split_mode_code_passes_through_its_name(cls, code, written):
    stream = bytearray(cls().to_bytes())
    struct.pack_into("<i", stream, 39, code)
    again = cls.from_bytes(bytes(stream)).to_bytes()
    assert struct.unpack_from("<i", again, 39)[0] == written


@pytest.mark.parametrize("cls", CLASSES)
def test_unfitted_stream_restores_unfitted(cls):
    loaded = cls.from_bytes(cls(random_state=5).to_bytes())
    assert loaded.fitted is False and loaded.model_size_bytes() == 0
    for _, member in prediction_members(loaded):
        with pytest.raises(RuntimeError, match="^Model is not fitted$"):
            member(X4)


@pytest.mark.parametrize(
    ("cls", "stream"),
    [
        (ArdentreeClassifierCore, C(**TWO_CLASS)),
        (ArdentreeClassifierCore, C(**MULTI)),
        (ArdentreeRegressorCore, R(trees=DEEP)),
        (ArdentreeRegressorCore, ArdentreeRegressorCore().to_bytes()),
    ],
)
@pytest.mark.parametrize("tail", [b"\x00", b"ARDTRC1" * 20, bytes(range(256))])
def test_trailing_bytes_are_ignored(cls, stream, tail):
    assert cls.from_bytes(stream + tail).to_bytes() == stream


# ---------------------------------------------------------------------------------------------
# Hand-built fitted streams predict what their trees say


def test_hand_built_regressor_predicts_its_trees():
    est = ArdentreeRegressorCore.from_bytes(R(learning_rate=0.5, base_score=10.0, trees=DEEP))
    assert est.fitted and est.n_features_in == 2
    assert est.best_iteration == 0 and est.validation_loss == []
    # x0 + x1 <= 0 and x0 <= 1 -> -1; x0 + x1 <= 0, x0 > 1 -> 1; NaN or x0 + x1 > 0 -> 7
    expected = 10.0 + 0.5 * np.array([-1.0, -1.0, 7.0, 7.0])
    assert same_bits(est.predict(X4), expected)


def test_hand_built_classifiers_predict_their_trees():
    two = ArdentreeClassifierCore.from_bytes(C(learning_rate=0.5, **TWO_CLASS))
    # init 0.25, stump(x0 <= 0.5: -1, else 2), constant 0.5, empty tree
    raw = 0.25 + 0.5 * np.array([-1.0, 2.0, 2.0, 2.0]) + 0.5 * 0.5
    assert same_bits(two.decision_function(X4), raw)
    assert two.predict_proba(X4).shape == (4, 2)
    assert two.predict(X4).tolist() == [0, 1, 1, 1]

    multi = ArdentreeClassifierCore.from_bytes(C(learning_rate=0.5, **MULTI))
    assert multi.decision_function(X4).shape == (4, 3)  # the seventh tree is not a whole round
    proba = multi.predict_proba(X4)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)

    one = ArdentreeClassifierCore.from_bytes(C(learning_rate=0.5, **ONE_CLASS))
    assert one.decision_function(X4).shape == (4, 1)
    assert one.predict_proba(X4).tolist() == [[1.0]] * 4
    assert one.predict(X4).tolist() == [0] * 4


# ---------------------------------------------------------------------------------------------
# Round trips of trained models

_rng = np.random.default_rng(5)
X_FIT = _rng.normal(size=(160, 4))
X_FIT[::17, 2] = np.nan  # NaN rows take the right branch before and after saving
Y_REG = 2.0 * X_FIT[:, 0] - X_FIT[:, 1] + 0.1 * _rng.normal(size=160)
Y_BIN = (X_FIT[:, 0] + 0.5 * X_FIT[:, 3] > 0).astype(np.int64)
Y_MULTI = (np.digitize(X_FIT[:, 0], [-0.5, 0.5]) + (X_FIT[:, 1] > 1.0)).astype(np.int64) % 3
X_NEW = np.vstack([_rng.normal(size=(30, 4)), [[np.nan, 0, 0, 0], [np.inf, -np.inf, 0, 1e300]]])

FITTED = [
    # (id, class, constructor arguments, labels or targets)
    *[(f"regressor {m}", ArdentreeRegressorCore, dict(split_mode=m), Y_REG) for m in MODES],
    ("regressor subsampled", ArdentreeRegressorCore, dict(subsample=0.7, random_state=11), Y_REG),
    ("regressor without trees", ArdentreeRegressorCore, dict(n_estimators=0), Y_REG),
    *[(f"binary {m}", ArdentreeClassifierCore, dict(split_mode=m), Y_BIN) for m in MODES],
    *[(f"three classes {m}", ArdentreeClassifierCore, dict(split_mode=m), Y_MULTI) for m in MODES],
    ("one class", ArdentreeClassifierCore, {}, np.zeros(160, dtype=np.int64)),
    ("binary without trees", ArdentreeClassifierCore, dict(n_estimators=0), Y_BIN),
    ("three classes without trees", ArdentreeClassifierCore, dict(n_estimators=0), Y_MULTI),
]


def trained(cls, kwargs, y):
    est = cls(**{"n_estimators": 12, "learning_rate": 0.3, "min_samples_leaf": 5, **kwargs})
    # a validation set gives a loss history and a best iteration, which are not stored
    est.fit(
        X_FIT[:120],
        y[:120],
        X_val=X_FIT[120:],
        early_stopping_rounds=50,
        **{("y_val" if cls is ArdentreeRegressorCore else "y_val_idx"): y[120:]},
    )
    return est


@pytest.mark.parametrize(
    ("cls", "kwargs", "y"), [f[1:] for f in FITTED], ids=[f[0] for f in FITTED]
)
def test_trained_model_round_trips_bit_for_bit(cls, kwargs, y):
    est = trained(cls, kwargs, y)
    if kwargs.get("n_estimators") != 0:
        assert est.validation_loss and est.best_iteration > 0  # so that dropping them shows
    stream = est.to_bytes()
    loaded = cls.from_bytes(stream)
    assert loaded.to_bytes() == stream
    assert loaded.fitted and loaded.n_features_in == 4
    assert loaded.model_size_bytes() == est.model_size_bytes()
    assert loaded.validation_loss == [] and loaded.best_iteration == 0
    if cls is ArdentreeClassifierCore:
        assert loaded.n_classes == est.n_classes
    pairs = zip(prediction_members(est), prediction_members(loaded), strict=True)
    for (name, before), (_, after) in pairs:
        assert same_bits(before(X_NEW), after(X_NEW)), name


@pytest.mark.parametrize(
    ("cls", "kwargs", "y"), [f[1:] for f in FITTED], ids=[f[0] for f in FITTED]
)
def test_trained_stream_follows_the_layout(cls, kwargs, y):
    stream = trained(cls, kwargs, y).to_bytes()
    assert bytes(reencode(stream).buf) == stream


@pytest.mark.parametrize("cls", CLASSES)
def test_restored_estimator_trains_like_the_saved_one(cls):
    y = Y_REG if cls is ArdentreeRegressorCore else Y_MULTI
    est = cls(n_estimators=6, subsample=0.8, random_state=42)
    est.fit(X_FIT, y)
    loaded = cls.from_bytes(est.to_bytes())
    loaded.fit(X_FIT, y)  # hyperparameters and random_state came back from the stream
    assert loaded.to_bytes() == est.to_bytes()


# ---------------------------------------------------------------------------------------------
# Refusals, in the order the fields are read

CLF_STREAM = classifier_stream(**TWO_CLASS)
REG_STREAM = regressor_stream(trees=DEEP)


def patched(enc, offset, value):
    b = bytearray(enc.buf)
    struct.pack_into("<i", b, offset, value)
    return bytes(b)


# Offsets in CLF_STREAM: model length 56, block from 60, init_scores count 89, reserved count
# 101, tree count 105, node count 109, root 113, weight count of node 0 142. In REG_STREAM:
# model length 52, tree count 76.


REFUSED = [
    # (id, class, stream, exception, message)
    ("empty", ArdentreeClassifierCore, b"", RuntimeError, TOO_SMALL),
    ("six bytes", ArdentreeRegressorCore, b"ARDTRR", RuntimeError, TOO_SMALL),
    (
        "regressor to classifier",
        ArdentreeClassifierCore,
        bytes(REG_STREAM.buf),
        RuntimeError,
        MAGIC,
    ),
    ("classifier to regressor", ArdentreeRegressorCore, bytes(CLF_STREAM.buf), RuntimeError, MAGIC),
    (
        "default regressor to classifier",
        ArdentreeClassifierCore,
        ArdentreeRegressorCore().to_bytes(),
        RuntimeError,
        MAGIC,
    ),
    ("magic in lower case", ArdentreeRegressorCore, b"ardtrr1" + bytes(73), RuntimeError, MAGIC),
    ("magic alone", ArdentreeRegressorCore, b"ARDTRR1", RuntimeError, END),
    ("last byte cut", ArdentreeClassifierCore, bytes(CLF_STREAM.buf[:-1]), RuntimeError, END),
    (
        "last byte of default cut",
        ArdentreeRegressorCore,
        ArdentreeRegressorCore().to_bytes()[:-1],
        RuntimeError,
        END,
    ),
    (
        "cut and wrong length",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 56, 5)[:120],
        RuntimeError,
        END,
    ),
    (
        "length + 1",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 56, len(CLF_STREAM.buf) - 60 + 1),
        RuntimeError,
        C_LENGTH,
    ),
    (
        "length max",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 56, I32_MAX),
        RuntimeError,
        C_LENGTH,
    ),
    (
        "length min",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 56, I32_MIN),
        RuntimeError,
        C_LENGTH,
    ),
    (
        "regressor length 0",
        ArdentreeRegressorCore,
        patched(REG_STREAM, 52, 0),
        RuntimeError,
        R_LENGTH,
    ),
    (
        "default regressor length 25",
        ArdentreeRegressorCore,
        R(fitted=0, n_features_in=0, length=25),
        RuntimeError,
        R_LENGTH,
    ),
    (
        "negative init count",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 89, -1),
        ValueError,
        NEGATIVE,
    ),
    (
        "negative reserved count",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 101, I32_MIN),
        ValueError,
        NEGATIVE,
    ),
    (
        "negative tree count",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 105, -1),
        ValueError,
        NEGATIVE,
    ),
    (
        "negative node count",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 109, -1),
        ValueError,
        NEGATIVE,
    ),
    (
        "negative weight count",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 142, -8),
        ValueError,
        NEGATIVE,
    ),
    (
        "negative regressor tree count",
        ArdentreeRegressorCore,
        patched(REG_STREAM, 76, -1),
        ValueError,
        NEGATIVE,
    ),
    # the root is read before the nodes are sized from their count
    (
        "negative node count, root cut",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 109, -1)[:115],
        RuntimeError,
        END,
    ),
    (
        "huge init count",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 89, I32_MAX),
        RuntimeError,
        END,
    ),
    (
        "huge reserved count",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 101, I32_MAX),
        RuntimeError,
        END,
    ),
    (
        "huge tree count",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 105, I32_MAX),
        RuntimeError,
        END,
    ),
    (
        "huge node count",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 109, 2**28),
        RuntimeError,
        END,
    ),
    (
        "huge weight count",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 142, I32_MAX),
        RuntimeError,
        END,
    ),
    (
        "huge regressor tree count",
        ArdentreeRegressorCore,
        patched(REG_STREAM, 76, I32_MAX),
        RuntimeError,
        END,
    ),
    # fitted models that prediction could not evaluate
    (
        "root past the nodes",
        ArdentreeClassifierCore,
        patched(CLF_STREAM, 113, 3),
        RuntimeError,
        INDEX,
    ),
    (
        "internal node without child",
        ArdentreeRegressorCore,
        R(trees=[(0, [split([1.0, 0.0], 0.0, 1, -1), leaf(1.0)])]),
        RuntimeError,
        INDEX,
    ),
    (
        "child past the nodes",
        ArdentreeRegressorCore,
        R(trees=[(0, [split([1.0, 0.0], 0.0, 1, 3), leaf(1.0), leaf(2.0)])]),
        RuntimeError,
        INDEX,
    ),
    (
        "self loop",
        ArdentreeRegressorCore,
        R(trees=[(0, [split([1.0, 0.0], 0.0, 0, 0)])]),
        RuntimeError,
        ORDER,
    ),
    (
        "cycle",
        ArdentreeClassifierCore,
        C(trees=[(0, [split([1.0, 0.0], 0.0, 1, 2), split([0.0, 1.0], 0.0, 0, 2), leaf(1.0)])]),
        RuntimeError,
        ORDER,
    ),
    ("too few weights", ArdentreeClassifierCore, C(trees=[stump(1)]), RuntimeError, WEIGHTS),
    ("too many weights", ArdentreeRegressorCore, R(trees=[stump(3)]), RuntimeError, WEIGHTS),
    (
        "n_features above input",
        ArdentreeRegressorCore,
        R(n_features=3, trees=[stump(3)]),
        RuntimeError,
        FEATURES,
    ),
    (
        "n_features below input",
        ArdentreeClassifierCore,
        C(n_features=1, trees=[stump(1)]),
        RuntimeError,
        FEATURES,
    ),
    (
        "negative n_features",
        ArdentreeRegressorCore,
        R(n_features_in=-1),
        RuntimeError,
        NEG_FEATURES,
    ),
    (
        "n_classes disagree",
        ArdentreeClassifierCore,
        C(n_classes=3, model_classes=2),
        RuntimeError,
        CLASSES_DISAGREE,
    ),
    ("negative classes", ArdentreeClassifierCore, C(n_classes=-2), RuntimeError, NEG_CLASSES),
    (
        "two classes without init score",
        ArdentreeClassifierCore,
        C(init_scores=()),
        RuntimeError,
        FEW_INIT,
    ),
    (
        "three classes, two scores",
        ArdentreeClassifierCore,
        C(n_classes=3, init_scores=(0, 0)),
        RuntimeError,
        FEW_INIT,
    ),
    (
        "huge class count",
        ArdentreeClassifierCore,
        C(n_classes=I32_MAX, init_scores=(0, 0, 0)),
        RuntimeError,
        FEW_INIT,
    ),
]


@pytest.mark.parametrize(
    ("cls", "stream", "exc", "message"), [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED]
)
def test_refused_streams(cls, stream, exc, message):
    with pytest.raises(exc, match=f"^{re.escape(message)}$") as info:
        cls.from_bytes(stream)
    assert type(info.value) is exc


@pytest.mark.parametrize(
    ("cls", "stream"),
    [
        # with the fitted flag clear the model is not read before a fit replaces it
        (ArdentreeClassifierCore, C(fitted=0, n_classes=-4, init_scores=(), trees=[stump(9)])),
        (ArdentreeRegressorCore, R(fitted=0, n_features_in=-1, trees=[(5, [split([], 0, 0, 0)])])),
        # empty trees: a negative root or no nodes; a leaf's children are never followed
        (
            ArdentreeRegressorCore,
            R(trees=[(0, []), (-7, [leaf(1.0)]), (0, [leaf(2.0) | {"left": 9}])]),
        ),
        # no class at all (training labels all negative): nothing to score
        (ArdentreeClassifierCore, C(n_classes=0, init_scores=())),
        # extra init scores are kept and not read
        (ArdentreeClassifierCore, C(n_classes=3, init_scores=(1, 2, 3, 4), trees=[stump(2)] * 3)),
        (ArdentreeClassifierCore, C(init_scores=(1, 2), reserved=(-1, 2**62))),
    ],
)
def test_odd_but_safe_streams_load_as_stored(cls, stream):
    est = cls.from_bytes(stream)
    assert est.to_bytes() == stream
    if est.fitted:
        for _, member in prediction_members(est):
            member(X4)


# ---------------------------------------------------------------------------------------------
# Robustness: thousands of corrupted streams, from a fixed seed


def corruptions(rng, enc, count):
    """Truncated, bit-flipped and field-corrupted versions of one valid stream."""
    base = bytes(enc.buf)
    special_i32 = [-1, 0, 1, 2, 3, 5, 64, 2**16, I32_MAX, I32_MIN, -2]
    special_f64 = [float("nan"), float("inf"), -float("inf"), -0.0, 1e308, 5e-324]
    for _ in range(count):
        kind = rng.randrange(5)
        b = bytearray(base)
        if kind == 0:
            yield base[: rng.randrange(len(base))]
            continue
        if kind == 1:
            for _ in range(rng.randint(1, 4)):
                i = rng.randrange(len(b))
                b[i] ^= 1 << rng.randrange(8)
        elif kind == 2:
            struct.pack_into("<i", b, rng.choice(enc.i32_at), rng.choice(special_i32))
        elif kind == 3:
            o = rng.choice(enc.i32_at)
            old = struct.unpack_from("<i", b, o)[0]
            struct.pack_into("<i", b, o, max(I32_MIN, min(I32_MAX, old + rng.randint(-3, 3))))
        else:
            if enc.f64_at:
                struct.pack_into("<d", b, rng.choice(enc.f64_at), rng.choice(special_f64))
            b[rng.randrange(len(b))] = rng.randrange(256)
        yield bytes(b)


def exercise(cls, stream):
    """Load and, when it loads, predict and re-serialise. Returns True when it loaded."""
    try:
        est = cls.from_bytes(stream)
    except RuntimeError as e:
        assert str(e).startswith("Ardentree deserialize: "), e
        return False
    except ValueError as e:
        assert str(e) == NEGATIVE
        return False
    again = est.to_bytes()
    assert cls.from_bytes(again).to_bytes() == again
    est.model_size_bytes()
    d = est.n_features_in
    members = prediction_members(est)
    if not est.fitted:
        for _, member in members:
            with pytest.raises(RuntimeError, match="^Model is not fitted$"):
                member(X4)
        return True
    X = np.full((3, d), 0.5) if d <= 64 else np.empty((0, d))
    if d <= 64:
        X[1] = -1.0
        X[2, ::2] = np.nan
    width = est.n_classes if isinstance(est, ArdentreeClassifierCore) else 1
    for name, member in members:
        out = member(X)
        assert out.shape[0] == X.shape[0]
        if out.ndim == 2:
            assert out.shape[1] == (2 if name == "predict_proba" and width == 2 else width)
        with pytest.raises(ValueError, match="^X has incorrect number of features$"):
            member(np.zeros((0, d + 1)))
    return True


def fuzz_bases():
    bases = [
        (ArdentreeClassifierCore, classifier_stream(**TWO_CLASS)),
        (ArdentreeClassifierCore, classifier_stream(**MULTI)),
        (ArdentreeClassifierCore, classifier_stream(**ONE_CLASS)),
        (
            ArdentreeClassifierCore,
            classifier_stream(
                fitted=0, n_features_in=0, n_classes=0, model_classes=2, init_scores=()
            ),
        ),
        (ArdentreeRegressorCore, regressor_stream(trees=DEEP + [stump(2, j=1)])),
        (ArdentreeRegressorCore, regressor_stream(fitted=0, n_features_in=0)),
    ]
    # Streams of trained models, with dense oblique weights.
    trained: list[tuple[Any, Any]] = [
        (ArdentreeRegressorCore, Y_REG),
        (ArdentreeClassifierCore, Y_BIN),
        (ArdentreeClassifierCore, Y_MULTI),
    ]
    for cls, y in trained:
        est = cls(n_estimators=3, max_depth=2, min_samples_leaf=5)
        est.fit(X_FIT, y)
        bases.append((cls, reencode(est.to_bytes())))
    return bases


def test_corrupted_streams_never_crash():
    bases = fuzz_bases()
    rng = random.Random(20261218)
    started = time.perf_counter()
    loaded = refused = 0
    for cls, enc in bases:
        for stream in corruptions(rng, enc, 1000):
            if exercise(cls, stream):
                loaded += 1
            else:
                refused += 1
    # both outcomes must be common for the test to mean anything
    assert loaded > 1000 and refused > 1000, (loaded, refused)
    assert time.perf_counter() - started < 30
