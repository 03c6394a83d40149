"""The binned learner (tree_method="hist") on one thread: fit time against LightGBM,
XGBoost hist and scikit-learn's HistGradientBoosting in the same run, and its accuracy
against the exact learner.

Usage: python bench/bench_hist.py [--speed] [--accuracy] [--repeat 3] [--json PATH]
                                  [--sizes 100000x20 ...] [--bins 32 64 ...]

--speed (the default when neither is given): 100 trees of depth 3, learning rate 0.1, on
the data of bench_boosting.py (Gaussian features, a linear and a non-linear part) at 30k,
100k and 300k x 20 and 30k x 200, regression and binary; ardentree's hist and exact fits
in its default split mode, LightGBM (num_leaves=8, min_child_samples=10), XGBoost
(tree_method="hist", max_depth=3) and HGB (max_depth=3, no early stopping), each on one
thread, best of --repeat; every ratio is against LightGBM on the same data; the exponent of
fit time in n is the least-squares slope over 30k to 300k at d = 20.

--accuracy: 3-fold cross-validation on the tables that install with scikit-learn or are
made here, log-loss for classification and RMSE for regression, hist (for each value of
--bins, the projection histogram's value bins) and exact in split mode "hybrid" (the one
hist runs: the axis search over every feature) against exact at its defaults; the geometric
mean of the ratios and the worst table.

Saved to --json (default bench/results/hist.json, git-ignored).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_boosting import best_of, make_data  # noqa: E402

TREES, DEPTH, RATE = 100, 3, 0.1
SPEED_SIZES = [(30_000, 20), (100_000, 20), (300_000, 20), (30_000, 200)]


def speed_systems(task: str) -> dict[str, object]:
    import lightgbm as lgb
    import xgboost as xgb
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    import _ardentree_core as core

    cls = core.ArdentreeClassifierCore if task == "binary" else core.ArdentreeRegressorCore

    def ardentree(method: str):
        def fit(X, y):
            est = cls(n_estimators=TREES, learning_rate=RATE, max_depth=DEPTH)
            if method == "hist":
                core.fit_hist(est, X, y)
            else:
                est.fit(X, y)
            return est

        return fit

    lgb_cls = lgb.LGBMClassifier if task == "binary" else lgb.LGBMRegressor
    xgb_cls = xgb.XGBClassifier if task == "binary" else xgb.XGBRegressor
    hgb_cls = HistGradientBoostingClassifier if task == "binary" else HistGradientBoostingRegressor
    return {
        "ardentree[hist]": ardentree("hist"),
        "ardentree[exact]": ardentree("exact"),
        "lightgbm": lambda X, y: lgb_cls(
            n_estimators=TREES,
            learning_rate=RATE,
            num_leaves=8,
            max_depth=DEPTH,
            min_child_samples=10,
            n_jobs=1,
            verbose=-1,
        ).fit(X, y),
        "xgboost[hist]": lambda X, y: xgb_cls(
            n_estimators=TREES, learning_rate=RATE, max_depth=DEPTH, tree_method="hist", n_jobs=1
        ).fit(X, y),
        "hgb": lambda X, y: hgb_cls(
            max_iter=TREES, learning_rate=RATE, max_depth=DEPTH, early_stopping=False
        ).fit(X, y),
    }


def speed(sizes, repeat: int) -> dict[str, object]:
    from threadpoolctl import threadpool_limits

    rows = []
    with threadpool_limits(limits=1):
        for n, d in sizes:
            for task in ("regression", "binary"):
                X, y = make_data(n, d, task)
                for name, fit in speed_systems(task).items():
                    if name == "ardentree[exact]" and n * d > 2_000_000:
                        continue  # minutes a fit; bench_boosting.py measures it
                    seconds = best_of(lambda fit=fit, X=X, y=y: fit(X, y), repeat)
                    rows.append({"n": n, "d": d, "task": task, "system": name, "fit_s": seconds})
                    print(
                        f"  {task:<10} {n:>7} x {d:<4} {name:<18} fit {seconds:8.3f} s", flush=True
                    )
    reference = {(r["n"], r["d"], r["task"]): r["fit_s"] for r in rows if r["system"] == "lightgbm"}
    for r in rows:
        r["ratio_to_lightgbm"] = r["fit_s"] / reference[(r["n"], r["d"], r["task"])]
    exps = {}
    for task in ("regression", "binary"):
        for system in {r["system"] for r in rows}:
            pts = [
                (r["n"], r["fit_s"])
                for r in rows
                if r["task"] == task and r["system"] == system and r["d"] == 20
            ]
            if len(pts) >= 2:
                exps[f"{task}/{system}"] = float(
                    np.polyfit(np.log([p[0] for p in pts]), np.log([p[1] for p in pts]), 1)[0]
                )
    print("\nratio to LightGBM (fit):")
    for r in rows:
        case = f"{r['task']:<10} {r['n']:>7} x {r['d']:<4} {r['system']:<18}"
        print(f"  {case} {r['ratio_to_lightgbm']:6.2f}")
    print("\nexponent of fit time in n (d = 20):")
    for key, value in sorted(exps.items()):
        print(f"  {key:<32} {value:5.2f}")
    return {"rows": rows, "exponents": exps}


def tables() -> dict[str, tuple[np.ndarray, np.ndarray, str]]:
    """Offline tables: scikit-learn's bundled sets and a few made here."""
    from sklearn import datasets

    out: dict[str, tuple[np.ndarray, np.ndarray, str]] = {}
    for name, load, task in [
        ("diabetes", datasets.load_diabetes, "regression"),
        ("breast_cancer", datasets.load_breast_cancer, "classification"),
        ("wine", datasets.load_wine, "classification"),
        ("iris", datasets.load_iris, "classification"),
        ("digits", datasets.load_digits, "classification"),
    ]:
        X, y = load(return_X_y=True)
        out[name] = (np.asarray(X, dtype=np.float64), y, task)
    X, y = datasets.make_friedman1(n_samples=3000, noise=0.5, random_state=0)
    out["friedman1"] = (X, y, "regression")
    X, y = datasets.make_classification(
        n_samples=5000, n_features=20, n_informative=8, random_state=0
    )
    out["classification_20"] = (X, y, "classification")
    for task in ("regression", "binary"):
        X, y = make_data(20_000, 20, task, seed=1)
        out[f"bench_{task}_20k"] = (
            X,
            y,
            "regression" if task == "regression" else "classification",
        )
    return out


def cv_score(X, y, task, fit, folds: int = 3) -> float:
    from sklearn.metrics import log_loss, mean_squared_error
    from sklearn.model_selection import KFold, StratifiedKFold

    splitter = (StratifiedKFold if task == "classification" else KFold)(
        n_splits=folds, shuffle=True, random_state=0
    )
    scores = []
    for train, test in splitter.split(X, y):
        model = fit(X[train], y[train])
        if task == "classification":
            scores.append(log_loss(y[test], model.predict_proba(X[test]), labels=np.unique(y)))
        else:
            scores.append(float(np.sqrt(mean_squared_error(y[test], model.predict(X[test])))))
    return float(np.mean(scores))


def accuracy(bins_list) -> dict[str, object]:
    from sklearn.preprocessing import LabelEncoder

    import _ardentree_core as core

    results = {}
    for name, (X, y, task) in tables().items():
        if task == "classification":
            y = LabelEncoder().fit_transform(y).astype(np.int64)
        cls = (
            core.ArdentreeClassifierCore
            if task == "classification"
            else core.ArdentreeRegressorCore
        )

        def exact(X, y, cls=cls, mode="hybrid_sampled"):
            est = cls(split_mode=mode)
            est.fit(X, y)
            return est

        row = {
            "exact": cv_score(X, y, task, exact),
            # the split mode the binned learner runs in both hybrid modes
            "exact[hybrid]": cv_score(X, y, task, lambda X, y: exact(X, y, mode="hybrid")),
        }
        for bins in bins_list:

            def hist(X, y, bins=bins, cls=cls):
                est = cls()
                core.fit_hist(est, X, y, projection_bins=bins)
                return est

            row[f"hist[{bins}]"] = cv_score(X, y, task, hist)
        results[name] = row
        print(
            f"  {name:<20} exact {row['exact']:.4f}  "
            + "  ".join(f"{k} {v / row['exact']:.3f}" for k, v in row.items() if k != "exact"),
            flush=True,
        )
    summary = {}
    for key in ["exact[hybrid]", *(f"hist[{b}]" for b in bins_list)]:
        ratios = np.array([r[key] / r["exact"] for r in results.values()])
        summary[key] = {
            "geometric_mean_ratio": float(np.exp(np.mean(np.log(ratios)))),
            "worst_ratio": float(ratios.max()),
            "worst_table": list(results)[int(ratios.argmax())],
        }
        print(
            f"  {key:<12} geometric mean {summary[key]['geometric_mean_ratio']:.4f}, "
            f"worst {summary[key]['worst_ratio']:.4f} ({summary[key]['worst_table']})"
        )
    return {"tables": results, "summary": summary}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--speed", action="store_true")
    parser.add_argument("--accuracy", action="store_true")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--sizes", nargs="*", default=None, help="NxD, e.g. 100000x20")
    parser.add_argument("--bins", nargs="*", type=int, default=[32, 64, 128, 256, 1024])
    parser.add_argument("--json", default=str(Path(__file__).parent / "results" / "hist.json"))
    args = parser.parse_args()
    if not (args.speed or args.accuracy):
        args.speed = True
    sizes = [tuple(int(v) for v in s.split("x")) for s in args.sizes] if args.sizes else SPEED_SIZES
    out: dict[str, object] = {"cpu_count": os.cpu_count()}
    if args.speed:
        print("fit times, one thread, best of", args.repeat)
        out["speed"] = speed(sizes, args.repeat)
    if args.accuracy:
        print("accuracy, 3-fold CV (ratio hist / exact; below 1 is better)")
        out["accuracy"] = accuracy(args.bins)
    path = Path(args.json)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(out, indent=2))
    print("saved", path)


if __name__ == "__main__":
    main()
