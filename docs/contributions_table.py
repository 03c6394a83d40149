"""How well predict_contributions agrees with exact Shapley values, on five tables of at most
ten features, written as the table the contributions guide includes.

Usage: python docs/contributions_table.py [--output FILE]

Each table is split once into 75 % training and 25 % test rows (stratified for the
classifiers, seed 0) and fitted with the estimators' defaults. For 100 test rows, the exact
Shapley values of the raw score (what ``predict`` returns for a regressor,
``decision_function`` for a classifier) come from shap's exact explainer with an
independent masker over 100 training rows. Against them stand ``predict_contributions``
with its default reference (the training rows) and with the same 100 rows as its
background, and, for comparison, the attribution that shares each change against the
node's own mean row instead of the other child's (computed here from ``dump_model()``; the
package does not use it). The agreement is Spearman's rank correlation between a row's
contributions and its Shapley values (the bias left out), averaged over the rows and, for
three classes, the outputs. Needs shap (a development dependency). Nothing is downloaded;
the run takes a few minutes, which is why the documentation build includes the committed
output instead of running this.
"""

from __future__ import annotations

import argparse
import os
import platform
import time
import warnings
from pathlib import Path

# One thread for every library that might start more, set before they are imported.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import shap  # noqa: E402
import sklearn  # noqa: E402
from scipy.stats import spearmanr  # noqa: E402
from sklearn.datasets import (  # noqa: E402
    load_breast_cancer,
    load_diabetes,
    load_iris,
    make_classification,
    make_friedman1,
)
from sklearn.model_selection import train_test_split  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

import ardentree  # noqa: E402
from ardentree import ArdentreeClassifier, ArdentreeRegressor  # noqa: E402

DEFAULT_OUTPUT = Path(__file__).parent / "user_guide" / "contributions_table.rst"
N_EXPLAINED = 100
N_BACKGROUND = 100


def _cancer():
    X, y = load_breast_cancer(return_X_y=True)
    return X[:, :10], y  # the ten "mean" measurements


def _synthetic():
    return make_classification(
        n_samples=1000, n_features=8, n_informative=5, n_redundant=2, random_state=0
    )


def _friedman():
    return make_friedman1(n_samples=1000, n_features=10, noise=0.5, random_state=0)


# (title, loader, estimator class)
DATA_SETS = [
    ("diabetes", lambda: load_diabetes(return_X_y=True), ArdentreeRegressor),
    ("Friedman #1 (synthetic)", _friedman, ArdentreeRegressor),
    ("breast cancer, first 10 features", _cancer, ArdentreeClassifier),
    ("classification (synthetic)", _synthetic, ArdentreeClassifier),
    ("iris", lambda: load_iris(return_X_y=True), ArdentreeClassifier),
]


def raw_score(model):
    return model.predict if isinstance(model, ArdentreeRegressor) else model.decision_function


def as_outputs(values, n_rows):
    """(rows, outputs, features) from (rows, features) or (rows, features, outputs)."""
    values = np.asarray(values)
    return values[:, None, :] if values.ndim == 2 else values.transpose(0, 2, 1)


def node_mean_attribution(model, X, reference):
    """The alternative: each change shared as w_j (x_j - m_j) with m the mean reference row
    of the node itself; where those terms cancel to zero, equal parts to the weighted
    features. From dump_model() alone."""
    dump = model.dump_model()
    d, k_count, step = dump["n_features"], dump["n_outputs"], dump["step"]
    out = np.zeros((len(X), k_count, d + 1))
    out[:, :, d] = dump["init_scores"]
    for tree in dump["trees"]:
        nodes = {node["node"]: node for node in tree["nodes"]}
        if tree["root"] < 0:
            continue

        def child(node, x):
            return node["left"] if x @ node["weights"] + node["bias"] <= 0 else node["right"]

        cover = dict.fromkeys(nodes, 0.0)
        total = {v: np.zeros(d) for v in nodes}
        for x in reference:
            v = tree["root"]
            while True:
                cover[v] += 1.0
                total[v] += x
                if nodes[v]["is_leaf"]:
                    break
                v = child(nodes[v], x)
        expected = {}
        for v in sorted(nodes, reverse=True):
            node = nodes[v]
            if node["is_leaf"]:
                expected[v] = node["value"]
                continue
            left, right = node["left"], node["right"]
            if cover[left] and cover[right]:
                both = cover[left] * expected[left] + cover[right] * expected[right]
                expected[v] = both / (cover[left] + cover[right])
            else:
                expected[v] = expected[left] if cover[left] else expected[right]
        k = tree["output"]
        for i, x in enumerate(X):
            v = tree["root"]
            out[i, k, d] += step * expected[v]
            while not nodes[v]["is_leaf"]:
                node = nodes[v]
                taken = child(node, x)
                delta = expected[taken] - expected[v]
                w = np.array(node["weights"])
                terms = w * (x - total[v] / max(cover[v], 1.0))
                total_terms = terms.sum()
                if total_terms != 0.0 and np.isfinite(total_terms):
                    out[i, k, :d] += step * delta * terms / total_terms
                else:
                    out[i, k, :d] += step * delta * (w != 0) / max((w != 0).sum(), 1)
                v = taken
    return out


def mean_rank_correlation(ours, shapley):
    """Spearman's rho of each row's feature values, averaged over rows and outputs; a row
    whose values are all equal on either side has no ranking and is left out."""
    rhos = []
    for i in range(ours.shape[0]):
        for k in range(ours.shape[1]):
            a, b = ours[i, k, :-1], shapley[i, k]
            if np.ptp(a) > 0 and np.ptp(b) > 0:
                rhos.append(spearmanr(a, b).statistic)
    return float(np.mean(rhos))


def measure():
    rows = []
    for title, load, cls in DATA_SETS:
        X, y = load()
        classify = cls is ArdentreeClassifier
        X_train, X_test, y_train, _ = train_test_split(
            X, y, test_size=0.25, stratify=y if classify else None, random_state=0
        )
        model = cls().fit(X_train, y_train)
        rng = np.random.default_rng(0)
        background = X_train[rng.choice(len(X_train), N_BACKGROUND, replace=False)]
        explained = X_test[:N_EXPLAINED]
        explainer = shap.explainers.Exact(
            raw_score(model), shap.maskers.Independent(background, max_samples=N_BACKGROUND)
        )
        start = time.perf_counter()
        exact = as_outputs(explainer(explained, silent=True).values, len(explained))
        exact_seconds = time.perf_counter() - start
        start = time.perf_counter()
        ours = model.predict_contributions(explained)
        ours_seconds = time.perf_counter() - start
        ours = ours.reshape(len(explained), exact.shape[1], -1)
        same_background = model.predict_contributions(explained, background=background)
        same_background = same_background.reshape(ours.shape)
        node_mean = node_mean_attribution(model, explained, background)
        results = [
            mean_rank_correlation(ours, exact),
            mean_rank_correlation(same_background, exact),
            mean_rank_correlation(node_mean, exact),
        ]
        n_classes = f", {len(np.unique(y))} classes" if classify else ""
        shape = f"{X.shape[0]} rows, {X.shape[1]} features{n_classes}"
        rows.append((title, shape, results, ours_seconds, exact_seconds))
        print(
            f"{title:<34} rho {results[0]:.3f} / {results[1]:.3f} / node mean {results[2]:.3f}"
            f"  ({ours_seconds * 1e3:.1f} ms against {exact_seconds:.1f} s)"
        )
    return rows


def table_rst(rows):
    lines = [
        ".. This file is written by docs/contributions_table.py; do not edit it by hand.",
        "",
        ".. list-table:: Rank correlation with exact Shapley values (1 is the same order)",
        "   :header-rows: 1",
        "   :stub-columns: 1",
        "",
        "   * - data set",
        "     - predict_contributions (training rows)",
        "     - predict_contributions (the 100 background rows)",
        "     - the node's own mean row instead (not used)",
        f"     - seconds for {N_EXPLAINED} rows: predict_contributions / exact Shapley",
    ]
    for title, shape, results, ours_seconds, exact_seconds in rows:
        lines.append(f"   * - {title} ({shape})")
        lines += [f"     - {value:.3f}" for value in results]
        lines.append(f"     - {ours_seconds:.4f} / {exact_seconds:.1f}")
    lines += [
        "",
        f"Measured with ardentree {ardentree.__version__}, shap {shap.__version__}, "
        f"scikit-learn {sklearn.__version__} and NumPy {np.__version__} on Python "
        f"{platform.python_version()} ({platform.system()} {platform.machine()}), one thread.",
        "",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--output", type=Path, default=DEFAULT_OUTPUT, help=f"default: {DEFAULT_OUTPUT}"
    )
    args = parser.parse_args()
    warnings.filterwarnings("ignore", category=FutureWarning)
    with threadpool_limits(limits=1):
        rows = measure()
    args.output.write_text(table_rst(rows), encoding="utf-8")
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
