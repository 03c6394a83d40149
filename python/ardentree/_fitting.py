"""Running the core's fit: the loss, the evaluation sets and their metrics, reports after
every iteration, and who receives them.

A fit hands its reports to ``verbose``'s progress lines, to the training-loss record and to
an observer set for the block of code that runs it (the command line's progress bar); with
none of them and no evaluation set the core fits without a callback, at its own cost.
"""

from __future__ import annotations

import contextlib
from collections.abc import Callable, Iterator
from contextvars import ContextVar
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

import _ardentree_core

# A report of the core's fit_boosted: iteration, n_estimators, elapsed_seconds,
# validation_loss, training_loss (None unless recorded) and best_iteration.
Report = Any
FitObserver = Callable[[Report], None]

# Someone besides ``verbose`` who wants every report of the fits run in this context: the
# command line's progress bar. A context variable rather than an estimator attribute, so
# that it is never pickled, cloned or saved with a model.
_FIT_OBSERVER: ContextVar[FitObserver | None] = ContextVar("ardentree_fit_observer", default=None)

# verbose=1 prints a line every this many iterations, and the last one.
VERBOSE_EVERY = 10

# The most training rows the leaf statistics behind predict_contributions are measured on.
# Measuring routes every row through every tree, which costs about one prediction: on all the
# training rows that added 5 to 12 % to a fit; on at most this many (evenly spaced), the cost
# stays below that of predicting 4096 rows, while every leaf of a tree of depth 6 still sees
# some 64 rows on average.
STATISTICS_ROWS = 4096
# The most numbers the leaf statistics may hold (32 MiB as float64). A leaf keeps a mean of
# every feature, so on very wide data they would outgrow the model many times over (a fit
# on a few rows of 200,000 columns grows trees of one leaf: 100 leaves, 20 million numbers).
# Beyond this a model keeps none, and predict_contributions takes a background instead.
STATISTICS_MAX_VALUES = 2**22


@contextlib.contextmanager
def observing_fits(observer: FitObserver | None) -> Iterator[None]:
    """Within the block, every estimator fit calls ``observer(report)`` after each
    iteration (nothing changes when ``observer`` is None). The observer only reads; an
    exception it raises ends the fit, which then leaves the estimator as it was."""
    token = _FIT_OBSERVER.set(observer)
    try:
        yield
    finally:
        _FIT_OBSERVER.reset(token)


def progress_line(report: Report, training_name: str, latest: dict[str, dict[str, float]]) -> str:
    """One line of ``verbose`` output for ``report``: the training loss under
    ``training_name`` when recorded, then every metric of every evaluation set as they stand
    after the iteration (``latest``)."""
    parts = [f"[{report.iteration}/{report.n_estimators}] {report.elapsed_seconds:.2f} s"]
    if report.training_loss is not None:
        parts.append(f"training {training_name} {report.training_loss:.6g}")
    for set_name, values in latest.items():
        parts.extend(f"{set_name} {metric} {value:.6g}" for metric, value in values.items())
    if latest:
        parts.append(f"best iteration {report.best_iteration}")
    return ", ".join(parts)


def ending_line(
    last: Report, params: dict[str, Any], evaluations: _Evaluations | _ReportedLosses | None
) -> str | None:
    """The line that says why a fit ended before ``n_estimators`` (None when it did not):
    early stopping, at which iteration and the best one, or the time budget. ``last`` is
    the report of the last iteration run; the best iteration's value is the one early
    stopping watched (the first metric on the last evaluation set)."""
    if last.iteration >= last.n_estimators:
        return None
    rounds = params["early_stopping_rounds"]
    best = last.best_iteration
    kept = f"best iteration {best}"
    if evaluations is not None and 0 < best <= len(watched := evaluations.watched_history()):
        kept += f" ({evaluations.watched_name()} {watched[best - 1]:.6g})"
    if rounds > 0 and last.validation_loss is not None and last.iteration - best >= rounds:
        return (
            f"early stopping at iteration {last.iteration}: no improvement in the last "
            f"{rounds} iterations; {kept} is kept"
        )
    line = (
        f"time_limit of {params['time_limit']:g} s reached after iteration {last.iteration} "
        f"of {last.n_estimators}"
    )
    if rounds > 0 and best > 0:
        line += f"; {kept} is kept"
    return line


class _ProgressLines:
    """Prints a line every ``every`` iterations, and at the end the last iteration's line
    unless it was printed already (a fit may end early, so the end is known only after),
    then, when the fit ended before n_estimators, a line that says why."""

    def __init__(
        self, every: int, training_name: str, evaluations: _Evaluations | _ReportedLosses | None
    ) -> None:
        self.every = every
        self.training_name = training_name
        self.evaluations = evaluations
        self.last: str | None = None
        self.last_report: Report | None = None
        self.last_iteration = 0
        self.printed = 0

    def __call__(self, report: Report) -> None:
        latest = self.evaluations.latest() if self.evaluations is not None else {}
        self.last = progress_line(report, self.training_name, latest)
        self.last_report = report
        self.last_iteration = report.iteration
        if report.iteration % self.every == 0:
            self._print()

    def finish(self, params: dict[str, Any]) -> None:
        if self.last_report is None:
            return
        if self.last_iteration != self.printed:
            self._print()
        ending = ending_line(self.last_report, params, self.evaluations)
        if ending is not None:
            print(ending, flush=True)

    def _print(self) -> None:
        # print writes to sys.stdout as it is at the call, which a notebook or a test may
        # have replaced.
        print(self.last, flush=True)
        self.printed = self.last_iteration


@dataclass(frozen=True)
class EvalData:
    """One evaluation set as the core takes it: its matrix, its targets (class indices for
    the classifier), its weights and the raw scores its rows start from (None for none)."""

    name: str
    X: NDArray[np.float64]
    y: NDArray[Any]
    weight: NDArray[np.float64] | None
    start: NDArray[np.float64] | None


@dataclass(frozen=True)
class LossRules:
    """What the core fits: a loss of its table with its parameters, or an objective (a
    callable of the raw scores returning gradient and hessian); ``own_metric`` names the
    mean loss the core measures (the task's default loss's for an objective), and
    ``prediction`` turns raw scores into what the metrics read."""

    name: str | None
    params: dict[str, Any]
    objective: Callable[[NDArray[np.float64]], Any] | None
    own_metric: str
    prediction: Callable[[NDArray[np.float64]], NDArray[np.float64]]


class _Evaluations:
    """Every metric of every evaluation set after every iteration, and the value early
    stopping watches: the first metric on the last set. The fit's own metric comes from the
    core (``losses``); when it is the watched one the core keeps its own value, so that a fit
    through the package is the member fit's bit for bit."""

    def __init__(self, sets: list[EvalData], metrics: list[Any], rules: LossRules) -> None:
        self.sets = sets
        self.metrics = metrics
        self.rules = rules
        self.history: dict[str, dict[str, list[float]]] = {s.name: {} for s in sets}

    def __call__(self, iteration: int, scores: list[Any], losses: list[float]) -> float | None:
        watched = None
        for eval_set, raw, own in zip(self.sets, scores, losses, strict=True):
            prediction = None
            record = self.history[eval_set.name]
            for k, metric in enumerate(self.metrics):
                if metric.function is None:
                    value = float(own)
                else:
                    if prediction is None:
                        prediction = self.rules.prediction(raw)
                    value = metric(eval_set.y, prediction, eval_set.weight)
                if iteration == 1 and metric.name in record:
                    raise ValueError(f"eval_metric names {metric.name!r} twice")
                record.setdefault(metric.name, []).append(value)
                if eval_set is self.sets[-1] and k == 0 and metric.function is not None:
                    watched = -value if metric.higher_is_better else value
        return watched

    def latest(self) -> dict[str, dict[str, float]]:
        return {name: {m: v[-1] for m, v in h.items() if v} for name, h in self.history.items()}

    def watched_name(self) -> str:
        """The watched metric as the progress lines name it: its set, then its name."""
        return f"{self.sets[-1].name} {self.metrics[0].name}"

    def watched_history(self) -> list[float]:
        if not self.sets:
            return []
        history = self.history[self.sets[-1].name]
        return history[self.metrics[0].name] if history else []


@dataclass(frozen=True)
class FitRecord:
    """What a fit measured besides the model: the training loss after every iteration
    (None unless recorded), every metric of every evaluation set (``evals``, by set and
    metric), the history early stopping watched, the feature importances per column of the
    core's matrix, the loss as the core used it (its name, "custom" for a callable, and its
    parameters, a delta chosen from the data included) and the leaf statistics of the
    training rows (``reference_statistics``)."""

    training_loss: list[float] | None
    evals: dict[str, dict[str, list[float]]]
    watched: list[float]
    core_importances: NDArray[np.float64]
    loss: str
    loss_params: dict[str, Any]
    leaf_statistics: NDArray[np.float64] | None


def reference_statistics(
    core: Any, X: NDArray[np.float64], weights: NDArray[np.float64] | None
) -> NDArray[np.float64] | None:
    """The core's leaf statistics of the rows ``X`` (the core's matrix) with ``weights``:
    of every row up to ``STATISTICS_ROWS`` rows, else of that many evenly spaced ones (the
    first and every (n / STATISTICS_ROWS)-th after it, in integer steps, so the choice is
    the same on every machine). None when they would hold more than
    ``STATISTICS_MAX_VALUES`` numbers."""
    leaves, width = _ardentree_core.leaf_statistics_shape(core)
    if leaves * width > STATISTICS_MAX_VALUES:
        return None
    n = X.shape[0]
    if n > STATISTICS_ROWS:
        rows = np.arange(STATISTICS_ROWS, dtype=np.int64) * n // STATISTICS_ROWS
        X = np.ascontiguousarray(X[rows])
        weights = None if weights is None else weights[rows]
    return _ardentree_core.leaf_statistics(core, X, weights)


class _ReportedLosses:
    """The validation loss of a fit that scores its one evaluation set itself (the binned
    learner), as the core reports it after every iteration, kept as ``_Evaluations`` keeps
    the metrics it computes: by set and metric, the set's own loss its one metric."""

    def __init__(self, set_name: str, metric: str) -> None:
        self.set_name = set_name
        self.metric = metric
        self.history: dict[str, dict[str, list[float]]] = {set_name: {metric: []}}

    def record(self, report: Report) -> None:
        if report.validation_loss is not None:
            self.history[self.set_name][self.metric].append(float(report.validation_loss))

    def latest(self) -> dict[str, dict[str, float]]:
        values = self.history[self.set_name][self.metric]
        return {self.set_name: {self.metric: values[-1]}} if values else {}

    def watched_name(self) -> str:
        return f"{self.set_name} {self.metric}"

    def watched_history(self) -> list[float]:
        return self.history[self.set_name][self.metric]


class Reporting:
    """What a fit reports as ``params`` ask: the callback to hand the core (None when nobody
    listens), whether the training loss is recorded, the recorded losses and the progress
    lines (each None when not asked for). ``evaluations`` are what the progress lines show of
    the evaluation sets; when they are a ``_ReportedLosses``, the callback records the
    reported validation loss into them first, whoever else listens."""

    def __init__(
        self,
        params: dict[str, Any],
        training_name: str,
        evaluations: _Evaluations | _ReportedLosses | None,
    ) -> None:
        verbose = params["verbose"]
        self.lines = (
            _ProgressLines(VERBOSE_EVERY if verbose == 1 else 1, training_name, evaluations)
            if verbose > 0
            else None
        )
        observer = _FIT_OBSERVER.get()
        self.record = bool(params["record_training_loss"]) or verbose > 0
        training: list[float] | None = [] if self.record else None
        self.training = training
        lines = self.lines
        reported = evaluations if isinstance(evaluations, _ReportedLosses) else None
        self.callback: FitObserver | None = None
        if lines is not None or observer is not None or training is not None or reported:

            def callback(report: Report) -> None:
                if reported is not None:
                    reported.record(report)
                if training is not None:
                    training.append(float(report.training_loss))
                if lines is not None:
                    lines(report)
                if observer is not None:
                    observer(report)

            self.callback = callback


def fit_with_reports(
    core: Any,
    X: NDArray[np.float64],
    y: NDArray[Any],
    weights: NDArray[np.float64] | None,
    eval_sets: list[EvalData],
    params: dict[str, Any],
    rules: LossRules,
    metrics: list[Any],
    init_score: NDArray[np.float64] | None,
) -> FitRecord:
    """Fit ``core`` on the rows it trains on with the loss of ``rules`` and the learner
    ``params["tree_method"]`` names, scoring every evaluation set by ``metrics`` after every
    iteration and reporting as ``params`` ask (``verbose`` names the training loss by the
    loss's own metric); the core measures the feature importances as the trees grow.

    Without ``verbose``, ``record_training_loss``, an observer or evaluation sets the core
    gets no callback, so such a fit costs what the core's own fit costs. A KeyboardInterrupt
    (or any exception of a signal handler, an observer, an objective or a metric) ends the
    fit and leaves ``core`` unfitted.
    """
    if params["tree_method"] == "hist":
        return _fit_binned(core, X, y, weights, eval_sets, params, rules, metrics, init_score)
    evaluations = _Evaluations(eval_sets, metrics, rules) if eval_sets else None
    reports = Reporting(params, rules.own_metric, evaluations)
    # The split mode by name, so that a mode of the package's own reaches the core; for the
    # core's four modes the model is the one the core's own split_mode gives.
    out = _ardentree_core.fit_boosted(
        core,
        X,
        y,
        weights,
        [(s.X, s.y, s.weight, s.start) for s in eval_sets],
        params["early_stopping_rounds"],
        params["time_limit"],
        loss=rules.name,
        loss_params=rules.params if rules.objective is None else None,
        objective=rules.objective,
        init_score=init_score,
        strategy=params["split_mode"],
        callback=reports.callback,
        evaluate=evaluations,
        record_training_loss=reports.record,
        measure_importance=True,
    )
    if reports.lines is not None:
        reports.lines.finish(params)
    evals = evaluations.history if evaluations is not None else {}
    watched = evaluations.watched_history() if evaluations is not None else []
    return FitRecord(
        reports.training,
        evals,
        watched,
        out["importance"],
        out["loss"],
        dict(out["loss_params"]),
        reference_statistics(core, X, weights),
    )


# The losses the binned learner fits: one per task, each with no parameters.
BINNED_LOSSES = ("squared_error", "log_loss")


def check_binned_fit(
    rules: LossRules,
    n_eval_sets: int,
    eval_extras: bool,
    metrics: list[Any],
    init_score: Any,
) -> None:
    """Refuse what the binned learner does not do, naming what does: a loss other than the
    task's least squares or logistic loss, a callable loss, start scores, more than one
    evaluation set or one with weights or start scores (``eval_extras``), and early stopping
    on another metric than the loss's own (the first of ``metrics``)."""
    need = 'needs tree_method="exact"'
    if rules.objective is not None:
        raise ValueError(f"a callable loss {need}")
    if rules.name not in BINNED_LOSSES:
        raise ValueError(
            f'tree_method="hist" fits loss="squared_error" and loss="log_loss" only; '
            f'loss="{rules.name}" {need}'
        )
    if init_score is not None:
        raise ValueError(f"init_score (or init_model) {need}")
    if n_eval_sets > 1:
        raise ValueError(f'tree_method="hist" scores one eval_set; {n_eval_sets} sets {need}')
    if eval_extras:
        raise ValueError(f"eval_sample_weight (or eval_init_score) {need}")
    if metrics and metrics[0].function is not None:
        raise ValueError(
            f'with tree_method="hist" early stopping watches the loss\'s own metric '
            f'("{rules.own_metric}"): list it first in eval_metric; watching {metrics[0].name!r} '
            f"{need}"
        )


def _kept_metrics(
    core: Any, eval_set: EvalData, metrics: list[Any], rules: LossRules
) -> dict[str, list[float]]:
    """Each metric of ``eval_set`` after every kept iteration of the fitted ``core``, for a
    learner that measures only the loss's own as it goes: formed after the fit from the
    scores iteration by iteration, so that the iterations early stopping cut off have none."""
    if not metrics:
        return {}
    history: dict[str, list[float]] = {m.name: [] for m in metrics}
    scores = _ardentree_core.initial_scores(core, eval_set.X)
    for t in range(_ardentree_core.n_iterations(core)):
        _ardentree_core.add_iteration_scores(core, eval_set.X, scores, t, t + 1)
        prediction = rules.prediction(scores)
        for metric in metrics:
            history[metric.name].append(metric(eval_set.y, prediction, eval_set.weight))
    return history


def _fit_binned(
    core: Any,
    X: NDArray[np.float64],
    y: NDArray[Any],
    weights: NDArray[np.float64] | None,
    eval_sets: list[EvalData],
    params: dict[str, Any],
    rules: LossRules,
    metrics: list[Any],
    init_score: NDArray[np.float64] | None,
) -> FitRecord:
    """fit_with_reports with the binned learner, which scores its one evaluation set by the
    loss's own metric."""
    extras = any(s.weight is not None or s.start is not None for s in eval_sets)
    check_binned_fit(rules, len(eval_sets), extras, metrics, init_score)
    watched = eval_sets[-1] if eval_sets else None
    losses = _ReportedLosses(watched.name, rules.own_metric) if watched is not None else None
    reports = Reporting(params, rules.own_metric, losses)
    importances = _ardentree_core.fit_hist(
        core,
        X,
        y,
        weights,
        None if watched is None else watched.X,
        None if watched is None else watched.y,
        params["early_stopping_rounds"],
        params["time_limit"],
        max_bins=params["max_bins"],
        callback=reports.callback,
        record_training_loss=reports.record,
        measure_importance=True,
    )
    if reports.lines is not None:
        reports.lines.finish(params)
    evals = losses.history if losses is not None else {}
    if watched is not None:
        evals[watched.name].update(_kept_metrics(core, watched, metrics[1:], rules))
    return FitRecord(
        reports.training,
        evals,
        losses.watched_history() if losses is not None else [],
        importances,
        str(rules.name),
        {},
        reference_statistics(core, X, weights),
    )
