"""The accuracy benchmark's tables load offline with the shapes its docs state, its encoding
and metric do what they say, and a rerun resumes from the cache."""

import importlib.util
import json
import socket
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

BENCH = Path(__file__).resolve().parents[3] / "bench" / "bench_accuracy.py"


def _load_bench():
    found = importlib.util.spec_from_file_location("bench_accuracy", BENCH)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    sys.modules["bench_accuracy"] = module  # its dataclasses look their module up
    found.loader.exec_module(module)
    return module


bench = _load_bench()


@pytest.fixture
def offline(monkeypatch):
    """Any attempt to open a network connection fails the test."""

    def refuse(*args, **kwargs):
        raise AssertionError("a table loader tried to reach the network")

    monkeypatch.setattr(socket.socket, "connect", refuse)
    monkeypatch.setattr(socket, "create_connection", refuse)


@pytest.mark.parametrize("table", bench.TABLES, ids=lambda t: t.name)
def test_table_loads_offline_as_stated(table, offline):
    bench.prepared.cache_clear()
    X, y = bench.prepared(table.name)
    assert X.dtype == np.float64 and X.shape == (table.rows, table.columns)
    assert bool(np.isnan(X).any()) == table.missing
    assert not np.isinf(X).any()
    raw, _ = table.load()
    categorical = [c for c in raw.columns if not pd.api.types.is_numeric_dtype(raw[c].dtype)]
    categorical += [c for c in raw.columns if pd.api.types.is_bool_dtype(raw[c].dtype)]
    assert len(categorical) == table.categorical
    if table.task == "regression":
        assert np.isfinite(y).all() and np.unique(y).size > 5
    else:
        n_classes = 2 if table.task == "binary" else int(y.max()) + 1
        assert n_classes >= (2 if table.task == "binary" else 3)
        assert np.bincount(y).size == n_classes
        # every fit part (the early-stopping budget's 80 %) must hold every class, or a
        # library would see fewer classes than the test rows are scored on
        for fit, val, test in bench.folds(table.name):
            assert np.unique(y[fit]).size == n_classes
            assert len(np.intersect1d(fit, test)) == 0 and len(np.intersect1d(val, test)) == 0


def test_docs_state_the_tables_as_the_code_does():
    docstring = " ".join(bench.__doc__.split())
    for t in bench.TABLES:
        assert f"{t.name}: {t.source}; {t.task}, {t.kind}, {t.rows} x {t.columns}" in docstring
    page = BENCH.parents[1] / "docs" / "user_guide" / "accuracy_suite.rst"
    assert page.read_text() == bench.suite_rst(), "rerun bench_accuracy.py --write-docs"


def test_suite_covers_what_it_claims():
    tables = bench.TABLES
    assert len(tables) >= 30 and len({t.name for t in tables}) == len(tables)
    assert {t.task for t in tables} == {"binary", "multiclass", "regression"}
    assert min(t.rows for t in tables) >= 148 and max(t.rows for t in tables) >= 50_000
    assert any(t.missing for t in tables) and any(t.categorical for t in tables)
    survey = [t for t in tables if t.kind == "survey"]
    assert len(survey) >= 10 and all(148 <= t.rows <= 30_000 for t in survey)
    # the halves split each task evenly, to within one table
    for task in ("binary", "multiclass", "regression"):
        halves = [t.half for t in tables if t.task == task]
        assert abs(halves.count("choose") - halves.count("report")) <= 1


def test_encoding_one_hot_and_missing():
    frame = pd.DataFrame(
        {
            "x": [1.0, np.nan, 3.0, 4.0],
            "yes_no": ["yes", "no", "no", "yes"],  # two levels, no hole: one column
            "colour": ["red", None, "blue", "red"],  # a hole is a level of its own
            "flag": [True, False, True, True],
        }
    )
    expected = np.array(
        [
            [1.0, 1.0, 0.0, 1.0, 0.0, 1.0],
            [np.nan, 0.0, 0.0, 0.0, 1.0, 0.0],
            [3.0, 0.0, 1.0, 0.0, 0.0, 1.0],
            [4.0, 1.0, 0.0, 1.0, 0.0, 1.0],
        ]
    )
    np.testing.assert_array_equal(bench._encoded(frame), expected)


@pytest.mark.parametrize(
    ("task", "y", "prediction", "expected"),
    [
        ("regression", [1.0, 3.0], [2.0, 2.0], 1.0),
        ("binary", [0, 1], [[0.5, 0.5], [0.5, 0.5]], np.log(2.0)),
        # a certain wrong answer costs -log(1e-15), the same for every library, not infinity
        ("binary", [0, 1], [[1.0, 0.0], [1.0, 0.0]], -np.log(1e-15) / 2),
        ("multiclass", [2], [[0.2, 0.2, 0.6]], -np.log(0.6)),
    ],
)
def test_score(task, y, prediction, expected):
    value = bench.score(task, np.asarray(y), np.asarray(prediction, dtype=np.float64))
    assert value == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        (["--ardentree", "x={'a': 1}"], "x: Expecting property name"),
        (["--ardentree", "x=[1]"], "the JSON must be an object"),
        (["--ardentree", 'x={"no_such_param": 1}'], "has no ['no_such_param']"),
        (["--configs", "nope"], "unknown configuration 'nope'"),
        (["--tables", "nope"], "unknown table 'nope'"),
        (["--workers", "7"], "--workers must be 1 to 6"),
    ],
)
def test_command_line_refuses(argv, message, capsys):
    with pytest.raises(SystemExit) as raised:
        bench.main([*argv, "--report-only"])
    assert message in capsys.readouterr().err + str(raised.value.code)


@pytest.mark.slow
def test_run_resumes_from_cache(tmp_path, capsys):
    argv = ["--tables", "iris", "--libraries", "ardentree", "lightgbm", "--budgets", "fixed",
            "--seeds", "0", "--workers", "2", "--cache", str(tmp_path / "cache.jsonl"),
            "--json", str(tmp_path / "out.json")]  # fmt: skip
    assert bench.main(argv) == 0
    assert "10 cases, 0 cached" in capsys.readouterr().out
    lines = (tmp_path / "cache.jsonl").read_text().splitlines()
    assert len(lines) == 10
    # a second run has nothing to do; a new configuration runs only its own five folds
    assert bench.main(argv) == 0
    assert "10 cases, 10 cached" in capsys.readouterr().out
    assert bench.main([*argv, "--ardentree", 'l1={"reg_lambda": 1.0}', "--configs", "l1"]) == 0
    assert "10 cases, 5 cached" in capsys.readouterr().out
    assert len((tmp_path / "cache.jsonl").read_text().splitlines()) == 15
    summary = json.loads((tmp_path / "out.json").read_text())["report"]["fixed"]["l1"]
    # the report compares the libraries that ran, here two: ranks 1 and 2 on one table
    means = {e: v["mean"] for e, v in summary["per_table"]["iris"].items()}
    assert set(means) == {"ardentree:l1", "lightgbm"}
    overall = summary["halves"]["all"]
    assert sorted(overall["mean_rank"].values()) == [1.0, 2.0]
    assert overall["ratio_to_best_other"] == pytest.approx(
        means["ardentree:l1"] / means["lightgbm"]
    )
