"""The state a fit leaves behind, as one object.

A fit builds a ``FittedModel`` from its results and publishes it with one assignment, and
every reader (each prediction method, staged predictions, inspection, ``save_model``,
pickling, the Dask module) takes one reference to it before it reads anything. A
prediction that runs while another thread refits the estimator therefore uses the old
model or the new one, whole: never the new trees with the old encoder, or the old column
count with the new feature names. Nothing in it changes after the fit.
"""

from __future__ import annotations

from dataclasses import dataclass, fields
from typing import Any

import numpy as np
from numpy.typing import NDArray

from ._preprocess import Preprocessor


@dataclass(frozen=True, eq=False)
class FittedModel:
    """A fitted estimator's state: the core, the preprocessing and every fitted attribute.

    ``params`` are the estimator's parameters as the fit checked and used them (plain
    values; ``random_state`` the seed a generator gave), which a model file records.
    ``classes`` is None for a regressor; ``feature_names_in``, ``best_score`` and
    ``feature_importances`` are None where the estimator has no such attribute (no
    names in X; a model from a file of a format that did not store them). ``loss`` is the
    loss of the core's table (or "custom") as the fit used it.
    """

    core: Any
    preprocessor: Preprocessor
    params: dict[str, Any]
    n_features_in: int
    feature_names_in: NDArray[np.object_] | None
    classes: NDArray[Any] | None
    # The seed the core was fitted with (random_state resolved).
    seed: int
    best_iteration: int
    validation_loss: NDArray[np.float64]
    evals_result: dict[str, dict[str, list[float]]]
    best_score: dict[str, dict[str, float]] | None
    feature_importances: NDArray[np.float64] | None
    # The loss as the fit used it ("custom" for a callable), which decides how raw scores
    # become predictions, and its parameters as used (a delta chosen from the data).
    loss: str
    loss_params: dict[str, Any]
    # Rows held out by validation_fraction, for the command line's report.
    n_validation_rows: int = 0
    # What predict_contributions measures against: the leaf statistics of the training rows
    # (None for a model from a file or pickle made before they were kept).
    leaf_statistics: NDArray[np.float64] | None = None

    @property
    def labels(self) -> NDArray[Any]:
        """``classes``, of a classifier's state."""
        assert self.classes is not None, "a regressor's state has no classes"
        return self.classes

    def core_feature_names(self) -> list[str]:
        """A name for each column of the core's matrix: the input column's name (``x<j>``
        when fit saw no names), ``"<name>_observed"`` for a missing-value indicator, and
        ``"<name>=<level>"`` or ``"<name>=infrequent"`` for a one-hot column."""
        names = self.feature_names_in
        if names is None:
            return self.preprocessor.core_feature_names(
                [f"x{j}" for j in range(self.n_features_in)]
            )
        return self.preprocessor.core_feature_names([str(name) for name in names])

    def __reduce__(self) -> tuple[Any, tuple[Any, ...]]:
        # The core has no pickle support of its own; its byte stream stands in for it.
        values = {f.name: getattr(self, f.name) for f in fields(self) if f.name != "core"}
        return (_unpickled, (type(self.core), self.core.to_bytes(), values))


def _unpickled(core_class: Any, core_bytes: bytes, values: dict[str, Any]) -> FittedModel:
    return FittedModel(core=core_class.from_bytes(core_bytes), **values)
