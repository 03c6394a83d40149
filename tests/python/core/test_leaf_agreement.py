"""Every leaf is fitted to exactly the training rows that prediction sends to it.

With one regression tree and a learning rate of 1, predict(x) is the initial score plus the
leaf value of x's leaf, and the leaf value is the weighted mean residual of the rows the
learner put in that leaf (up to the 1e-10 of the leaf formula). So grouping the training rows
by their prediction and comparing each group's weighted mean residual with its leaf value
shows at once whether training divided the rows the way prediction routes them.
"""

import numpy as np
import pytest

from _ardentree_core import ArdentreeRegressorCore, fit_boosted

# The four stored modes and "multi", which the core grows by name.
MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid", "multi"]


def _holes(rs, X):
    # NaN in every feature but the first two, both infinities in the last two. (A feature
    # with a NaN or an infinity gets no SEFR weight, so the first two keep SEFR at work.)
    X = X.copy()
    cells = rs.uniform(size=X.shape)
    cells[:, :2] = 1.0
    X[cells < 0.08] = np.nan
    cells[:, 2] = 1.0
    X[(cells >= 0.08) & (cells < 0.11)] = np.inf
    X[(cells >= 0.11) & (cells < 0.13)] = -np.inf
    return X


def _data(kind):
    rs = np.random.RandomState({"holes": 1, "large": 2, "offset": 3, "mixed": 4}[kind])
    n = 600
    base = rs.normal(size=(n, 5))
    y = base[:, 0] - 0.8 * base[:, 1] + (base[:, 2] > 0.3) + 0.1 * rs.normal(size=n)
    if kind == "holes":
        X = _holes(rs, base)
    elif kind == "large":
        # Values far beyond 1e6: money amounts, counts, timestamps.
        X = np.column_stack([base[:, 0] * 1e7, base[:, 1:]])
        y = (X[:, 0] > 5e6) + 0.5 * base[:, 1]
    elif kind == "offset":
        # A large offset with a small spread: SEFR projections lie far beyond 1e6.
        X = np.column_stack([1e9 + base[:, :2], base[:, 2:]])
    else:
        X = _holes(rs, np.column_stack([base[:, 0] * 1e7, 1e9 + base[:, 1], base[:, 2:]]))
    weight = rs.uniform(0.5, 2.0, size=n)
    return np.ascontiguousarray(X), y, weight


@pytest.mark.parametrize("kind", ["holes", "large", "offset", "mixed"])
@pytest.mark.parametrize("max_depth", [1, 2])
@pytest.mark.parametrize("mode", MODES)
def test_leaf_values_are_the_mean_of_the_rows_prediction_sends_there(kind, max_depth, mode):
    X, y, weight = _data(kind)
    est = ArdentreeRegressorCore(
        n_estimators=1,
        learning_rate=1.0,
        max_depth=max_depth,
        min_samples_leaf=5,
        random_state=1,
    )
    fit_boosted(est, X, y, weight, strategy=mode)
    base = np.sum(weight * y) / (np.sum(weight) + 1e-15)
    pred = est.predict(X)
    leaves = np.unique(pred)
    assert len(leaves) > 1, "the tree must split for the check to mean anything"
    for value in leaves:
        rows = pred == value
        mean_residual = np.sum(weight[rows] * (y[rows] - base)) / np.sum(weight[rows])
        assert value - base == pytest.approx(mean_residual, rel=1e-9, abs=1e-9), (
            f"leaf {value - base} holds rows whose mean residual is {mean_residual}"
        )


def test_design_example_of_large_offsets_predicts_both_leaves():
    # Twenty rows at 1e9 + i, residual -1 below the middle and +1 above: the split between
    # 1e9 + 9 and 1e9 + 10 must survive in the stored bias.
    X = (1e9 + np.arange(20.0))[:, None]
    y = np.where(np.arange(20) < 10, -1.0, 1.0)
    est = ArdentreeRegressorCore(
        n_estimators=1, learning_rate=1.0, max_depth=1, min_samples_leaf=1, split_mode="hybrid"
    )
    est.fit(X, y)
    pred = est.predict(X)
    assert np.all(pred[:10] < 0) and np.all(pred[10:] > 0)
