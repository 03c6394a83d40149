"""Ardentree: gradient-boosted trees with oblique (hyperplane) splits.

``ArdentreeClassifier`` and ``ArdentreeRegressor`` are scikit-learn estimators over the
native core ``_ardentree_core``; ``load_model`` reads a file written by ``save_model``
without knowing its class in advance.
"""

from __future__ import annotations

import os
from typing import Any

__version__ = "0.1.0"

from ._estimators import ArdentreeClassifier, ArdentreeRegressor  # noqa: E402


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
        If the file cannot be read.
    ValueError
        If the file is not an intact Ardentree model file.
    """
    from ._io import load_estimator

    est: Any = load_estimator(path)
    return est


__all__ = ["ArdentreeClassifier", "ArdentreeRegressor", "load_model", "__version__"]
