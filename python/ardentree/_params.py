"""Every estimator parameter, declared once: its default, its range and its help.

``PARAMETERS`` is the one table. The estimators' ``_parameter_constraints`` (checked by
scikit-learn's own validation when ``fit`` runs), the Parameters section of their
docstrings and the command line's ``train`` options with their help are all built from
it; a test checks that each estimator's ``__init__`` has the table's defaults.

The ranges refuse, before they reach the native core, every value the core would reject
with a less helpful error (a binding TypeError, "vector::reserve") or would accept
without meaning (a subsample of 0, a negative learning rate). The core counts in 32 bits,
so every count and seed is bounded by ``INT32_MAX``.
"""

from __future__ import annotations

import math
import numbers
import re
import textwrap
from dataclasses import dataclass
from numbers import Integral, Real
from typing import Any, Literal, get_args

import numpy as np
from sklearn.utils._param_validation import (
    Hidden,
    Interval,
    StrOptions,
    validate_parameter_constraints,
)

import _ardentree_core

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

SplitMode = Literal["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid", "multi"]
SPLIT_MODES: tuple[str, ...] = get_args(SplitMode)
# The split modes the core's own parameters (and its stream) hold. The others are the
# package's: the core grows their trees when asked by name (fit_boosted's strategy) and stores the
# stand-in below as its split_mode, which prediction never reads.
CORE_SPLIT_MODES: tuple[str, ...] = ("sefr_only", "axis_fallback", "hybrid_sampled", "hybrid")
CORE_STAND_IN_MODE = "hybrid_sampled"
Missing = Literal["impute", "error", "native"]
MISSING_MODES: tuple[str, ...] = get_args(Missing)
TreeMethod = Literal["exact", "hist"]
TREE_METHODS: tuple[str, ...] = get_args(TreeMethod)


def _count(low: int) -> Interval:
    return Interval(Integral, low, INT32_MAX, closed="both")


def _choices(*names: str) -> StrOptions:
    # Ordered rather than a set: a set of strings changes its order from one process to
    # the next, and so would the error message that lists them.
    return StrOptions(dict.fromkeys(names).keys())


# The core's loss table: every loss by name, its task, link, metric and parameters.
LOSSES: dict[str, dict[str, Any]] = {entry["name"]: entry for entry in _ardentree_core.losses()}
REGRESSION_LOSSES: tuple[str, ...] = tuple(
    name for name, entry in LOSSES.items() if entry["task"] == "regression"
)
# What a model file stores for a loss given as a callable, which it cannot hold; fit refuses
# it, so that a loaded model is refitted only with its callable given again.
CUSTOM_LOSS = "custom"
# Each loss parameter with the losses that take it.
LOSS_PARAMETERS: dict[str, dict[str, Any]] = {
    p["name"]: p for entry in LOSSES.values() for p in entry["parameters"]
}


def _loss_parameter_range(name: str) -> Interval:
    p = LOSS_PARAMETERS[name]
    return Interval(Real, p["low"], None if math.isinf(p["high"]) else p["high"], closed="neither")


def _loss_choices(task: str) -> list[Any]:
    names = [name for name, entry in LOSSES.items() if entry["task"] == task]
    return [_choices(*names), Hidden(StrOptions({CUSTOM_LOSS})), callable]


_LOSS_CALLABLE_DETAILS = (
    "A callable loss(y_true, raw_prediction, sample_weight) -> (gradient, hessian) is a "
    "custom objective: called once per iteration with NumPy arrays of the training targets "
    "({targets}), the raw scores ({shape}) and the weights (None without), it returns the "
    "gradient dL/dF of each row's loss in its raw score F (the peers' sign: F - y for squared "
    "error) and the second derivative, of the same shape, before any sample weight (the "
    "learner weighs them). The fit starts from the initial score of {builtin} and keeps its "
    "{limits}; the validation loss is {builtin}'s unless eval_metric says otherwise. A callable "
    "returning {builtin}'s own gradient and hessian gives that model bit for bit."
)


@dataclass(frozen=True)
class Parameter:
    """One constructor parameter of the estimators."""

    name: str
    default: Any
    # scikit-learn constraints: a value is valid when it satisfies one of them.
    constraints: list[Any]
    # One line: the command line's help, and the first sentence of the docstring entry.
    help: str
    # The rest of the docstring entry.
    details: str = ""
    # Offered as an option of `ardentree train`.
    cli: bool = True
    # The choices `ardentree train` offers, when not the constraints' own (--loss takes the
    # losses of both tasks, and the estimator of the task refuses the others).
    cli_choices: tuple[str, ...] | None = None
    # The default as train's help states it, when not the default itself.
    cli_default: str | None = None


PARAMETERS: dict[str, Parameter] = {
    p.name: p
    for p in [
        Parameter(
            "loss",
            "squared_error",
            _loss_choices("regression"),
            "The loss boosting minimises.",
            "; ".join(f'"{name}": {LOSSES[name]["help"]}' for name in REGRESSION_LOSSES)
            + ". The log-link losses predict exp of the raw score (predict(X, raw_score=True)). "
            + _LOSS_CALLABLE_DETAILS.format(
                targets="y as float64",
                shape="n_samples,",
                builtin="squared_error",
                limits="unbounded leaves",
            ),
            cli_choices=tuple(LOSSES),
            cli_default="squared_error to regress, log_loss to classify",
        ),
        Parameter(
            "quantile",
            LOSS_PARAMETERS["quantile"]["default"],
            [_loss_parameter_range("quantile")],
            "The level predicted by the quantile loss.",
            'Only loss="quantile" reads it.',
        ),
        Parameter(
            "huber_delta",
            LOSS_PARAMETERS["huber_delta"]["default"],
            [_loss_parameter_range("huber_delta"), None],
            "Where the Huber loss turns from squared to absolute error.",
            "None chooses it once from the training targets as 1.345 times 1.4826 times their "
            "weighted median absolute deviation (a robust estimate of their spread); the delta "
            'used is recorded in loss_params_. Only loss="huber" reads it.',
        ),
        Parameter(
            "tweedie_power",
            LOSS_PARAMETERS["tweedie_power"]["default"],
            [_loss_parameter_range("tweedie_power")],
            "The power of the Tweedie loss: near 1 Poisson-like, near 2 gamma-like.",
            'Only loss="tweedie" reads it.',
        ),
        Parameter(
            "n_estimators",
            100,
            [_count(0)],
            "Boosting iterations.",
            "With early stopping, fewer may be kept.",
        ),
        Parameter(
            "learning_rate",
            0.1,
            [Interval(Real, 0, None, closed="neither")],
            "Shrinkage applied to every tree's output.",
        ),
        Parameter(
            "max_depth",
            3,
            [_count(0)],
            "Depth limit of every tree.",
            "0 gives a single leaf.",
        ),
        Parameter(
            "min_samples_leaf",
            20,
            [_count(1)],
            "Rows each side of a split must keep.",
            "The default, 20, is the core's 10 doubled: chosen with split_mode and "
            "reg_lambda on public tables (the user guide's page on the defaults says how).",
        ),
        Parameter(
            "min_samples_split",
            2,
            [_count(2)],
            "Rows a node needs before it may be split.",
        ),
        Parameter(
            "subsample",
            1.0,
            [Interval(Real, 0, 1, closed="right")],
            "Share of the rows drawn for each iteration.",
        ),
        Parameter(
            "split_mode",
            "multi",
            [_choices(*SPLIT_MODES)],
            "How a node's split is chosen.",
            '"sefr_only" uses oblique (hyperplane) splits only; "axis_fallback" an oblique '
            'split when there is one, otherwise a single-feature split; "hybrid" the better '
            'of an oblique and a single-feature split over all features; "hybrid_sampled" '
            "the same with the single-feature search over a random sample of about "
            'sqrt(n_features) features; "multi" the best of a single-feature split over such '
            "a sample and several lightly fitted oblique splits on two or three random "
            "features each (about sqrt(n_features) oblique directions fitted on a feature "
            "subset and as many sparse +1/-1 combinations), without the oblique split over "
            'all features. "multi", the default, is a split mode of the package: the core '
            'grows its trees by name and records "hybrid_sampled" in its own stream.',
        ),
        Parameter(
            "tree_method",
            "exact",
            [_choices(*TREE_METHODS)],
            "How a node's splits are searched.",
            '"exact" sorts each node\'s rows for every threshold it scores; "hist" cuts every '
            "feature once into at most max_bins bins and searches each node over histograms "
            "of them (the single-feature search over every feature, in both hybrid modes and "
            'in "multi", which it searches as the hybrid modes) and over a histogram of the '
            "rows' projections, much faster on large sets. Both grow "
            "trees of hyperplanes that route rows exactly as prediction does. The "
            'ardentree.dask estimators train with "hist" across processes and machines.',
        ),
        Parameter(
            "max_bins",
            255,
            [Interval(Integral, 2, 255, closed="both")],
            'Most bins of a feature with tree_method="hist".',
            'A missing value takes a bin of its own besides. Ignored by "exact".',
        ),
        Parameter(
            "reg_lambda",
            1.0,
            [Interval(Real, 0, None, closed="left")],
            "L2 regularisation of leaf values and split gains.",
            "The default, 1, keeps the leaves of small data sets from growing without bound "
            "once a hyperplane separates their training rows; the core's own default is 0.",
        ),
        Parameter(
            "random_state",
            0,
            [
                Interval(Integral, INT32_MIN, INT32_MAX, closed="both"),
                np.random.RandomState,
                np.random.Generator,
                None,
            ],
            "Seed of the fit's random choices (row subsampling, feature sampling, the "
            "validation_fraction split).",
            "None means 0, so fits stay reproducible; a RandomState or Generator supplies "
            "a new seed for every fit.",
        ),
        Parameter(
            "early_stopping_rounds",
            0,
            [_count(0)],
            "Stop when the validation loss has not improved for this many iterations; "
            "0 switches early stopping off.",
            "The trees up to the best iteration are kept. A positive value needs a "
            "validation set (validation_fraction or eval_set).",
        ),
        Parameter(
            "validation_fraction",
            None,
            [Interval(Real, 0, 1, closed="neither"), None],
            "Share of the training rows held out as the validation set.",
            "None holds out nothing. The classifier stratifies the split by class.",
        ),
        Parameter(
            "time_limit",
            0.0,
            [Interval(Real, 0, None, closed="both")],
            "Wall-clock budget of a fit in seconds, checked after every iteration; "
            "0 means no budget.",
        ),
        Parameter(
            "verbose",
            0,
            [Interval(Integral, 0, None, closed="left")],
            "Progress printed during fit: 0 nothing, 1 a line every 10 iterations and at the "
            "end, 2 or more a line every iteration.",
            "Each line gives the iteration, the seconds elapsed, the training loss, the "
            "validation loss and best iteration when there is a validation set; a fit that "
            "early stopping or time_limit ends before n_estimators says so in a last line. "
            "Lines are "
            "printed to standard output through print, so notebooks show them. A value above 0 "
            "also records the training loss, as record_training_loss does.",
        ),
        Parameter(
            "record_training_loss",
            False,
            ["boolean"],
            "Record the training loss after every iteration in evals_result_.",
            'It is stored under the key "training". Measuring it costs one pass over '
            "the training rows per iteration, so it is off by default.",
        ),
        Parameter(
            "missing",
            "impute",
            [_choices(*MISSING_MODES)],
            "How missing values (NaN) in X are treated.",
            '"impute" fills a numeric column\'s missing values with the median of its observed '
            "training values and gives every column that had missing training values an "
            "indicator column (0 where the value was missing, 1 where it was observed), which "
            "the splits can use; a "
            "column with no missing training values gets the median too, without an indicator. "
            '"error" refuses NaN in X. "native" hands NaN to the trees, where a row whose '
            "split score is NaN goes right at every node. Infinite values are refused in "
            "every case.",
        ),
        Parameter(
            "categorical_features",
            "from_dtype",
            [_choices("from_dtype"), "array-like", None],
            "Which columns of X are categorical.",
            '"from_dtype" takes the pandas columns of dtype category, object, string or bool '
            "(none of a NumPy array); a list names them by column name or index; None makes "
            "every column numeric. Categorical columns are one-hot encoded: a level of fewer "
            "than min_samples_leaf training rows joins one infrequent column, as does an "
            "unknown level at predict time (all zeros when there is no infrequent column), "
            "and a missing value is a level of its own.",
            cli=False,
        ),
        Parameter(
            "max_categories",
            32,
            [_count(2)],
            "Most one-hot columns of a categorical column, its infrequent column included.",
            "The rarest levels beyond this join the infrequent column.",
        ),
        Parameter(
            "class_weight",
            None,
            [dict, _choices("balanced"), None],
            "Weights of the classes, multiplied into sample_weight.",
            'A dict maps class labels to weights (1 for a class it leaves out); "balanced" '
            "weighs each class by n_samples / (n_classes * its row count) over the training "
            "rows (the rows of a validation_fraction split included); None weighs every "
            "class 1.",
            cli=False,
        ),
    ]
}

# The regressor's loss parameters, which the classifier does not take.
_REGRESSION_ONLY = ("quantile", "huber_delta", "tweedie_power")
# The parameters of each estimator, in their __init__ order.
REGRESSOR_PARAMETERS: tuple[str, ...] = tuple(n for n in PARAMETERS if n != "class_weight")
CLASSIFIER_PARAMETERS: tuple[str, ...] = tuple(n for n in PARAMETERS if n not in _REGRESSION_ONLY)

# Each estimator's parameters as declared for it: the classifier has a loss of its own.
REGRESSOR_TABLE: dict[str, Parameter] = {n: PARAMETERS[n] for n in REGRESSOR_PARAMETERS}
CLASSIFIER_TABLE: dict[str, Parameter] = {
    n: PARAMETERS[n]
    if n != "loss"
    else Parameter(
        "loss",
        "log_loss",
        _loss_choices("classification"),
        "The loss boosting minimises.",
        '"log_loss": '
        + LOSSES["log_loss"]["help"]
        + " "
        + _LOSS_CALLABLE_DETAILS.format(
            targets="the class indices into classes_, as int64",
            shape="n_samples, for two classes or one, (n_samples, n_classes) for more",
            builtin="log_loss",
            limits="leaves within +-20 and its sigmoid or softmax for predict_proba",
        ),
    )
    for n in CLASSIFIER_PARAMETERS
}

# What the core's constructor takes, in its order (tree_method and max_bins choose and
# configure the core's fit function instead).
CORE_PARAM_NAMES = (
    "n_estimators",
    "learning_rate",
    "max_depth",
    "min_samples_leaf",
    "min_samples_split",
    "subsample",
    "split_mode",
    "reg_lambda",
    "random_state",
)


def core_arguments(params: dict[str, Any]) -> dict[str, Any]:
    """The core constructor's arguments from checked parameters: a split mode of the
    package's own is given to the core as its stand-in."""
    args = {name: params[name] for name in CORE_PARAM_NAMES}
    if args["split_mode"] not in CORE_SPLIT_MODES:
        args["split_mode"] = CORE_STAND_IN_MODE
    return args


def parameter_constraints(table: dict[str, Parameter]) -> dict[str, list[Any]]:
    """The ``_parameter_constraints`` of an estimator whose parameters are ``table``."""
    return {name: param.constraints for name, param in table.items()}


def _interval_type(param: Parameter) -> type | None:
    """The type, int or float, of a parameter bounded by an Interval; None for others."""
    for c in param.constraints:
        if isinstance(c, Interval):
            return int if c.type is Integral else float
    return None


def _str_options(param: Parameter) -> list[str] | None:
    for c in param.constraints:
        if isinstance(c, StrOptions):
            return list(c.options)
    return None


def _range_text(param: Parameter) -> str | None:
    for c in param.constraints:
        if isinstance(c, Interval):
            left = "-inf" if c.left is None else c.left
            right = "inf" if c.right is None else c.right
            opening = "[" if c.closed in ("left", "both") else "("
            closing = "]" if c.closed in ("right", "both") else ")"
            return f"{opening}{left}, {right}{closing}"
    return None


def _type_text(param: Parameter) -> str:
    """The numpydoc type of a parameter, from its constraints."""
    parts = []
    for c in param.constraints:
        if isinstance(c, Hidden):
            continue
        if c is None:
            parts.append("None")
        elif c == "boolean":
            parts.append("bool")
        elif isinstance(c, Interval):
            parts.append("int" if c.type is Integral else "float")
        elif isinstance(c, StrOptions):
            parts.append("{" + ", ".join(f'"{o}"' for o in _str_options(param) or []) + "}")
        elif isinstance(c, str):
            parts.append(c)  # scikit-learn's named constraints, such as "array-like"
        else:
            parts.append(c.__name__)
    return parts[0] if len(parts) == 1 else ", ".join(parts[:-1]) + " or " + parts[-1]


def parameters_doc(table: dict[str, Parameter]) -> str:
    """The numpydoc Parameters section for ``table``, indented for a class docstring."""
    lines = ["Parameters", "----------"]
    for name, param in table.items():
        default = f'"{param.default}"' if isinstance(param.default, str) else param.default
        lines.append(f"{name} : {_type_text(param)}, default={default}")
        text = param.help
        if param.details:
            text += " " + param.details
        interval = _range_text(param)
        if interval is not None:
            text += f" Range: {interval}."
        # A fitted attribute's name ends with "_", which reStructuredText reads as a link.
        text = re.sub(r"\b([a-z][a-z_]*[a-z]_)(?![\w`])", r"``\1``", text)
        lines.extend("    " + line for line in textwrap.wrap(text, 84, break_on_hyphens=False))
    return "\n".join("    " + line for line in lines)


def cli_options() -> dict[str, dict[str, Any]]:
    """The argparse settings of every parameter ``ardentree train`` offers, by name.

    No option has a default of its own: a parameter the user leaves out keeps the
    estimator's default, which the help states.
    """
    options = {}
    for param in PARAMETERS.values():
        if not param.cli:
            continue
        default = "none" if param.default is None else param.default
        if param.cli_default is not None:
            default = param.cli_default
        help_text = param.help.rstrip(".")
        interval = _range_text(param)
        if interval is not None:
            help_text += f"; range {interval}"
        kwargs: dict[str, Any] = {"help": f"{help_text} (default: {default})"}
        choices = list(param.cli_choices) if param.cli_choices else _str_options(param)
        if "boolean" in param.constraints:
            # A flag that switches the parameter on; left out, it keeps the default (off).
            kwargs.update(action="store_const", const=True)
        elif choices is not None:
            kwargs["choices"] = choices
        else:
            kind = _interval_type(param)
            kwargs.update(type=kind, metavar="INT" if kind is int else "FLOAT")
        options[param.name] = kwargs
    return options


def _resolve_random_state(random_state: Any) -> int:
    """Turn a valid ``random_state`` into the 32-bit seed the core takes.

    None means 0, the core's default: fits are deterministic unless the caller asks
    otherwise. A ``RandomState`` or ``Generator`` gives a fresh seed drawn from it, so
    repeated fits with the same generator differ, as scikit-learn users expect.
    """
    if random_state is None:
        return 0
    if isinstance(random_state, np.random.RandomState):
        return int(random_state.randint(0, INT32_MAX))
    if isinstance(random_state, np.random.Generator):
        return int(random_state.integers(0, INT32_MAX))
    return int(random_state)


def checked_fit_params(est: Any, given: dict[str, Any] | None = None) -> dict[str, Any]:
    """Validate every constructor argument of ``est`` (or ``given``, its ``get_params()``)
    against the table.

    Returns the arguments as plain Python values ready for the core and for a model file:
    ints, floats, strs and bools for the scalars (never a NumPy scalar, which a stored
    state refuses), ``categorical_features`` as a flat list of names and indices,
    ``class_weight`` as a dict of finite non-negative floats, and the seed for
    ``random_state``. Raises scikit-learn's InvalidParameterError (a ValueError and
    TypeError) naming the parameter and the estimator class, or ValueError for a
    ``categorical_features`` or ``class_weight`` that the constraints let through but that
    means nothing (a nested list, a weight of True or 10**400).
    """
    if given is None:
        given = est.get_params(deep=False)
    checked = {name: _plain(PARAMETERS[name], v) for name, v in given.items()}
    # Checked after the conversion, so that the range applies to the number the core gets (an
    # integer too large for a float is infinity to it), and directly rather than through
    # scikit-learn's fit context, so that the core's 32-bit limits hold even when the caller
    # has switched scikit-learn's checks off.
    validate_parameter_constraints(
        est._parameter_constraints, checked, caller_name=type(est).__name__
    )
    if "categorical_features" in checked:
        checked["categorical_features"] = _column_list(checked["categorical_features"])
    if "class_weight" in checked:
        checked["class_weight"] = _class_weights(checked["class_weight"])
    checked["random_state"] = _resolve_random_state(checked["random_state"])
    return checked


def stored_params(given: dict[str, Any], checked: dict[str, Any]) -> dict[str, Any]:
    """The parameters a fitted model records (its file's ``params``): the plain values of
    ``checked_fit_params``, with ``random_state`` as given when it was None or a seed and
    as the seed it gave this fit when it was a generator."""
    stored = dict(checked)
    if given["random_state"] is None:
        stored["random_state"] = None
    return stored


def _plain(param: Parameter, value: Any) -> Any:
    """A number as the int or float its range is about, a NumPy string or bool as the
    Python one; any other value as it is."""
    kind = _interval_type(param)
    if kind is int and isinstance(value, numbers.Integral):
        return int(value)
    if kind is float and isinstance(value, numbers.Real):
        number: Any = value
        try:
            return float(number)
        except OverflowError:
            return math.inf if number > 0 else -math.inf
    if isinstance(value, str):
        # np.str_ from an array of options (a parameter grid) is a str, but not a plain one.
        return str(value)
    if "boolean" in param.constraints and isinstance(value, np.bool_):
        return bool(value)
    return value


def _clipped_repr(value: Any, limit: int = 40) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _column_list(declared: Any) -> Any:
    """``categorical_features`` as "from_dtype", None or a flat list of str names and int
    indices: what a model file can hold and what fit resolves against X.

    Raises ValueError for anything but a one-dimensional sequence of names or indices.
    """
    if declared is None or isinstance(declared, str):
        return declared  # None, or "from_dtype", the only string the constraints let through
    try:
        items = np.asarray(declared, dtype=object)
    except ValueError:
        items = None
    if items is None or items.ndim != 1:
        raise ValueError(
            "categorical_features must be a flat list of column names or indices, got "
            f"{_clipped_repr(declared)}"
        )
    columns: list[str | int] = []
    for item in items.tolist():
        if isinstance(item, str):
            columns.append(str(item))
        elif isinstance(item, numbers.Integral) and not isinstance(item, (bool, np.bool_)):
            columns.append(int(item))
        else:
            raise ValueError(
                f"categorical_features must list column names or indices, got {item!r}"
            )
    return columns


def _plain_label(label: Any) -> Any:
    # A NumPy scalar key (np.str_, np.int64) as the Python value it equals.
    return label.item() if isinstance(label, np.generic) else label


def _class_weights(class_weight: Any) -> Any:
    """A dict ``class_weight`` with plain labels and float weights; "balanced" and None as
    they are. Raises ValueError for a weight that is not a finite number of at least 0 (a
    bool, a string, NaN, 10**400), so that what fit accepts a model file can hold."""
    if not isinstance(class_weight, dict):
        return class_weight
    weights: dict[Any, float] = {}
    for label, weight in class_weight.items():
        value = math.nan
        if isinstance(weight, numbers.Real) and not isinstance(weight, (bool, np.bool_)):
            try:
                value = float(weight)
            except OverflowError:
                value = math.inf
        if not (math.isfinite(value) and value >= 0):
            raise ValueError(
                f"class_weight[{label!r}] must be a finite number of at least 0, "
                f"got {_clipped_repr(weight)}"
            )
        weights[_plain_label(label)] = value
    return weights
