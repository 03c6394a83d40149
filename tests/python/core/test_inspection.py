"""The module functions that inspect a model: fits that report, trees as data, scores
iteration by iteration, feature importances and leaf indices."""

import os
import re
import signal
import subprocess
import sys
import time
from typing import Any

import numpy as np
import pytest

import _ardentree_core as core
from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore
from test_model_format import MULTI, ONE_CLASS, TWO_CLASS, C, R, leaf, parse_stream, split

MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]
TASKS = ["regression", "binary", "multiclass"]
NOT_FITTED = "Model is not fitted"


@pytest.fixture(scope="module")
def task_data(regression_data, blobs):
    """(core class, X, y, X_val, y_val) of each task."""
    X, y, Xv, yv = regression_data
    Xc, yc, Xcv, ycv = blobs
    return {
        "regression": (ArdentreeRegressorCore, X, y, Xv, yv),
        "binary": (
            ArdentreeClassifierCore,
            X,
            (y > 0).astype(np.int64),
            Xv,
            (yv > 0).astype(np.int64),
        ),
        "multiclass": (ArdentreeClassifierCore, Xc, yc, Xcv, ycv),
    }


def raw_predictions(est, X):
    """The raw scores the estimator's members return: predict or decision_function."""
    if isinstance(est, ArdentreeClassifierCore):
        return est.decision_function(X)
    return est.predict(X)


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


# ---------------------------------------------------------------------------------------------
# A reader of trees(estimator) that routes rows with the module's own arithmetic: the score of
# a node is 0.0 + w0 x0 + w1 x1 + ... in feature order, then + bias, each product and sum
# rounded on its own, which NumPy's elementwise operations do too.


def numpy_leaves(tree, X):
    nodes = tree["nodes"]
    if tree["root"] < 0 or not nodes:
        return np.full(len(X), -1)
    at = np.full(len(X), tree["root"])
    while True:
        internal = np.array([not nodes[v]["is_leaf"] for v in at], dtype=bool)
        if not internal.any():
            return at
        for v in np.unique(at[internal]):
            rows = at == v
            node = nodes[v]
            s = np.zeros(int(rows.sum()))
            for j, w in enumerate(node["weights"]):
                s = s + w * X[rows, j]
            s = s + node["bias"]
            at[rows] = np.where(s <= 0.0, node["left"], node["right"])  # NaN: right


def numpy_scores(model, X, start=0, end=None):
    """init_scores plus step times the trees of iterations [start, end), shaped (n, n_outputs)."""
    end = model["n_iterations"] if end is None else end
    k_count = model["n_outputs"]
    scores = np.tile(np.array(model["init_scores"], dtype=np.float64), (len(X), 1))
    for iteration in range(start, end):
        for k in range(k_count):
            tree = model["trees"][iteration * k_count + k]
            leaves = numpy_leaves(tree, X)
            values = np.array([tree["nodes"][v]["value"] if v >= 0 else 0.0 for v in leaves])
            scores[:, k] = model["step"] * values + scores[:, k]
    return scores


def flat(est, scores):
    """Scores as the estimator's members shape them: (n,) for regression and two classes."""
    if isinstance(est, ArdentreeRegressorCore) or est.n_classes == 2:
        return scores[:, 0]
    return scores


# ---------------------------------------------------------------------------------------------
# fit_with_callback


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize(
    ("validate", "weighted", "params"),
    [
        (False, False, {}),
        (True, False, {"learning_rate": 0.5}),  # early stopping ends these before 25
        # row draws and sampled axis features: the same random numbers in both fits
        (False, True, {"subsample": 0.6, "split_mode": "hybrid_sampled"}),
    ],
)
def test_fit_with_callback_learns_what_fit_learns_and_reports_every_iteration(
    task_data, task, validate, weighted, params
):
    cls, X, y, Xv, yv = task_data[task]
    fit_args: dict[str, Any] = {}
    if validate:
        fit_args.update(X_val=Xv, y_val=yv, early_stopping_rounds=3)
    if weighted:
        fit_args["sample_weight"] = np.linspace(0.5, 2.0, len(X))
    params = dict(n_estimators=25, max_depth=3, **params)

    member = cls(**params)
    member_args = dict(fit_args)
    if cls is ArdentreeClassifierCore and "y_val" in member_args:
        member_args["y_val_idx"] = member_args.pop("y_val")
    member.fit(X, y, **member_args)
    reports: list[Any] = []
    est = cls(**params)
    assert core.fit_with_callback(est, X, y, **fit_args, callback=reports.append) is None

    assert est.to_bytes() == member.to_bytes()
    assert est.validation_loss == member.validation_loss
    assert est.best_iteration == member.best_iteration
    assert [r.iteration for r in reports] == list(range(1, len(reports) + 1))
    assert {r.n_estimators for r in reports} == {25}
    elapsed = [r.elapsed_seconds for r in reports]
    assert elapsed == sorted(elapsed) and elapsed[0] >= 0.0
    assert all(r.training_loss is None for r in reports)
    if "X_val" in fit_args:
        assert [r.validation_loss for r in reports] == est.validation_loss
        assert reports[-1].best_iteration == est.best_iteration
        assert len(reports) < 25  # early stopping ended the fit, and the reports with it
    else:
        assert len(reports) == 25
        assert all(r.validation_loss is None and r.best_iteration == 0 for r in reports)


def test_report_is_a_read_only_record(regression_data):
    X, y, _, _ = regression_data
    reports: list[Any] = []
    core.fit_with_callback(ArdentreeRegressorCore(n_estimators=1), X, y, callback=reports.append)
    (report,) = reports
    assert report._fields == (
        "iteration",
        "n_estimators",
        "elapsed_seconds",
        "validation_loss",
        "training_loss",
        "best_iteration",
    )
    with pytest.raises(AttributeError):
        report.iteration = 5


@pytest.mark.parametrize("task", ["regression", "binary"])
def test_recorded_training_loss_is_the_loss_of_the_scores_so_far(task_data, task):
    cls, X, y, _, _ = task_data[task]
    reports: list[Any] = []
    est = cls(n_estimators=8, subsample=0.7)
    core.fit_with_callback(est, X, y, callback=reports.append, record_training_loss=True)
    reference = cls(n_estimators=8, subsample=0.7)
    reference.fit(X, y)
    assert est.to_bytes() == reference.to_bytes()  # recording changes nothing learned
    assert len(reports) == 8

    scores = core.initial_scores(est, X)
    for m, report in enumerate(reports):
        core.add_iteration_scores(est, X, scores, m, m + 1)
        if cls is ArdentreeRegressorCore:
            expected = np.mean((y - scores) ** 2)
        else:
            p = core.proba_from_scores(est, scores)[np.arange(len(y)), y]
            expected = np.mean(-np.log(p))
        assert report.training_loss == pytest.approx(expected, rel=1e-12), m + 1


class Stop(Exception):
    pass


@pytest.mark.parametrize("task", TASKS)
def test_callback_exception_ends_the_fit_and_keeps_the_previous_model(task_data, task):
    cls, X, y, _, _ = task_data[task]
    est = cls(n_estimators=30)
    est.fit(X[:60], y[:60])
    before, predictions = est.to_bytes(), raw_predictions(est, X)
    calls = []

    def stop_at_three(report):
        calls.append(report.iteration)
        if report.iteration == 3:
            raise Stop("enough")

    with pytest.raises(Stop, match="^enough$"):
        core.fit_with_callback(est, X, y, callback=stop_at_three)
    assert calls == [1, 2, 3]
    assert est.to_bytes() == before
    assert same_bits(raw_predictions(est, X), predictions)

    fresh = cls(n_estimators=30)
    with pytest.raises(Stop):
        core.fit_with_callback(fresh, X, y, callback=stop_at_three)
    assert fresh.fitted is False


@pytest.mark.parametrize("task", TASKS)
def test_a_callback_that_changes_the_targets_changes_nothing(task_data, task):
    # the losses index class totals by label: a label changed mid-fit must not be read
    cls, X, y, Xv, yv = task_data[task]
    y, yv = y.copy(), yv.copy()  # arrays the fit would otherwise view in place
    reference = cls(n_estimators=5)
    core.fit_with_callback(reference, X, y, X_val=Xv, y_val=yv, record_training_loss=True)

    def spoil(report):
        y[:] = 2**40
        yv[:] = 2**40

    est = cls(n_estimators=5)
    core.fit_with_callback(est, X, y, X_val=Xv, y_val=yv, callback=spoil, record_training_loss=True)
    assert est.to_bytes() == reference.to_bytes()
    assert est.validation_loss == reference.validation_loss


def test_callback_must_be_callable_and_keyword_only(regression_data):
    X, y, _, _ = regression_data
    with pytest.raises(TypeError):
        core.fit_with_callback(ArdentreeRegressorCore(), X, y, callback=5)  # type: ignore[call-overload]
    with pytest.raises(TypeError):  # callback is keyword-only
        core.fit_with_callback(ArdentreeRegressorCore(), X, y, None, None, None, 0, 0.0, print)  # type: ignore[call-overload]


# ---------------------------------------------------------------------------------------------
# fit_boosted's strategy


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("mode", MODES)
def test_a_strategy_of_the_four_modes_learns_what_that_mode_learns(task_data, task, mode):
    cls, X, y, Xv, yv = task_data[task]
    params = dict(n_estimators=15, subsample=0.7, random_state=4)
    member = cls(split_mode=mode, **params)
    member.fit(X, y)
    # The estimator's own split_mode is another one: the strategy decides, and is not stored.
    other = "sefr_only" if mode != "sefr_only" else "hybrid"
    est = cls(split_mode=other, **params)
    reports: list[Any] = []
    out = core.fit_boosted(
        est, X, y, strategy=mode, callback=reports.append, measure_importance=True
    )
    assert len(reports) == 15 and out["importance"].shape == (X.shape[1],)
    stream = parse_stream(est.to_bytes())
    assert stream["trees"] == parse_stream(member.to_bytes())["trees"]
    assert stream["params"]["split_mode"] == MODES.index(other)


@pytest.mark.parametrize("task", TASKS)
def test_multi_is_deterministic_follows_the_seed_and_predicts_its_trees(task_data, task):
    cls, X, y, Xv, yv = task_data[task]

    def multi(seed):
        est = cls(n_estimators=12, max_depth=3, random_state=seed)
        core.fit_boosted(est, X, y, None, [(Xv, yv)], 5, strategy="multi")
        return est

    first, again, other = multi(3), multi(3), multi(4)
    assert first.to_bytes() == again.to_bytes()
    assert first.to_bytes() != other.to_bytes()
    reference = cls(n_estimators=12, max_depth=3, random_state=3)
    reference.fit(X, y)
    assert parse_stream(first.to_bytes())["trees"] != parse_stream(reference.to_bytes())["trees"]
    # One hyperplane and bias a node, evaluated as any other tree; a loaded copy predicts the same.
    model = core.trees(first)
    n_weights = [
        int(np.count_nonzero(node["weights"]))
        for tree in model["trees"]
        for node in tree["nodes"]
        if not node["is_leaf"]
    ]
    assert max(n_weights) > 1 and max(n_weights) <= 3  # oblique splits of 2-3 features won
    np.testing.assert_array_equal(flat(first, numpy_scores(model, X)), raw_predictions(first, X))
    loaded = cls.from_bytes(first.to_bytes())
    assert same_bits(raw_predictions(loaded, Xv), raw_predictions(first, Xv))


def test_split_strategies_and_unknown_names(regression_data):
    X, y, _, _ = regression_data
    assert core.split_strategies() == [*MODES, "multi"]
    est = ArdentreeRegressorCore()
    message = (
        "strategy must be one of sefr_only, axis_fallback, hybrid_sampled, hybrid, multi, "
        "got 'Multi'"
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        # refused before the arguments it would otherwise refuse
        core.fit_boosted(est, X[:, :0], y, strategy="Multi")
    assert not est.fitted
    with pytest.raises(TypeError):  # keyword-only
        core.fit_boosted(est, X, y, None, (), 0, 0.0, "multi")  # type: ignore[call-overload]


X3 = np.arange(12.0).reshape(6, 2)
Y3 = np.array([0, 1, 2, 0, 1, 2])


@pytest.mark.parametrize(
    ("cls", "args", "kwargs", "message"),
    [
        (ArdentreeRegressorCore, (np.zeros(6), Y3), {}, "X must be a 2-D array"),
        (ArdentreeRegressorCore, (X3, Y3[:5]), {}, "X and y must have the same number of rows"),
        (
            ArdentreeClassifierCore,
            (X3, Y3[:5]),
            {},
            "X and y_idx must have the same number of rows",
        ),
        (
            ArdentreeClassifierCore,
            (X3, Y3),
            {"sample_weight": np.ones(5)},
            "sample_weight length must match X rows",
        ),
        (
            ArdentreeRegressorCore,
            (X3, Y3),
            {"early_stopping_rounds": -1},
            "early_stopping_rounds must be non-negative",
        ),
        (
            ArdentreeClassifierCore,
            (X3, Y3),
            {"early_stopping_rounds": 2},
            "early_stopping_rounds requires X_val and y_val",
        ),
        (
            ArdentreeRegressorCore,
            (X3, Y3),
            {"X_val": np.zeros((2, 3)), "y_val": [0.0, 1.0]},
            "X_val has incorrect number of features",
        ),
        (ArdentreeClassifierCore, (X3, Y3), {"X_val": X3}, "X_val requires y_val_idx"),
        (ArdentreeRegressorCore, (X3, Y3), {"X_val": X3}, "X_val requires y_val"),
        (
            ArdentreeClassifierCore,
            (X3, Y3),
            {"X_val": X3[:2], "y_val": [0]},
            "X_val and y_val_idx must have the same number of rows",
        ),
        (
            ArdentreeClassifierCore,
            (X3, Y3),
            {"X_val": X3[:1], "y_val": [3]},
            "validation labels must be less than the number of classes",
        ),
        (
            ArdentreeClassifierCore,
            (X3, np.array([0, 1, 2, 0, 1, -1])),
            {},
            "y_idx must hold class indices between 0 and 2147483646",
        ),
    ],
)
def test_fit_with_callback_refuses_what_fit_refuses(cls, args, kwargs, message):
    member_kwargs = dict(kwargs)
    if cls is ArdentreeClassifierCore and "y_val" in member_kwargs:
        member_kwargs["y_val_idx"] = member_kwargs.pop("y_val")
    pattern = f"^{re.escape(message)}$"
    with pytest.raises(ValueError, match=pattern):
        cls().fit(*args, **member_kwargs)
    est = cls(n_estimators=3)
    est.fit(X3, Y3)
    before = est.to_bytes()
    with pytest.raises(ValueError, match=pattern):
        core.fit_with_callback(est, *args, **kwargs, callback=print)
    assert est.to_bytes() == before


# ---------------------------------------------------------------------------------------------
# Signals


class Alarm(Exception):
    pass


def raise_alarm(signum, frame):
    raise Alarm


def fit_member(est, X, y, **kwargs):
    est.fit(X, y, **kwargs)


def fit_function(est, X, y, **kwargs):
    core.fit_with_callback(est, X, y, **kwargs, callback=lambda report: None)


@pytest.mark.slow
@pytest.mark.parametrize(
    ("cls", "fit", "signum", "handler", "expected"),
    [
        (
            ArdentreeRegressorCore,
            fit_member,
            signal.SIGINT,
            signal.default_int_handler,
            KeyboardInterrupt,
        ),
        (
            ArdentreeClassifierCore,
            fit_member,
            signal.SIGINT,
            signal.default_int_handler,
            KeyboardInterrupt,
        ),
        (
            ArdentreeRegressorCore,
            fit_function,
            signal.SIGINT,
            signal.default_int_handler,
            KeyboardInterrupt,
        ),
        (
            ArdentreeClassifierCore,
            fit_function,
            signal.SIGINT,
            signal.default_int_handler,
            KeyboardInterrupt,
        ),
        # any exception a handler raises ends the fit, not only KeyboardInterrupt
        (ArdentreeRegressorCore, fit_member, signal.SIGALRM, raise_alarm, Alarm),
    ],
)
def test_a_signal_ends_a_long_fit_within_a_second(cls, fit, signum, handler, expected):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(2000, 10))
    y = X[:, 0] - X[:, 1] + rng.normal(size=2000)
    if cls is ArdentreeClassifierCore:
        y = (y > 0).astype(np.int64)
    n_estimators = 100_000
    probe = cls(n_estimators=20, max_depth=4)
    start = time.perf_counter()
    probe.fit(X, y)
    assert (time.perf_counter() - start) / 20 * n_estimators > 10.0  # the fit is a long one

    est = cls(n_estimators=n_estimators, max_depth=4)
    est.fit(X[:100], y[:100], time_limit=0.05)
    before, predictions = est.to_bytes(), raw_predictions(est, X)

    # The signal comes from another process, as a Ctrl-C would: a thread of this one could not
    # run while the fit holds the interpreter lock. It is sent no sooner than 1 s after
    # `start`, so an exception before start + 2 s came within 1 s of the signal.
    previous = signal.signal(signum, handler)
    start = time.perf_counter()
    send = f"import os, time; time.sleep(1.0); os.kill({os.getpid()}, {int(signum)})"
    sender = subprocess.Popen([sys.executable, "-c", send])
    try:
        with pytest.raises(expected):
            # the time limit only guards the test run against a signal that is never seen
            fit(est, X, y, time_limit=30.0)
        latency = time.perf_counter() - start - 1.0
    finally:
        sender.wait()
        signal.signal(signum, previous)
    assert latency < 1.0
    assert est.to_bytes() == before
    assert same_bits(raw_predictions(est, X), predictions)


# ---------------------------------------------------------------------------------------------
# trees


def fitted(task_data, task, **params):
    cls, X, y, _, _ = task_data[task]
    est = cls(**{"n_estimators": 6, **params})
    est.fit(X, y)
    return est, X


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("mode", MODES)
def test_trees_are_the_stream_and_evaluate_to_the_predictions(task_data, task, mode):
    est, X = fitted(task_data, task, split_mode=mode, max_depth=3)
    model = core.trees(est)
    stream = parse_stream(est.to_bytes())

    assert model["n_features"] == stream["n_features"] == X.shape[1]
    assert model["learning_rate"] == stream["learning_rate"]
    assert model["n_iterations"] == core.n_iterations(est) == 6
    assert len(model["trees"]) == len(stream["trees"])
    for tree, (root, nodes) in zip(model["trees"], stream["trees"], strict=True):
        assert tree["root"] == root
        assert [
            (n["is_leaf"], n["value"], n["bias"], n["left"], n["right"], n["weights"])
            for n in tree["nodes"]
        ] == [
            (bool(n["leaf"]), n["value"], n["bias"], n["left"], n["right"], n["weights"])
            for n in nodes
        ]
    if task == "regression":
        assert model["init_scores"] == [stream["base_score"]] == [model["base_score"]]
        assert (model["n_outputs"], model["tree_scale"]) == (1, 1.0)
        assert model["step"] == model["learning_rate"]
    else:
        assert model["n_classes"] == stream["model_classes"] == est.n_classes
        assert model["tree_scale"] == stream["tree_scale"]
        assert model["init_scores"] == stream["init_scores"][: model["n_outputs"]]
        K = est.n_classes
        assert model["n_outputs"] == (1 if K == 2 else K)
        assert model["step"] == (
            model["learning_rate"] if K == 2 else model["learning_rate"] * model["tree_scale"]
        )

    # Routed with the same arithmetic, the trees give the members' scores bit for bit.
    scores = flat(est, numpy_scores(model, X))
    assert same_bits(scores, raw_predictions(est, X))
    leaves = core.apply(est, X)
    assert leaves.dtype == np.int32 and leaves.shape == (len(X), len(model["trees"]))
    for t, tree in enumerate(model["trees"]):
        np.testing.assert_array_equal(leaves[:, t], numpy_leaves(tree, X))
    if task != "regression":
        np.testing.assert_allclose(
            core.proba_from_scores(est, scores), est.predict_proba(X), rtol=0, atol=1e-12
        )


# Loaded models that fit never makes: a trailing incomplete round (ignored by prediction), empty
# trees among the trees, a single class.
@pytest.mark.parametrize(
    ("stream", "n_trees", "empty"),
    [(C(**MULTI), 6, [4]), (C(**TWO_CLASS), 3, [2]), (C(**ONE_CLASS), 2, [])],
    ids=["multiclass", "two_classes", "one_class"],
)
def test_loaded_models_show_the_trees_prediction_evaluates(stream, n_trees, empty):
    est = ArdentreeClassifierCore.from_bytes(stream)
    X = np.array([[0.0, 0.0], [1.0, -3.0], [np.nan, 1.0], [2.0, 2.0]])
    model = core.trees(est)
    assert len(model["trees"]) == n_trees == model["n_iterations"] * model["n_outputs"]
    assert same_bits(flat(est, numpy_scores(model, X)), est.decision_function(X))
    leaves = core.apply(est, X)
    for t, tree in enumerate(model["trees"]):
        np.testing.assert_array_equal(leaves[:, t], numpy_leaves(tree, X))
    assert [t for t in range(n_trees) if np.all(leaves[:, t] == -1)] == empty


# ---------------------------------------------------------------------------------------------
# Scores iteration by iteration


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize(
    "params",
    [
        {"split_mode": "hybrid"},
        # both draw random numbers; the first m iterations draw the same ones in every fit
        {"split_mode": "hybrid_sampled", "subsample": 0.6},
    ],
)
def test_scores_after_m_iterations_are_a_fit_of_m_iterations(task_data, task, params):
    cls, X, y, _, _ = task_data[task]
    n = 6
    full = cls(n_estimators=n, max_depth=3, **params)
    full.fit(X, y)
    assert core.n_iterations(full) == n
    scores = core.initial_scores(full, X)
    for m in range(n + 1):
        fresh = cls(n_estimators=m, max_depth=3, **params)
        fresh.fit(X, y)
        assert same_bits(scores, raw_predictions(fresh, X)), m
        if cls is ArdentreeClassifierCore:
            assert same_bits(core.proba_from_scores(full, scores), fresh.predict_proba(X)), m
            assert same_bits(core.labels_from_scores(full, scores), fresh.predict(X)), m
        if m < n:
            core.add_iteration_scores(full, X, scores, m, m + 1)


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize(("start", "end"), [(0, 0), (0, 6), (2, 5), (5, 6), (6, 6)])
def test_any_iteration_range_adds_exactly_its_trees(task_data, task, start, end):
    est, X = fitted(task_data, task)
    scores = core.initial_scores(est, X)
    core.add_iteration_scores(est, X, scores, start, end)
    assert same_bits(scores, flat(est, numpy_scores(core.trees(est), X, start, end)))
    # and the rest completes the prediction
    whole = core.initial_scores(est, X)
    core.add_iteration_scores(est, X, whole, 0, start)
    core.add_iteration_scores(est, X, whole, start, 6)
    assert same_bits(whole, raw_predictions(est, X))


@pytest.mark.parametrize(
    "labels", [np.full(8, -1), np.zeros(8, dtype=np.int64)], ids=["no_class", "one_class"]
)
def test_degenerate_classifiers_score_like_their_members(labels):
    X = np.arange(16.0).reshape(8, 2)
    est = ArdentreeClassifierCore(n_estimators=3, min_samples_leaf=1)
    est.fit(X, labels)
    scores = core.initial_scores(est, X)
    core.add_iteration_scores(est, X, scores, 0, core.n_iterations(est))
    assert same_bits(scores, est.decision_function(X))
    assert same_bits(core.proba_from_scores(est, scores), est.predict_proba(X))
    assert same_bits(core.labels_from_scores(est, scores), est.predict(X))
    if est.n_classes == 0:  # its trees are stored but never evaluated
        assert len(core.trees(est)["trees"]) == 0
        assert same_bits(core.feature_importances(est, X), np.zeros(2))


@pytest.fixture(scope="module")
def models(task_data):
    """(estimator, X) of a fitted regressor (400 rows), binary (400 rows) and three-class
    classifier (300 rows) of six iterations, and of an unfitted one of each class."""
    out = {task: fitted(task_data, task) for task in TASKS}
    out["unfitted_regressor"] = (ArdentreeRegressorCore(), np.zeros((5, 3)))
    out["unfitted_classifier"] = (ArdentreeClassifierCore(), np.zeros((5, 3)))
    return out


def scores_like(est, X, **kw):
    return np.zeros(np.shape(raw_predictions(est, X)), **kw)


RANGE = "start and end must satisfy 0 <= start <= end <= 6 (the model's iterations)"
SCORES = "scores must be a writable C-contiguous float64 array"


def read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    ("model", "call", "error", "message"),
    [
        ("unfitted_regressor", lambda e, X: core.trees(e), RuntimeError, NOT_FITTED),
        ("unfitted_classifier", lambda e, X: core.n_iterations(e), RuntimeError, NOT_FITTED),
        ("unfitted_regressor", lambda e, X: core.initial_scores(e, X), RuntimeError, NOT_FITTED),
        (
            "unfitted_classifier",
            lambda e, X: core.add_iteration_scores(e, X, np.zeros(5), 0, 0),
            RuntimeError,
            NOT_FITTED,
        ),
        (
            "unfitted_classifier",
            lambda e, X: core.proba_from_scores(e, np.zeros(5)),
            RuntimeError,
            NOT_FITTED,
        ),
        (
            "unfitted_classifier",
            lambda e, X: core.labels_from_scores(e, np.zeros(5)),
            RuntimeError,
            NOT_FITTED,
        ),
        (
            "unfitted_regressor",
            lambda e, X: core.feature_importances(e, X),
            RuntimeError,
            NOT_FITTED,
        ),
        ("unfitted_regressor", lambda e, X: core.apply(e, X), RuntimeError, NOT_FITTED),
        # X is checked as every prediction member checks it
        (
            "regression",
            lambda e, X: core.initial_scores(e, X[:, :2]),
            ValueError,
            "X has incorrect number of features",
        ),
        (
            "binary",
            lambda e, X: core.add_iteration_scores(e, X[0], scores_like(e, X), 0, 1),
            ValueError,
            "X must be a 2-D array",
        ),
        (
            "multiclass",
            lambda e, X: core.feature_importances(e, X[:, :1]),
            ValueError,
            "X has incorrect number of features",
        ),
        (
            "regression",
            lambda e, X: core.apply(e, X[:, :1]),
            ValueError,
            "X has incorrect number of features",
        ),
        # the scores are written in place: nothing converted, nothing copied
        (
            "regression",
            lambda e, X: core.add_iteration_scores(e, X, scores_like(e, X, dtype=np.float32), 0, 1),
            ValueError,
            SCORES,
        ),
        (
            "regression",
            lambda e, X: core.add_iteration_scores(e, X, list(scores_like(e, X)), 0, 1),
            ValueError,
            SCORES,
        ),
        (
            "binary",
            lambda e, X: core.add_iteration_scores(e, X, np.zeros(2 * len(X))[::2], 0, 1),
            ValueError,
            SCORES,
        ),
        (
            "multiclass",
            lambda e, X: core.add_iteration_scores(
                e, X, np.asfortranarray(scores_like(e, X)), 0, 1
            ),
            ValueError,
            SCORES,
        ),
        (
            "multiclass",
            lambda e, X: core.add_iteration_scores(e, X, read_only(scores_like(e, X)), 0, 1),
            ValueError,
            SCORES,
        ),
        (
            "regression",
            lambda e, X: core.add_iteration_scores(e, X, np.zeros(len(X) + 1), 0, 1),
            ValueError,
            "scores must have shape (400,)",
        ),
        (
            "binary",
            lambda e, X: core.add_iteration_scores(e, X, np.zeros((len(X), 1)), 0, 1),
            ValueError,
            "scores must have shape (400,)",
        ),
        (
            "multiclass",
            lambda e, X: core.add_iteration_scores(e, X, np.zeros((len(X), 2)), 0, 1),
            ValueError,
            "scores must have shape (300, 3)",
        ),
        (
            "regression",
            lambda e, X: core.add_iteration_scores(e, X, scores_like(e, X), -1, 0),
            ValueError,
            RANGE,
        ),
        (
            "binary",
            lambda e, X: core.add_iteration_scores(e, X, scores_like(e, X), 3, 2),
            ValueError,
            RANGE,
        ),
        (
            "multiclass",
            lambda e, X: core.add_iteration_scores(e, X, scores_like(e, X), 0, 7),
            ValueError,
            RANGE,
        ),
        (
            "binary",
            lambda e, X: core.proba_from_scores(e, np.zeros((4, 1))),
            ValueError,
            "scores must be a 1-D array",
        ),
        (
            "multiclass",
            lambda e, X: core.labels_from_scores(e, np.zeros(4)),
            ValueError,
            "scores must be a 2-D array",
        ),
        (
            "multiclass",
            lambda e, X: core.proba_from_scores(e, np.zeros((4, 2))),
            ValueError,
            "scores must have one column per class",
        ),
    ],
)
def test_inspection_functions_refuse(models, model, call, error, message):
    est, X = models[model]
    before = est.to_bytes()
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        call(est, X)
    assert est.to_bytes() == before


def test_classifier_only_functions_refuse_a_regressor(models):
    regressor, _ = models["regression"]
    with pytest.raises(TypeError):
        core.proba_from_scores(regressor, np.zeros(3))
    with pytest.raises(TypeError):
        core.labels_from_scores(regressor, np.zeros(3))


# ---------------------------------------------------------------------------------------------
# Feature importances


@pytest.mark.parametrize("cls", [ArdentreeRegressorCore, ArdentreeClassifierCore])
@pytest.mark.parametrize("mode", ["sefr_only", "hybrid"])
def test_the_only_informative_feature_takes_the_largest_share(cls, mode):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(500, 5)) * np.array([1.0, 10.0, 0.1, 1.0, 3.0])
    # features on different scales: the shares must not follow the scale
    y = 10.0 * X[:, 2] + 0.1 * rng.normal(size=500)
    if cls is ArdentreeClassifierCore:
        y = (y > 0).astype(np.int64)
    est = cls(n_estimators=20, split_mode=mode)
    est.fit(X, y)
    importance = core.feature_importances(est, X)
    assert importance.shape == (5,) and importance.dtype == np.float64
    assert np.all(importance >= 0.0)
    assert importance.sum() == pytest.approx(1.0, abs=1e-12)
    assert np.argmax(importance) == 2 and importance[2] > 0.5


@pytest.mark.parametrize("params", [{"n_estimators": 0}, {"min_samples_split": 1000}])
def test_a_model_without_splits_has_no_importance(regression_data, params):
    X, y, _, _ = regression_data
    est = ArdentreeRegressorCore(**params)
    est.fit(X, y)
    assert same_bits(core.feature_importances(est, X), np.zeros(5))
    assert same_bits(core.feature_importances(est, X[:0]), np.zeros(5))  # no rows, no shares


def test_importance_of_a_hand_built_tree():
    # Rows (-1, 0), (1, 0), (-1, 4), (1, 4). The root 3 x0 + x1 - 2 sees ranges (2, 4):
    # shares 6 : 4 of its 4 rows. Rows 0 and 2 go left, to a split on x1 that gives its 2
    # rows to x1. Totals 2.4 and 3.6 of 6.
    tree = (
        0,
        [
            split([3.0, 1.0], -2.0, 1, 2),
            split([0.0, 1.0], -2.0, 3, 4),
            leaf(0.0),
            leaf(0.0),
            leaf(0.0),
        ],
    )
    est = ArdentreeRegressorCore.from_bytes(R(trees=[tree]))
    X = np.array([[-1.0, 0.0], [1.0, 0.0], [-1.0, 4.0], [1.0, 4.0]])
    np.testing.assert_allclose(core.feature_importances(est, X), [0.4, 0.6], rtol=1e-15)
    np.testing.assert_array_equal(core.apply(est, X), [[3], [2], [4], [2]])


@pytest.mark.parametrize(
    ("make", "classes"),
    [(ArdentreeRegressorCore, 0), (ArdentreeClassifierCore, 2), (ArdentreeClassifierCore, 3)],
    ids=["regression", "binary", "three_classes"],
)
@pytest.mark.parametrize("mode", ["sefr_only", "hybrid_sampled", "hybrid", "multi"])
def test_importances_measured_while_growing(make, classes, mode):
    # Measured in the pass that reads each node's rows, over the rows the tree is grown on:
    # with every row, what the after-the-fact measure finds on the training rows. Only the
    # trees early stopping keeps count, and measuring changes no model byte.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(700, 6))
    # Holes in two features only: a feature with a hole in a node gets no SEFR weight there.
    X[:, 4:][rng.uniform(size=(700, 2)) < 0.05] = np.nan
    target = X[:, 0] - 2 * X[:, 3] + 0.3 * rng.normal(size=700)
    y = (
        target
        if classes == 0
        else np.digitize(target, np.quantile(target, [0.5, 0.8][: classes - 1]))
    )
    if classes:
        y = y.astype(np.int64)
    X_train, y_train, X_val, y_val = X[:500], y[:500], X[500:], y[500:]
    measured_est, plain_est = make(n_estimators=60), make(n_estimators=60)
    sets = [(X_val, y_val)]
    fit = core.fit_boosted(
        measured_est, X_train, y_train, None, sets, 5, strategy=mode, measure_importance=True
    )
    measured = fit["importance"]
    core.fit_boosted(plain_est, X_train, y_train, None, sets, 5, strategy=mode)
    assert measured_est.to_bytes() == plain_est.to_bytes()
    assert measured.shape == (6,) and measured.sum() == pytest.approx(1.0, abs=1e-12)
    np.testing.assert_allclose(measured, core.feature_importances(measured_est, X_train), rtol=1e-9)
    assert core.fit_with_callback(make(n_estimators=3), X_train, y_train) is None


# ---------------------------------------------------------------------------------------------
# Contributions


def numpy_covers(tree, reference, weights):
    """Each node's cover: the weight of the reference rows whose path passes through it."""
    cover = np.zeros(len(tree["nodes"]))
    for x, w in zip(reference, weights, strict=True):
        v = tree["root"]
        while True:
            cover[v] += w
            node = tree["nodes"][v]
            if node["is_leaf"]:
                break
            s = 0.0
            for j, wj in enumerate(node["weights"]):
                s = s + wj * x[j]
            v = node["left"] if s + node["bias"] <= 0.0 else node["right"]
    return cover


def numpy_expected(tree, cover):
    """Each node's expected value: the cover-weighted mean of its children's (the covered
    child's when only one is covered, their plain mean when neither is)."""
    nodes = tree["nodes"]
    expected = np.array([n["value"] for n in nodes], dtype=np.float64)
    for v in reversed(range(len(nodes))):
        node = nodes[v]
        if node["is_leaf"]:
            continue
        (cl, el), (cr, er) = ((cover[c], expected[c]) for c in (node["left"], node["right"]))
        if cl > 0 and cr > 0:
            expected[v] = (cl * el + cr * er) / (cl + cr)
        else:
            expected[v] = el if cl > 0 else er if cr > 0 else 0.5 * el + 0.5 * er
    return expected


def path_attribution(model, X, reference, weights):
    """The path attribution of axis trees: the bias starts from each tree's expected value,
    and every node of a row's path gives the change of expected value to its one feature."""
    d, k_count = model["n_features"], model["n_outputs"]
    out = np.zeros((len(X), k_count, d + 1))
    out[:, :, d] = model["init_scores"]
    for t, tree in enumerate(model["trees"]):
        if tree["root"] < 0 or not tree["nodes"]:
            continue
        expected = numpy_expected(tree, numpy_covers(tree, reference, weights))
        for i, x in enumerate(X):
            v = tree["root"]
            out[i, t % k_count, d] += model["step"] * expected[v]
            while not tree["nodes"][v]["is_leaf"]:
                node = tree["nodes"][v]
                (feature,) = np.flatnonzero(node["weights"])
                child = node["left"] if x @ node["weights"] + node["bias"] <= 0 else node["right"]
                out[i, t % k_count, feature] += model["step"] * (expected[child] - expected[v])
                v = child
    return out


def random_axis_tree(rng, d, depth):
    """A full tree of axis splits (a weight of any sign and size on one feature) with random
    thresholds and leaf values, in the node order of the learner."""
    nodes = [None]
    frontier = [(0, 0)]
    while frontier:
        v, level = frontier.pop(0)
        if level == depth:
            nodes[v] = leaf(float(rng.normal()))
            continue
        w = [0.0] * d
        w[int(rng.integers(d))] = float(rng.choice([1.0, -2.5, 0.5]))
        nodes[v] = split(w, float(rng.normal()), len(nodes), len(nodes) + 1)
        frontier += [(len(nodes), level + 1), (len(nodes) + 1, level + 1)]
        nodes += [None, None]
    return (0, nodes)


@pytest.mark.parametrize("outputs", [1, 3])
def test_axis_trees_get_the_path_attribution(outputs):
    rng = np.random.default_rng(3)
    d = 4
    trees = [random_axis_tree(rng, d, depth=3) for _ in range(6 * outputs)]
    est: ArdentreeClassifierCore | ArdentreeRegressorCore
    if outputs == 1:
        est = ArdentreeRegressorCore.from_bytes(R(n_features_in=d, trees=trees))
    else:
        est = ArdentreeClassifierCore.from_bytes(
            C(n_features_in=d, n_classes=3, init_scores=(0.5, -1.0, 2.0), trees=trees)
        )
    reference = rng.normal(size=(60, d))
    weights = rng.uniform(0.0, 3.0, size=60)
    X = rng.normal(size=(40, d))
    got = core.contributions(est, X, core.leaf_statistics(est, reference, weights))
    expected = path_attribution(core.trees(est), X, reference, weights)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("mode", MODES)
def test_contributions_add_up_to_the_raw_scores(task_data, task, mode):
    est, X = fitted(task_data, task, split_mode=mode, n_estimators=20)
    phi = core.contributions(est, X, core.leaf_statistics(est, X))
    model = core.trees(est)
    assert phi.shape == (len(X), model["n_outputs"], X.shape[1] + 1)
    raw = raw_predictions(est, X).reshape(len(X), -1)
    np.testing.assert_allclose(phi.sum(axis=-1), raw, rtol=1e-12, atol=1e-12)
    # the bias: the initial score plus every tree's mean over the reference rows
    np.testing.assert_allclose(phi[:, :, -1], np.tile(raw.mean(axis=0), (len(X), 1)), rtol=1e-12)


def test_leaf_statistics_are_the_covers_and_means_of_the_leaves(task_data):
    est, X = fitted(task_data, "multiclass")
    rng = np.random.default_rng(1)
    weights = rng.uniform(0.0, 2.0, size=len(X))
    statistics = core.leaf_statistics(est, X, weights)
    expected = []
    for tree in core.trees(est)["trees"]:
        leaves = numpy_leaves(tree, X)
        for v, node in enumerate(tree["nodes"]):
            if node["is_leaf"]:
                w = weights * (leaves == v)
                expected.append([w.sum(), w.sum(), *(w @ X / w.sum())])
    np.testing.assert_allclose(statistics, expected, rtol=1e-12)


@pytest.mark.parametrize(
    ("fields", "outputs"), [(TWO_CLASS, 1), (MULTI, 3), (ONE_CLASS, 1)], ids=["two", "multi", "one"]
)
def test_hand_built_classifiers_explain_their_scores(fields, outputs):
    # trees beyond the last whole round, a leaf alone and an empty tree among them
    est = ArdentreeClassifierCore.from_bytes(C(**fields))
    X = np.array([[0.0, 0.0], [1.0, -3.0], [np.nan, 1.0], [2.0, 2.0]])
    phi = core.contributions(est, X, core.leaf_statistics(est, X))
    assert phi.shape == (4, outputs, 3)
    np.testing.assert_allclose(
        phi.sum(axis=-1), est.decision_function(X).reshape(4, -1), rtol=1e-12
    )
    # the NaN row took the right branch of every stump through its NaN in x0
    assert np.all(phi[2, :, 1] == 0.0)


LEAVES = "leaf_statistics must have shape ({n}, 7), as leaf_statistics(estimator, ...) returns it"


@pytest.mark.parametrize(
    ("model", "call", "error", "message"),
    [
        (
            "unfitted_regressor",
            lambda e, X: core.leaf_statistics(e, X),
            RuntimeError,
            NOT_FITTED,
        ),
        (
            "unfitted_classifier",
            lambda e, X: core.contributions(e, X, np.zeros((0, 5))),
            RuntimeError,
            NOT_FITTED,
        ),
        (
            "regression",
            lambda e, X: core.leaf_statistics(e, X[:, :3]),
            ValueError,
            "X has incorrect number of features",
        ),
        (
            "binary",
            lambda e, X: core.contributions(e, X[:, :3], core.leaf_statistics(e, X)),
            ValueError,
            "X has incorrect number of features",
        ),
        (
            "regression",
            lambda e, X: core.leaf_statistics(e, X, np.ones(3)),
            ValueError,
            "sample_weight length must match X rows",
        ),
        (
            "regression",
            lambda e, X: core.leaf_statistics(e, X, np.r_[-1.0, np.ones(len(X) - 1)]),
            ValueError,
            "sample_weight must be finite and non-negative",
        ),
        (
            "binary",
            lambda e, X: core.leaf_statistics(e, X, np.r_[np.nan, np.ones(len(X) - 1)]),
            ValueError,
            "sample_weight must be finite and non-negative",
        ),
        (
            "regression",
            lambda e, X: core.contributions(e, X, core.leaf_statistics(e, X)[1:]),
            ValueError,
            "{leaves}",
        ),
        (
            "regression",
            lambda e, X: core.contributions(e, X, core.leaf_statistics(e, X)[:, :-1]),
            ValueError,
            "{leaves}",
        ),
        (
            "regression",
            lambda e, X: core.contributions(e, X, core.leaf_statistics(e, X).ravel()),
            ValueError,
            "leaf_statistics must be a 2-D array",
        ),
        (
            "regression",
            lambda e, X: core.contributions(e, X, -core.leaf_statistics(e, X)),
            ValueError,
            "leaf_statistics must have finite, non-negative covers",
        ),
    ],
)
def test_contribution_functions_refuse(models, model, call, error, message):
    est, X = models[model]
    if "{leaves}" in message:
        message = LEAVES.format(n=len(core.leaf_statistics(est, X)))
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        call(est, X)
