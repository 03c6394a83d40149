"""Model bytes pinned for a fixed data set: every sum order, clamp and draw of training shows
in them, so a change of arithmetic that alters any model fails here. The digests were
recorded from this implementation; update them only for a deliberate change of models. The
data hold NaN in one column, so the axis-split digests also pin how rows with a hole are
sorted and routed (by the score prediction gives them: NaN, so right)."""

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
    ("axis_fallback", "bin"): "ca680167293dad17",
    ("axis_fallback", "multi"): "0bde55af539592bd",
    ("hybrid_sampled", "reg"): "d15c02e7c8292675",
    ("hybrid_sampled", "bin"): "3afb69950c7e5301",
    ("hybrid_sampled", "multi"): "7d2778aa859fd8d9",
    ("hybrid", "reg"): "209035ee4b56a6cd",
    ("hybrid", "bin"): "887a9c21dbc4b9a8",
    ("hybrid", "multi"): "e10c4d35d8fe53af",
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
