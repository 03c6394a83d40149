"""Fit and predict timings of both core estimators next to scikit-learn's
HistGradientBoosting restricted to one thread, in the same process.

Usage: python bench/bench_fit_predict.py [--rows 10000 100000] [--features 20] [--repeat 1]

Prints one line per estimator and size with the wall-clock seconds of each library and the
ratio ardentree / scikit-learn (below 1.0: ardentree is faster). Both use their default
hyperparameters (100 iterations; depth 3 here, scikit-learn's own leaf-count limit there).
"""

import argparse
import os
import time

# One thread for scikit-learn's OpenMP loops, set before it is imported: the core is
# single-threaded, and a fair ratio compares one core with one core.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from sklearn.ensemble import (  # noqa: E402
    HistGradientBoostingClassifier,
    HistGradientBoostingRegressor,
)
from threadpoolctl import threadpool_limits  # noqa: E402

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore  # noqa: E402


def make_data(n_rows, n_features, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n_rows, n_features))
    w = rng.normal(size=n_features)
    y_reg = X @ w + 0.5 * np.sin(3 * X[:, 0]) + 0.1 * rng.normal(size=n_rows)
    y_clf = (X[:, :3].sum(axis=1) + 0.3 * rng.normal(size=n_rows) > 0).astype(np.int64)
    return X, y_reg, y_clf


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()

    header = f"{'task':<10} {'rows':>8} {'phase':<8} {'ardentree s':>12} {'sklearn s':>10} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    with threadpool_limits(limits=1):
        for n in args.rows:
            X, y_reg, y_clf = make_data(n, args.features)
            cases = [
                ("regress", ArdentreeRegressorCore(), HistGradientBoostingRegressor(), y_reg),
                ("classify", ArdentreeClassifierCore(), HistGradientBoostingClassifier(), y_clf),
            ]
            for task, ours, theirs, y in cases:
                fit_ours = best_time(lambda: ours.fit(X, y), args.repeat)
                fit_theirs = best_time(lambda: theirs.fit(X, y), args.repeat)
                pred_ours = best_time(lambda: ours.predict(X), args.repeat)
                pred_theirs = best_time(lambda: theirs.predict(X), args.repeat)
                for phase, a, b in (("fit", fit_ours, fit_theirs), ("predict", pred_ours, pred_theirs)):
                    print(f"{task:<10} {n:>8} {phase:<8} {a:>12.3f} {b:>10.3f} {a / b:>7.2f}")


if __name__ == "__main__":
    main()
