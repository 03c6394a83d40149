"""A wide grid of pinned model digests: every data shape that has broken bit-for-bit
agreement somewhere (ties, duplicated rows, signed zeros, constant columns, nodes below the
sort cut-overs, wide rows, deep radix recursion, gains that only the summation order tells
apart, holes and infinities, values far beyond 1e6), crossed with the four split modes,
regression, binary and 3-class, and two subsample rates.

Each digest covers the model bytes, the validation losses and the predictions on a probe
matrix that holds NaN, infinities and signed zeros in every feature, so a change to
training, to the generator's draws or to prediction shows up here.

    python tests/python/core/golden_grid.py --write  # record the digests (deliberate changes only)
    python tests/python/core/golden_grid.py --check  # compare, listing every case that moved

The data is built from the legacy NumPy ``RandomState``, whose streams are frozen, and from
integer arithmetic, so it is the same on every machine and NumPy version.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

DIGEST_FILE = Path(__file__).with_name("golden_grid.json")
MODES = ("sefr_only", "axis_fallback", "hybrid_sampled", "hybrid")
TASKS = ("reg", "bin", "multi")
SUBSAMPLES = (1.0, 0.6)


@dataclass(frozen=True)
class DataSet:
    X: np.ndarray
    X_val: np.ndarray
    y: np.ndarray  # regression target; the class labels are derived from it
    finite: bool  # no NaN or infinity in X or X_val
    big_scale: bool  # some feature (or projection) passes 1e6 in magnitude
    slow: bool = False


def _targets(X: np.ndarray, rs: np.random.RandomState) -> np.ndarray:
    # NaN-tolerant so that holes in X do not leak into the targets.
    Z = np.nan_to_num(X, nan=0.0, posinf=3.0, neginf=-3.0)
    Z = np.clip(Z, -1e12, 1e12)
    scale = np.maximum(np.abs(Z).max(axis=0), 1e-300)
    Z = Z / scale
    base = Z[:, 0] - 0.7 * Z[:, 1 % Z.shape[1]] + 0.4 * Z[:, 2 % Z.shape[1]] * Z[:, 0]
    return base + 0.1 * rs.normal(size=X.shape[0])


def _split(X: np.ndarray, rs: np.random.RandomState, finite: bool, big: bool, slow=False):
    n = X.shape[0]
    n_val = max(5, n // 4)
    y = _targets(X, rs)
    return DataSet(X[n_val:].copy(), X[:n_val].copy(), y[n_val:].copy(), finite, big, slow)


def _gauss(seed=1, n=400, d=6):
    rs = np.random.RandomState(seed)
    return _split(rs.normal(size=(n, d)), rs, True, False)


def _ties(seed=2):
    rs = np.random.RandomState(seed)
    return _split(rs.randint(0, 4, size=(500, 5)).astype(np.float64), rs, True, False)


def _duplicates(seed=3):
    rs = np.random.RandomState(seed)
    base = rs.normal(size=(60, 5))
    X = np.repeat(base, 8, axis=0)[rs.permutation(480)]
    return _split(X, rs, True, False)


def _signed_zeros(seed=4):
    rs = np.random.RandomState(seed)
    X = rs.choice(np.array([-0.0, 0.0, 1.0, -1.0, 0.5]), size=(400, 5))
    X[:, 4] = rs.normal(size=400)
    return _split(X, rs, True, False)


def _constant_columns(seed=5):
    rs = np.random.RandomState(seed)
    X = rs.normal(size=(400, 6))
    X[:, 1] = 2.5
    X[:, 4] = -0.0
    return _split(X, rs, True, False)


def _tiny(seed=6):
    rs = np.random.RandomState(seed)
    return _split(rs.normal(size=(36, 4)), rs, True, False)


def _wide(seed=7):
    rs = np.random.RandomState(seed)
    X = rs.normal(size=(360, 80))
    X[:, 10:20] = X[:, :10] + 0.05 * rs.normal(size=(360, 10))  # correlated block
    return _split(X, rs, True, False)


def _near_equal_gains(seed=8):
    # Column 1 equals column 0, column 2 is column 0 plus an offset that rounds away for
    # some rows: gains tie exactly or differ in the last bits only.
    rs = np.random.RandomState(seed)
    x0 = rs.randint(0, 50, size=400) / 7.0
    X = np.column_stack([x0, x0.copy(), x0 + 1e-15, rs.normal(size=400), -x0])
    return _split(X, rs, True, False)


def _holes(seed=9):
    rs = np.random.RandomState(seed)
    X = rs.normal(size=(400, 6))
    mask = rs.uniform(size=X.shape)
    X[mask < 0.06] = np.nan
    X[(mask > 0.06) & (mask < 0.08)] = np.inf
    X[(mask > 0.08) & (mask < 0.09)] = -np.inf
    return _split(X, rs, False, False)


def _large_scale(seed=10):
    rs = np.random.RandomState(seed)
    X = np.column_stack(
        [
            rs.uniform(0, 1e7, size=400),
            1e9 + rs.randint(0, 40, size=400),
            rs.normal(size=400),
            -1e8 + rs.uniform(0, 1e3, size=400),
        ]
    )
    return _split(X, rs, True, True)


def _subnormal(seed=11):
    rs = np.random.RandomState(seed)
    X = rs.normal(size=(400, 4))
    X[:, 1] *= 1e-310
    X[:, 2] = rs.randint(-3, 4, size=400) * 5e-324
    return _split(X, rs, True, False)


def _big(seed, n, d):
    rs = np.random.RandomState(seed)
    X = rs.normal(size=(n, d))
    X[:, 1] = np.round(X[:, 1], 1)  # a tied column among the continuous ones
    return _split(X, rs, True, False, slow=True)


DATASETS = {
    "gauss": _gauss,
    "ties": _ties,
    "duplicates": _duplicates,
    "signed_zeros": _signed_zeros,
    "constant_columns": _constant_columns,
    "tiny": _tiny,
    "wide": _wide,
    "near_equal_gains": _near_equal_gains,
    "holes": _holes,
    "large_scale": _large_scale,
    "subnormal": _subnormal,
    "big80k": lambda: _big(12, 107_000, 10),
    "big150k": lambda: _big(13, 200_000, 8),
}
SLOW = {"big80k", "big150k"}


def case_ids(include_slow: bool = True) -> list[str]:
    ids = []
    for data in DATASETS:
        if data in SLOW and not include_slow:
            continue
        for mode in MODES:
            for task in TASKS:
                for sub in SUBSAMPLES:
                    if data in SLOW and sub != 1.0 and task == "multi":
                        continue
                    ids.append(f"{data}/{mode}/{task}/{sub}")
    return ids


_cache: dict[str, DataSet] = {}


def dataset(name: str) -> DataSet:
    if name not in _cache:
        _cache[name] = DATASETS[name]()
    return _cache[name]


def _probe(ds: DataSet) -> np.ndarray:
    d = ds.X.shape[1]
    rows = [ds.X_val[: min(40, len(ds.X_val))]]
    for value in (np.nan, np.inf, -np.inf, -0.0, 0.0):
        for j in range(d):
            row = ds.X_val[0].copy()
            row[j] = value
            rows.append(row[None, :])
    return np.ascontiguousarray(np.vstack(rows))


def _case_params(case: str) -> dict:
    # Vary the remaining hyperparameters by case so that the grid covers them too, in a
    # fixed way that does not depend on the order in which cases run.
    h = int(hashlib.sha256(case.encode()).hexdigest()[:8], 16)
    return {
        "max_depth": (2, 3, 4)[h % 3],
        "min_samples_leaf": (1, 5, 10)[(h // 3) % 3],
        "reg_lambda": (0.0, 0.5)[(h // 9) % 2],
        "random_state": (h // 18) % 1000,
        "weighted": (h // 18000) % 2 == 1,
    }


def compute(case: str) -> str:
    data, mode, task, sub = case.split("/")
    ds = dataset(data)
    p = _case_params(case)
    n_estimators = (3 if task == "multi" else 5) if ds.slow else (6 if task == "multi" else 10)
    core_args = dict(
        n_estimators=n_estimators,
        max_depth=p["max_depth"],
        min_samples_leaf=p["min_samples_leaf"],
        subsample=float(sub),
        split_mode=mode,
        reg_lambda=p["reg_lambda"],
        random_state=p["random_state"],
    )
    weights = None
    if p["weighted"]:
        weights = np.random.RandomState(p["random_state"]).uniform(0.0, 2.0, size=len(ds.y))
        weights[::17] = 0.0
    y_val = _targets(ds.X_val, np.random.RandomState(99))
    est: Any
    if task == "reg":
        est = ArdentreeRegressorCore(**core_args)
        est.fit(ds.X, ds.y, weights, ds.X_val, y_val, 0, 0.0)
        outputs = [est.predict(_probe(ds))]
    else:
        if task == "bin":
            labels, val_labels = (ds.y > 0).astype(np.int64), (y_val > 0).astype(np.int64)
        else:
            cut = np.quantile(ds.y, [1 / 3, 2 / 3])
            labels = np.searchsorted(cut, ds.y).astype(np.int64)
            val_labels = np.searchsorted(cut, y_val).astype(np.int64)
        est = ArdentreeClassifierCore(**core_args)
        est.fit(ds.X, labels, weights, ds.X_val, val_labels, 0, 0.0)
        probe = _probe(ds)
        outputs = [est.decision_function(probe), est.predict_proba(probe), est.predict(probe)]
    digest = hashlib.sha256(est.to_bytes())
    digest.update(np.asarray(est.validation_loss, dtype=np.float64).tobytes())
    for out in outputs:
        digest.update(np.ascontiguousarray(out).tobytes())
    return digest.hexdigest()[:16]


def load_digests() -> dict[str, str]:
    return json.loads(DIGEST_FILE.read_text())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--write", action="store_true", help="record the digests")
    group.add_argument("--check", action="store_true", help="compare with the recorded digests")
    parser.add_argument("--fast", action="store_true", help="skip the large data sets")
    args = parser.parse_args()
    ids = case_ids(include_slow=not args.fast)
    digests = {case: compute(case) for case in ids}
    if args.write:
        DIGEST_FILE.write_text(json.dumps(digests, indent=1, sort_keys=True) + "\n")
        print(f"wrote {len(digests)} digests to {DIGEST_FILE}")
        return 0
    stored = load_digests()
    moved = [c for c in ids if stored.get(c) != digests[c]]
    for case in moved:
        ds = dataset(case.split("/")[0])
        print(f"moved: {case} (finite={ds.finite}, big_scale={ds.big_scale})")
    print(f"{len(ids) - len(moved)} of {len(ids)} digests unchanged")
    return 1 if moved else 0


if __name__ == "__main__":
    sys.exit(main())
