"""Checks of the estimators' constructor arguments, run at fit time.

scikit-learn stores constructor arguments untouched and validates them when ``fit`` runs.
The checks here refuse, with a message naming the argument, every value the native core
would reject with a less helpful error (a binding TypeError, "vector::reserve") or would
accept without meaning (a subsample of 0, a negative learning rate).
"""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1

SPLIT_MODES = ("sefr_only", "axis_fallback", "hybrid_sampled", "hybrid")


def _check_int(name: str, value: Any, low: int, high: int = INT32_MAX) -> int:
    # bool is an Integral in Python, but True as a tree depth is surely a mistake.
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, got {type(value).__name__}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{name} must be an integer in [{low}, {high}], got {value}")
    return value


def _check_real(
    name: str, value: Any, low: float, high: float, *, low_open: bool, high_open: bool
) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a float, got {type(value).__name__}")
    try:
        value = float(value)
    except OverflowError:
        # An integer beyond the float range: as a float it would round to infinity.
        value = math.inf if value > 0 else -math.inf
    too_low = value <= low if low_open else value < low
    too_high = value >= high if high_open else value > high
    # A NaN fails both comparisons, so test it on its own.
    if math.isnan(value) or too_low or too_high:
        left = "(" if low_open else "["
        right = ")" if high_open else "]"
        raise ValueError(f"{name} must be in {left}{low}, {high}{right}, got {value}")
    return value


def resolve_random_state(random_state: Any) -> int:
    """Turn ``random_state`` into the 32-bit seed the core takes.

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
    if isinstance(random_state, (bool, np.bool_)) or not isinstance(
        random_state, numbers.Integral
    ):
        raise TypeError(
            "random_state must be None, an int, a numpy RandomState or Generator, "
            f"got {type(random_state).__name__}"
        )
    return _check_int("random_state", random_state, INT32_MIN)


def checked_fit_params(est: Any) -> dict[str, Any]:
    """Validate every constructor argument of ``est``.

    Returns the nine core hyperparameters as a dict of plain Python values ready for the
    core's constructor, plus ``early_stopping_rounds``, ``validation_fraction`` and
    ``time_limit``. Raises TypeError for a value of the wrong type and ValueError for a
    value out of range.
    """
    split_mode = est.split_mode
    if not isinstance(split_mode, str):
        raise TypeError(f"split_mode must be a str, got {type(split_mode).__name__}")
    if split_mode not in SPLIT_MODES:
        raise ValueError(f"split_mode must be one of {', '.join(SPLIT_MODES)}, got {split_mode!r}")
    validation_fraction = est.validation_fraction
    if validation_fraction is not None:
        validation_fraction = _check_real(
            "validation_fraction", validation_fraction, 0.0, 1.0, low_open=True, high_open=True
        )
    return {
        "n_estimators": _check_int("n_estimators", est.n_estimators, 0),
        "learning_rate": _check_real(
            "learning_rate", est.learning_rate, 0.0, math.inf, low_open=True, high_open=True
        ),
        "max_depth": _check_int("max_depth", est.max_depth, 0),
        "min_samples_leaf": _check_int("min_samples_leaf", est.min_samples_leaf, 1),
        "min_samples_split": _check_int("min_samples_split", est.min_samples_split, 2),
        "subsample": _check_real("subsample", est.subsample, 0.0, 1.0, low_open=True, high_open=False),
        "split_mode": split_mode,
        "reg_lambda": _check_real(
            "reg_lambda", est.reg_lambda, 0.0, math.inf, low_open=False, high_open=True
        ),
        "random_state": resolve_random_state(est.random_state),
        "early_stopping_rounds": _check_int("early_stopping_rounds", est.early_stopping_rounds, 0),
        "validation_fraction": validation_fraction,
        # 0 means no budget; infinity is allowed and means the same.
        "time_limit": _check_real(
            "time_limit", est.time_limit, 0.0, math.inf, low_open=False, high_open=False
        ),
    }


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
