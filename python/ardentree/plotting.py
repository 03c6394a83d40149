"""Plots of a fitted model: its feature importances and its loss curves.

matplotlib is an optional dependency (the ``plot`` extra): it is imported when a plot is
drawn, and its absence is reported then, with the line that installs it.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from sklearn.utils.validation import check_is_fitted


def _pyplot(function: str) -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError(
            f"{function} needs matplotlib: pip install matplotlib (or 'ardentree[plot]')"
        ) from None
    return plt


def _axes(ax: Any, function: str) -> Any:
    plt = _pyplot(function)
    if ax is None:
        _, ax = plt.subplots()
    return ax


def plot_importance(model: Any, max_features: int = 20, ax: Any = None) -> Any:
    """Draw the feature importances of a fitted model as horizontal bars.

    Parameters
    ----------
    model : ArdentreeClassifier or ArdentreeRegressor
        A fitted model with ``feature_importances_``.
    max_features : int, default=20
        Draw the features with the largest importances, at most this many, the largest
        at the top. Features of equal importance keep their column order.
    ax : matplotlib Axes, default=None
        Where to draw; a new figure's Axes when None.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on.

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    ValueError
        If ``max_features`` is not a positive integer.
    AttributeError
        If the model has no feature importances (see ``feature_importances_``).
    """
    if isinstance(max_features, bool) or not isinstance(max_features, (int, np.integer)):
        raise ValueError(f"max_features must be a positive integer, got {max_features!r}")
    if max_features < 1:
        raise ValueError(f"max_features must be a positive integer, got {max_features!r}")
    check_is_fitted(model)
    importances = model.feature_importances_
    names = getattr(model, "feature_names_in_", None)
    if names is None:
        names = [f"x{j}" for j in range(len(importances))]
    # A stable sort of the negated values: the largest first, ties in column order.
    order = np.argsort(-importances, kind="stable")[:max_features]
    ax = _axes(ax, "plot_importance")
    # barh draws its first bar at the bottom; reversed, the largest is at the top.
    shown = order[::-1]
    ax.barh(np.arange(len(shown)), importances[shown])
    ax.set_yticks(np.arange(len(shown)), [str(names[j]) for j in shown])
    ax.set_xlabel("importance (share of the splits)")
    ax.set_title("Feature importance")
    return ax


def plot_metric(model: Any, ax: Any = None) -> Any:
    """Draw the loss curves a fit recorded in ``evals_result_``, against the iteration.

    One line per recorded data set (training, validation); with a validation set, a
    dashed vertical line marks the iteration the model keeps (``best_iteration_``). The
    iteration axis has its ticks on whole numbers.

    Parameters
    ----------
    model : ArdentreeClassifier or ArdentreeRegressor
        A fitted model.
    ax : matplotlib Axes, default=None
        Where to draw; a new figure's Axes when None.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on.

    Raises
    ------
    ImportError
        If matplotlib is not installed.
    ValueError
        If the fit recorded no loss: it had no validation set and neither ``verbose``
        nor ``record_training_loss`` asked for the training loss.
    """
    check_is_fitted(model)
    history = model.evals_result_
    if not history:
        raise ValueError(
            "the model recorded no loss to plot: fit it with a validation set "
            "(validation_fraction or eval_set), or with record_training_loss=True"
        )
    ax = _axes(ax, "plot_metric")
    names = set()
    for data_set, losses in history.items():
        for name, values in losses.items():
            names.add(name)
            ax.plot(np.arange(1, len(values) + 1), values, label=f"{data_set} {name}")
    if "validation" in history:
        ax.axvline(model.best_iteration_, color="grey", linestyle="--", label="iteration kept")
    # Iterations are whole numbers: a short history would otherwise get ticks at 1.5, 2.5.
    from matplotlib.ticker import MaxNLocator

    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel("iteration")
    ax.set_ylabel(", ".join(sorted(names)))
    ax.legend()
    return ax
