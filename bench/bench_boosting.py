"""Fit and predict times of ardentree's core against LightGBM, XGBoost (exact and hist) and
scikit-learn's HistGradientBoosting, every system on one thread, in the same run.

Usage: python bench/bench_boosting.py [--quick] [--repeat 3] [--json PATH] [--clock wall]
                                      [--sizes 100000x20 ...] [--modes MODE ...]
                                      [--tasks regression binary] [--no-memory]
                                      [--write-docs]

Every system grows 100 trees of depth 3 with learning rate 0.1 (LightGBM: num_leaves=8,
min_child_samples=10; XGBoost: max_depth=3; HGB: max_depth=3, early stopping off).
ardentree runs with its own defaults otherwise, in each of the four split modes its core
stores and in "multi" (the package's default, which the core grows by name). Times are
the best of --repeat runs, in wall time on one thread; --clock cpu measures the process's
CPU time instead, which a machine shared with other work inflates less (every system runs
on one thread either way). Every ratio is against LightGBM on the same data. The data is
Gaussian features with a target that mixes a linear part across all features with a
non-linear one.

Printed and saved (--json, default bench/results/boosting.json, git-ignored), with the
machine (processor, cores, platform) and the commit measured:
- a table of fit and predict seconds and ratios to LightGBM, per size, task and system, and
  each row's ratios to every reference system of its case;
- each split mode's fit time over hybrid_sampled's (the default before "multi"), per case;
- the exponent of fit time in n for each system (least squares on log-log, n from 30k
  to 300k at d = 20, and from 100k to 300k alone);
- the peak extra memory of an ardentree fit relative to the bytes of X, measured in a
  child process as its peak resident set during the fit minus its resident set before it
  (Linux: the peak is reset through /proc/self/clear_refs; --no-memory skips);
- the performance goals of the default mode, each with its measured value.

--quick runs 30k and 100k rows at d = 20 only, with one repeat. --write-docs also rewrites
docs/user_guide/speed_table.rst, the table of the docs' speed page, from the run.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

# One thread everywhere, set before the libraries start their thread pools.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

# The core's four stored modes, fitted by its own fit, and "multi", which it grows by name.
MODES = ("hybrid_sampled", "sefr_only", "axis_fallback", "hybrid", "multi")
CORE_MODES = MODES[:4]
FULL_SIZES = [
    (10_000, 20),
    (30_000, 20),
    (100_000, 20),
    (300_000, 20),
    (30_000, 5),
    (30_000, 50),
    (30_000, 200),
]
QUICK_SIZES = [(30_000, 20), (100_000, 20)]
TREES, DEPTH, RATE = 100, 3, 0.1


def make_data(n: int, d: int, task: str, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    w = rng.normal(size=d) / np.sqrt(d)
    signal = X @ w + 0.5 * np.sin(3 * X[:, 0]) + 0.3 * X[:, 1 % d] * X[:, 2 % d]
    y = signal + 0.1 * rng.normal(size=n)
    if task == "binary":
        y = (y > np.median(y)).astype(np.int64)
    return np.ascontiguousarray(X), y


def systems(task: str, modes: list[str]) -> dict[str, object]:
    """Fresh estimator factories by system name."""
    import lightgbm as lgb
    import xgboost as xgb
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

    core = ArdentreeClassifierCore if task == "binary" else ArdentreeRegressorCore
    lgb_cls = lgb.LGBMClassifier if task == "binary" else lgb.LGBMRegressor
    xgb_cls = xgb.XGBClassifier if task == "binary" else xgb.XGBRegressor
    hgb_cls = HistGradientBoostingClassifier if task == "binary" else HistGradientBoostingRegressor
    out: dict[str, object] = {}
    for mode in modes:
        out[f"ardentree[{mode}]"] = lambda mode=mode: ByName(
            core(n_estimators=TREES, learning_rate=RATE, max_depth=DEPTH), mode
        )
    out["lightgbm"] = lambda: lgb_cls(
        n_estimators=TREES,
        learning_rate=RATE,
        num_leaves=8,
        max_depth=DEPTH,
        min_child_samples=10,
        n_jobs=1,
        verbose=-1,
    )
    for method in ("exact", "hist"):
        out[f"xgboost[{method}]"] = lambda method=method: xgb_cls(
            n_estimators=TREES,
            learning_rate=RATE,
            max_depth=DEPTH,
            tree_method=method,
            n_jobs=1,
        )
    out["hgb"] = lambda: hgb_cls(
        max_iter=TREES, learning_rate=RATE, max_depth=DEPTH, early_stopping=False
    )
    return out


class ByName:
    """A core estimator whose fit grows its trees with a strategy named by the core's
    split_strategies (the four stored modes fit as the core's own fit does, bit for bit)."""

    def __init__(self, core, strategy: str) -> None:
        self.core = core
        self.strategy = strategy

    def fit(self, X, y):
        import _ardentree_core

        _ardentree_core.fit_boosted(self.core, X, y, strategy=self.strategy)
        return self

    def predict(self, X):
        return self.core.predict(X)

    def predict_proba(self, X):
        return self.core.predict_proba(X)


def predictor(model: object, task: str):
    if task == "binary" and hasattr(model, "predict_proba"):
        return model.predict_proba
    return model.predict


CLOCKS = {"wall": time.perf_counter, "cpu": time.process_time}


def best_of(fn, repeat: int, clock=time.perf_counter) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = clock()
        fn()
        best = min(best, clock() - start)
    return best


def time_cases(sizes, tasks, modes, repeat, clock=time.perf_counter):
    from threadpoolctl import threadpool_limits

    rows = []
    with threadpool_limits(limits=1):
        for n, d in sizes:
            for task in tasks:
                X, y = make_data(n, d, task)
                for name, make in systems(task, modes).items():
                    model = make()
                    fit = best_of(lambda model=model, X=X, y=y: model.fit(X, y), repeat, clock)
                    predict = best_of(
                        lambda model=model, task=task, X=X: predictor(model, task)(X),
                        repeat,
                        clock,
                    )
                    rows.append(
                        {
                            "n": n,
                            "d": d,
                            "task": task,
                            "system": name,
                            "fit_s": fit,
                            "predict_s": predict,
                        }
                    )
                    print(
                        f"  {task:<10} {n:>7} x {d:<4} {name:<26} fit {fit:8.3f} s  "
                        f"predict {predict:7.3f} s",
                        flush=True,
                    )
    by_case = {}
    for r in rows:
        by_case.setdefault((r["n"], r["d"], r["task"]), {})[r["system"]] = r
    for r in rows:
        case = by_case[(r["n"], r["d"], r["task"])]
        ref = case["lightgbm"]
        r["fit_ratio"] = r["fit_s"] / ref["fit_s"]
        r["predict_ratio"] = r["predict_s"] / ref["predict_s"]
        r["ratios"] = {
            system: {
                "fit": r["fit_s"] / other["fit_s"],
                "predict": r["predict_s"] / other["predict_s"],
            }
            for system, other in case.items()
            if not system.startswith("ardentree")
        }
    return rows


def exponents(rows, smallest=30_000):
    """Least-squares slope of log(fit time) on log(n), n from `smallest` up, at d = 20."""
    out = {}
    keys = {(r["task"], r["system"]) for r in rows}
    for task, system in sorted(keys):
        pts = [
            (r["n"], r["fit_s"])
            for r in rows
            if r["task"] == task and r["system"] == system and r["d"] == 20 and r["n"] >= smallest
        ]
        if len(pts) >= 2:
            ln = np.log([p[0] for p in pts])
            lt = np.log([p[1] for p in pts])
            out[f"{task}/{system}"] = float(np.polyfit(ln, lt, 1)[0])
    return out


# The performance goals of the default mode: (name, what is measured, the bound it must
# stay at or under).
GOALS = [
    ("fit hybrid_sampled / lightgbm", "fit", "ardentree[hybrid_sampled]", "lightgbm", 2.2),
    ("fit sefr_only / lightgbm", "fit", "ardentree[sefr_only]", "lightgbm", 1.3),
]


def goals(rows, slopes_100k, memory):
    """Each goal the run measured, with its value and bound; a goal at sizes the run left
    out is left out."""
    out = []
    for name, kind, system, reference, bound in GOALS:
        for r in rows:
            if r["system"] == system and r["d"] == 20 and r["n"] in (100_000, 300_000):
                value = r["ratios"][reference][kind]
                out.append(
                    {"goal": f"{name}, {r['task']} {r['n']} x 20", "value": value, "bound": bound}
                )
    for task in ("binary", "regression"):
        key = f"{task}/ardentree[hybrid_sampled]"
        if key in slopes_100k:
            out.append(
                {
                    "goal": f"exponent in n 100k -> 300k, hybrid_sampled, {task}",
                    "value": slopes_100k[key],
                    "bound": 1.05,
                }
            )
    predict_goals = [((100_000, 20), "xgboost[hist]", 1.0), ((30_000, 200), "lightgbm", 1.5)]
    for (n, d), reference, bound in predict_goals:
        for r in rows:
            if r["system"] == "ardentree[hybrid_sampled]" and (r["n"], r["d"]) == (n, d):
                out.append(
                    {
                        "goal": f"predict hybrid_sampled / {reference}, {r['task']} {n} x {d}",
                        "value": r["ratios"][reference]["predict"],
                        "bound": bound,
                    }
                )
    for m in memory:
        out.append(
            {
                "goal": f"peak extra memory / X, {m['mode']}, {m['task']} {m['n']} x {m['d']}",
                "value": m["extra_over_X"],
                "bound": 2.0,
            }
        )
    for g in out:
        g["met"] = g["value"] <= g["bound"]
    return out


def cpu_name():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def commit():
    """The commit measured, with "+changes" when the tree differs from it."""
    root = Path(__file__).resolve().parent.parent

    def git(*args):
        return subprocess.run(
            ["git", *args], cwd=root, capture_output=True, text=True, check=False
        ).stdout.strip()

    head = git("rev-parse", "HEAD")
    if not head:
        return None
    return head + ("+changes" if git("status", "--porcelain", "--untracked-files=no") else "")


def affinity():
    """The CPUs the run may use, when the platform says."""
    try:
        return sorted(os.sched_getaffinity(0))
    except AttributeError:
        return None


_MEMORY_CHILD = """
import sys
sys.path[:0] = {path!r}
from bench_boosting import make_data
from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore, fit_boosted

def status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])

n, d, task, mode = {n}, {d}, {task!r}, {mode!r}
X, y = make_data(n, d, task)
core = ArdentreeClassifierCore if task == "binary" else ArdentreeRegressorCore
fit_boosted(core(n_estimators=1), X[:200], y[:200], strategy=mode)  # load and warm
# Reset the peak resident set to the current one, so that the peak seen after the fit is the
# fit's own (the data's construction had its own temporaries).
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
before = status_kb("VmRSS")
fit_boosted(core(n_estimators=20), X, y, strategy=mode)
print((status_kb("VmHWM") - before) * 1024 / X.nbytes)
"""


def peak_memory(sizes, tasks, modes):
    out = []
    for n, d in sizes:
        for task in tasks:
            for mode in modes:
                code = _MEMORY_CHILD.format(
                    path=[str(Path(__file__).parent)] + sys.path, n=n, d=d, task=task, mode=mode
                )
                result = subprocess.run(
                    [sys.executable, "-c", code], capture_output=True, text=True, check=True
                )
                ratio = float(result.stdout.strip().splitlines()[-1])
                out.append({"n": n, "d": d, "task": task, "mode": mode, "extra_over_X": ratio})
                print(
                    f"  {task:<10} {n:>7} x {d:<4} {mode:<15} peak extra memory {ratio:5.2f} x X",
                    flush=True,
                )
    return out


def print_table(rows):
    print()
    print(
        f"{'task':<8} {'n x d':>12}  {'system':<26} {'fit s':>8} {'/lgbm':>6}  "
        f"{'pred s':>7} {'/lgbm':>6}"
    )
    for r in rows:
        print(
            f"{r['task']:<8} {r['n']:>7} x {r['d']:<4} {r['system']:<26} {r['fit_s']:8.3f} "
            f"{r['fit_ratio']:6.2f}  {r['predict_s']:7.3f} {r['predict_ratio']:6.2f}"
        )


def mode_ratios(rows):
    """Each ardentree mode's fit time over hybrid_sampled's, by (n, d, task)."""
    base = {
        (r["n"], r["d"], r["task"]): r["fit_s"]
        for r in rows
        if r["system"] == "ardentree[hybrid_sampled]"
    }
    out = []
    for r in rows:
        key = (r["n"], r["d"], r["task"])
        if r["system"].startswith("ardentree[") and key in base:
            out.append(
                {
                    "n": key[0],
                    "d": key[1],
                    "task": key[2],
                    "system": r["system"],
                    "over_hybrid_sampled": r["fit_s"] / base[key],
                }
            )
    return out


DOCS_TABLE = Path(__file__).parent.parent / "docs" / "user_guide" / "speed_table.rst"
# The systems the docs' table shows, in its order: the package's default mode, the core's,
# the fastest oblique one, then the references.
DOCS_SYSTEMS = (
    ("ardentree[multi]", '``"multi"``'),
    ("ardentree[hybrid_sampled]", '``"hybrid_sampled"``'),
    ("ardentree[sefr_only]", '``"sefr_only"``'),
    ("lightgbm", "LightGBM"),
    ("xgboost[hist]", "XGBoost hist"),
    ("hgb", "HistGradientBoosting"),
)


def docs_table(rows, clock: str, repeat: int) -> str:
    """The fit and predict table of the docs (reStructuredText) from this run's rows."""
    by_key = {(r["n"], r["d"], r["task"], r["system"]): r for r in rows}
    cases = sorted({(r["n"], r["d"], r["task"]) for r in rows}, key=lambda c: (c[1], c[0], c[2]))
    out = [
        ".. This file is written by bench/bench_boosting.py --write-docs; do not edit it.",
        "",
        f".. list-table:: Fit and predict seconds, ratio to LightGBM in brackets ({TREES} trees "
        f"of depth {DEPTH}, one thread, best of {repeat}, {clock} time)",
        "   :header-rows: 1",
        "",
        "   * - rows x columns",
        "     - task",
        "     - system",
        "     - fit",
        "     - predict",
    ]
    for n, d, task in cases:
        for system, label in DOCS_SYSTEMS:
            r = by_key.get((n, d, task, system))
            if r is None:
                continue
            out += [
                f"   * - {n:,} x {d}",
                f"     - {task}",
                f"     - {label}",
                f"     - {r['fit_s']:.3g} s ({r['fit_ratio']:.2f})",
                f"     - {r['predict_s']:.3g} s ({r['predict_ratio']:.2f})",
            ]
    return "\n".join(out) + "\n"


def parse_size(text: str) -> tuple[int, int]:
    n, d = text.lower().split("x")
    return int(n), int(d)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--repeat", type=int, default=None)
    parser.add_argument("--sizes", type=parse_size, nargs="+")
    parser.add_argument("--modes", nargs="+", choices=MODES, default=list(MODES))
    parser.add_argument(
        "--tasks", nargs="+", choices=["regression", "binary"], default=["regression", "binary"]
    )
    parser.add_argument("--no-memory", action="store_true")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="wall")
    parser.add_argument(
        "--json", type=Path, default=Path(__file__).parent / "results" / "boosting.json"
    )
    parser.add_argument(
        "--write-docs",
        action="store_true",
        help=f"also rewrite the docs' speed table ({DOCS_TABLE.name}) from this run",
    )
    args = parser.parse_args()
    sizes = args.sizes or (QUICK_SIZES if args.quick else FULL_SIZES)
    repeat = args.repeat or (1 if args.quick else 3)

    print(f"timings (best of {repeat}, one thread, {args.clock} time):")
    rows = time_cases(sizes, args.tasks, args.modes, repeat, CLOCKS[args.clock])
    print_table(rows)
    ratios = mode_ratios(rows)
    if ratios:
        print("\nfit time over ardentree[hybrid_sampled]:")
        for r in ratios:
            print(
                f"  {r['task']:<10} {r['n']:>7} x {r['d']:<4} {r['system']:<26} "
                f"{r['over_hybrid_sampled']:5.2f}"
            )
    slopes = exponents(rows)
    slopes_100k = exponents(rows, smallest=100_000)
    if slopes:
        print("\nexponent of fit time in n (d = 20):      30k..300k  100k..300k")
        for key, slope in slopes.items():
            late = slopes_100k.get(key)
            print(f"  {key:<40} {slope:5.2f}" + (f"  {late:10.2f}" if late is not None else ""))
    memory = []
    if not args.no_memory:
        print("\npeak extra memory of an ardentree fit (20 trees), relative to X:")
        memory = peak_memory(
            [s for s in sizes if s in ((100_000, 20), (30_000, 200))] or sizes[:1],
            args.tasks[:1],
            args.modes,
        )
    met = goals(rows, slopes_100k, memory)
    if met:
        print("\ngoals of the default mode:")
        for g in met:
            mark = "met" if g["met"] else "NOT met"
            print(f"  {g['goal']:<58} {g['value']:6.2f} <= {g['bound']:<4} {mark}")
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(
        json.dumps(
            {
                "machine": {
                    "platform": platform.platform(),
                    "processor": cpu_name(),
                    "python": platform.python_version(),
                    "cpus": os.cpu_count(),
                    "affinity": affinity(),
                },
                "commit": commit(),
                "settings": {
                    "trees": TREES,
                    "depth": DEPTH,
                    "learning_rate": RATE,
                    "repeat": repeat,
                    "clock": args.clock,
                },
                "timings": rows,
                "over_hybrid_sampled": ratios,
                "fit_exponent_in_n": slopes,
                "fit_exponent_in_n_100k_to_300k": slopes_100k,
                "peak_memory": memory,
                "goals": met,
            },
            indent=1,
        )
    )
    print(f"\nwrote {args.json}")
    if args.write_docs:
        DOCS_TABLE.write_text(docs_table(rows, args.clock, repeat))
        print(f"wrote {DOCS_TABLE}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
