"""Native core of Ardentree gradient boosting."""

import numpy as np
from numpy.typing import ArrayLike, NDArray

class ArdentreeClassifierCore:
    def __init__(
        self,
        n_estimators: int = 100,
        learning_rate: float = 0.1,
        max_depth: int = 3,
        min_samples_leaf: int = 10,
        min_samples_split: int = 2,
        subsample: float = 1.0,
        split_mode: str | bytes = "hybrid_sampled",
        reg_lambda: float = 0.0,
        random_state: int = 0,
    ) -> None: ...
    def fit(
        self,
        X: ArrayLike,
        y_idx: ArrayLike,
        sample_weight: ArrayLike | None = None,
        X_val: ArrayLike | None = None,
        y_val_idx: ArrayLike | None = None,
        early_stopping_rounds: int = 0,
        time_limit: float = 0.0,
    ) -> None: ...
    @property
    def validation_loss(self) -> list[float]: ...
    @property
    def best_iteration(self) -> int: ...
    def predict(self, X: ArrayLike) -> NDArray[np.int64]: ...
    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]: ...
    def decision_function(self, X: ArrayLike) -> NDArray[np.float64]: ...
    @property
    def fitted(self) -> bool: ...
    @property
    def n_features_in(self) -> int: ...
    @property
    def n_classes(self) -> int: ...
    def model_size_bytes(self) -> int: ...
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: bytes, /) -> ArdentreeClassifierCore: ...

class ArdentreeRegressorCore:
    def __init__(
        self,
        n_estimators: int = 100,
        learning_rate: float = 0.1,
        max_depth: int = 3,
        min_samples_leaf: int = 10,
        min_samples_split: int = 2,
        subsample: float = 1.0,
        split_mode: str | bytes = "hybrid_sampled",
        reg_lambda: float = 0.0,
        random_state: int = 0,
    ) -> None: ...
    def fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        sample_weight: ArrayLike | None = None,
        X_val: ArrayLike | None = None,
        y_val: ArrayLike | None = None,
        early_stopping_rounds: int = 0,
        time_limit: float = 0.0,
    ) -> None: ...
    @property
    def validation_loss(self) -> list[float]: ...
    @property
    def best_iteration(self) -> int: ...
    def predict(self, X: ArrayLike) -> NDArray[np.float64]: ...
    @property
    def fitted(self) -> bool: ...
    @property
    def n_features_in(self) -> int: ...
    def model_size_bytes(self) -> int: ...
    def to_bytes(self) -> bytes: ...
    @staticmethod
    def from_bytes(data: bytes, /) -> ArdentreeRegressorCore: ...
