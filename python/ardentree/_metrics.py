"""Evaluation metrics: what ``fit(eval_metric=...)`` records on every evaluation set.

A metric is a name or a callable ``metric(y_true, prediction, sample_weight) -> float``.
``prediction`` is what ``predict`` gives for a regressor (the inverse link of the raw score)
and the class probabilities for a classifier (of class 1 alone, shaped ``(n,)``, for two
classes). A callable is lower-is-better and named by its ``__name__``, unless it returns a
triple ``(name, value, higher_is_better)`` as the peers' custom metrics do.

The metric of the fit's own loss (``l2`` for squared error, ``poisson`` for the Poisson
deviance, ...) is the core's own mean loss, measured as the fit goes; every other metric is
computed here from the predictions.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

MetricFunction = Callable[[NDArray[Any], NDArray[np.float64], NDArray[np.float64] | None], Any]


@dataclass(frozen=True)
class Metric:
    """One metric of a fit: its name, its direction and how it is computed (None: the core's
    mean loss of the fit's own loss)."""

    name: str
    higher_is_better: bool
    function: MetricFunction | None

    def __call__(self, y: Any, p: Any, w: Any) -> float:
        assert self.function is not None, "the core measures the loss's own metric"
        return float(self.function(y, p, w))


def _mean(values: NDArray[np.float64], weight: NDArray[np.float64] | None) -> float:
    return float(np.average(values, weights=weight))


def _pinball(alpha: float) -> MetricFunction:
    def pinball(y: Any, p: Any, w: Any) -> float:
        d = y - p
        return _mean(np.where(d > 0, alpha * d, (alpha - 1.0) * d), w)

    return pinball


def _huber(delta: float) -> MetricFunction:
    def huber(y: Any, p: Any, w: Any) -> float:
        d = np.abs(y - p)
        return _mean(np.where(d <= delta, 0.5 * d * d, delta * (d - 0.5 * delta)), w)

    return huber


def _positive(name: str, p: NDArray[np.float64]) -> None:
    if not (p > 0).all():
        raise ValueError(
            f"eval_metric {name!r} needs positive predictions; this model predicts "
            f"{float(p.min()):.4g} for some row (use a log-link loss)"
        )


def _poisson(y: Any, p: Any, w: Any) -> float:
    _positive("poisson", p)
    ylog = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / p), 0.0)
    return _mean(2.0 * (ylog - y + p), w)


def _gamma(y: Any, p: Any, w: Any) -> float:
    _positive("gamma", p)
    return _mean(2.0 * (np.log(p / y) + y / p - 1.0), w)


def _tweedie(power: float) -> MetricFunction:
    def tweedie(y: Any, p: Any, w: Any) -> float:
        _positive("tweedie", p)
        one, two = 1.0 - power, 2.0 - power
        return _mean(2.0 * (y**two / (one * two) - y * p**one / one + p**two / two), w)

    return tweedie


def _class_probabilities(p: NDArray[np.float64]) -> NDArray[np.float64]:
    return np.column_stack([1.0 - p, p]) if p.ndim == 1 else p


def _log_loss(y: Any, p: Any, w: Any) -> float:
    proba = _class_probabilities(p)
    picked = proba[np.arange(len(y)), y.astype(np.intp)]
    return _mean(-np.log(picked), w)


def _labels(p: NDArray[np.float64]) -> NDArray[np.intp]:
    return (p > 0.5).astype(np.intp) if p.ndim == 1 else np.argmax(p, axis=1)


def _error(y: Any, p: Any, w: Any) -> float:
    return _mean((_labels(p) != y).astype(np.float64), w)


def _accuracy(y: Any, p: Any, w: Any) -> float:
    return 1.0 - _error(y, p, w)


def _auc(y: Any, p: Any, w: Any) -> float:
    from sklearn.metrics import roc_auc_score

    if p.ndim == 1:
        return float(roc_auc_score(y, p, sample_weight=w))
    return float(
        roc_auc_score(y, p, sample_weight=w, multi_class="ovr", labels=np.arange(p.shape[1]))
    )


def _r2(y: Any, p: Any, w: Any) -> float:
    mean = _mean(y, w)
    total = _mean((y - mean) ** 2, w)
    return 1.0 - _mean((y - p) ** 2, w) / total if total > 0 else math.nan


# The names each estimator takes.
_REGRESSION_METRICS = (
    "l2",
    "rmse",
    "mae",
    "r2",
    "quantile",
    "huber",
    "poisson",
    "gamma",
    "tweedie",
)
_CLASSIFICATION_METRICS = ("log_loss", "logloss", "error", "accuracy", "auc")
_HIGHER_IS_BETTER = {"r2", "accuracy", "auc"}


def metric_names(classifier: bool) -> tuple[str, ...]:
    """The metric names an estimator takes."""
    return _CLASSIFICATION_METRICS if classifier else _REGRESSION_METRICS


def named_metric(
    name: str, classifier: bool, own_metric: str, loss_params: dict[str, Any]
) -> Metric:
    """The metric called ``name``; ``own_metric`` is the name of the fit's own loss's metric,
    which the core measures, and ``loss_params`` the estimator's loss parameters as used.

    Raises ValueError for a name the estimator does not know, or the Huber metric without a
    delta.
    """
    names = metric_names(classifier)
    if name not in names:
        raise ValueError(f"eval_metric must name one of {', '.join(names)}, got {name!r}")
    canonical = "log_loss" if name == "logloss" else name
    if canonical == own_metric:
        return Metric(name, False, None)
    functions: dict[str, Callable[[], MetricFunction]] = {
        "l2": lambda: lambda y, p, w: _mean((y - p) ** 2, w),
        "rmse": lambda: lambda y, p, w: math.sqrt(_mean((y - p) ** 2, w)),
        "mae": lambda: lambda y, p, w: _mean(np.abs(y - p), w),
        "r2": lambda: _r2,
        "quantile": lambda: _pinball(loss_params["quantile"]),
        "huber": lambda: _huber(_huber_delta(loss_params)),
        "poisson": lambda: _poisson,
        "gamma": lambda: _gamma,
        "tweedie": lambda: _tweedie(loss_params["tweedie_power"]),
        "log_loss": lambda: _log_loss,
        "error": lambda: _error,
        "accuracy": lambda: _accuracy,
        "auc": lambda: _auc,
    }
    return Metric(name, canonical in _HIGHER_IS_BETTER, functions[canonical]())


def _huber_delta(loss_params: dict[str, Any]) -> float:
    delta = loss_params.get("huber_delta")
    if delta is None:
        raise ValueError(
            "eval_metric 'huber' needs a delta: set huber_delta, or fit with loss='huber', "
            "which chooses one"
        )
    return float(delta)


class CallableMetric:
    """A user's metric, named and directed by its first result."""

    def __init__(self, function: Callable[..., Any]) -> None:
        self.function = function
        self.name: str = getattr(function, "__name__", type(function).__name__)
        self.higher_is_better = False

    def __call__(self, y: Any, p: Any, w: Any) -> float:
        result = self.function(y, p, w)
        if isinstance(result, tuple):
            if len(result) != 3:
                raise ValueError(
                    f"eval_metric {self.name!r} must return a number or a triple "
                    f"(name, value, higher_is_better), got a tuple of {len(result)}"
                )
            self.name, result, self.higher_is_better = str(result[0]), result[1], bool(result[2])
        try:
            return float(result)
        except (TypeError, ValueError):
            raise ValueError(
                f"eval_metric {self.name!r} must return a number, got {type(result).__name__}"
            ) from None


def checked_metrics(
    eval_metric: Any, classifier: bool, own_metric: str, loss_params: dict[str, Any]
) -> list[Metric | CallableMetric]:
    """``eval_metric`` (None, a name, a callable or a list of them) as metrics, the fit's own
    loss's metric when None; the first is the one early stopping watches."""
    if eval_metric is None:
        return [Metric(own_metric, False, None)]
    given: Sequence[Any] = eval_metric if isinstance(eval_metric, (list, tuple)) else [eval_metric]
    if not given:
        raise ValueError("eval_metric must name at least one metric")
    metrics: list[Metric | CallableMetric] = []
    for item in given:
        if isinstance(item, str):
            metrics.append(named_metric(item, classifier, own_metric, loss_params))
        elif callable(item):
            metrics.append(CallableMetric(item))
        else:
            raise ValueError(
                f"eval_metric must be a metric name, a callable or a list of them, got "
                f"{type(item).__name__}"
            )
    return metrics


def scores_at(
    evals: dict[str, dict[str, list[float]]], best_iteration: int
) -> dict[str, dict[str, float]]:
    """Every metric of every evaluation set (the training rows left out) at the iteration
    the model keeps, as ``best_score_`` holds them; empty without an iteration."""
    if best_iteration < 1:
        return {}
    return {
        name: {metric: values[best_iteration - 1] for metric, values in history.items()}
        for name, history in evals.items()
        if name != "training"
    }
