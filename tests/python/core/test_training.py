"""Boosting behaviour of both fits: initial scores, validation, early stopping, determinism."""

import math
import struct
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]


def mse(a, b):
    return float(np.mean((np.asarray(a) - np.asarray(b)) ** 2))


def test_zero_trees_predict_the_weighted_mean():
    X = np.array([[0.0], [1.0], [2.0]])
    y = np.array([1.0, 2.0, 6.0])
    est = ArdentreeRegressorCore(n_estimators=0)
    assert est.fit(X, y) is None  # type: ignore[func-returns-value]
    assert est.fitted and est.best_iteration == 0 and est.validation_loss == []
    assert est.model_size_bytes() == 80
    np.testing.assert_array_equal(est.predict(X), np.full(3, 9.0 / (3 + 1e-15)))
    est.fit(X, y, sample_weight=[0.0, 0.0, 2.0])
    np.testing.assert_array_equal(est.predict(X), np.full(3, 12.0 / (2.0 + 1e-15)))
    est.fit(X, y, sample_weight=np.zeros(3))  # all weights 0: base score 0
    np.testing.assert_array_equal(est.predict(X), np.zeros(3))


def test_initial_scores_of_absent_classes():
    X = np.zeros((4, 1))
    one_class = ArdentreeClassifierCore(n_estimators=0)
    one_class.fit(X, np.zeros(4, dtype=np.int64))
    assert one_class.n_classes == 1
    assert one_class.model_size_bytes() == 144
    scores = one_class.decision_function(X)
    assert scores.shape == (4, 1)
    assert scores[0, 0] == -23.025850929840455  # ln(1e-10 / (1 - 1e-10))
    np.testing.assert_array_equal(one_class.predict_proba(X), np.ones((4, 1)))
    np.testing.assert_array_equal(one_class.predict(X), np.zeros(4))

    no_middle = ArdentreeClassifierCore(n_estimators=0)
    no_middle.fit(X, np.array([0, 2, 0, 2]))
    assert no_middle.n_classes == 3
    assert no_middle.decision_function(X)[0, 1] == -23.025850929940457  # ln(1e-10)
    assert no_middle.decision_function(X)[0, 0] == math.log(2 / (4 + 1e-15))


def test_one_class_model_with_trees_still_gives_certainty():
    X = np.arange(30.0).reshape(15, 2)
    est = ArdentreeClassifierCore(n_estimators=5)
    est.fit(X, np.zeros(15, dtype=np.int64))
    np.testing.assert_array_equal(est.predict_proba(X), np.ones((15, 1)))


def test_multiclass_ties_go_to_the_lowest_index():
    X = np.zeros((5, 1))
    est = ArdentreeClassifierCore(n_estimators=0)
    est.fit(X, np.array([0, 1, 2, 0, 1]))  # classes 0 and 1 share the highest prior
    proba = est.predict_proba(X)
    assert proba[0, 0] == proba[0, 1]
    np.testing.assert_array_equal(est.predict(X), np.zeros(5))


def test_tiny_time_limit_grows_exactly_one_iteration(regression_data, blobs):
    X, y, Xv, yv = regression_data
    reg = ArdentreeRegressorCore(n_estimators=50)
    reg.fit(X, y, time_limit=1e-12)
    assert reg.best_iteration == 1
    reg.fit(X, y, X_val=Xv, y_val=yv, early_stopping_rounds=5, time_limit=1e-12)
    assert reg.best_iteration == 1 and len(reg.validation_loss) == 1
    Xc, yc, _, _ = blobs
    clf = ArdentreeClassifierCore(n_estimators=50)
    clf.fit(Xc, yc, time_limit=1e-12)
    assert clf.best_iteration == 1
    one = ArdentreeClassifierCore(n_estimators=1)
    one.fit(Xc, yc)
    np.testing.assert_array_equal(clf.decision_function(Xc), one.decision_function(Xc))


@pytest.mark.parametrize("time_limit", [0.0, -1.0, float("nan")])
def test_no_time_budget(regression_data, time_limit):
    X, y, _, _ = regression_data
    est = ArdentreeRegressorCore(n_estimators=4)
    est.fit(X, y, time_limit=time_limit)
    assert est.best_iteration == 4


def test_validation_without_patience_records_every_iteration(regression_data):
    X, y, Xv, yv = regression_data
    est = ArdentreeRegressorCore(n_estimators=6)
    est.fit(X, y, X_val=Xv[:0], y_val=yv[:0], early_stopping_rounds=2)  # zero rows: inactive
    assert est.validation_loss == [] and est.best_iteration == 6
    est.fit(X, y, X_val=Xv, y_val=yv)
    assert len(est.validation_loss) == 6 and est.best_iteration == 6
    # the loss is the unweighted mean squared error of the validation predictions
    assert est.validation_loss[-1] == pytest.approx(mse(est.predict(Xv), yv), rel=1e-12)


def test_patience_counts_from_the_best_iteration():
    # Two rows and a learning rate of 1.5 make the prediction of row 1 overshoot and swing
    # back (1.25, 0.875, 1.0625, 0.96875, ...); against a target of 0.9 the validation losses
    # fall, rise, fall a little and so on, like 5.0, 4.0, 4.5, 4.2: the best is iteration 2,
    # iteration 3 is one round past it, and iteration 4 uses up a patience of 2.
    X = np.array([[0.0], [1.0]])
    y = np.array([0.0, 1.0])
    make = lambda n: ArdentreeRegressorCore(  # noqa: E731
        n_estimators=n, learning_rate=1.5, max_depth=1, min_samples_leaf=1
    )
    est = make(10)
    est.fit(X, y, X_val=[[1.0]], y_val=[0.9], early_stopping_rounds=2)
    losses = est.validation_loss
    assert len(losses) == 4
    assert losses[1] < losses[3] < losses[2] and losses[1] < losses[0]
    assert losses[1] == pytest.approx((0.9 - 0.875) ** 2)
    assert est.best_iteration == 2
    kept = make(2)
    kept.fit(X, y)
    np.testing.assert_array_equal(est.predict(X), kept.predict(X))
    assert est.model_size_bytes() == kept.model_size_bytes()


@pytest.mark.parametrize("multiclass", [False, True])
def test_early_stopping_keeps_the_best_iterations(regression_data, blobs, multiclass):
    if multiclass:
        X, y, Xv, yv = blobs
        # a deep, fast learner overfits the noisy validation labels quickly
        make: Callable[[int], Any] = lambda n: ArdentreeClassifierCore(  # noqa: E731
            n_estimators=n, learning_rate=1.0, max_depth=6, min_samples_leaf=1
        )
        yv = yv.copy()
        yv[::3] = (yv[::3] + 1) % 3
        predict = "decision_function"
    else:
        X, y, Xv, yv = regression_data
        yv = yv + np.random.default_rng(3).normal(scale=3.0, size=yv.size)
        make = lambda n: ArdentreeRegressorCore(  # noqa: E731
            n_estimators=n, learning_rate=1.0, max_depth=6, min_samples_leaf=1
        )
        predict = "predict"
    rounds = 3
    stopped = make(200)
    stopped.fit(
        X, y, X_val=Xv, y_val_idx=yv, early_stopping_rounds=rounds
    ) if multiclass else stopped.fit(X, y, X_val=Xv, y_val=yv, early_stopping_rounds=rounds)
    losses = stopped.validation_loss
    best = stopped.best_iteration
    assert len(losses) < 200, "expected the patience to end the loop"
    assert best == int(np.argmin(losses)) + 1  # first occurrence of the minimum
    assert len(losses) - best == rounds  # stopped as soon as the patience ran out
    # the kept model is exactly the first `best` iterations of an unvalidated fit
    kept = make(best)
    kept.fit(X, y)
    np.testing.assert_array_equal(getattr(stopped, predict)(Xv), getattr(kept, predict)(Xv))
    assert stopped.model_size_bytes() == kept.model_size_bytes()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("subsample", [1.0, 0.6])
def test_fits_are_deterministic(regression_data, blobs, mode, subsample):
    X, y, Xv, yv = regression_data
    Xc, yc, Xcv, ycv = blobs
    runs = []
    for _ in range(2):
        reg = ArdentreeRegressorCore(
            n_estimators=8, split_mode=mode, subsample=subsample, random_state=5
        )
        reg.fit(X, y, X_val=Xv, y_val=yv)
        clf = ArdentreeClassifierCore(
            n_estimators=4, split_mode=mode, subsample=subsample, random_state=5
        )
        clf.fit(Xc, yc, X_val=Xcv, y_val_idx=ycv)
        binary = ArdentreeClassifierCore(
            n_estimators=4, split_mode=mode, subsample=subsample, random_state=5
        )
        binary.fit(Xc, (yc == 1).astype(np.int64))
        runs.append(
            (
                reg.predict(Xv).tobytes(),
                reg.validation_loss,
                clf.predict_proba(Xcv).tobytes(),
                clf.validation_loss,
                binary.decision_function(Xcv).tobytes(),
            )
        )
    assert runs[0] == runs[1]


def test_subsample_draws_depend_on_the_seed(regression_data):
    X, y, _, _ = regression_data
    preds = []
    for seed in (0, 0, 1):
        est = ArdentreeRegressorCore(n_estimators=5, subsample=0.5, random_state=seed)
        est.fit(X, y)
        preds.append(est.predict(X))
    np.testing.assert_array_equal(preds[0], preds[1])
    assert not np.array_equal(preds[0], preds[2])
    full = ArdentreeRegressorCore(n_estimators=5, subsample=1.0)
    full.fit(X, y)
    assert not np.array_equal(preds[0], full.predict(X))


@pytest.mark.parametrize("mode", MODES)
def test_regression_learns_a_linear_signal(regression_data, mode):
    X, y, Xv, yv = regression_data
    est = ArdentreeRegressorCore(n_estimators=60, learning_rate=0.3, split_mode=mode)
    est.fit(X, y, X_val=Xv, y_val=yv)
    losses = est.validation_loss
    assert losses[-1] < losses[0] < np.var(yv)
    assert mse(est.predict(Xv), yv) < 0.1 * np.var(yv)


@pytest.mark.parametrize("mode", MODES)
def test_classification_separates_clear_classes(blobs, mode):
    X, y, Xv, yv = blobs
    multi = ArdentreeClassifierCore(n_estimators=20, learning_rate=0.3, split_mode=mode)
    multi.fit(X, y, X_val=Xv, y_val_idx=yv)
    assert multi.validation_loss[-1] < 0.5 * multi.validation_loss[0]
    assert np.mean(multi.predict(Xv) == yv) > 0.95
    proba = multi.predict_proba(Xv)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-12)
    assert np.all((proba > 0) & (proba < 1))

    binary = ArdentreeClassifierCore(n_estimators=20, learning_rate=0.3, split_mode=mode)
    yb, yvb = (y == 1).astype(np.int64), (yv == 1).astype(np.int64)
    binary.fit(X, yb, X_val=Xv, y_val_idx=yvb)
    assert binary.validation_loss[-1] < 0.5 * binary.validation_loss[0]
    p = binary.predict_proba(Xv)
    assert p.shape == (len(Xv), 2)
    np.testing.assert_array_equal(p[:, 0], 1.0 - p[:, 1])
    np.testing.assert_array_equal(binary.predict(Xv), (p[:, 1] > 0.5).astype(np.int64))
    assert np.mean(binary.predict(Xv) == yvb) > 0.95


def test_two_class_probabilities_are_clipped():
    X = np.array([[0.0], [1.0]] * 20)
    y = np.array([0, 1] * 20)
    est = ArdentreeClassifierCore(n_estimators=200, learning_rate=1.0, min_samples_leaf=1)
    est.fit(X, y)
    p = est.predict_proba(X)[:, 1]
    assert p.min() == 1e-10 and p.max() == 0.9999999999


def test_failed_fit_leaves_a_fitted_estimator_unchanged(blobs):
    X, y, Xv, yv = blobs
    est = ArdentreeClassifierCore(n_estimators=6)
    est.fit(X, y, X_val=Xv, y_val_idx=yv, early_stopping_rounds=2)
    before = (
        est.fitted,
        est.n_features_in,
        est.n_classes,
        est.validation_loss,
        est.best_iteration,
        est.model_size_bytes(),
        est.predict_proba(Xv).tobytes(),
    )
    failures = [
        # a different column count and a negative patience: refused at the checks
        dict(X=X[:, :2], y_idx=y, X_val=Xv[:, :2], y_val_idx=yv, early_stopping_rounds=-1),
        # refused at the last check, after everything else was converted
        dict(X=X[:, :2], y_idx=y, X_val=Xv[:, :2], y_val_idx=np.full(len(Xv), 7)),
    ]
    for kwargs in failures:
        with pytest.raises(ValueError):
            est.fit(**kwargs)
        after = (
            est.fitted,
            est.n_features_in,
            est.n_classes,
            est.validation_loss,
            est.best_iteration,
            est.model_size_bytes(),
            est.predict_proba(Xv).tobytes(),
        )
        assert after == before


def test_refit_replaces_the_whole_state(blobs):
    X, y, Xv, yv = blobs
    est = ArdentreeClassifierCore(n_estimators=3)
    est.fit(X, y, X_val=Xv, y_val_idx=yv)
    est.fit(X[:, :2], (y == 0).astype(np.int64))
    assert est.n_features_in == 2 and est.n_classes == 2
    assert est.validation_loss == [] and est.best_iteration == 3
    with pytest.raises(ValueError, match="^X has incorrect number of features$"):
        est.predict(X)


def test_training_labels_all_negative_give_no_class():
    X = np.arange(40.0).reshape(20, 2)
    est = ArdentreeClassifierCore(n_estimators=3)
    est.fit(X, np.full(20, -1))  # binary mode keeps the labels as numbers
    assert est.n_classes == 0
    assert est.decision_function(X).shape == (20, 0)
    assert est.predict_proba(X).shape == (20, 0)
    np.testing.assert_array_equal(est.predict(X), np.zeros(20))
    # such a model saves and loads like any other
    loaded = ArdentreeClassifierCore.from_bytes(est.to_bytes())
    assert loaded.to_bytes() == est.to_bytes()
    np.testing.assert_array_equal(loaded.predict(X), est.predict(X))


@pytest.mark.parametrize(
    ("labels", "tree_scale", "multiclass", "n_outputs", "trees"),
    [
        ([0, 1, 2], 0.6666666666666666, 1, 3, 6),  # three classes: (K - 1) / K, K trees a round
        ([0, 1, 3, 2], 0.75, 1, 4, 8),
        ([0, 1], 1.0, 0, 1, 2),  # binary: one tree a round, no scale
    ],
)
def test_mode_fields_of_the_learned_model(labels, tree_scale, multiclass, n_outputs, trees):
    X = np.arange(24.0).reshape(12, 2)
    y = np.resize(np.array(labels), 12)
    est = ArdentreeClassifierCore(n_estimators=2, min_samples_leaf=1)
    est.fit(X, y)
    stream = est.to_bytes()
    # The model block starts after the 60-byte header: n_features, n_classes, learning_rate,
    # then tree_scale, the multiclass flag and n_outputs.
    assert struct.unpack_from("<d", stream, 76)[0] == tree_scale
    assert stream[84] == multiclass
    assert struct.unpack_from("<i", stream, 85)[0] == n_outputs
    n_init = struct.unpack_from("<i", stream, 89)[0]
    assert n_init == (n_outputs if multiclass else 1)
    tree_count_at = 89 + 4 + 8 * n_init + 4  # after init_scores and the empty reserved list
    assert struct.unpack_from("<i", stream, tree_count_at)[0] == trees
