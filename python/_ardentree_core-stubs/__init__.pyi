"""
Native core of Ardentree gradient boosting.
"""

from __future__ import annotations

import typing

import numpy
import numpy.typing

__all__: list[str] = ["ArdentreeClassifierCore", "ArdentreeRegressorCore"]

class ArdentreeClassifierCore:
    @staticmethod
    def from_bytes(arg0: bytes) -> ArdentreeClassifierCore: ...
    def __init__(
        self,
        n_estimators: typing.SupportsInt | typing.SupportsIndex = 100,
        learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.1,
        max_depth: typing.SupportsInt | typing.SupportsIndex = 3,
        min_samples_leaf: typing.SupportsInt | typing.SupportsIndex = 10,
        min_samples_split: typing.SupportsInt | typing.SupportsIndex = 2,
        subsample: typing.SupportsFloat | typing.SupportsIndex = 1.0,
        split_mode: typing.Literal[
            "sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"
        ] = "hybrid_sampled",
        reg_lambda: typing.SupportsFloat | typing.SupportsIndex = 0.0,
        random_state: typing.SupportsInt | typing.SupportsIndex = 0,
    ) -> None: ...
    def decision_function(
        self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
    ) -> numpy.typing.NDArray[numpy.float64]: ...
    def fit(
        self,
        X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
        y_idx: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
        sample_weight: numpy.typing.ArrayLike | None = None,
        X_val: numpy.typing.ArrayLike | None = None,
        y_val_idx: numpy.typing.ArrayLike | None = None,
        early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
        time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    ) -> None: ...
    def model_size_bytes(self) -> int: ...
    def predict(
        self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
    ) -> numpy.typing.NDArray[numpy.int64]: ...
    def predict_proba(
        self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
    ) -> numpy.typing.NDArray[numpy.float64]: ...
    def to_bytes(self) -> bytes: ...
    @property
    def best_iteration(self) -> int: ...
    @property
    def fitted(self) -> bool: ...
    @property
    def n_classes(self) -> int: ...
    @property
    def n_features_in(self) -> int: ...
    @property
    def validation_loss(self) -> list[float]: ...

class ArdentreeRegressorCore:
    @staticmethod
    def from_bytes(arg0: bytes) -> ArdentreeRegressorCore: ...
    def __init__(
        self,
        n_estimators: typing.SupportsInt | typing.SupportsIndex = 100,
        learning_rate: typing.SupportsFloat | typing.SupportsIndex = 0.1,
        max_depth: typing.SupportsInt | typing.SupportsIndex = 3,
        min_samples_leaf: typing.SupportsInt | typing.SupportsIndex = 10,
        min_samples_split: typing.SupportsInt | typing.SupportsIndex = 2,
        subsample: typing.SupportsFloat | typing.SupportsIndex = 1.0,
        split_mode: typing.Literal[
            "sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"
        ] = "hybrid_sampled",
        reg_lambda: typing.SupportsFloat | typing.SupportsIndex = 0.0,
        random_state: typing.SupportsInt | typing.SupportsIndex = 0,
    ) -> None: ...
    def fit(
        self,
        X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
        y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
        sample_weight: numpy.typing.ArrayLike | None = None,
        X_val: numpy.typing.ArrayLike | None = None,
        y_val: numpy.typing.ArrayLike | None = None,
        early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
        time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    ) -> None: ...
    def model_size_bytes(self) -> int: ...
    def predict(
        self, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
    ) -> numpy.typing.NDArray[numpy.float64]: ...
    def to_bytes(self) -> bytes: ...
    @property
    def best_iteration(self) -> int: ...
    @property
    def fitted(self) -> bool: ...
    @property
    def n_features_in(self) -> int: ...
    @property
    def validation_loss(self) -> list[float]: ...
