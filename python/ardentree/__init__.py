"""Ardentree: gradient-boosted trees with oblique (hyperplane) splits.

``ArdentreeClassifier`` and ``ArdentreeRegressor`` are scikit-learn estimators over the
native core ``_ardentree_core``; ``load_model`` reads a file written by ``save_model``
without knowing its class in advance; ``plot_importance`` and ``plot_metric`` draw a fitted
model's feature importances and loss curves with matplotlib.
"""

from __future__ import annotations

import os
from typing import Any

from ._estimators import ArdentreeClassifier, ArdentreeRegressor
from ._io import load_estimator
from ._version import __version__
from .plotting import plot_importance, plot_metric


def load_model(path: str | os.PathLike[str]) -> ArdentreeClassifier | ArdentreeRegressor:
    """Read a model file written by ``save_model``, whichever estimator class it holds.

    Parameters
    ----------
    path : str or path-like
        A model file.

    Returns
    -------
    ArdentreeClassifier or ArdentreeRegressor
        The fitted estimator.

    Raises
    ------
    OSError
        If the file cannot be read (FileNotFoundError if it does not exist).
    ValueError
        If the file is not a regular file (a directory, a FIFO, a device) or not an intact
        Ardentree model file; the message starts with the path.
    """
    est: Any = load_estimator(path)
    return est


__all__ = [
    "ArdentreeClassifier",
    "ArdentreeRegressor",
    "load_model",
    "plot_importance",
    "plot_metric",
    "__version__",
]
