"""The ``ardentree`` command line: train on a CSV file, predict with a saved model, demo.

Every failure the user can cause (a missing file, a FIFO or device given as input, a
missing column, a numeric column of the model that holds text, a model file that is
damaged or of the wrong kind, a bad hyperparameter, targets out of range) ends with one
line on stderr and exit status 1; usage errors exit with status 2, as with argparse.

Columns that are not numeric are categorical: ``train`` says which it found, and both
commands read such a column as text, so that a level reads the same whatever the other
cells of its column look like ("1" stays "1" in a column of numbers).
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import re
import stat
import sys
import tempfile
from collections.abc import Iterator, Sequence
from typing import Any, NoReturn

import numpy as np

from ._csv import CellTooLarge, checked_cells, wide_number_frame
from ._estimators import ArdentreeClassifier, ArdentreeRegressor
from ._fitting import FitObserver, Report, observing_fits
from ._io import atomic_write_bytes, encode_model, load_estimator, open_regular_file
from ._params import LOSSES, checked_fit_params, cli_options
from ._version import __version__


class CliError(Exception):
    """A user error, reported as one line without a traceback."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line instead of argparse's usage block, so every error looks alike.
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def _require_pandas() -> Any:
    try:
        import pandas
    except ImportError:
        raise CliError(
            "reading CSV files needs pandas, a dependency of ardentree: pip install pandas"
        ) from None
    return pandas


def csv_read_options() -> dict[str, Any]:
    """Options that make pandas read every number exactly as Python's float() would.

    Exact parsing makes a CSV give the same predictions here as in a Python session, and
    makes the written probabilities read back bit for bit. pandas 3 parses exactly by
    default (and deprecates the option); pandas 2 needs round_trip.
    """
    pd = _require_pandas()
    if int(pd.__version__.split(".")[0]) < 3:
        return {"float_precision": "round_trip"}
    return {}


def _read_csv(path: str, text_columns: Sequence[str] = ()) -> Any:
    """The CSV file as a DataFrame, ``text_columns`` read as strings (empty cells NaN)."""
    pd = _require_pandas()
    try:
        # A FIFO or a device is refused rather than read: it could block or never end.
        handle = open_regular_file(path, "a CSV file")
    except FileNotFoundError:
        raise CliError(f"{path}: no such file") from None
    except ValueError as err:
        raise CliError(str(err)) from None
    try:
        with handle:
            frame = _parsed_csv(handle, path, text_columns)
    except pd.errors.EmptyDataError:
        raise CliError(f"{path}: the file is empty") from None
    except (pd.errors.ParserError, UnicodeDecodeError) as err:
        raise CliError(f"{path}: not a readable CSV file ({_one_line(err)})") from None
    if len(frame) == 0:
        raise CliError(f"{path}: no data rows")
    return frame


def _parsed_csv(handle: Any, path: str, text_columns: Sequence[str]) -> Any:
    """The frame of the open CSV file ``handle``, after its cells are checked for size;
    a wide file of plain numbers is parsed without pandas' cost per column (``_csv``)."""
    pd = _require_pandas()
    try:
        n_lines = checked_cells(handle)
    except CellTooLarge as err:
        raise CliError(f"{path}: {err}") from None
    frame = wide_number_frame(handle, n_lines, text_columns)
    if frame is None:
        frame = pd.read_csv(
            handle, dtype={name: str for name in text_columns}, **csv_read_options()
        )
    return frame


def _numeric_columns(frame: Any) -> list[bool]:
    """Whether pandas read each column of ``frame`` as numbers (booleans included), decided
    once per dtype rather than once per column: a file may have a million columns."""
    pd = _require_pandas()
    dtypes = frame.dtypes
    numeric = {
        dtype: bool(pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype))
        for dtype in set(dtypes)
    }
    return [numeric[dtype] for dtype in dtypes]


def _features(frame: Any, columns: Sequence[str], categorical: Sequence[str], path: str) -> Any:
    """The given columns: the ``categorical`` ones as strings, the others as float64,
    refusing one that is not numeric."""
    pd = _require_pandas()
    text = set(categorical)
    features = _numeric_features(frame, [c for c in columns if c not in text], path)
    if text:
        # One float64 block beside the text columns, not a column at a time.
        features = pd.concat([features, frame[[c for c in columns if c in text]]], axis=1)
        features = features[list(columns)]
    # Names as plain Python strings: the estimators' checks iterate over them, which costs
    # a microsecond a name in pandas' arrow-backed string index.
    features.columns = pd.Index(features.columns.tolist(), dtype=object)
    return features


def _numeric_features(frame: Any, columns: Sequence[str], path: str) -> Any:
    """The given columns as a float64 DataFrame; refuses a column that is not numeric."""
    pd = _require_pandas()
    selected = frame[list(columns)]
    for name, is_numeric in zip(columns, _numeric_columns(selected), strict=True):
        if is_numeric:
            continue
        column = frame[name]
        parsed = pd.to_numeric(column, errors="coerce")
        bad = column[parsed.isna() & column.notna()]
        if len(bad):
            # Line numbers count the header as line 1.
            line = frame.index.get_loc(bad.index[0]) + 2
            raise CliError(
                f"{path}: feature column {name!r} is not numeric (line {line}: {bad.iloc[0]!r})"
            )
    numeric = selected.astype(np.float64)
    _refuse_infinity(numeric, "feature", path, "or leave the cell empty for a missing value")
    return numeric


def _refuse_infinity(numeric: Any, role: str, path: str, other: str = "") -> None:
    """Refuse the first infinity of the float columns of ``numeric``, naming its line: the
    estimators refuse it too, but know neither the file nor the line."""
    infinite = np.isinf(numeric.to_numpy(dtype=np.float64))
    if infinite.any():
        row, column = np.argwhere(infinite)[0]
        # Line numbers count the header as line 1.
        line = int(row) + 2
        fix = f"replace it with a finite number{', ' + other if other else ''}"
        raise CliError(
            f"{path}: {role} column {numeric.columns[column]!r} holds an infinity on line "
            f"{line}; {fix}"
        )


def _one_line(err: BaseException) -> str:
    return " ".join(str(err).split()) or type(err).__name__


# train ---------------------------------------------------------------------------------

# The estimator parameters `train` offers, with their argparse settings.
_HYPERPARAMETERS = cli_options()


def _option(name: str) -> str:
    """The option of `train` that sets the estimator parameter ``name``."""
    if name == "sample_weight":
        return "--sample-weight-column"
    return "--" + name.replace("_", "-")


# The parameter names a message of the estimators may use that have an option of their own:
# those of two words or more, which no sentence uses by chance ("missing", "verbose" and
# "subsample" are words; they are translated in their name="value" form only).
_NAMED_OPTIONS = sorted(
    (name for name in [*_HYPERPARAMETERS, "sample_weight", "categorical_features"] if "_" in name),
    key=len,
    reverse=True,
)


def in_cli_terms(message: str) -> str:
    """An estimator's message as the command line's user reads it: its options in place of
    the parameters they set ("--validation-fraction" for "validation_fraction"), and no
    advice to pass what the command line cannot (an eval_set). Quoted text (column names,
    levels) is left as it is."""
    message = message.replace(
        "set validation_fraction or pass eval_set", "set --validation-fraction"
    )
    parts = re.split(r"('[^']*')", message)
    for i in range(0, len(parts), 2):
        text = re.sub(
            r'\b(\w+)="([^"]*)"',
            lambda m: f"{_option(m[1])} {m[2]}" if m[1] in _HYPERPARAMETERS else m[0],
            parts[i],
        )
        for name in _NAMED_OPTIONS:
            text = re.sub(rf"(?<![\w-]){name}\b", _option(name), text)
        parts[i] = text
    return "".join(parts)


def _check_options(options: dict[str, Any]) -> None:
    """Refuse option values the estimator would refuse, before any data is read: ranges
    (the same for both tasks) and an early stopping without a validation set."""
    # The loss alone belongs to one task: whether it fits the task is checked once the task
    # is known (_check_task_options); argparse already limits it to the losses' names.
    shared = {name: value for name, value in options.items() if name != "loss"}
    try:
        checked_fit_params(ArdentreeRegressor(**shared))
    except ValueError as err:
        found = re.fullmatch(
            r"The '(\w+)' parameter of \w+ must be (.+)\. Got (.+) instead\.", str(err)
        )
        if found is None:
            raise CliError(in_cli_terms(_one_line(err))) from None
        name, requirement, given = found.groups()
        raise CliError(f"{_option(name)} must be {requirement}, got {given}") from None
    if options.get("early_stopping_rounds", 0) > 0 and options.get("validation_fraction") is None:
        raise CliError("--early-stopping-rounds needs a validation set: set --validation-fraction")


def _declared_categorical(
    named: str | None, frame: Any, features: Sequence[str], path: str
) -> list[str]:
    """The columns ``--categorical-features`` names: each item a column name or, when no
    column has that name, its position in the header counted from 0."""
    if named is None:
        return []
    columns = [str(c) for c in frame.columns]
    chosen: list[str] = []
    for item in named.split(","):
        if item in columns:
            name = item
        elif item.strip() in columns:
            name = item.strip()
        elif item.strip().isdigit():
            index = int(item.strip())
            if index >= len(columns):
                raise CliError(
                    f"{path}: --categorical-features has the position {index}, but the file has "
                    f"{len(columns)} columns (positions 0 to {len(columns) - 1})"
                )
            name = columns[index]
        else:
            raise CliError(f"{path}: --categorical-features names {item!r}, which is not a column")
        if name not in features:
            raise CliError(f"--categorical-features names {name!r}, which is not a feature column")
        if name in chosen:
            raise CliError(f"--categorical-features names {name!r} twice")
        chosen.append(name)
    return chosen


def _sample_weights(column: Any, path: str) -> Any:
    """The weight column as finite non-negative floats, not all zero; refuses it otherwise,
    naming the line."""
    pd = _require_pandas()
    name = column.name
    parsed = pd.to_numeric(column, errors="coerce")
    for line_index in np.flatnonzero(parsed.isna().to_numpy()):
        line = int(line_index) + 2
        cell = column.iloc[line_index]
        if pd.isna(cell):
            raise CliError(f"{path}: weight column {name!r} is empty on line {line}")
        raise CliError(f"{path}: weight column {name!r} is not numeric (line {line}: {cell!r})")
    weights = parsed.astype(np.float64).to_frame()
    _refuse_infinity(weights, "weight", path)
    values = weights[name].to_numpy()
    negative = np.flatnonzero(values < 0)
    if negative.size:
        line = int(negative[0]) + 2
        raise CliError(
            f"{path}: weight column {name!r} is negative on line {line} "
            f"({float(values[negative[0]])!r}); "
            "weights must be finite and non-negative"
        )
    if not values.any():
        raise CliError(f"{path}: weight column {name!r} is 0 on every line")
    return values


# The spelling of standard output as a file argument, for -o of both commands.
STANDARD_OUTPUT = "-"


def _check_destination(path: str) -> None:
    """Refuse, before any training, a destination ``train`` could not write its model to:
    a directory, a directory that does not exist or cannot be written, a device or FIFO
    that cannot be opened for writing, or standard output ("-") when it is closed or a
    terminal (a model file is binary)."""
    if path == STANDARD_OUTPUT:
        stream = sys.stdout
        if stream is None or not hasattr(stream, "buffer"):
            raise CliError("standard output is closed; give -o a file name to write the model to")
        if stream.isatty():
            raise CliError(
                "standard output is a terminal, and a model file is binary: redirect it "
                "(-o - > model.ardentree) or give -o a file name"
            )
        return
    try:
        # Follows links: the target of a link is the file that is replaced.
        existing = os.stat(path)
    except FileNotFoundError:
        existing = None
    except OSError as err:
        raise CliError(f"{path}: {err.strerror}") from None
    if existing is not None and stat.S_ISDIR(existing.st_mode):
        raise CliError(
            f"{path}: is a directory; give -o the model file's name, such as "
            f"{os.path.join(path, 'model.ardentree')}"
        )
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        # A device or a FIFO is written in place, not replaced.
        if not os.access(path, os.W_OK):
            raise CliError(f"{path}: {os.strerror(errno.EACCES)}")
        return
    # A symbolic link is written through, so its target's directory is the one that must
    # exist; the model is written to a temporary file there and renamed, so that directory
    # must take a new file: one is made and removed now.
    directory = os.path.dirname(os.path.realpath(path))
    if not os.path.isdir(directory):
        raise CliError(f"{path}: directory {directory} does not exist")
    try:
        fd, probe = tempfile.mkstemp(dir=directory, prefix=".ardentree-", suffix=".probe")
    except OSError as err:
        raise CliError(f"{path}: cannot write in {directory} ({err.strerror})") from None
    os.close(fd)
    os.unlink(probe)


def _save_model(model: Any, destination: str | Any) -> None:
    """Write the model file to the path ``destination``, or its bytes to the text stream
    ``destination`` (standard output) through its binary buffer."""
    if isinstance(destination, str):
        model.save_model(destination)
        print(f"wrote {destination}")
        return
    data = encode_model(model)
    try:
        destination.flush()
        destination.buffer.write(data)
        destination.buffer.flush()
    except OSError as err:
        raise OSError(err.errno, err.strerror, "standard output") from None
    print(f"wrote the model ({len(data)} bytes) to standard output")


def _train(args: argparse.Namespace) -> int:
    # Refuse an impossible destination before spending time on training.
    _check_destination(args.output)
    if args.output != STANDARD_OUTPUT:
        return _train_and_save(args, args.output)
    # Standard output takes the model file, so the report goes to standard error.
    model_stream = sys.stdout
    with contextlib.redirect_stdout(sys.stderr):
        return _train_and_save(args, model_stream)


def _train_and_save(args: argparse.Namespace, destination: str | Any) -> int:
    given = {name: getattr(args, name) for name in _HYPERPARAMETERS}
    options = {k: v for k, v in given.items() if v is not None}
    _check_options(options)
    weight_column = args.sample_weight_column
    if weight_column is not None and weight_column == args.target:
        raise CliError(f"--sample-weight-column names the target column {args.target!r}")
    frame = _read_csv(args.data)
    if args.target not in frame.columns:
        raise CliError(f"{args.data}: no column named {args.target!r}")
    if weight_column is not None and weight_column not in frame.columns:
        raise CliError(f"{args.data}: no column named {weight_column!r} (--sample-weight-column)")
    features = [c for c in frame.columns.tolist() if c not in (args.target, weight_column)]
    if not features:
        raise CliError(f"{args.data}: no feature columns besides the target {args.target!r}")
    target = frame[args.target]
    if target.isna().any():
        line = int(np.flatnonzero(target.isna().to_numpy())[0]) + 2
        raise CliError(f"{args.data}: target column {args.target!r} is empty on line {line}")
    # What pandas could not read as numbers is categorical, and so is what
    # --categorical-features names; the estimator takes such columns by their dtype
    # (categorical_features="from_dtype"). They are read again as text, as predict reads
    # them: pandas keeps True and False with empty cells as booleans, and a code "01" as 1.
    as_numbers = dict(zip(frame.columns.tolist(), _numeric_columns(frame), strict=True))
    found = [name for name in features if not as_numbers[name]]
    declared = _declared_categorical(args.categorical_features, frame, features, args.data)
    if found:
        listed = ", ".join(repr(name) for name in found)
        print(f"categorical columns (not numeric): {listed}")
    if declared:
        listed = ", ".join(repr(name) for name in declared)
        print(f"categorical columns (--categorical-features): {listed}")
    categorical = [name for name in features if name in {*found, *declared}]
    if categorical:
        frame = _read_csv(args.data, categorical)
    X = _features(frame, features, categorical, args.data)
    weights = None if weight_column is None else _sample_weights(frame[weight_column], args.data)

    pd = _require_pandas()
    task = args.task
    if task is None and args.loss is not None:
        # A loss belongs to one task.
        task = "regress" if LOSSES[args.loss]["task"] == "regression" else "classify"
    if task is None:
        numeric = pd.api.types.is_numeric_dtype(target) and not pd.api.types.is_bool_dtype(target)
        task = "regress" if numeric else "classify"
        hint = "--task classify" if numeric else "--task regress"
        print(f"task: {task} (inferred from the target column; pass {hint} to change it)")
    if task == "regress":
        if not pd.api.types.is_numeric_dtype(target) or pd.api.types.is_bool_dtype(target):
            raise CliError(f"{args.data}: target column {args.target!r} is not numeric")
        _refuse_infinity(target.to_frame(), "target", args.data)
        y = target.to_numpy(dtype=np.float64)
        model: ArdentreeClassifier | ArdentreeRegressor = ArdentreeRegressor()
    else:
        y = target.to_numpy()
        model = ArdentreeClassifier()
    _check_task_options(model, options)
    model.set_params(**options)
    try:
        with _progress_bar(model) as observer, observing_fits(observer):
            model.fit(X, y, sample_weight=weights, eval_metric=_validation_metrics(model))
    except (ValueError, TypeError) as err:
        raise CliError(in_cli_terms(_one_line(err))) from None
    held_out = model._n_validation_rows
    rows = f"{len(X) - held_out} rows"
    if held_out:
        rows += f" ({held_out} held out for validation)"
    print(
        f"trained {type(model).__name__} on {rows} and {X.shape[1]} features: "
        f"{model.best_iteration_} iterations kept"
    )
    if model.best_score_:
        _print_validation(model)
    _save_model(model, destination)
    return 0


def _check_task_options(model: Any, given: dict[str, Any]) -> None:
    """Refuse options the task's estimator does not take: a regression loss or its
    parameters for a classifier, or the classifier's loss for a regressor."""
    taken = model.get_params()
    for name in given:
        if name not in taken:
            raise CliError(f"--{name.replace('_', '-')} applies to --task regress only")
    loss = given.get("loss")
    if loss is not None and loss not in _LOSS_CHOICES[type(model)]:
        task = "regress" if isinstance(model, ArdentreeClassifier) else "classify"
        raise CliError(f"--loss {loss} is a loss of --task {task}")


# The losses each estimator takes, as train offers them.
_LOSS_CHOICES = {
    ArdentreeRegressor: [n for n, e in LOSSES.items() if e["task"] == "regression"],
    ArdentreeClassifier: [n for n, e in LOSSES.items() if e["task"] == "classification"],
}


def _validation_metrics(model: Any) -> list[str]:
    """What train reports on the rows it holds out: the loss's own metric, which early
    stopping watches, then accuracy for a classifier, R^2 and RMSE for a regressor."""
    own = model._own_metric()
    extra = ["accuracy"] if isinstance(model, ArdentreeClassifier) else ["r2", "rmse"]
    return [own, *(m for m in extra if m != own)]


@contextlib.contextmanager
def _progress_bar(model: Any) -> Iterator[FitObserver | None]:
    """A progress bar on standard error for the fit of ``model``, as an observer of its
    reports; None (no bar) unless standard error is a terminal.

    Also None when ``verbose`` prints lines of its own, which would break the bar, or
    when tqdm (part of the ``cli`` extra) is not installed: the bar is a convenience,
    and training goes on without it.
    """
    stream = sys.stderr
    isatty = getattr(stream, "isatty", None)
    if model.verbose or isatty is None or not isatty():
        yield None
        return
    try:
        from tqdm import tqdm
    except ImportError:
        yield None
        return
    loss_name = model._own_metric()
    with tqdm(total=model.n_estimators, desc="training", unit="it", file=stream) as bar:

        def update(report: Report) -> None:
            if report.validation_loss is not None:
                text = f"validation {loss_name} {report.validation_loss:.4g}"
                # Drawn with the next update, at the pace tqdm keeps, not once per iteration.
                bar.set_postfix_str(text, refresh=False)
            bar.update(report.iteration - bar.n)

        yield update


def _print_validation(model: Any) -> None:
    """Report the scores fit recorded for the rows it held out."""
    scores = model.best_score_["validation"]
    held_out = f"validation ({model._n_validation_rows} held-out rows)"
    if isinstance(model, ArdentreeClassifier):
        print(f"{held_out}: accuracy {scores['accuracy']:.4f}, log-loss {scores['log_loss']:.4f}")
        return
    own = model._own_metric()
    line = f"{held_out}: R^2 {scores['r2']:.4f}, RMSE {scores['rmse']:.4g}"
    if own not in ("l2", "rmse"):
        line += f", {own} {scores[own]:.4g}"
    print(line)


# predict -------------------------------------------------------------------------------


def _is_standard_output(path: str) -> bool:
    """Whether ``path`` names the file standard output already writes to."""
    try:
        ours = os.fstat(sys.stdout.fileno())
        theirs = os.stat(path)
    except (OSError, ValueError, AttributeError):
        # No such path, or a stdout without a descriptor (captured, closed).
        return False
    return (ours.st_dev, ours.st_ino) == (theirs.st_dev, theirs.st_ino)


def _predict(args: argparse.Namespace) -> int:
    try:
        model = load_estimator(args.model)
    except FileNotFoundError:
        raise CliError(f"{args.model}: no such model file") from None
    except ValueError as err:
        raise CliError(_one_line(err)) from None
    if args.proba and not isinstance(model, ArdentreeClassifier):
        raise CliError(
            f"{args.model}: holds an {type(model).__name__}; --proba needs a classifier model"
        )
    names = getattr(model, "feature_names_in_", None)
    # The model's categorical columns, read as text as train read them.
    positions = model._preprocessor.categorical_columns
    if names is not None:
        columns = [str(name) for name in names]
        frame = _read_csv(args.data, [columns[j] for j in positions])
        present = set(frame.columns.tolist())
        missing = [n for n in columns if n not in present]
        if missing:
            raise CliError(f"{args.data}: no feature column named {missing[0]!r}")
    else:
        # A model fitted on plain arrays: the CSV's columns are its features, in order.
        frame = _read_csv(args.data)
        if frame.shape[1] != model.n_features_in_:
            raise CliError(
                f"{args.data}: has {frame.shape[1]} columns; "
                f"the model expects {model.n_features_in_} features"
            )
        columns = frame.columns.tolist()
        if positions:
            frame = _read_csv(args.data, [columns[j] for j in positions])
    X = _features(frame, columns, [columns[j] for j in positions], args.data)
    if names is None:
        X = X.to_numpy()
    pd = _require_pandas()
    if args.proba:
        proba = model.predict_proba(X)
        out = pd.DataFrame(proba, columns=[f"proba_{c}" for c in model.classes_])
    else:
        out = pd.DataFrame({"prediction": model.predict(X)})
    text = out.to_csv(index=False)
    if args.output is None or args.output == STANDARD_OUTPUT:
        _write_standard_output(text)
    else:
        # Decided before writing: replacing a file changes its identity.
        to_stdout = _is_standard_output(args.output)
        atomic_write_bytes(args.output, text.encode("utf-8"))
        if not to_stdout:
            # Not into the predictions themselves (-o /dev/stdout).
            print(f"wrote {len(out)} predictions to {args.output}")
    return 0


def _write_standard_output(text: str) -> None:
    """Write ``text`` to standard output and flush it, so that a closed or full output is
    reported as the OSError it is, here, rather than lost at exit."""
    if sys.stdout is None:
        # Python starts with sys.stdout None when descriptor 1 is closed.
        raise OSError(errno.EBADF, "closed (give -o a file for the predictions)", "standard output")
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as err:
        raise OSError(err.errno, err.strerror, "standard output") from None


# demo ----------------------------------------------------------------------------------


def _demo(args: argparse.Namespace) -> int:
    from .demo import run_demo

    return run_demo(args.output_dir)


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="ardentree",
        description="Gradient-boosted trees with oblique splits: train, predict, demo.",
    )
    parser.add_argument("--version", action="version", version=f"ardentree {__version__}")
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    train = commands.add_parser(
        "train",
        help="train on a CSV file and write a model file",
        description="Train on a CSV file and write a model file. On a terminal, a progress "
        "bar on standard error shows the iterations done, the time taken and the validation "
        "loss; --verbose 1 or 2 prints lines to standard output instead.",
    )
    train.add_argument("data", metavar="DATA.csv", help="training data with a header row")
    train.add_argument("--target", required=True, metavar="COLUMN", help="the column to predict")
    train.add_argument(
        "--task",
        choices=["classify", "regress"],
        help="default: classify when the target column is not numeric, otherwise regress",
    )
    for name, settings in _HYPERPARAMETERS.items():
        train.add_argument(_option(name), **settings)
    train.add_argument(
        "--categorical-features",
        metavar="COLUMNS",
        help="Columns to take as categorical whatever they hold (a numeric code, say): names, "
        "or positions in the header counted from 0, separated by commas; the columns that are "
        "not numeric are categorical anyway (default: none)",
    )
    train.add_argument(
        "--sample-weight-column",
        metavar="COLUMN",
        help="A column of finite, non-negative row weights, not a feature (default: none, "
        "every row weighs 1)",
    )
    train.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="MODEL",
        help="model file to write; - writes it to standard output (and the report to "
        "standard error)",
    )
    train.set_defaults(func=_train)

    predict = commands.add_parser("predict", help="predict a CSV file with a model file")
    predict.add_argument("model", metavar="MODEL", help="a model file written by train")
    predict.add_argument("data", metavar="DATA.csv", help="rows to predict, with a header row")
    predict.add_argument(
        "-o", "--output", metavar="OUT.csv", help="file to write; - or none: standard output"
    )
    predict.add_argument("--proba", action="store_true", help="write class probabilities")
    predict.set_defaults(func=_predict)

    demo = commands.add_parser(
        "demo", help="train on scikit-learn's built-in data sets and compare"
    )
    demo.add_argument(
        "--output-dir",
        metavar="DIR",
        help="where to write models and the plot (default: a new temporary directory)",
    )
    demo.set_defaults(func=_demo)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    args = build_parser().parse_args(argv)
    try:
        return int(args.func(args))
    except CliError as err:
        message = str(err)
    except OSError as err:
        where = f"{err.filename}: " if err.filename else ""
        message = f"{where}{err.strerror or _one_line(err)}"
    except (ValueError, TypeError) as err:
        # Parameter checks of the estimators, e.g. a learning rate of 0.
        message = _one_line(err)
    except KeyboardInterrupt:
        return 130
    except Exception as err:  # noqa: BLE001 - the contract is "never a traceback"
        message = f"unexpected {type(err).__name__}: {_one_line(err)}"
    print(f"ardentree: error: {' '.join(message.split())}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    raise SystemExit(main())
