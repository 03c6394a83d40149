"""Fit time and test score of the five split modes on three data sets bundled with
scikit-learn, written as the table the split-mode guide includes.

Usage: python docs/split_modes_table.py [--repeat 3] [--output FILE]

Each data set is split once into 75 % training and 25 % test rows (stratified for the
classifiers, seed 0). Every mode fits the same training rows with the estimators' default
parameters apart from ``split_mode``; the fit time is the best of ``--repeat`` fits on one
thread, and the score is the test accuracy (classification) or R² (regression). Nothing is
downloaded: the data sets ship inside scikit-learn. The run takes about a minute, which is
why the documentation build includes the committed output instead of running this.
"""

from __future__ import annotations

import argparse
import os
import platform
import time
from pathlib import Path

# One thread for every library that might start more, set before they are imported: the
# core runs on one thread, and the table should not depend on how many cores the machine has.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import sklearn  # noqa: E402
from sklearn.datasets import load_breast_cancer, load_diabetes, load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

import ardentree  # noqa: E402
from ardentree import ArdentreeClassifier, ArdentreeRegressor  # noqa: E402

MODES = ("sefr_only", "axis_fallback", "hybrid_sampled", "hybrid", "multi")
# (title, loader, estimator class, score name)
DATA_SETS = [
    ("breast cancer", load_breast_cancer, ArdentreeClassifier, "accuracy"),
    ("digits", load_digits, ArdentreeClassifier, "accuracy"),
    ("diabetes", load_diabetes, ArdentreeRegressor, "R²"),
]
DEFAULT_OUTPUT = Path(__file__).parent / "user_guide" / "split_modes_table.rst"


def best_fit_seconds(model, X, y, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        model.fit(X, y)
        best = min(best, time.perf_counter() - start)
    return best


def cpu_name():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def measure(repeat):
    """One row per data set: its shape, then (seconds, score) for every mode."""
    rows = []
    for title, load, cls, score_name in DATA_SETS:
        X, y = load(return_X_y=True)
        classify = cls is ArdentreeClassifier
        X_train, X_test, y_train, y_test = train_test_split(
            X, y, test_size=0.25, stratify=y if classify else None, random_state=0
        )
        results = []
        for mode in MODES:
            model = cls(split_mode=mode)
            seconds = best_fit_seconds(model, X_train, y_train, repeat)
            results.append((seconds, model.score(X_test, y_test)))
            print(f"{title:<14} {mode:<15} {seconds:7.3f} s  {score_name} {results[-1][1]:.4f}")
        n_classes = f", {len(np.unique(y))} classes" if classify else ""
        shape = f"{X.shape[0]} rows, {X.shape[1]} features{n_classes}"
        rows.append((title, shape, score_name, results))
    return rows


def _list_table(title, rows, cell):
    """An RST list-table with a row per data set and a column per mode."""
    lines = [
        f".. list-table:: {title}",
        "   :header-rows: 1",
        "   :stub-columns: 1",
        "",
        "   * - data set",
    ]
    lines += [f"     - ``{mode}``" for mode in MODES]
    for row in rows:
        title_cell, cells = cell(row)
        lines.append(f"   * - {title_cell}")
        lines += [f"     - {text}" for text in cells]
    return lines + [""]


def _scores(row):
    title, shape, score_name, results = row
    best = f"{max(score for _, score in results):.3f}"
    # The best score of the row stands out; equal ones (at three decimals) are all marked.
    cells = [
        f"**{score:.3f}**" if f"{score:.3f}" == best else f"{score:.3f}" for _, score in results
    ]
    return f"{title} ({shape}), test {score_name}", cells


def _times(row):
    title, _, _, results = row
    return title, [f"{seconds:.2f}" for seconds, _ in results]


def table_rst(rows, repeat):
    """The measurements as two RST tables, with a line saying where they come from."""
    lines = [".. This file is written by docs/split_modes_table.py; do not edit it by hand.", ""]
    lines += _list_table("Test score of each split mode (higher is better)", rows, _scores)
    lines += _list_table(
        f"Fit time of each split mode, in seconds (best of {repeat} fits, one thread)",
        rows,
        _times,
    )
    lines += [
        f"Measured with ardentree {ardentree.__version__}, scikit-learn {sklearn.__version__} "
        f"and NumPy {np.__version__} on Python {platform.python_version()}, "
        f"on one core of the processor {cpu_name()} ({platform.system()} {platform.machine()}).",
        "",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="fits per cell; the best counts")
    parser.add_argument(
        "--output", type=Path, default=DEFAULT_OUTPUT, help=f"default: {DEFAULT_OUTPUT}"
    )
    args = parser.parse_args()
    with threadpool_limits(limits=1):
        rows = measure(args.repeat)
    args.output.write_text(table_rst(rows, args.repeat), encoding="utf-8")
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
