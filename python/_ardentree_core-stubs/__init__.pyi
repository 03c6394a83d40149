"""
Native core of Ardentree gradient boosting.
"""

from __future__ import annotations

import collections.abc
import typing

import numpy
import numpy.typing

__all__: list[str] = [
    "ArdentreeClassifierCore",
    "ArdentreeRegressorCore",
    "add_iteration_scores",
    "apply",
    "feature_importances",
    "fit_with_callback",
    "fit_with_strategy",
    "initial_scores",
    "labels_from_scores",
    "n_iterations",
    "proba_from_scores",
    "split_strategies",
    "trees",
]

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
            "sefr_only", "axis_fallback", "hybrid_sampled", "hybrid", "multi"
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
            "sefr_only", "axis_fallback", "hybrid_sampled", "hybrid", "multi"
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

@typing.overload
def add_iteration_scores(
    estimator: ArdentreeClassifierCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    scores: typing.Any,
    start: typing.SupportsInt | typing.SupportsIndex,
    end: typing.SupportsInt | typing.SupportsIndex,
) -> None:
    """
    Add the trees of iterations [start, end) to scores, in place.

    scores must be a writable C-contiguous float64 NumPy array shaped like initial_scores(estimator,
    X); each tree is added as prediction adds it, so the scores after adding [0, m) to the initial
    scores are exactly those of the model cut to m iterations. 0 <= start <= end <=
    n_iterations(estimator).
    """

@typing.overload
def add_iteration_scores(
    estimator: ArdentreeRegressorCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    scores: typing.Any,
    start: typing.SupportsInt | typing.SupportsIndex,
    end: typing.SupportsInt | typing.SupportsIndex,
) -> None: ...
@typing.overload
def apply(
    estimator: ArdentreeClassifierCore, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
) -> numpy.typing.NDArray[numpy.int32]:
    """
    The index of the leaf each row reaches in each tree, an int32 array (n_rows, n_trees) with the trees in the order of trees(estimator); -1 for an empty tree.
    """

@typing.overload
def apply(
    estimator: ArdentreeRegressorCore, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
) -> numpy.typing.NDArray[numpy.int32]: ...
@typing.overload
def feature_importances(
    estimator: ArdentreeClassifierCore, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
) -> numpy.typing.NDArray[numpy.float64]:
    """
    Each feature's share of the splits, measured on the rows X (the training rows).

    Every row is routed through every tree as prediction routes it. An internal node that m rows
    reach gives feature j the share m * |w_j| r_j / sum_k |w_k| r_k, r_j being the range (largest
    minus smallest) of feature j's finite values among those rows (0 with none); an axis split
    gives all m to its feature. Other nodes whose denominator is 0 or not finite give nothing. The result sums to 1, or is all
    zeros when no node gave anything (no split, or no rows).
    """

@typing.overload
def feature_importances(
    estimator: ArdentreeRegressorCore, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
) -> numpy.typing.NDArray[numpy.float64]: ...
@typing.overload
def fit_with_callback(
    estimator: ArdentreeClassifierCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    y: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    sample_weight: numpy.typing.ArrayLike | None = None,
    X_val: numpy.typing.ArrayLike | None = None,
    y_val: numpy.typing.ArrayLike | None = None,
    early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
    time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    *,
    callback: collections.abc.Callable | None = None,
    record_training_loss: bool = False,
    measure_importance: bool = False,
) -> typing.Any:
    """
    Fit an estimator as its fit member does, reporting after every iteration.

    The arguments, their checks, their order and their messages are those of the member fit
    (for a classifier, y and y_val hold class indices and the messages name them y_idx and
    y_val_idx); the model learned is the same, byte for byte. After every iteration a pending
    signal ends the fit with the exception its handler raises (KeyboardInterrupt for Ctrl-C);
    then callback(report) is called with an IterationReport named tuple (iteration,
    n_estimators, elapsed_seconds, validation_loss or None, training_loss or None,
    best_iteration). An exception from the callback ends the fit and propagates. A fit that
    ends with an exception leaves the estimator exactly as it was.

    record_training_loss asks for the mean training loss in every report, at the cost of one
    pass over the training rows per iteration; without a callback nothing is computed.

    With measure_importance, returns the feature importances of the trees kept, measured while
    they grow (None otherwise): per feature, the sum over every internal node of every kept tree
    of rows * |w_j| r_j / sum_k |w_k| r_k, where rows is how many of the rows the tree was grown
    on reach the node (all training rows unless subsample < 1), w the node's weights and r_j the
    range (largest minus smallest) of feature j's finite values among those rows, the scale the
    node's SEFR search works in; an axis split gives all its rows to its feature. Divided by
    their total, so that they sum to 1 (all zeros when no node split). Measuring reads only the
    ranges the search has already found.
    """

@typing.overload
def fit_with_callback(
    estimator: ArdentreeRegressorCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    sample_weight: numpy.typing.ArrayLike | None = None,
    X_val: numpy.typing.ArrayLike | None = None,
    y_val: numpy.typing.ArrayLike | None = None,
    early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
    time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    *,
    callback: collections.abc.Callable | None = None,
    record_training_loss: bool = False,
    measure_importance: bool = False,
) -> typing.Any: ...
@typing.overload
def fit_with_strategy(
    estimator: ArdentreeClassifierCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    y: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    sample_weight: numpy.typing.ArrayLike | None = None,
    X_val: numpy.typing.ArrayLike | None = None,
    y_val: numpy.typing.ArrayLike | None = None,
    early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
    time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    *,
    strategy: str,
    callback: collections.abc.Callable | None = None,
    record_training_loss: bool = False,
    measure_importance: bool = False,
) -> typing.Any:
    """
    Fit an estimator as fit_with_callback does, growing its trees with a named strategy.

    strategy names the searches that choose each node's split, in place of the estimator's own
    split_mode: one of split_strategies(), the estimator's four split modes and the strategies
    that only this function reaches ("multi": the axis search over a random sqrt(d) of the
    features against floor(sqrt(d)) SEFR directions on random 2-3-feature subsets and
    floor(sqrt(d)) sparse +-1 projections on 2 features, each feature of a projection scaled by
    its range over X). Every other argument and the result are fit_with_callback's; the
    estimator's parameters, split_mode included, are stored as they are, and prediction does not
    depend on the strategy. An unknown name raises ValueError before anything is checked or fitted.
    With a strategy of the four modes the model is byte for byte that of fit_with_callback with
    the estimator's split_mode set to it.
    """

@typing.overload
def fit_with_strategy(
    estimator: ArdentreeRegressorCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    sample_weight: numpy.typing.ArrayLike | None = None,
    X_val: numpy.typing.ArrayLike | None = None,
    y_val: numpy.typing.ArrayLike | None = None,
    early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
    time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    *,
    strategy: str,
    callback: collections.abc.Callable | None = None,
    record_training_loss: bool = False,
    measure_importance: bool = False,
) -> typing.Any: ...
@typing.overload
def initial_scores(
    estimator: ArdentreeClassifierCore, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
) -> numpy.typing.NDArray[numpy.float64]:
    """
    The raw scores every row of X starts from.

    Shaped as predict (regressor) or decision_function (classifier) returns them. Adding
    iterations [0, n_iterations(estimator)) with add_iteration_scores gives those predictions
    bit for bit.
    """

@typing.overload
def initial_scores(
    estimator: ArdentreeRegressorCore, X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
) -> numpy.typing.NDArray[numpy.float64]: ...
def labels_from_scores(
    estimator: ArdentreeClassifierCore,
    scores: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> numpy.typing.NDArray[numpy.int64]:
    """
    Class indices from raw scores shaped as decision_function returns them, exactly as predict chooses them (the highest probability, the lowest index on ties).
    """

@typing.overload
def n_iterations(estimator: ArdentreeClassifierCore) -> int:
    """
    The number of iterations a fitted estimator's predictions add up.
    """

@typing.overload
def n_iterations(estimator: ArdentreeRegressorCore) -> int: ...
def proba_from_scores(
    estimator: ArdentreeClassifierCore,
    scores: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> numpy.typing.NDArray[numpy.float64]:
    """
    Class probabilities from raw scores shaped as decision_function returns them, exactly as predict_proba forms them.
    """

def split_strategies() -> list[str]:
    """
    The names fit_with_strategy takes, in a fixed order: the four split modes first.
    """

@typing.overload
def trees(estimator: ArdentreeClassifierCore) -> dict:
    """
    The trees a fitted estimator predicts with, as Python data.

    Returns a dict: n_features; n_outputs (raw scores per row); n_iterations; learning_rate;
    tree_scale; step (the factor of every tree output in the scores); init_scores (the
    n_outputs scores every row starts from); trees, a list of n_iterations * n_outputs dicts in
    evaluation order, the tree of output k at iteration i being trees[i * n_outputs + k]. Each
    tree is {root, nodes} (root -1 or no nodes: an empty tree, worth 0.0) and each node
    {is_leaf, value, bias, left, right, weights}. A row goes from an internal node to left when
    0.0 + w[0] x[0] + w[1] x[1] + ... (in feature order) + bias <= 0, and to right otherwise
    (a NaN goes right); a leaf gives value. A regressor adds base_score, a classifier n_classes.
    """

@typing.overload
def trees(estimator: ArdentreeRegressorCore) -> dict: ...
