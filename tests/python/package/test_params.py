"""The parameter table is the one source of the estimators' defaults, ranges and docs."""

import ast
import inspect
import re
from typing import get_args

import pytest

import _ardentree_core
from ardentree import ArdentreeClassifier, ArdentreeRegressor
from ardentree._params import (
    CLASSIFIER_PARAMETERS,
    CLASSIFIER_TABLE,
    CORE_PARAM_NAMES,
    CORE_SPLIT_MODES,
    LOSSES,
    PARAMETERS,
    REGRESSOR_PARAMETERS,
    REGRESSOR_TABLE,
    SplitMode,
    checked_fit_params,
    core_arguments,
)

ESTIMATORS = [
    (ArdentreeClassifier, CLASSIFIER_PARAMETERS, CLASSIFIER_TABLE),
    (ArdentreeRegressor, REGRESSOR_PARAMETERS, REGRESSOR_TABLE),
]


@pytest.mark.parametrize(
    ("cls", "names", "table"), ESTIMATORS, ids=lambda v: getattr(v, "__name__", "")
)
def test_init_declares_the_table_defaults(cls, names, table):
    signature = inspect.signature(cls.__init__).parameters
    params = [p for p in signature.values() if p.name != "self"]
    assert [p.name for p in params] == list(names) == list(table)
    for p in params:
        assert p.kind is inspect.Parameter.KEYWORD_ONLY, p.name
        assert p.default == table[p.name].default, p.name
        assert type(p.default) is type(table[p.name].default), p.name
    assert set(cls._parameter_constraints) == set(names)
    # the Parameters section of the class docstring documents exactly these, in order
    section = cls.__doc__.split("Parameters\n    ----------\n")[1].split("Attributes")[0]
    assert re.findall(r"^    (\w+) : ", section, flags=re.MULTILINE) == list(names)


# The defaults the package chose from the accuracy suite, with the core's own, which stay.
CHOSEN = {
    "split_mode": ("multi", "hybrid_sampled"),
    "reg_lambda": (1.0, 0.0),
    "min_samples_leaf": (20, 10),
}


@pytest.mark.parametrize("core", ["ArdentreeClassifierCore", "ArdentreeRegressorCore"])
def test_core_defaults_are_the_table_defaults_but_the_chosen_ones(core):
    # The core's constructor defaults come from its own parameter record; a default the
    # package changed alone, without saying so here, would make ArdentreeRegressor() and
    # the core disagree unnoticed.
    signature = getattr(_ardentree_core, core).__init__.__doc__.splitlines()[0]
    defaults = dict(re.findall(r"(\w+): [^=,]+ = ([^,)]+)", signature))
    assert list(defaults) == list(CORE_PARAM_NAMES)
    for name, text in defaults.items():
        package, core_default = CHOSEN.get(name, (PARAMETERS[name].default,) * 2)
        assert PARAMETERS[name].default == package, name
        assert ast.literal_eval(text) == core_default, name


def checked(mode):
    return checked_fit_params(ArdentreeRegressor(split_mode=mode))


@pytest.mark.parametrize("mode", get_args(SplitMode))
def test_every_split_mode_name_is_one_the_core_knows(mode):
    # the core grows every mode by name and refuses a name it does not know with a ValueError;
    # its own parameter holds the four it can store, and the stand-in for the others
    assert mode in _ardentree_core.split_strategies()
    _ardentree_core.ArdentreeRegressorCore(split_mode=core_arguments(checked(mode))["split_mode"])
    assert (mode in CORE_SPLIT_MODES) == (core_arguments(checked(mode))["split_mode"] == mode)


@pytest.mark.parametrize(("cls", "table"), [(e[0], e[2]) for e in ESTIMATORS])
def test_loss_choices_and_ranges_are_the_cores(cls, table):
    # the package's loss names and loss parameter ranges come from the core's table
    task = "classification" if cls is ArdentreeClassifier else "regression"
    assert list(table["loss"].constraints[0].options) == [
        n for n, e in LOSSES.items() if e["task"] == task
    ]
    for entry in LOSSES.values():
        for p in entry["parameters"]:
            if p["name"] in table:
                interval = table[p["name"]].constraints[0]
                assert (interval.left, interval.closed) == (p["low"], "neither")
                assert interval.right == (None if p["high"] == float("inf") else p["high"])


def test_regressor_has_no_class_weight():
    with pytest.raises(TypeError, match=r"^ArdentreeRegressor\.__init__\(\) got an unexpected"):
        ArdentreeRegressor(class_weight="balanced")  # type: ignore[call-arg]
