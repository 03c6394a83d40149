"""The command line: train / predict round trips, the demo, and one-line errors."""

import argparse
import hashlib
import json
import os
import pickle
import re
import struct
import subprocess
import sys
import textwrap
from io import StringIO

import numpy as np
import pandas as pd
import pytest

import ardentree
from ardentree import ArdentreeClassifier, ArdentreeRegressor
from ardentree._params import PARAMETERS, REGRESSOR_PARAMETERS
from ardentree.cli import csv_read_options, main
from test_missing_and_categorical import FIT_KINDS, kind_frame

LABELS = np.array(["bird", "cat", "dog"])
HYPER = ["--n-estimators", "20", "--min-samples-leaf", "3", "--random-state", "4"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A directory of CSV and model files, good and bad, shared by the tests."""
    d = tmp_path_factory.mktemp("cli")
    rng = np.random.RandomState(0)
    X = rng.normal(size=(90, 3))
    y = LABELS[(X[:, 0] + X[:, 1] > 0).astype(int) + (X[:, 2] > 1).astype(int)]
    frame = pd.DataFrame(X, columns=["a", "b", "c"]).assign(animal=y)
    frame.to_csv(d / "train.csv", index=False)
    frame.drop(columns=["animal"]).assign(size=X @ [1.0, 2.0, 3.0]).to_csv(
        d / "sizes.csv", index=False
    )
    frame.drop(columns=["animal"]).to_csv(d / "features.csv", index=False)
    frame.drop(columns=["b"]).to_csv(d / "no_b.csv", index=False)
    frame.assign(b=frame["b"].astype(str).where(frame.index != 5, "tall")).to_csv(
        d / "text_b.csv", index=False
    )
    frame.assign(animal=frame["animal"].where(frame.index != 3)).to_csv(d / "gap.csv", index=False)
    frame[["animal"]].to_csv(d / "target_only.csv", index=False)
    (d / "empty.csv").write_text("")
    (d / "header_only.csv").write_text("a,b,c,animal\n")
    assert (
        main(
            [
                "train",
                str(d / "train.csv"),
                "--target",
                "animal",
                *HYPER,
                "-o",
                str(d / "animal.model"),
            ]
        )
        == 0
    )
    assert (
        main(
            [
                "train",
                str(d / "sizes.csv"),
                "--target",
                "size",
                "--task",
                "regress",
                *HYPER,
                "-o",
                str(d / "size.model"),
            ]
        )
        == 0
    )
    # a model fitted on plain arrays has no feature names: predict takes all columns
    ArdentreeRegressor(n_estimators=5).fit(X, X[:, 0]).save_model(d / "unnamed.model")
    blob = (d / "animal.model").read_bytes()
    (d / "flipped.model").write_bytes(blob[:-1] + bytes([blob[-1] ^ 0xFF]))
    (d / "core.model").write_bytes(ardentree.load_model(d / "animal.model")._core.to_bytes())
    # a digest that matches, over metadata no model has: only the field checks can see it
    (length,) = struct.unpack_from("<I", blob, 8)
    meta = json.loads(blob[12 : 12 + length])
    text = json.dumps(dict(meta, best_iteration=float("inf"))).encode()
    body = blob[:8] + struct.pack("<I", len(text)) + text + blob[12 + length : -32]
    (d / "hostile.model").write_bytes(body + hashlib.sha256(body).digest())
    frame.drop(columns=["animal"]).assign(size=np.r_[1e308, X[1:, 0]]).to_csv(
        d / "huge.csv", index=False
    )
    frame.assign(b=frame["b"].where(frame.index != 4, np.inf)).to_csv(d / "inf_b.csv", index=False)
    sizes = frame.drop(columns=["animal"]).assign(size=X @ [1.0, 2.0, 3.0])
    sizes.assign(size=sizes["size"].where(sizes.index != 2, -np.inf)).to_csv(
        d / "inf_size.csv", index=False
    )
    weights = np.linspace(0.5, 2.0, len(frame))
    weighted = frame.assign(w=weights)
    weighted.to_csv(d / "weighted.csv", index=False)
    for name, column in [
        ("gap", weighted["w"].where(weighted.index != 6)),
        ("text", weighted["w"].astype(object).where(weighted.index != 6, "heavy")),
        ("negative", weighted["w"].where(weighted.index != 6, -0.5)),
        ("infinite", weighted["w"].where(weighted.index != 6, np.inf)),
        ("zero", weighted["w"] * 0.0),
    ]:
        weighted.assign(w=column).to_csv(d / f"weights_{name}.csv", index=False)
    os.mkfifo(d / "fifo.csv")
    os.mkfifo(d / "fifo.model")
    return d


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_string_labels_round_trip_through_cli_file_and_pickle(files, capsys, tmp_path):
    # The same model three ways: fitted here, trained by the CLI, and the CLI's file
    # loaded and pickled. All must predict identically.
    train = pd.read_csv(files / "train.csv", **csv_read_options())
    here = ArdentreeClassifier(n_estimators=20, min_samples_leaf=3, random_state=4).fit(
        train.drop(columns=["animal"]), train["animal"]
    )
    loaded = pickle.loads(pickle.dumps(ArdentreeClassifier.load_model(files / "animal.model")))
    features = pd.read_csv(files / "features.csv", **csv_read_options())

    code, _, _ = run(
        capsys,
        "predict",
        files / "animal.model",
        files / "train.csv",
        "-o",
        tmp_path / "labels.csv",
    )
    assert code == 0
    cli_labels = pd.read_csv(tmp_path / "labels.csv")["prediction"].to_numpy()
    assert list(cli_labels) == list(here.predict(features)) == list(loaded.predict(features))
    assert set(cli_labels) <= set(LABELS)

    # columns the model did not train on (here the target) are ignored
    code, out, _ = run(capsys, "predict", files / "animal.model", files / "train.csv", "--proba")
    assert code == 0
    cli_proba = pd.read_csv(StringIO(out), **csv_read_options())
    assert list(cli_proba.columns) == ["proba_bird", "proba_cat", "proba_dog"]
    assert np.array_equal(cli_proba.to_numpy(), here.predict_proba(features))


def test_every_shared_parameter_is_a_train_option(files, capsys, tmp_path):
    # one value off the default for each: a parameter missing from the command line, or
    # reaching the model under another name or type, shows here
    values = {
        "n_estimators": 7,
        "learning_rate": 0.5,
        "max_depth": 2,
        "min_samples_leaf": 4,
        "min_samples_split": 9,
        "subsample": 0.75,
        "split_mode": "hybrid",
        "tree_method": "hist",
        "max_bins": 31,
        "reg_lambda": 1.5,
        "random_state": -3,
        "early_stopping_rounds": 2,
        "validation_fraction": 0.3,
        "time_limit": 100.0,
        "verbose": 2,
        "record_training_loss": True,  # a flag without a value
        "missing": "error",
        "max_categories": 5,
    }
    # categorical_features has an option of its own, which takes column names or positions
    # (the columns that are not numeric are categorical anyway); the losses and their
    # parameters are the next test's
    assert set(values) == {n for n in REGRESSOR_PARAMETERS if PARAMETERS[n].cli} - set(LOSS_OPTIONS)
    assert set(REGRESSOR_PARAMETERS) - set(values) == {"categorical_features", *LOSS_OPTIONS}
    options = [
        a
        for name, v in values.items()
        for a in ("--" + name.replace("_", "-"), *([] if v is True else [str(v)]))
    ]
    code, _, err = run(
        capsys, "train", files / "train.csv", "--target", "animal", *options, "-o", tmp_path / "m"
    )
    assert code == 0, err
    params = ardentree.load_model(tmp_path / "m").get_params()
    assert {name: params[name] for name in values} == values
    assert all(type(params[name]) is type(v) for name, v in values.items())


LOSS_OPTIONS = {"loss": "quantile", "quantile": 0.25, "huber_delta": 2.0, "tweedie_power": 1.25}


def test_losses_and_their_parameters_are_train_options(files, capsys, tmp_path):
    options = [
        a for name, v in LOSS_OPTIONS.items() for a in ("--" + name.replace("_", "-"), str(v))
    ]
    code, out, err = run(
        capsys, "train", files / "sizes.csv", "--target", "size", *options, "-o", tmp_path / "m"
    )
    assert code == 0, err
    model = ardentree.load_model(tmp_path / "m")
    assert {name: model.get_params()[name] for name in LOSS_OPTIONS} == LOSS_OPTIONS
    # a log-link loss predicts exp of the raw score, through the command line too
    code, _, err = run(
        capsys, "train", files / "sizes.csv", "--target", "size", "--loss", "gamma",
        "--validation-fraction", "0.25", "-o", tmp_path / "g",
    )  # fmt: skip
    assert code == 1 and "y must be positive for the gamma loss" in err
    features = pd.read_csv(files / "features.csv")
    counts = np.random.default_rng(0).poisson(np.exp(features["a"] / 2))
    features.assign(count=counts).to_csv(tmp_path / "counts.csv", index=False)
    code, out, err = run(
        capsys, "train", tmp_path / "counts.csv", "--target", "count", "--loss", "poisson",
        "--validation-fraction", "0.25", "-o", tmp_path / "p",
    )  # fmt: skip
    assert code == 0, err
    assert re.search(r"R\^2 -?\d\.\d{4}, RMSE \S+, poisson \S+$", out.splitlines()[-2]), out
    poisson = ArdentreeRegressor.load_model(tmp_path / "p")
    code, out, _ = run(capsys, "predict", tmp_path / "p", files / "features.csv")
    predicted = pd.read_csv(StringIO(out), **csv_read_options())["prediction"].to_numpy()
    assert np.array_equal(predicted, poisson.predict(features))
    assert np.array_equal(predicted, np.exp(poisson.predict(features, raw_score=True)))


@pytest.mark.parametrize(
    ("options", "message"),
    [
        (["--task", "classify", "--quantile", "0.5"], "--quantile applies to --task regress only"),
        (["--task", "classify", "--loss", "poisson"], "--loss poisson is a loss of --task regress"),
        (
            ["--task", "regress", "--loss", "log_loss"],
            "--loss log_loss is a loss of --task classify",
        ),
        (["--loss", "quantile", "--quantile", "1.5"], "quantile"),
    ],
)
def test_loss_options_of_the_other_task_are_refused(files, capsys, tmp_path, options, message):
    code, _, err = run(
        capsys, "train", files / "sizes.csv", "--target", "size", *options, "-o", tmp_path / "m"
    )
    assert code == 1 and message in err, err


def test_train_reports_validation_and_infers_the_task(files, capsys, tmp_path):
    code, out, _ = run(
        capsys,
        "train",
        files / "sizes.csv",
        "--target",
        "size",
        "--validation-fraction",
        "0.25",
        "--early-stopping-rounds",
        "5",
        "-o",
        tmp_path / "m",
    )
    assert code == 0
    assert "task: regress (inferred from the target column" in out
    assert (
        "trained ArdentreeRegressor on 67 rows (23 held out for validation) and 3 features" in out
    )
    assert re.search(r"validation \(23 held-out rows\): R\^2 0\.\d+, RMSE", out), out
    model = ardentree.load_model(tmp_path / "m")
    assert isinstance(model, ArdentreeRegressor)
    assert model.validation_fraction == 0.25 and model.early_stopping_rounds == 5

    code, out, _ = run(
        capsys,
        "train",
        files / "train.csv",
        "--target",
        "animal",
        "--validation-fraction",
        "0.2",
        "-o",
        tmp_path / "c",
    )
    assert code == 0
    assert "task: classify" in out
    assert re.search(r"validation \(18 held-out rows\): accuracy [01]\.\d{4}, log-loss", out), out


class Terminal(StringIO):
    """A text stream that says it is a terminal, as a console's standard error does."""

    def isatty(self):
        return True


@pytest.mark.parametrize(
    ("terminal", "verbose", "bar"),
    [
        (False, 0, False),  # a log file or a pipe gets nothing extra
        (True, 0, True),
        (True, 1, False),  # verbose lines instead, which a bar would break
    ],
)
def test_train_shows_a_progress_bar_only_on_a_terminal(
    files, capsys, tmp_path, monkeypatch, terminal, verbose, bar
):
    stderr = Terminal()
    if terminal:
        monkeypatch.setattr(sys, "stderr", stderr)
    argv = ["train", files / "train.csv", "--target", "animal", *HYPER]
    argv += ["--validation-fraction", "0.2", "--verbose", str(verbose), "-o", tmp_path / "m"]
    code, out, err = run(capsys, *argv)
    assert code == 0 and err == ""
    progress = [line for line in out.splitlines() if line.startswith("[")]
    lines = [line for line in out.splitlines() if not line.startswith("[")]
    assert [line.split(" (")[0].split(" on ")[0] for line in lines] == [
        "task: classify",
        "trained ArdentreeClassifier",
        "validation",
        f"wrote {tmp_path / 'm'}",
    ]
    assert [line.split("]")[0] for line in progress] == (["[10/20", "[20/20"] if verbose else [])
    shown = stderr.getvalue()
    if bar:
        # tqdm redraws the line: the last drawing has all 20 iterations and the latest loss
        last = shown.split("\r")[-1]
        assert re.search(r"^training: 100%.*\| 20/20 \[\d\d:\d\d<", last), shown
        assert re.search(r"validation log_loss \d\.\d+\]$", last.rstrip()), shown
    else:
        assert shown == ""


BAD_INPUT = [
    # (case, arguments with {d} for the files directory, exit status,
    #  error after "ardentree: error: ")
    (
        "missing_data",
        "train {d}/absent.csv --target animal -o {d}/x",
        1,
        "{d}/absent.csv: no such file",
    ),
    (
        "data_is_directory",
        "train {d} --target animal -o {d}/x",
        1,
        "{d}: is a directory, not a CSV file",
    ),
    (
        "empty_data",
        "train {d}/empty.csv --target animal -o {d}/x",
        1,
        "{d}/empty.csv: the file is empty",
    ),
    (
        "no_rows",
        "train {d}/header_only.csv --target animal -o {d}/x",
        1,
        "{d}/header_only.csv: no data rows",
    ),
    (
        "missing_target",
        "train {d}/train.csv --target colour -o {d}/x",
        1,
        "{d}/train.csv: no column named 'colour'",
    ),
    (
        "target_gap",
        "train {d}/gap.csv --target animal -o {d}/x",
        1,
        "{d}/gap.csv: target column 'animal' is empty on line 5",
    ),
    (
        "no_features",
        "train {d}/target_only.csv --target animal -o {d}/x",
        1,
        "{d}/target_only.csv: no feature columns besides the target 'animal'",
    ),
    (
        "text_target_regress",
        "train {d}/train.csv --target animal --task regress -o {d}/x",
        1,
        "{d}/train.csv: target column 'animal' is not numeric",
    ),
    # a bad option value names the option, and is refused before the CSV file is read
    (
        "bad_hyperparameter",
        "train {d}/absent.csv --target animal --subsample 0 -o {d}/x",
        1,
        "--subsample must be a float in the range (0.0, 1.0], got 0.0",
    ),
    (
        "bad_count",
        "train {d}/absent.csv --target animal --n-estimators -1 -o {d}/x",
        1,
        "--n-estimators must be an int in the range [0, 2147483647], got -1",
    ),
    (
        "stopping_without_validation",
        "train {d}/absent.csv --target animal --early-stopping-rounds 3 -o {d}/x",
        1,
        "--early-stopping-rounds needs a validation set: set --validation-fraction",
    ),
    # what the estimator refuses during the fit, in the command line's terms
    (
        "missing_value_refused",
        "train {d}/gap.csv --target b --missing error -o {d}/x",
        1,
        "Input X contains NaN (a missing value) in column 'animal', and --missing error refuses "
        "it; use --missing impute or --missing native to learn from incomplete rows",
    ),
    (
        "infinite_feature",
        "train {d}/inf_b.csv --target animal -o {d}/x",
        1,
        "{d}/inf_b.csv: feature column 'b' holds an infinity on line 6; replace it with a finite "
        "number, or leave the cell empty for a missing value",
    ),
    (
        "infinite_feature_predict",
        "predict {d}/animal.model {d}/inf_b.csv",
        1,
        "{d}/inf_b.csv: feature column 'b' holds an infinity on line 6",
    ),
    (
        "infinite_target",
        "train {d}/inf_size.csv --target size -o {d}/x",
        1,
        "{d}/inf_size.csv: target column 'size' holds an infinity on line 4; replace it with a "
        "finite number",
    ),
    (
        "weight_column_absent",
        "train {d}/train.csv --target animal --sample-weight-column w -o {d}/x",
        1,
        "{d}/train.csv: no column named 'w' (--sample-weight-column)",
    ),
    (
        "weight_column_is_target",
        "train {d}/absent.csv --target animal --sample-weight-column animal -o {d}/x",
        1,
        "--sample-weight-column names the target column 'animal'",
    ),
    (
        "weight_gap",
        "train {d}/weights_gap.csv --target animal --sample-weight-column w -o {d}/x",
        1,
        "{d}/weights_gap.csv: weight column 'w' is empty on line 8",
    ),
    (
        "weight_text",
        "train {d}/weights_text.csv --target animal --sample-weight-column w -o {d}/x",
        1,
        "{d}/weights_text.csv: weight column 'w' is not numeric (line 8: 'heavy')",
    ),
    (
        "weight_negative",
        "train {d}/weights_negative.csv --target animal --sample-weight-column w -o {d}/x",
        1,
        "{d}/weights_negative.csv: weight column 'w' is negative on line 8 (-0.5); weights must "
        "be finite and non-negative",
    ),
    (
        "weight_infinite",
        "train {d}/weights_infinite.csv --target animal --sample-weight-column w -o {d}/x",
        1,
        "{d}/weights_infinite.csv: weight column 'w' holds an infinity on line 8",
    ),
    (
        "weight_zero",
        "train {d}/weights_zero.csv --target animal --sample-weight-column w -o {d}/x",
        1,
        "{d}/weights_zero.csv: weight column 'w' is 0 on every line",
    ),
    (
        "categorical_unknown",
        "train {d}/train.csv --target animal --categorical-features a,colour -o {d}/x",
        1,
        "{d}/train.csv: --categorical-features names 'colour', which is not a column",
    ),
    (
        "categorical_position",
        "train {d}/train.csv --target animal --categorical-features 4 -o {d}/x",
        1,
        "{d}/train.csv: --categorical-features has the position 4, but the file has 4 columns "
        "(positions 0 to 3)",
    ),
    (
        "categorical_target",
        "train {d}/train.csv --target animal --categorical-features 3 -o {d}/x",
        1,
        "--categorical-features names 'animal', which is not a feature column",
    ),
    (
        "categorical_twice",
        "train {d}/train.csv --target animal --categorical-features a,0 -o {d}/x",
        1,
        "--categorical-features names 'a' twice",
    ),
    (
        "missing_output_dir",
        "train {d}/train.csv --target animal -o {d}/no/dir/m",
        1,
        "{d}/no/dir/m: directory {d}/no/dir does not exist",
    ),
    (
        "output_is_directory",
        "train {d}/train.csv --target animal -o {d}",
        1,
        "{d}: is a directory; give -o the model file's name, such as {d}/model.ardentree",
    ),
    (
        "missing_model",
        "predict {d}/absent.model {d}/train.csv",
        1,
        "{d}/absent.model: no such model file",
    ),
    (
        "csv_as_model",
        "predict {d}/train.csv {d}/train.csv",
        1,
        "{d}/train.csv: not an ardentree model file",
    ),
    (
        "corrupt_model",
        "predict {d}/flipped.model {d}/train.csv",
        1,
        "{d}/flipped.model: model file is corrupt (checksum mismatch)",
    ),
    (
        "bare_core_stream",
        "predict {d}/core.model {d}/train.csv",
        1,
        "{d}/core.model: a bare core stream, not an ardentree model file",
    ),
    (
        "proba_of_regressor",
        "predict {d}/size.model {d}/train.csv --proba",
        1,
        "{d}/size.model: holds an ArdentreeRegressor; --proba needs a classifier model",
    ),
    (
        "missing_feature",
        "predict {d}/animal.model {d}/no_b.csv",
        1,
        "{d}/no_b.csv: no feature column named 'b'",
    ),
    # b is numeric in the model; text in it is a typo, not a level
    (
        "text_feature_predict",
        "predict {d}/animal.model {d}/text_b.csv",
        1,
        "{d}/text_b.csv: feature column 'b' is not numeric (line 7: 'tall')",
    ),
    (
        "missing_data_predict",
        "predict {d}/animal.model {d}/absent.csv",
        1,
        "{d}/absent.csv: no such file",
    ),
    (
        "column_count",
        "predict {d}/unnamed.model {d}/train.csv",
        1,
        "{d}/train.csv: has 4 columns; the model expects 3 features",
    ),
    # these blocked forever, read until memory ran out, or printed "unexpected ..."
    (
        "fifo_data",
        "train {d}/fifo.csv --target animal -o {d}/x",
        1,
        "{d}/fifo.csv: is a FIFO, not a CSV file",
    ),
    (
        "device_data",
        "train /dev/zero --target animal -o {d}/x",
        1,
        "/dev/zero: is a character device, not a CSV file",
    ),
    (
        "fifo_data_predict",
        "predict {d}/animal.model {d}/fifo.csv",
        1,
        "{d}/fifo.csv: is a FIFO, not a CSV file",
    ),
    (
        "fifo_model",
        "predict {d}/fifo.model {d}/train.csv",
        1,
        "{d}/fifo.model: is a FIFO, not a model file",
    ),
    ("model_is_directory", "predict {d} {d}/train.csv", 1, "{d}: is a directory, not a model file"),
    (
        "hostile_model",
        "predict {d}/hostile.model {d}/train.csv",
        1,
        "{d}/hostile.model: model file metadata is corrupt (best_iteration must be an integer in "
        "[0, 2147483647], got inf)",
    ),
    # predicted NaN, written as empty cells
    (
        "huge_target",
        "train {d}/huge.csv --target size -o {d}/x",
        1,
        "y must have absolute values of at most 1e+100 (larger targets overflow squared "
        "residuals in training), got 1e+308; rescale it",
    ),
]


@pytest.mark.parametrize(
    ("argv", "status", "message"), [c[1:] for c in BAD_INPUT], ids=[c[0] for c in BAD_INPUT]
)
def test_bad_input_gives_one_line_and_a_failure_status(
    files, capsys, no_blocking, argv, status, message
):
    with no_blocking():
        code, _, err = run(capsys, *argv.format(d=files).split())
    assert code == status
    assert err.count("\n") == 1, err
    assert err.startswith("ardentree: error: " + message.format(d=files)), err
    assert not os.path.exists(files / "x")


def test_train_takes_text_columns_as_categorical(capsys, tmp_path):
    # The colour decides the label and a fifth of the sizes are empty cells. train says which
    # columns it took as categorical, and both commands read them as text: in the file to
    # predict, "1" is an unseen level like "purple", not a number, and a column of True and
    # False with empty cells (which pandas reads as booleans) has the levels "False", "True".
    rng = np.random.RandomState(2)
    colour = rng.choice(["red", "green", "blue"], size=120)
    size = np.where(rng.uniform(size=120) < 0.2, np.nan, rng.normal(size=120))
    member = np.array(["True", "False", ""], dtype=object)[np.arange(120) % 3]
    label = np.where(colour == "red", "stop", "go")
    pd.DataFrame({"size": size, "colour": colour, "member": member, "label": label}).to_csv(
        tmp_path / "train.csv", index=False
    )
    code, out, err = run(
        capsys, "train", tmp_path / "train.csv", "--target", "label", *HYPER, "-o", tmp_path / "m"
    )
    assert code == 0, err
    assert "categorical columns (not numeric): 'colour', 'member'\n" in out
    model = ardentree.load_model(tmp_path / "m")
    assert model._core_feature_names() == [
        "size",
        "size_observed",
        "colour=blue",
        "colour=green",
        "colour=red",
        "member=False",
        "member=True",
        "member=nan",
    ]
    text = {"colour": str, "member": str}
    train = pd.read_csv(tmp_path / "train.csv", dtype=text, **csv_read_options())
    here = ArdentreeClassifier(n_estimators=20, min_samples_leaf=3, random_state=4)
    here.fit(train.drop(columns="label"), train["label"])
    assert here._core.to_bytes() == model._core.to_bytes()
    pd.DataFrame(
        {
            "size": [0.5, np.nan, 0.5, 0.5],
            "colour": ["red", "green", "1", "purple"],
            "member": ["True", "True", "True", "True"],
        }
    ).to_csv(tmp_path / "new.csv", index=False)
    code, out, err = run(capsys, "predict", tmp_path / "m", tmp_path / "new.csv", "--proba")
    assert code == 0, err
    proba = pd.read_csv(StringIO(out), **csv_read_options()).to_numpy()
    new = pd.read_csv(tmp_path / "new.csv", dtype=text, **csv_read_options())
    assert np.array_equal(proba, here.predict_proba(new))
    # the unseen levels have no column of their own: they score alike
    assert np.array_equal(proba[2], proba[3]) and not np.array_equal(proba[0], proba[2])


def test_train_takes_declared_columns_as_categorical_and_a_weight_column(capsys, tmp_path):
    # A numeric code is categorical when --categorical-features says so, by name or by its
    # position in the header; the weight column weighs the rows and is not a feature.
    rng = np.random.RandomState(3)
    code = rng.choice([101, 205, 307], size=150)
    frame = pd.DataFrame(
        {
            "x": rng.normal(size=150),
            "code": code,
            "store": rng.choice([1, 2], size=150),
            "w": rng.uniform(0.5, 2.0, size=150),
            "label": np.where((code == 205) ^ (rng.uniform(size=150) < 0.1), "yes", "no"),
        }
    )
    frame.to_csv(tmp_path / "train.csv", index=False)
    argv = ["train", tmp_path / "train.csv", "--target", "label", *HYPER]
    argv += ["--categorical-features", "code,2", "--sample-weight-column", "w"]
    code_, out, err = run(capsys, *argv, "-o", tmp_path / "m")
    assert code_ == 0, err
    assert "categorical columns (--categorical-features): 'code', 'store'\n" in out
    assert "trained ArdentreeClassifier on 150 rows and 3 features" in out
    model = ardentree.load_model(tmp_path / "m")
    assert list(model.feature_names_in_) == ["x", "code", "store"]
    assert model._core_feature_names() == [
        "x",
        "code=101",
        "code=205",
        "code=307",
        "store=1",
        "store=2",
    ]
    text = {"code": str, "store": str}
    train = pd.read_csv(tmp_path / "train.csv", dtype=text, **csv_read_options())
    here = ArdentreeClassifier(n_estimators=20, min_samples_leaf=3, random_state=4)
    here.fit(train[["x", "code", "store"]], train["label"], sample_weight=train["w"])
    assert here._core.to_bytes() == model._core.to_bytes()
    # predict reads the codes as text too, and ignores the weight column
    code_, out, err = run(capsys, "predict", tmp_path / "m", tmp_path / "train.csv", "--proba")
    assert code_ == 0, err
    proba = pd.read_csv(StringIO(out), **csv_read_options()).to_numpy()
    assert np.array_equal(proba, here.predict_proba(train[["x", "code", "store"]]))


@pytest.mark.parametrize(
    ("message", "expected"),
    [
        (
            "validation_fraction leaves no training row of class 'max_depth'; use a smaller "
            "fraction",
            "--validation-fraction leaves no training row of class 'max_depth'; use a smaller "
            "fraction",
        ),  # a quoted label keeps its text
        (
            "Input X contains NaN (a missing value) in column 'a', and missing=\"error\" "
            'refuses it; use missing="impute"',
            "Input X contains NaN (a missing value) in column 'a', and --missing error "
            "refuses it; use --missing impute",
        ),  # "missing" the word stays a word
        (
            "n_estimators * n_classes must be at most 2147483647, got 2147483647 * 3",
            "--n-estimators * n_classes must be at most 2147483647, got 2147483647 * 3",
        ),
        (
            "X column 'b' is neither numeric nor declared categorical; list it in "
            "categorical_features",
            "X column 'b' is neither numeric nor declared categorical; list it in "
            "--categorical-features",
        ),
        (
            "early_stopping_rounds > 0 needs a validation set: set validation_fraction or pass "
            "eval_set",
            "--early-stopping-rounds > 0 needs a validation set: set --validation-fraction",
        ),
    ],
)
def test_estimator_messages_in_the_command_lines_terms(message, expected):
    from ardentree.cli import in_cli_terms

    assert in_cli_terms(message) == expected


def test_the_help_of_train_lists_every_option():
    from ardentree.cli import build_parser

    parser = build_parser()
    (commands,) = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
    text = commands.choices["train"].format_help()
    for option in ["--categorical-features COLUMNS", "--sample-weight-column COLUMN"]:
        assert option in text
    for name in REGRESSOR_PARAMETERS:
        if PARAMETERS[name].cli:
            assert "--" + name.replace("_", "-") in text


@pytest.mark.parametrize("fit_kind", list(FIT_KINDS))
@pytest.mark.parametrize("named", [True, False], ids=["frame", "array"])
def test_predict_reads_a_csv_export_as_python_predicts_the_frame(tmp_path, capsys, fit_kind, named):
    # A model trained in Python and a CSV export of its rows: the command line read every
    # categorical column as text, an unseen level for a boolean or an integer code (116/84
    # predicted on data that is 100/100; 0.53 accuracy instead of 1.00).
    rows, y, params = kind_frame(fit_kind)
    if named:
        model = ArdentreeClassifier(n_estimators=20, **params).fit(rows, y)
    else:
        X = np.empty(rows.shape, dtype=object)
        X[:, 0], X[:, 1] = rows["noise"].to_numpy(), rows["flag"].to_numpy(dtype=object)
        X[:, 1] = np.where(pd.isna(X[:, 1]), np.nan, X[:, 1])
        model = ArdentreeClassifier(n_estimators=20, categorical_features=[1]).fit(X, y)
    model.save_model(tmp_path / "m")
    rows.to_csv(tmp_path / "rows.csv", index=False)
    code, out, err = run(capsys, "predict", tmp_path / "m", tmp_path / "rows.csv", "--proba")
    assert code == 0, err
    proba = pd.read_csv(StringIO(out), **csv_read_options()).to_numpy()
    assert np.array_equal(proba, model.predict_proba(rows if named else X))
    assert (proba.argmax(axis=1) == y).all()


def test_predict_refuses_a_cell_that_is_not_of_the_column_kind(tmp_path, capsys):
    rows, y, _ = kind_frame("bool")
    ArdentreeClassifier(n_estimators=5).fit(rows, y).save_model(tmp_path / "m")
    rows.astype({"flag": object}).assign(flag=["yes", "no"] * 100).to_csv(
        tmp_path / "rows.csv", index=False
    )
    code, _, err = run(capsys, "predict", tmp_path / "m", tmp_path / "rows.csv")
    assert code == 1
    assert err == (
        "ardentree: error: categorical column 'flag' held booleans in fit: each value must be "
        "a boolean, or the text True or False; got 'yes' of type str\n"
    )


@pytest.mark.parametrize(
    ("output", "message"),
    [
        ("{d}", "{d}: is a directory; give -o the model file's name, such as {d}/model.ardentree"),
        # sysfs takes no new file, even from root
        ("/sys/m.model", "/sys/m.model: cannot write in /sys ("),
        ("{d}/no/m.model", "{d}/no/m.model: directory {d}/no does not exist"),
    ],
    ids=["directory", "unwritable", "no_directory"],
)
def test_a_destination_that_cannot_be_written_is_refused_before_training(
    files, capsys, tmp_path, output, message
):
    # -o DIR and -o an unwritable path trained the whole model and failed only at save
    (tmp_path / "no_such").mkdir()
    code, out, err = run(
        capsys, "train", files / "train.csv", "--target", "animal", "-o", output.format(d=tmp_path)
    )
    assert code == 1
    assert out == ""  # not even the task was inferred: the data was not read
    assert err.startswith("ardentree: error: " + message.format(d=tmp_path)), err
    assert err.count("\n") == 1


def ardentree_process(*argv, **kwargs):
    return subprocess.run(
        [sys.executable, "-m", "ardentree", *map(str, argv)], timeout=120, check=False, **kwargs
    )


def test_train_to_standard_output_writes_the_model_there(files, tmp_path):
    # -o - wrote a file named "-", while predict took "-" for standard output
    args = ("train", files / "sizes.csv", "--target", "size", *HYPER)
    result = ardentree_process(*args, "-o", "-", capture_output=True, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert os.listdir(tmp_path) == []
    report = result.stderr.decode()
    assert report.startswith("task: regress") and "trained ArdentreeRegressor" in report
    assert report.endswith(f"wrote the model ({len(result.stdout)} bytes) to standard output\n")
    (tmp_path / "m").write_bytes(result.stdout)
    assert (tmp_path / "m").read_bytes() == ardentree._io.encode_model(
        ardentree.load_model(files / "size.model")
    )


def test_train_does_not_write_a_model_to_a_terminal(files, tmp_path):
    main_end, terminal = os.openpty()
    try:
        args = ("train", files / "sizes.csv", "--target", "size", "-o", "-")
        result = ardentree_process(
            *args, stdout=terminal, stderr=subprocess.PIPE, text=True, cwd=tmp_path
        )
    finally:
        os.close(main_end)
        os.close(terminal)
    assert result.returncode == 1
    assert result.stderr == (
        "ardentree: error: standard output is a terminal, and a model file is binary: "
        "redirect it (-o - > model.ardentree) or give -o a file name\n"
    )
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    ("stdout", "message"),
    [
        # Python starts with sys.stdout None: "unexpected AttributeError"
        ("closed", "standard output: closed (give -o a file for the predictions)"),
        ("/dev/full", "standard output: No space left on device"),
    ],
)
def test_predictions_to_a_closed_or_full_standard_output_fail_plainly(files, stdout, message):
    args = ("predict", files / "size.model", files / "features.csv")
    if stdout == "closed":
        result = ardentree_process(
            *args, stderr=subprocess.PIPE, text=True, preexec_fn=lambda: os.close(1)
        )
    else:
        with open(stdout, "w") as full:
            result = ardentree_process(*args, stdout=full, stderr=subprocess.PIPE, text=True)
    assert result.returncode == 1
    assert result.stderr == f"ardentree: error: {message}\n"


# Wide files, long cells ----------------------------------------------------------------

WIDE_CASES = [
    # (case, the file's text, whether NumPy parses it rather than pandas)
    ("integers", "a,b,c,d\n1,2,3,4\n5,6,-7,+8\n", True),
    (
        "floats_and_gaps",
        "a,b,c,d\n0.1,,1e3,-0\n2.2250738585072011e-308,5.,.5,7\n,1E-5,9007199254740993,8\n",
        True,
    ),
    ("crlf_bom_blank_lines", "\ufeffa,b,c,d\r\n1,2,3,4\r\n\r\n5,6.5,7,8", True),
    ("huge_integers", "a,b,c,d\n1,2,3,12345678901234567\n5,6,7,8\n", False),
    ("text", "a,b,c,d\n1,2,3,x\n5,6,7,8\n", False),
    ("missing_spelling", "a,b,c,d\n1,2,3,NA\n5,6,7,8\n", False),
    ("quoted", 'a,b,c,d\n1,2,3,"4"\n5,6,7,8\n', False),
    ("ragged", "a,b,c,d\n1,2,3\n5,6,7,8\n", False),
    ("repeated_names", "a,b,a,d\n1,2,3,4\n5,6,7,8\n", False),
    ("not_a_number", "a,b,c,d\n1,2,3,1e\n5,6,7,8\n", False),
]


@pytest.mark.parametrize(
    ("text", "numpy"), [c[1:] for c in WIDE_CASES], ids=[c[0] for c in WIDE_CASES]
)
@pytest.mark.parametrize("text_columns", [(), ("b",)], ids=["numbers", "b_as_text"])
def test_a_wide_file_reads_as_pandas_reads_it(tmp_path, monkeypatch, text, numpy, text_columns):
    # pandas spent 35 us and 1.2 KB on every column: 45 s and 1.9 GB for 4 x 10**6 (15 MB)
    from ardentree import _csv, cli

    monkeypatch.setattr(_csv, "WIDE_COLUMNS", 4)
    path = tmp_path / "wide.csv"
    path.write_bytes(text.encode())
    expected = pd.read_csv(path, dtype={c: str for c in text_columns}, **csv_read_options())
    with open(path, "rb") as handle:
        parsed = _csv.wide_number_frame(handle, _csv.checked_cells(handle), text_columns)
    assert (parsed is not None) == numpy
    got = cli._read_csv(str(path), text_columns)
    pd.testing.assert_frame_equal(got, expected, check_column_type=False)
    assert list(got.dtypes) == list(expected.dtypes)


def test_a_wide_file_trains_and_predicts_as_the_frame_pandas_reads(tmp_path, capsys):
    rng = np.random.default_rng(6)
    X = rng.normal(size=(60, 1500)).round(3)
    X[::7, 3] = np.nan
    frame = pd.DataFrame(X, columns=[f"g{j}" for j in range(1500)]).assign(
        label=np.where(X[:, 0] + X[:, 1] > 0, 1, 0)
    )
    frame.to_csv(tmp_path / "wide.csv", index=False)
    code, _, err = run(
        capsys, "train", tmp_path / "wide.csv", "--target", "label", *HYPER, "-o", tmp_path / "m"
    )
    assert code == 0, err
    read = pd.read_csv(tmp_path / "wide.csv", **csv_read_options())
    here = ArdentreeRegressor(n_estimators=20, min_samples_leaf=3, random_state=4)
    here.fit(read.drop(columns="label"), read["label"])
    assert ardentree.load_model(tmp_path / "m")._core.to_bytes() == here._core.to_bytes()
    code, out, err = run(capsys, "predict", tmp_path / "m", tmp_path / "wide.csv")
    assert code == 0, err
    predicted = pd.read_csv(StringIO(out), **csv_read_options())["prediction"].to_numpy()
    assert np.array_equal(predicted, here.predict(read.drop(columns="label")))


WIDE_TRAIN = textwrap.dedent("""
    import resource, sys
    import pandas, sklearn.preprocessing, scipy.stats  # everything fit imports, before the cap
    from ardentree.cli import main

    vm = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
              if line.startswith("VmSize"))
    cap = vm + 400 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    sys.exit(main(["train", sys.argv[1], "--target", "y", "--task", "classify", "-o", sys.argv[2]]))
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_a_wide_file_trains_in_memory_proportional_to_it(tmp_path):
    # 4 rows x 200,000 columns (3 MB) peaked at 1.15 GB, 390 times the file: per-column
    # pandas work, per-column Python objects, every tree's importances kept until the end
    rng = np.random.default_rng(0)
    n = 200_000
    lines = [",".join(f"c{j}" for j in range(n)) + ",y"]
    lines += [",".join(map(str, rng.integers(0, 10, size=n))) + f",{i % 2}" for i in range(4)]
    (tmp_path / "wide.csv").write_text("\n".join(lines) + "\n")
    child = subprocess.run(
        [sys.executable, "-c", WIDE_TRAIN, tmp_path / "wide.csv", tmp_path / "m"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr[-2000:]
    assert ardentree.load_model(tmp_path / "m").n_features_in_ == n


@pytest.mark.parametrize(
    ("cell", "line"),
    [
        ("x" * (2**20 + 1), 3),  # one byte beyond the limit
        ('"' + "a,b\n" * 2**18 + '"', 3),  # quoted: its commas and line ends are text
    ],
    ids=["plain", "quoted"],
)
def test_a_cell_beyond_the_limit_is_refused_before_it_is_parsed(
    tmp_path, capsys, monkeypatch, cell, line
):
    # a 2 GB line read as one categorical level peaked at 12.8 GB before it was refused
    path = tmp_path / "long.csv"
    path.write_text(f"a,b\n1,x\n2,{cell}\n3,y\n")
    monkeypatch.setattr(pd, "read_csv", lambda *a, **k: pytest.fail("pandas read the file"))
    code, out, err = run(capsys, "train", path, "--target", "a", "-o", tmp_path / "m")
    assert code == 1 and out == ""
    assert err == (
        f"ardentree: error: {path}: line {line}: a cell of more than 1048576 bytes; a CSV file "
        "for ardentree holds numbers, names and categories, none of them that long\n"
    )


def test_predictions_to_standard_output_and_devices(files, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    args = ("predict", files / "size.model", files / "features.csv")
    _, expected, _ = run(capsys, *args)
    assert expected.startswith("prediction\n") and len(expected.splitlines()) == 91
    # "-" is standard output, not a file named "-"
    assert run(capsys, *args, "-o", "-") == (0, expected, "")
    assert os.listdir(tmp_path) == []
    # a device is written, not replaced
    assert run(capsys, *args, "-o", "/dev/null") == (0, "wrote 90 predictions to /dev/null\n", "")
    assert os.path.exists("/dev/null") and not os.path.isfile("/dev/null")


def test_writing_through_a_link_to_standard_output(files, tmp_path):
    # as root, -o /dev/stdout replaced that link with a regular file and printed nothing;
    # a link of our own to the same place shows it without risking the real one
    link = tmp_path / "stdout"
    link.symlink_to("/proc/self/fd/1")
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "ardentree",
            "predict",
            str(files / "size.model"),
            str(files / "features.csv"),
            "-o",
            str(link),
        ],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert (result.returncode, result.stderr) == (0, "")
    # the predictions, and no "wrote ..." line among them
    assert result.stdout.startswith("prediction\n") and len(result.stdout.splitlines()) == 91
    assert link.is_symlink() and os.readlink(link) == "/proc/self/fd/1"


def test_train_writes_through_a_symlink(files, capsys, tmp_path):
    (tmp_path / "models").mkdir()
    link = tmp_path / "current.model"
    link.symlink_to(tmp_path / "models" / "v1.model")
    for _ in range(2):
        code, out, _ = run(
            capsys,
            "train",
            files / "sizes.csv",
            "--target",
            "size",
            "--n-estimators",
            "3",
            "-o",
            link,
        )
        assert code == 0 and out.endswith(f"wrote {link}\n")
    assert link.is_symlink() and (tmp_path / "models" / "v1.model").is_file()
    assert os.listdir(tmp_path / "models") == ["v1.model"]


@pytest.mark.parametrize(
    "argv",
    [["train", "x.csv", "-o", "m"], ["predict"], []],
    ids=["no_target", "no_model", "no_command"],
)
def test_usage_errors_are_one_line_with_status_2(capsys, argv):
    with pytest.raises(SystemExit) as stop:
        main(argv)
    _, err = capsys.readouterr()
    assert stop.value.code == 2
    assert err.count("\n") == 1 and " error: " in err and err.endswith("(see --help)\n"), err


def test_module_entry_point_in_a_subprocess(files):
    env = dict(os.environ)
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "ardentree",
            "predict",
            str(files / "flipped.model"),
            str(files / "train.csv"),
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
        check=False,
    )
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (
        f"ardentree: error: {files}/flipped.model: model file is corrupt (checksum mismatch)\n"
    )

    ok = subprocess.run(
        [
            sys.executable,
            "-m",
            "ardentree",
            "predict",
            str(files / "size.model"),
            str(files / "features.csv"),
        ],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
        check=False,
    )
    assert ok.returncode == 0, ok.stderr
    assert ok.stdout.splitlines()[0] == "prediction" and len(ok.stdout.splitlines()) == 91


def test_console_script(files):
    script = os.path.join(os.path.dirname(sys.executable), "ardentree")
    if not os.path.exists(script):
        pytest.skip("the package is not installed in this environment (make test installs it)")
    result = subprocess.run(
        [script, "predict", str(files / "unnamed.model"), str(files / "features.csv")],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    assert len(result.stdout.splitlines()) == 91


def test_demo(capsys, tmp_path):
    code, out, _ = run(capsys, "demo", "--output-dir", tmp_path)
    assert code == 0
    assert out.count("reloaded model's test predictions: identical") == 2
    assert "HistGradientBoostingClassifier" in out and "HistGradientBoostingRegressor" in out
    assert (tmp_path / "breast_cancer_classifier.ardentree").is_file()
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        assert "matplotlib is not installed" in out
    else:
        png = tmp_path / "validation_loss.png"
        assert f"validation-loss curves: {png}" in out
        assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
