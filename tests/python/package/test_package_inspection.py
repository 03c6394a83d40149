"""The estimators' view of a running fit and inside a fitted model: the reporting fit path,
verbose lines and the training loss, interrupts, staged predictions and iteration ranges,
trees as data, feature importances and plots."""

import dataclasses
import json
import os
import pickle
import re
import signal
import subprocess
import sys
import time
from typing import Any

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.metrics import log_loss

import _ardentree_core as core
import ardentree
from ardentree import ArdentreeClassifier, ArdentreeRegressor
from ardentree._estimators import validation_rows

TASKS = ["regression", "binary", "multiclass"]
MODES = ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"]


@pytest.fixture(scope="module")
def task_data(regression_data, blobs):
    """(estimator class, X, y) of each task; the multi-class X is a DataFrame, so that
    every path meets named columns."""
    X, y, _, _ = regression_data
    Xc, yc, _, _ = blobs
    return {
        "regression": (ArdentreeRegressor, X, y),
        "binary": (ArdentreeClassifier, X, np.where(y > 0, "pos", "neg")),
        "multiclass": (
            ArdentreeClassifier,
            pd.DataFrame(Xc, columns=["a", "b", "c", "d"]),
            np.array(["ant", "bee", "cat"])[yc],
        ),
        "one_class": (ArdentreeClassifier, X[:60], np.full(60, "only")),
    }


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


# The fit path -----------------------------------------------------------------------------


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize(
    ("params", "fit_kwargs"),
    [
        ({}, {}),  # no callback at all
        ({"verbose": 2, "early_stopping_rounds": 3, "learning_rate": 0.5}, {"eval_set": True}),
        ({"record_training_loss": True, "subsample": 0.7}, {"sample_weight": True}),
    ],
)
def test_reporting_fits_learn_the_bytes_the_cores_fit_member_learns(
    task_data, task, params, fit_kwargs, capsys
):
    cls, X, y = task_data[task]
    X = np.asarray(X)
    train, val = slice(0, 200), slice(200, None)
    w = np.linspace(0.5, 2.0, 200)
    kwargs: dict[str, Any] = {}
    if fit_kwargs.get("eval_set"):
        kwargs["eval_set"] = (X[val], y[val])
    if fit_kwargs.get("sample_weight"):
        kwargs["sample_weight"] = w
    # one of the core's split modes and its reg_lambda, which its member fit grows with
    as_core = {"split_mode": "hybrid_sampled", "reg_lambda": 0.0, "min_samples_leaf": 10}
    model = cls(n_estimators=12, **as_core, **params).fit(X[train], y[train], **kwargs)

    core_params = {k: v for k, v in params.items() if k in ("learning_rate", "subsample")}
    member = model._core_class(n_estimators=12, **core_params)
    if cls is ArdentreeClassifier:
        _, y_core = np.unique(y, return_inverse=True)
    else:
        y_core = y
    member.fit(
        X[train],
        y_core[train],
        w / w.mean() if "sample_weight" in kwargs else None,
        X[val] if "eval_set" in kwargs else None,
        y_core[val] if "eval_set" in kwargs else None,
        params.get("early_stopping_rounds", 0),
    )
    assert model._core.to_bytes() == member.to_bytes()
    assert model.validation_loss_.tolist() == member.validation_loss
    assert (capsys.readouterr().out != "") == ("verbose" in params)


LINE = re.compile(
    r"^\[(\d+)/(\d+)\] \d+\.\d\d s, training (\w+) (\S+)"
    r"(?:, validation \w+ (\S+), best iteration (\d+))?$"
)


@pytest.mark.parametrize(
    ("verbose", "params", "validation"),
    [
        (1, {"n_estimators": 25}, False),  # 10, 20 and the last, 25
        (1, {"n_estimators": 30}, True),  # the last is a tenth: printed once
        # early stopping ends the fit before n_estimators: the line of the last iteration run
        (1, {"n_estimators": 300, "early_stopping_rounds": 3, "learning_rate": 0.5}, True),
        (2, {"n_estimators": 4}, True),
    ],
)
@pytest.mark.parametrize("task", ["regression", "binary"])
def test_verbose_prints_the_iterations_losses_and_best_iteration(
    task_data, task, verbose, params, validation, capsys
):
    cls, X, y = task_data[task]
    kwargs = {"eval_set": (X[300:], y[300:])} if validation else {}
    model = cls(verbose=verbose, **params).fit(X[:300], y[:300], **kwargs)
    lines = capsys.readouterr().out.splitlines()
    if "early_stopping_rounds" in params:
        # the last line says why the fit ended (test_verbose_says_why_a_fit_ended_early)
        assert lines.pop().startswith("early stopping at iteration ")

    loss_name = model._loss_name
    training = model.evals_result_["training"][loss_name]
    run = len(training)  # iterations run, more than kept after early stopping
    expected = list(range(1, run + 1)) if verbose == 2 else list(range(10, run + 1, 10))
    if expected[-1:] != [run]:
        expected.append(run)
    matches = [LINE.match(line) for line in lines]
    assert all(matches), lines
    assert [int(m[1]) for m in matches if m] == expected, lines
    for match in matches:
        assert match
        i = int(match[1])
        assert (int(match[2]), match[3]) == (params["n_estimators"], loss_name)
        assert match[4] == f"{training[i - 1]:.6g}"
        if validation:
            assert match[5] == f"{model.validation_loss_[i - 1]:.6g}"
            # the first lowest loss so far: an equal loss is no improvement
            assert int(match[6]) == 1 + np.argmin(model.validation_loss_[:i])
        else:
            assert match[5] is None
    if "early_stopping_rounds" in params:
        assert model.best_iteration_ < run < params["n_estimators"]


@pytest.mark.parametrize("verbose", [1, 2])
def test_verbose_says_why_a_fit_ended_early(task_data, verbose, capsys):
    cls, X, y = task_data["regression"]
    model = cls(n_estimators=300, learning_rate=0.5, early_stopping_rounds=4, verbose=verbose)
    model.fit(X[:300], y[:300], eval_set=(X[300:], y[300:]))
    lines = capsys.readouterr().out.splitlines()
    run = len(model.validation_loss_)
    best = model.best_iteration_
    assert run == best + 4 < 300
    assert lines[-2].startswith(f"[{run}/300] ")
    assert lines[-1] == (
        f"early stopping at iteration {run}: no improvement in the last 4 iterations; best "
        f"iteration {best} (validation l2 {model.validation_loss_[best - 1]:.6g}) is kept"
    )


@pytest.mark.parametrize(
    ("params", "ending"),
    [
        (
            {"n_estimators": 10**6},
            r"time_limit of 0\.05 s reached after iteration (\d+) of 1000000",
        ),
        # the budget ends a fit that early stopping would have let run: the best is kept
        (
            {"n_estimators": 10**6, "early_stopping_rounds": 10**6, "validation_fraction": 0.2},
            r"time_limit of 0\.05 s reached after iteration (\d+) of 1000000; best iteration "
            r"\d+ \(validation l2 \S+\) is kept",
        ),
        ({"n_estimators": 5}, None),  # every iteration ran: nothing to say
    ],
    ids=["budget", "budget_with_validation", "completed"],
)
def test_verbose_says_when_the_time_budget_ended_a_fit(task_data, params, ending, capsys):
    cls, X, y = task_data["regression"]
    cls(time_limit=0.05, verbose=1, **params).fit(X, y)
    last = capsys.readouterr().out.splitlines()[-1]
    if ending is None:
        assert last.startswith("[5/5] ")
    else:
        assert re.fullmatch(ending, last), last


@pytest.mark.parametrize("cls", [ArdentreeRegressor, ArdentreeClassifier])
def test_a_default_fit_is_silent_and_records_no_training_loss(task_data, cls, capsys):
    _, X, y = task_data["regression"]
    model = cls(n_estimators=15, validation_fraction=0.2).fit(
        X, y if cls is ArdentreeRegressor else y > 0
    )
    assert capsys.readouterr() == ("", "")
    assert list(model.evals_result_) == ["validation"]


@pytest.mark.parametrize("task", TASKS)
def test_the_training_loss_is_the_loss_of_the_staged_predictions(task_data, task):
    cls, X, y = task_data[task]
    model = cls(n_estimators=8, record_training_loss=True).fit(X, y)
    training = model.evals_result_["training"][model._loss_name]
    assert list(model.evals_result_) == ["training"] and len(training) == 8
    if cls is ArdentreeRegressor:
        expected = [np.mean((y - p) ** 2) for p in model.staged_predict(X)]
    else:
        expected = [log_loss(y, p, labels=model.classes_) for p in model.staged_predict_proba(X)]
    np.testing.assert_allclose(training, expected, rtol=1e-12)


# Interrupts -----------------------------------------------------------------------------


def fitted_state(model):
    """Everything fit sets, comparable with ==: arrays as (dtype, shape, bytes), the core as
    its stream."""

    def comparable(value):
        if isinstance(value, np.ndarray):
            return (value.dtype.str, value.shape, value.tobytes())
        if isinstance(value, (core.ArdentreeClassifierCore, core.ArdentreeRegressorCore)):
            return value.to_bytes()
        return repr(value)

    params = set(model.get_params(deep=False))
    return {k: comparable(v) for k, v in vars(model).items() if k not in params}


@pytest.mark.slow
def test_ctrl_c_ends_a_long_refit_within_a_second_and_keeps_the_previous_model():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(2000, 10))
    y = np.where(X[:, 0] - X[:, 1] + rng.normal(size=2000) > 0, "yes", "no")
    frame = pd.DataFrame(X[:, :4], columns=["p", "q", "r", "s"])
    model = ArdentreeClassifier(n_estimators=20, validation_fraction=0.2, verbose=0)
    model.fit(frame, np.where(X[:, 2] > 0, "up", "down"))
    before, proba = fitted_state(model), model.predict_proba(frame)

    # The refit meets other columns, names and labels, all recorded as fit goes: every one
    # must be put back.
    model.set_params(n_estimators=100_000, max_depth=4, validation_fraction=None)
    probe = ArdentreeClassifier(n_estimators=20, max_depth=4)
    start = time.perf_counter()
    probe.fit(X, y)
    assert (time.perf_counter() - start) / 20 * 100_000 > 10.0  # the fit is a long one

    # From another process, as a Ctrl-C comes: a thread here would wait for the fit's lock.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    start = time.perf_counter()
    send = f"import os, time; time.sleep(1.0); os.kill({os.getpid()}, {int(signal.SIGINT)})"
    sender = subprocess.Popen([sys.executable, "-c", send])
    try:
        with pytest.raises(KeyboardInterrupt):
            model.set_params(time_limit=30.0)  # guards the run against a signal never seen
            model.fit(X, y)
        latency = time.perf_counter() - start - 1.0
    finally:
        sender.wait()
        signal.signal(signal.SIGINT, previous)
    assert latency < 1.0
    assert fitted_state(model) == before
    assert same_bits(model.predict_proba(frame), proba)


# Staged predictions and iteration ranges --------------------------------------------------

STAGES = [
    ("regression", "staged_predict", "predict"),
    ("binary", "staged_predict", "predict"),
    ("binary", "staged_predict_proba", "predict_proba"),
    ("binary", "staged_decision_function", "decision_function"),
    ("multiclass", "staged_predict", "predict"),
    ("multiclass", "staged_predict_proba", "predict_proba"),
    ("multiclass", "staged_decision_function", "decision_function"),
    # one class: flat scores, as decision_function gives them
    ("one_class", "staged_decision_function", "decision_function"),
    ("one_class", "staged_predict_proba", "predict_proba"),
]


@pytest.mark.parametrize(("task", "staged", "method"), STAGES)
@pytest.mark.parametrize(
    "params",
    [
        {"split_mode": "hybrid"},
        # both draw random numbers, the same ones in the first m iterations of every fit
        {"split_mode": "hybrid_sampled", "subsample": 0.6},
    ],
)
def test_stage_m_is_the_prediction_of_a_fit_of_m_iterations(
    task_data, task, staged, method, params
):
    cls, X, y = task_data[task]
    n = 5
    full = cls(n_estimators=n, **params).fit(X, y)
    stages = list(getattr(full, staged)(X))
    assert len(stages) == n
    for m in range(n + 1):
        shorter = getattr(cls(n_estimators=m, **params).fit(X, y), method)(X)
        if m > 0:
            assert same_bits(stages[m - 1], shorter), m
        assert same_bits(getattr(full, method)(X, iteration_range=(0, m)), shorter), m
    assert same_bits(stages[-1], getattr(full, method)(X))


def test_stages_end_at_the_iteration_early_stopping_keeps(task_data):
    cls, X, y = task_data["binary"]
    model = cls(n_estimators=300, early_stopping_rounds=3, learning_rate=0.5)
    model.fit(X[:300], y[:300], eval_set=(X[300:], y[300:]))
    assert model.best_iteration_ < len(model.validation_loss_)
    stages = list(model.staged_decision_function(X))
    assert len(stages) == model.best_iteration_
    assert same_bits(stages[-1], model.decision_function(X))


@pytest.mark.parametrize("task", TASKS)
def test_a_range_from_start_adds_those_iterations_to_the_initial_score(task_data, task):
    cls, X, y = task_data[task]
    model = cls(n_estimators=6).fit(X, y)
    raw = model.predict if cls is ArdentreeRegressor else model.decision_function
    initial = raw(X, iteration_range=(0, 0))
    for start, end in [(2, 5), (5, 6), (3, 3)]:
        # the trees of [start, end) are what [0, end) adds to [0, start)
        added = raw(X, iteration_range=(0, end)) - raw(X, iteration_range=(0, start))
        np.testing.assert_allclose(
            raw(X, iteration_range=(start, end)) - initial, added, rtol=0, atol=1e-12
        )


RANGE = "iteration_range must satisfy 0 <= start <= end <= 6 (the model's iterations), got "
PAIR = "iteration_range must be a pair (start, end) of integers, got "


@pytest.mark.parametrize(
    ("iteration_range", "message"),
    [
        ((3, 2), RANGE + "(3, 2)"),
        ((-1, 2), RANGE + "(-1, 2)"),
        ((0, 7), RANGE + "(0, 7)"),  # beyond the kept iterations
        ((0,), PAIR + "(0,)"),
        ((0, 2.0), PAIR + "(0, 2.0)"),
        ((True, 2), PAIR + "(True, 2)"),  # a bool is not a count
        ("0:2", PAIR + "'0:2'"),
    ],
)
@pytest.mark.parametrize("method", ["predict", "predict_proba", "decision_function"])
def test_invalid_iteration_ranges_are_refused(task_data, iteration_range, message, method):
    cls, X, y = task_data["binary"]
    model = cls(n_estimators=6).fit(X, y)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        getattr(model, method)(X, iteration_range=iteration_range)


def test_regressor_refuses_invalid_ranges_too(task_data):
    cls, X, y = task_data["regression"]
    model = cls(n_estimators=6).fit(X, y)
    with pytest.raises(ValueError, match=f"^{re.escape(RANGE + '(4, 1)')}$"):
        model.predict(X, iteration_range=(4, 1))
    assert same_bits(model.predict(X, iteration_range=[0, 6]), model.predict(X))  # a list too


# Trees as data ----------------------------------------------------------------------------


def evaluate_dump(dump, X):
    """The raw scores of the rows X, shaped (n, n_outputs), from dump_model() alone."""
    X = np.asarray(X, dtype=np.float64)
    scores = np.tile(np.array(dump["init_scores"]), (len(X), 1))
    for tree in dump["trees"]:
        if tree["root"] < 0:
            continue
        nodes = {node["node"]: node for node in tree["nodes"]}
        at = np.full(len(X), tree["root"])
        value = np.zeros(len(X))
        for _ in range(len(nodes)):
            for v in np.unique(at):
                node, rows = nodes[v], at == v
                if node["is_leaf"]:
                    value[rows] = node["value"]
                else:
                    s = X[rows] @ np.array(node["weights"]) + node["bias"]
                    at[rows] = np.where(s <= 0.0, node["left"], node["right"])
        scores[:, tree["output"]] += dump["step"] * value
    return scores


@pytest.mark.parametrize("task", TASKS)
@pytest.mark.parametrize("mode", MODES)
def test_dumped_trees_evaluate_to_the_predictions(task_data, task, mode):
    cls, X, y = task_data[task]
    model = cls(n_estimators=6, max_depth=3, split_mode=mode).fit(X, y)
    dump = model.dump_model()
    assert json.loads(json.dumps(dump, allow_nan=False)) == dump  # plain, strict JSON
    raw = model.predict(X) if cls is ArdentreeRegressor else model.decision_function(X)
    scores = evaluate_dump(dump, X)
    np.testing.assert_allclose(scores.reshape(raw.shape), raw, rtol=0, atol=1e-12)

    names = list(X.columns) if isinstance(X, pd.DataFrame) else [f"x{j}" for j in range(5)]
    assert dump["feature_names"] == names and dump["n_iterations"] == 6
    assert dump["n_outputs"] == (3 if task == "multiclass" else 1)
    assert [t["tree_index"] for t in dump["trees"]] == list(range(6 * dump["n_outputs"]))
    assert [(t["iteration"], t["output"]) for t in dump["trees"]] == [
        divmod(i, dump["n_outputs"]) for i in range(6 * dump["n_outputs"])
    ]
    if cls is ArdentreeClassifier:
        assert dump["classes"] == model.classes_.tolist()

    # The DataFrame holds the same nodes, one row each, in the order of the dump.
    frame = model.trees_to_dataframe()
    rows = [
        {"iteration": t["iteration"], "output": t["output"], "tree_index": t["tree_index"], **n}
        for t in dump["trees"]
        for n in t["nodes"]
    ]
    assert list(frame.columns) == list(rows[0])
    assert len(frame) == len(rows)
    assert frame.attrs["feature_names"] == names and frame.attrs["step"] == dump["step"]
    for record, row in zip(rows, frame.to_dict("records"), strict=True):
        for key, value in record.items():
            if value is None:
                assert row[key] is None or pd.isna(row[key]), key
            else:
                assert row[key] == value, key
    internal = frame[~frame["is_leaf"]]
    assert len(internal) > 0
    for row in internal.itertuples():
        nonzero = [j for j, w in enumerate(row.weights) if w != 0.0]
        assert row.split_kind == ("axis" if len(nonzero) == 1 else "oblique")
        if row.split_kind == "axis":
            (j,) = nonzero
            assert row.feature == names[j]
            assert row.threshold == -row.bias / row.weights[j]
    by_node = frame.set_index(["tree_index", "node"])["depth"]
    for row in internal.itertuples():
        for child in (row.left, row.right):
            assert by_node[(row.tree_index, child)] == row.depth + 1
    if mode == "sefr_only":
        assert (internal["split_kind"] == "oblique").any()


def test_a_model_of_single_leaves_dumps_leaves_only(task_data):
    cls, X, y = task_data["regression"]
    frame = cls(n_estimators=2, max_depth=0).fit(X, y).trees_to_dataframe()
    assert frame["is_leaf"].all() and (frame["depth"] == 0).all() and len(frame) == 2
    assert frame["bias"].isna().all() and frame["weights"].isna().all()
    assert ArdentreeRegressor(n_estimators=0).fit(X, y).dump_model()["trees"] == []


# Contributions and leaves -----------------------------------------------------------------


def raw_scores(model, X):
    """What the contributions add up to: predict or decision_function, as (n, n_outputs)."""
    raw = model.predict(X) if isinstance(model, ArdentreeRegressor) else model.decision_function(X)
    return raw.reshape(len(raw), -1)


def dump_contributions(dump, X, reference):
    """The contributions of the rows X, from dump_model() and the reference rows (each of
    weight 1) alone, both already the columns the trees read: covers and mean rows summed
    along the reference rows' paths, expected values from the leaves up, and every change of
    expected value shared as w_j (x_j - m_j) against the other child's mean row m."""
    X, reference = np.asarray(X, dtype=np.float64), np.asarray(reference, dtype=np.float64)
    d, k_count, step = dump["n_features"], dump["n_outputs"], dump["step"]
    out = np.zeros((len(X), k_count, d + 1))
    out[:, :, d] = dump["init_scores"]

    def child(node, x):
        return node["left"] if x @ node["weights"] + node["bias"] <= 0.0 else node["right"]

    for tree in dump["trees"]:
        if tree["root"] < 0:
            continue
        nodes = {node["node"]: node for node in tree["nodes"]}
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
        expected: dict[int, float] = {}

        def expect(v, nodes=nodes, cover=cover, expected=expected):
            node = nodes[v]
            if node["is_leaf"]:
                expected[v] = node["value"]
            else:
                left, right = node["left"], node["right"]
                expect(left)
                expect(right)
                if cover[left] and cover[right]:
                    both = cover[left] * expected[left] + cover[right] * expected[right]
                    expected[v] = both / (cover[left] + cover[right])
                else:
                    expected[v] = expected[left] if cover[left] else expected[right]

        expect(tree["root"])
        k = tree["output"]
        for i, x in enumerate(X):
            v = tree["root"]
            out[i, k, d] += step * expected[v]
            while not nodes[v]["is_leaf"]:
                node = nodes[v]
                taken = child(node, x)
                other = node["right"] if taken == node["left"] else node["left"]
                delta = expected[taken] - expected[v]
                if delta != 0.0:
                    w = np.array(node["weights"])
                    terms = np.where(w != 0.0, w * x - w * total[other] / cover[other], 0.0)
                    out[i, k, :d] += step * delta * terms / terms.sum()
                v = taken
    return out


@pytest.mark.parametrize("task", [*TASKS, "one_class"])
@pytest.mark.parametrize("mode", ["sefr_only", "hybrid_sampled", "hybrid"])
def test_contributions_follow_the_dumped_trees_and_add_up_to_the_scores(task_data, task, mode):
    cls, X, y = task_data[task]
    model = cls(n_estimators=15, split_mode=mode).fit(X, y)
    contributions = model.predict_contributions(X[:40])
    raw = raw_scores(model, X[:40])
    expected_shape = (40, 6) if task != "multiclass" else (40, 3, 5)
    assert contributions.shape == expected_shape
    contributions = contributions.reshape(40, raw.shape[1], -1)
    np.testing.assert_allclose(contributions.sum(axis=-1), raw, rtol=1e-12, atol=1e-9)
    # the training rows are the reference: the bias is their mean raw score
    mean = raw_scores(model, X).mean(axis=0)
    np.testing.assert_allclose(contributions[:, :, -1], np.tile(mean, (40, 1)), rtol=1e-12)
    # what the trees and the training rows give, computed from dump_model() alone
    dumped = dump_contributions(model.dump_model(), X[:40], X)
    np.testing.assert_allclose(contributions, dumped, rtol=1e-9, atol=1e-9)


def test_a_feature_without_weight_on_the_path_gets_nothing(task_data):
    cls, X, y = task_data["regression"]
    # a constant column never gets a weight; the others only where the path weighs them
    X = np.column_stack([X, np.full(len(X), 3.0)])
    model = cls(n_estimators=10, split_mode="hybrid_sampled").fit(X, y)
    contributions = model.predict_contributions(X)
    assert np.all(contributions[:, 5] == 0.0)
    dump = model.dump_model()
    weighted = np.zeros((len(X), 6), dtype=bool)
    for tree in dump["trees"]:
        nodes = {node["node"]: node for node in tree["nodes"]}
        for i, x in enumerate(X):
            v = tree["root"]
            while not nodes[v]["is_leaf"]:
                w = np.array(nodes[v]["weights"])
                weighted[i] |= w != 0.0
                v = nodes[v]["left"] if x @ w + nodes[v]["bias"] <= 0 else nodes[v]["right"]
    assert (~weighted).any() and np.all(contributions[:, :-1][~weighted] == 0.0)


def test_the_columns_the_model_adds_add_up_into_their_input_column():
    rng = np.random.default_rng(2)
    frame = pd.DataFrame(
        {
            "a": rng.normal(size=300),
            "b": np.where(rng.uniform(size=300) < 0.2, np.nan, rng.normal(size=300)),
            "colour": rng.choice(
                ["red", "green", "blue", "rare"], p=[0.4, 0.3, 0.28, 0.02], size=300
            ),
        }
    )
    y = frame["a"] + np.nan_to_num(frame["b"]) + (frame["colour"] == "red") * 2.0
    model = ArdentreeRegressor(n_estimators=20).fit(frame, y)
    names = model.dump_model()["feature_names"]
    assert "b_observed" in names and "colour=red" in names and "colour=infrequent" in names
    contributions = model.predict_contributions(frame)
    assert contributions.shape == (300, 4)
    np.testing.assert_allclose(contributions.sum(axis=1), model.predict(frame), rtol=1e-12)
    # the core's contributions per column the trees read, summed by the name of its input column
    statistics = model._leaf_statistics
    assert statistics is not None
    core_columns = core.contributions(model._core, model._checked_X(frame), statistics)[:, 0, :]
    for j, column in enumerate(["a", "b", "colour"]):
        mine = [k for k, name in enumerate(names) if re.match(rf"{column}(_observed|=.*)?$", name)]
        np.testing.assert_allclose(
            contributions[:, j], core_columns[:, mine].sum(axis=1), rtol=1e-12, atol=1e-12
        )


def test_contributions_against_a_background(task_data):
    cls, X, y = task_data["multiclass"]
    model = cls(n_estimators=10).fit(X, y)
    background = X.iloc[::3]
    contributions = model.predict_contributions(X[:20], background=background)
    np.testing.assert_allclose(contributions.sum(axis=-1), model.decision_function(X[:20]))
    mean = model.decision_function(background).mean(axis=0)
    np.testing.assert_allclose(contributions[:, :, -1], np.tile(mean, (20, 1)), rtol=1e-12)
    with pytest.raises(ValueError, match="^background must have at least one row$"):
        model.predict_contributions(X[:20], background=X[:0])
    # the background is checked as X is
    with pytest.raises(ValueError, match="^The feature names should match those that were"):
        model.predict_contributions(X[:20], background=X.drop(columns="d"))


def test_the_training_statistics_use_at_most_4096_evenly_spaced_rows():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(5000, 3))
    y = X[:, 0] + rng.normal(size=5000)
    weights = rng.uniform(0.5, 1.5, size=5000)
    model = ArdentreeRegressor(n_estimators=3).fit(X, y, sample_weight=weights)
    rows = np.arange(4096) * 5000 // 4096
    scaled = weights / weights.mean()
    expected = core.leaf_statistics(model._core, X[rows], scaled[rows])
    statistics = model._leaf_statistics
    assert statistics is not None
    np.testing.assert_allclose(statistics, expected, rtol=1e-15)


def test_contributions_survive_model_files_and_pickles(task_data, tmp_path):
    cls, X, y = task_data["multiclass"]
    model = cls(n_estimators=8, validation_fraction=0.2).fit(X, y)
    model.save_model(tmp_path / "m")
    expected = model.predict_contributions(X)
    for copy in (ardentree.load_model(tmp_path / "m"), pickle.loads(pickle.dumps(model))):
        assert same_bits(copy.predict_contributions(X), expected)


def without_statistics(model):
    """The model as a pickle made before the leaf statistics were kept."""
    state = model.__getstate__()
    state["_fitted"] = dataclasses.replace(state["_fitted"], leaf_statistics=None)
    cls: Any = type(model)
    old = cls.__new__(cls)
    old.__setstate__(state)
    return old


@pytest.mark.parametrize("case", ["older_pickle", "beyond_the_limit"])
def test_a_model_without_statistics_needs_a_background(task_data, monkeypatch, tmp_path, case):
    cls, X, y = task_data["binary"]
    model = cls(n_estimators=5).fit(X, y)
    if case == "older_pickle":
        kept = without_statistics(model)
    else:
        # a few very wide rows grew 100 one-leaf trees whose statistics held 20 million numbers
        monkeypatch.setattr(ardentree._fitting, "STATISTICS_MAX_VALUES", 5)
        kept = cls(n_estimators=5).fit(X, y)
        assert kept._leaf_statistics is None
        kept.save_model(tmp_path / "m")
        assert ardentree.load_model(tmp_path / "m")._leaf_statistics is None
    message = (
        "this ArdentreeClassifier has no leaf statistics for predict_contributions: it comes "
        "from a model file (or a pickle) made before they were stored with the model, and "
        "they are measured on the training rows, which neither holds, or from a fit on Dask, "
        "whose rows stay on the workers, or they would have held "
        "more than 4194304 numbers (a mean of every feature for every leaf); pass "
        "background=<reference rows> (a sample of the training rows, say), or refit the model"
    )
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        kept.predict_contributions(X)
    assert same_bits(
        kept.predict_contributions(X, background=X), model.predict_contributions(X, background=X)
    )


@pytest.mark.parametrize("task", [*TASKS, "one_class"])
def test_apply_gives_the_leaf_of_every_tree(task_data, task):
    cls, X, y = task_data[task]
    model = cls(n_estimators=7).fit(X, y)
    leaves = model.apply(X)
    dump = model.dump_model()
    assert leaves.shape == (len(X), len(dump["trees"])) and leaves.dtype == np.int32
    # the leaf values at those nodes add up to the raw scores
    scores = np.tile(np.array(dump["init_scores"]), (len(X), 1))
    for tree, column in zip(dump["trees"], leaves.T, strict=True):
        value = {node["node"]: node["value"] for node in tree["nodes"] if node["is_leaf"]}
        scores[:, tree["output"]] += dump["step"] * np.array([value[v] for v in column])
    np.testing.assert_allclose(scores, raw_scores(model, X), rtol=0, atol=1e-12)


def test_apply_and_contributions_need_a_fitted_model():
    for method in ("apply", "predict_contributions"):
        with pytest.raises(NotFittedError):
            getattr(ArdentreeRegressor(), method)(np.zeros((2, 2)))


# Feature importances ----------------------------------------------------------------------


@pytest.mark.parametrize("cls", [ArdentreeRegressor, ArdentreeClassifier])
@pytest.mark.parametrize("mode", ["sefr_only", "hybrid_sampled"])
def test_the_only_informative_feature_is_the_most_important(cls, mode):
    rng = np.random.default_rng(5)
    # scales far apart: the shares must follow information, not scale
    X = pd.DataFrame(rng.normal(size=(500, 5)) * [1.0, 10.0, 0.1, 1.0, 3.0], columns=list("vwxyz"))
    y = 10.0 * X["x"].to_numpy() + 0.1 * rng.normal(size=500)
    model = cls(n_estimators=20, split_mode=mode).fit(X, y if cls is ArdentreeRegressor else y > 0)
    importances = model.feature_importances_
    assert importances.shape == (5,) and importances.dtype == np.float64
    assert np.all(importances >= 0.0) and importances.sum() == pytest.approx(1.0, abs=1e-12)
    assert np.argmax(importances) == 2 and importances[2] > 0.5


def test_importances_are_measured_on_the_rows_the_trees_were_grown_on(task_data):
    cls, X, y = task_data["regression"]
    model = cls(n_estimators=10, validation_fraction=0.3).fit(X, y)
    train, _ = validation_rows(len(y), 0.3, 0, None)
    # Measured while the trees grow; the core's after-the-fact measure over the same rows
    # agrees up to rounding (the spreads are summed differently), over all rows it does not.
    measured = model.feature_importances_
    np.testing.assert_allclose(
        measured, core.feature_importances(model._core, X[train]), rtol=1e-12
    )
    assert not np.allclose(measured, core.feature_importances(model._core, X), rtol=1e-9, atol=0)


@pytest.mark.parametrize("params", [{"n_estimators": 0}, {"max_depth": 0}])
def test_a_model_without_a_split_has_zero_importances(task_data, params):
    cls, X, y = task_data["binary"]
    assert same_bits(cls(**params).fit(X, y).feature_importances_, np.zeros(5))


def first_release_pickle_state(model):
    """What a pickle of ``model`` held before its fitted state was one object, and before the
    parameters verbose and record_training_loss and the stored importances existed: every
    fitted attribute the estimator's own, the core as its byte stream."""
    fitted = model._fitted_model()
    state = {
        k: v
        for k, v in model.__getstate__().items()
        if k not in ("_fitted", "verbose", "record_training_loss")
    }
    state.update(
        _core=fitted.core.to_bytes(),
        _preprocessor=fitted.preprocessor,
        _seed=fitted.seed,
        n_features_in_=fitted.n_features_in,
        classes_=fitted.classes,
        n_classes_=len(fitted.classes),
        _encoder=None,
        best_iteration_=fitted.best_iteration,
        validation_loss_=fitted.validation_loss,
        evals_result_=fitted.evals_result,
        best_score_=fitted.best_score,
        _n_validation_rows=0,
    )
    return state


def test_a_pickle_from_before_the_new_parameters_and_importances_still_works(task_data):
    cls, X, y = task_data["binary"]
    model = cls(n_estimators=5).fit(X, y)
    old = cls.__new__(cls)
    old.__setstate__(first_release_pickle_state(model))
    assert same_bits(old.predict_proba(X), model.predict_proba(X))
    assert old.get_params() == model.get_params()  # clone, refit and save need them
    assert old.best_iteration_ == 5 and list(old.classes_) == list(model.classes_)
    with pytest.raises(AttributeError, match="^this ArdentreeClassifier has no feature_imp"):
        old.feature_importances_  # noqa: B018
    assert same_bits(clone(old).fit(X, y).predict_proba(X), model.predict_proba(X))
    # and it pickles and saves as a model of today
    again = pickle.loads(pickle.dumps(old))
    assert same_bits(again.predict_proba(X), model.predict_proba(X))


def test_importances_need_a_fitted_model():
    assert not hasattr(ArdentreeRegressor(), "feature_importances_")


# Plots ------------------------------------------------------------------------------------


@pytest.fixture
def pyplot():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    yield plt
    plt.close("all")


@pytest.mark.parametrize(("max_features", "shown"), [(20, 4), (2, 2)])
def test_plot_importance_draws_the_largest_at_the_top(task_data, pyplot, max_features, shown):
    cls, X, y = task_data["multiclass"]
    model = cls(n_estimators=5).fit(X, y)
    ax = ardentree.plot_importance(model, max_features=max_features)
    bars = [patch.get_width() for patch in ax.patches]
    expected = np.sort(model.feature_importances_)[::-1][:shown]
    assert bars == list(expected[::-1])  # the first bar is drawn at the bottom
    labels = [t.get_text() for t in ax.get_yticklabels()]
    assert labels[-1] == X.columns[np.argmax(model.feature_importances_)]
    assert len(labels) == shown


def test_plot_metric_draws_every_recorded_curve_and_the_kept_iteration(task_data, pyplot):
    cls, X, y = task_data["regression"]
    model = cls(n_estimators=40, record_training_loss=True, early_stopping_rounds=3)
    model.set_params(learning_rate=0.5).fit(X[:300], y[:300], eval_set=(X[300:], y[300:]))
    _, ax = pyplot.subplots()
    assert ardentree.plot_metric(model, ax=ax) is ax
    curves = {line.get_label(): line.get_ydata() for line in ax.get_lines()}
    assert list(curves) == ["training l2", "validation l2", "iteration kept"]
    assert list(curves["validation l2"]) == list(model.validation_loss_)
    assert list(curves["training l2"]) == model.evals_result_["training"]["l2"]
    assert list(ax.get_lines()[2].get_xdata()) == [model.best_iteration_] * 2


@pytest.mark.parametrize("n_estimators", [3, 7])
def test_plot_metric_ticks_whole_iterations(task_data, pyplot, n_estimators):
    cls, X, y = task_data["regression"]
    model = cls(n_estimators=n_estimators, record_training_loss=True).fit(X, y)
    ax = ardentree.plot_metric(model)
    ax.figure.canvas.draw()
    lo, hi = ax.get_xlim()
    ticks = [t for t in ax.get_xticks() if lo <= t <= hi]
    assert len(ticks) >= 2 and all(t == int(t) for t in ticks), ticks


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (
            lambda m: ardentree.plot_metric(m),
            ValueError,
            "the model recorded no loss to plot: fit it with a validation set "
            "(validation_fraction or eval_set), or with record_training_loss=True",
        ),
        (
            lambda m: ardentree.plot_importance(m, max_features=0),
            ValueError,
            "max_features must be a positive integer, got 0",
        ),
    ],
)
def test_plots_refuse(task_data, pyplot, call, error, message):
    cls, X, y = task_data["regression"]
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        call(cls(n_estimators=3).fit(X, y))


@pytest.mark.parametrize("plot", ["plot_importance", "plot_metric"])
def test_plots_without_matplotlib_say_how_to_install_it(task_data, monkeypatch, plot):
    cls, X, y = task_data["regression"]
    model = cls(n_estimators=3, record_training_loss=True).fit(X, y)
    # None in sys.modules makes an import fail as if the package were missing
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    message = f"{plot} needs matplotlib: pip install matplotlib (or 'ardentree[plot]')"
    with pytest.raises(ImportError, match=f"^{re.escape(message)}$"):
        getattr(ardentree, plot)(model)
