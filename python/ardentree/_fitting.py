"""Running the core's fit: reports after every iteration, and who receives them.

A fit hands its reports to ``verbose``'s progress lines, to the training-loss record and to
an observer set for the block of code that runs it (the command line's progress bar); with
none of them the core fits without a callback, at its own cost.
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

# A report of the core's fit_with_callback: iteration, n_estimators, elapsed_seconds,
# validation_loss, training_loss (None unless recorded) and best_iteration.
Report = Any
FitObserver = Callable[[Report], None]

# Someone besides ``verbose`` who wants every report of the fits run in this context: the
# command line's progress bar. A context variable rather than an estimator attribute, so
# that it is never pickled, cloned or saved with a model.
_FIT_OBSERVER: ContextVar[FitObserver | None] = ContextVar("ardentree_fit_observer", default=None)

# verbose=1 prints a line every this many iterations, and the last one.
VERBOSE_EVERY = 10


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


def progress_line(report: Report, loss_name: str) -> str:
    """One line of ``verbose`` output for ``report``."""
    parts = [f"[{report.iteration}/{report.n_estimators}] {report.elapsed_seconds:.2f} s"]
    if report.training_loss is not None:
        parts.append(f"training {loss_name} {report.training_loss:.6g}")
    if report.validation_loss is not None:
        parts.append(f"validation {loss_name} {report.validation_loss:.6g}")
        parts.append(f"best iteration {report.best_iteration}")
    return ", ".join(parts)


class _ProgressLines:
    """Prints a line every ``every`` iterations, and at the end the last iteration's line
    unless it was printed already (a fit may end early, so the end is known only after)."""

    def __init__(self, every: int, loss_name: str) -> None:
        self.every = every
        self.loss_name = loss_name
        self.last: Report | None = None
        self.printed = 0

    def __call__(self, report: Report) -> None:
        self.last = report
        if report.iteration % self.every == 0:
            self._print(report)

    def finish(self) -> None:
        if self.last is not None and self.last.iteration != self.printed:
            self._print(self.last)

    def _print(self, report: Report) -> None:
        # print writes to sys.stdout as it is at the call, which a notebook or a test may
        # have replaced.
        print(progress_line(report, self.loss_name), flush=True)
        self.printed = report.iteration


@dataclass(frozen=True)
class FitRecord:
    """What a fit measured besides the model: the training loss after every iteration
    (None unless recorded) and the feature importances per column of the core's matrix."""

    training_loss: list[float] | None
    core_importances: NDArray[np.float64]


def fit_with_reports(
    core: Any,
    X: NDArray[np.float64],
    y: NDArray[Any],
    weights: NDArray[np.float64] | None,
    X_val: NDArray[np.float64] | None,
    y_val: NDArray[Any] | None,
    params: dict[str, Any],
    loss_name: str,
) -> FitRecord:
    """Fit ``core`` on the rows it trains on, reporting as ``params`` ask (``verbose``
    names the loss ``loss_name``); the core measures the feature importances as the trees grow.

    Without ``verbose``, ``record_training_loss`` or an observer the core gets no
    callback, so such a fit costs what the core's own fit costs. A KeyboardInterrupt
    (or any exception of a signal handler or an observer) ends the fit and leaves
    ``core`` unfitted.
    """
    verbose = params["verbose"]
    lines = _ProgressLines(VERBOSE_EVERY if verbose == 1 else 1, loss_name) if verbose > 0 else None
    observer = _FIT_OBSERVER.get()
    record = bool(params["record_training_loss"]) or verbose > 0
    training: list[float] | None = [] if record else None
    callback: FitObserver | None = None
    if lines is not None or observer is not None or training is not None:

        def callback(report: Report) -> None:
            if training is not None:
                training.append(float(report.training_loss))
            if lines is not None:
                lines(report)
            if observer is not None:
                observer(report)

    # By name, so that a split mode of the package's own reaches the core; for the core's four
    # modes the model is the one the core's own split_mode gives.
    importances = _ardentree_core.fit_with_strategy(
        core,
        X,
        y,
        weights,
        X_val,
        y_val,
        params["early_stopping_rounds"],
        params["time_limit"],
        strategy=params["split_mode"],
        callback=callback,
        record_training_loss=record,
        measure_importance=True,
    )
    if lines is not None:
        lines.finish()
    return FitRecord(training, importances)
