"""Writes the fuzz target's seed corpus: the streams of small trained and untrained models.

Run from the repository root against a built module, for example
``PYTHONPATH=build/cpp .venv/bin/python tests/fuzz/make_corpus.py``. The seeds cover both
classes, every split mode, K = 0 to 4 classes, unfitted estimators and early-stopped fits.
Some seeds carry an X description after the model block (see fuzz_model_stream.cpp): a row
count, then one byte per value, or 0xC0 and eight bytes for a raw double.
"""

from __future__ import annotations

import pathlib
import struct

import numpy as np

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"
MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]
SMALL = dict(n_estimators=3, max_depth=2, min_samples_leaf=2)


def raw(value: float) -> bytes:
    return b"\xc0" + struct.pack("<d", value)


# Seven rows: ordinary values (bytes below 0x80), the special values (0x80 to 0xBF: NaN, -NaN,
# inf, -inf, 0, -0, subnormals, ...), and raw doubles, a NaN with a payload among them.
X_TAIL = (
    bytes([7])
    + bytes(range(0, 0x80, 9))
    + bytes(range(0x80, 0x90))
    + raw(1e-310)
    + raw(-3.5)
    + struct.pack("<B", 0xC0)
    + struct.pack("<Q", 0x7FF8_0000_0000_0001)
)


def data(n_rows: int = 40, n_features: int = 3):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(n_rows, n_features))
    return X, X[:, 0] - 2.0 * X[:, 1] + 0.1 * rng.normal(size=n_rows)


def seeds():
    X, y = data()
    Xv, yv = X[::2] + 0.5, y[::2] + 1.0
    order = np.argsort(y)
    for mode in MODES:
        reg = ArdentreeRegressorCore(split_mode=mode, **SMALL)
        reg.fit(X, y)
        yield f"regressor_{mode}", reg
        for k in (2, 3):
            labels = np.zeros(len(y), dtype=np.int64)
            labels[order] = np.arange(len(y)) * k // len(y)  # k classes by the target's rank
            clf = ArdentreeClassifierCore(split_mode=mode, **SMALL)
            clf.fit(X, labels)
            yield f"classifier_k{k}_{mode}", clf

    for k, labels in [
        (0, np.full(len(y), -1)),  # every label negative: no class at all
        (1, np.zeros(len(y))),
        (4, np.arange(len(y)) % 4),
    ]:
        clf = ArdentreeClassifierCore(**SMALL)
        clf.fit(X, labels.astype(np.int64))
        yield f"classifier_k{k}", clf

    yield "regressor_unfitted", ArdentreeRegressorCore()
    yield "classifier_unfitted", ArdentreeClassifierCore(split_mode="sefr_only")

    stopped = ArdentreeRegressorCore(n_estimators=50, learning_rate=1.0, max_depth=2)
    stopped.fit(
        X,
        y,
        X_val=Xv,
        y_val=yv + np.where(np.arange(len(yv)) % 2, 3.0, -3.0),
        early_stopping_rounds=2,
    )
    assert stopped.best_iteration < 50
    yield "regressor_early_stopped", stopped
    labels = (y > np.median(y)).astype(np.int64)
    stopped = ArdentreeClassifierCore(n_estimators=50, learning_rate=1.0, max_depth=2)
    stopped.fit(X, labels, X_val=Xv, y_val_idx=1 - labels[::2], early_stopping_rounds=2)
    assert stopped.best_iteration < 50
    yield "classifier_early_stopped", stopped

    wide = ArdentreeRegressorCore(n_estimators=2, max_depth=3, min_samples_leaf=1)
    wide.fit(*data(n_rows=12, n_features=9), sample_weight=np.linspace(0.0, 2.0, 12))
    yield "regressor_9_features", wide


def main() -> None:
    CORPUS.mkdir(exist_ok=True)
    for old in CORPUS.glob("*.bin"):
        old.unlink()
    for i, (name, estimator) in enumerate(seeds()):
        stream = estimator.to_bytes()
        if i % 2 == 0:
            stream += X_TAIL
        (CORPUS / f"{name}.bin").write_bytes(stream)
        print(f"{name}.bin: {len(stream)} bytes")
    # No rows to predict: the empty arrays hand null pointers to the scoring loops, which
    # once offset them per class (undefined behaviour the fuzzer found).
    X, y = data()
    clf = ArdentreeClassifierCore(**SMALL)
    clf.fit(X, (np.arange(len(y)) % 3).astype(np.int64))
    (CORPUS / "classifier_k3_no_rows.bin").write_bytes(clf.to_bytes() + bytes([0]))


if __name__ == "__main__":
    main()
