"""Model bytes pinned for a fixed data set: every sum order, clamp and draw of training shows
in them, so a change of arithmetic that alters any model fails here. The digests were
recorded from this implementation; update them only for a deliberate change of models."""

import hashlib
from typing import Any

import numpy as np
import pytest

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

# Exact binary fractions built from integers, so the data is the same on every machine.
_i = np.arange(300)[:, None]
_j = np.arange(6)[None, :]
X = ((_i * 7919 + _j * 104729) % 1000) / 37.0 - 13.5
X[::23, 4] = np.nan
Y = X[:, 0] - 0.5 * X[:, 1] + ((_i[:, 0] * 31) % 7) / 4.0
Y3 = ((((_i[:, 0] * 13) % 11) + (X[:, 2] > 0)) % 3).astype(np.int64)

GOLDEN = {
    ("sefr_only", "reg"): "c42959574fd93e74",
    ("sefr_only", "bin"): "959e8ac65accc8a7",
    ("sefr_only", "multi"): "c1e11b78ca14f313",
    ("axis_fallback", "reg"): "fb9734379313233e",
    ("axis_fallback", "bin"): "248c0fc7b8e48876",
    ("axis_fallback", "multi"): "0bde55af539592bd",
    ("hybrid_sampled", "reg"): "2a3b0f3443804819",
    ("hybrid_sampled", "bin"): "a70e187639ce3c1d",
    ("hybrid_sampled", "multi"): "0f7a22ff79f2bfdd",
    ("hybrid", "reg"): "f1b15f3e0b96c885",
    ("hybrid", "bin"): "5ff9e2031d0a5d1a",
    ("hybrid", "multi"): "e409a1d5c1c58cfc",
}


@pytest.mark.parametrize(("mode", "kind"), list(GOLDEN))
def test_model_bytes_are_pinned(mode, kind):
    common = dict(split_mode=mode, subsample=0.8, random_state=3)
    est: Any
    target: Any
    if kind == "reg":
        est, target = ArdentreeRegressorCore(n_estimators=20, **common), Y
    elif kind == "bin":
        est, target = ArdentreeClassifierCore(n_estimators=20, **common), (Y3 == 1).astype(np.int64)
    else:
        est, target = ArdentreeClassifierCore(n_estimators=10, **common), Y3
    est.fit(X, target)
    assert hashlib.sha256(est.to_bytes()).hexdigest()[:16] == GOLDEN[(mode, kind)]
