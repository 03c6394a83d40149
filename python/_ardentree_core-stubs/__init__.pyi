"""
Native core of Ardentree gradient boosting.
"""

from __future__ import annotations

import collections.abc
import types
import typing

import numpy
import numpy.typing

__all__: list[str] = [
    "ArdentreeClassifierCore",
    "ArdentreeRegressorCore",
    "add_iteration_scores",
    "apply",
    "contributions",
    "feature_importances",
    "fit_boosted",
    "fit_hist",
    "fit_hist_shards",
    "fit_with_callback",
    "hist_shard_answer",
    "hist_shard_open",
    "initial_scores",
    "inverse_link",
    "labels_from_scores",
    "leaf_statistics",
    "leaf_statistics_shape",
    "losses",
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
def contributions(
    estimator: ArdentreeClassifierCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    leaf_statistics: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> numpy.typing.NDArray[numpy.float64]:
    """
    Each feature's contribution to the raw scores of the rows X.

    A float64 array (n_rows, n_outputs, n_features + 1), n_outputs as in trees(estimator):
    for every row and raw output, one value per feature and the bias last, adding up to the
    row's raw score (the regressor's predict, the classifier's decision_function) up to
    rounding. leaf_statistics is what leaf_statistics(estimator, X_ref) returns for reference
    rows X_ref (the training rows, say): a node's expected value is the cover-weighted mean of
    the leaf values below it, and the bias is the initial score plus step times the expected
    value of every root. At each node of a row's path, the change from the node's expected value
    to that of the child the row takes goes to the features in proportion to
    w_j x_j - w_j m_j, m being the mean reference row of the other child (which lies on the
    other side of the hyperplane, so the terms never add up to zero); an axis split gives all of
    it to its feature, and a feature of weight 0 takes nothing. Where those terms cannot be
    used (no finite reference row on the other side, a score that is not finite), the change
    goes in equal parts to the features whose term w_j x_j is not finite, else to those of
    non-zero weight, else to the bias. Costs O(depth x n_features) per row and tree.
    """

@typing.overload
def contributions(
    estimator: ArdentreeRegressorCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    leaf_statistics: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> numpy.typing.NDArray[numpy.float64]: ...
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
def fit_boosted(
    estimator: ArdentreeClassifierCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    y: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    sample_weight: numpy.typing.ArrayLike | None = None,
    eval_sets: collections.abc.Sequence = (),
    early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
    time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    *,
    loss: str | None = None,
    loss_params: dict | None = None,
    objective: collections.abc.Callable | None = None,
    init_score: numpy.typing.ArrayLike | None = None,
    callback: collections.abc.Callable | None = None,
    evaluate: collections.abc.Callable | None = None,
    record_training_loss: bool = False,
    measure_importance: bool = False,
    strategy: str | None = None,
) -> dict:
    """
    Fit an estimator with a named loss or a callable objective, from given raw scores, with
    several evaluation sets.

    X, y and sample_weight are checked as by the member fit (a classifier's y holds class indices,
    and its messages name y_idx). eval_sets is a sequence of (X_val, y_val[, weight[,
    start_scores]]) tuples, each checked as the member fit checks X_val and y_val; every set is
    scored after every iteration and early stopping watches the last one. loss names an entry of
    losses() for the estimator's task (default: squared_error, log_loss) and loss_params gives
    its parameters by name (None: chosen from the data, where the table allows it); the targets
    are checked against the loss (y >= 0 for poisson, say).

    objective, instead of a loss, is called once per iteration as objective(raw) with the
    training rows' raw scores, (n,) or (n, K), and returns (gradient, hessian) of that shape: the
    gradient dL/dF and second derivative of the row's loss, before any sample weight (the learner
    weighs them). Each tree is fitted to minus the gradient, negated exactly, so the gradients of
    a built-in loss give its model bit for bit. Everything else (initial scores, leaf limit, tree
    scale, the mean loss early stopping watches) is the task's default loss's.

    init_score (shaped as the raw scores) is where the training rows start instead of the loss's
    initial scores, and an evaluation set's start_scores where its rows start; the model then
    holds its own trees alone, its initial scores 0, so that its raw predictions are to be added
    to those start scores.

    callback(report) is called after every iteration as for fit_with_callback. evaluate, when
    given, is called after every iteration, before early stopping decides, as
    evaluate(iteration, scores, losses): the raw scores of every evaluation set and the loss's
    mean loss on each (weighted where the set has weights); a number it returns (lower is better)
    is what early stopping watches in place of the last set's mean loss, None keeps that.

    strategy, when given, names the searches that choose each node's split in place of the
    estimator's split_mode: one of split_strategies(), the estimator's four split modes and
    "multi", which only a fit by name reaches (the axis search over a random sqrt(d) of the
    features against floor(sqrt(d)) SEFR directions on random 2-3-feature subsets and
    floor(sqrt(d)) sparse +-1 projections on 2 features, each feature of a projection scaled by
    its range over X; fitted and screened on at most 1024 rows of a node, the winner scored on
    all of them). The estimator's parameters, split_mode included, are stored as they are;
    prediction does not depend on the strategy. An unknown name raises ValueError before
    anything else is checked. A strategy of the four modes grows the trees the estimator's
    split_mode set to it grows, byte for byte.

    Returns a dict: importance (as fit_with_callback returns it), eval_losses (per set, the mean
    loss after every iteration), loss (its name, "custom" for an objective) and loss_params (its
    parameters as used). A fit that ends with an exception leaves the estimator as it was.
    """

@typing.overload
def fit_boosted(
    estimator: ArdentreeRegressorCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    sample_weight: numpy.typing.ArrayLike | None = None,
    eval_sets: collections.abc.Sequence = (),
    early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
    time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    *,
    loss: str | None = None,
    loss_params: dict | None = None,
    objective: collections.abc.Callable | None = None,
    init_score: numpy.typing.ArrayLike | None = None,
    callback: collections.abc.Callable | None = None,
    evaluate: collections.abc.Callable | None = None,
    record_training_loss: bool = False,
    measure_importance: bool = False,
    strategy: str | None = None,
) -> dict: ...
@typing.overload
def fit_hist(
    estimator: ArdentreeClassifierCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    y: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    sample_weight: numpy.typing.ArrayLike | None = None,
    X_val: numpy.typing.ArrayLike | None = None,
    y_val: numpy.typing.ArrayLike | None = None,
    early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
    time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    *,
    max_bins: typing.SupportsInt | typing.SupportsIndex = 255,
    projection_bins: typing.SupportsInt | typing.SupportsIndex = 64,
    callback: collections.abc.Callable | None = None,
    record_training_loss: bool = False,
    measure_importance: bool = False,
) -> typing.Any:
    """
    Fit an estimator with the binned learner, reporting after every iteration.

    The arguments, their checks and their order are those of fit_with_callback, and so is the
    reporting (callback, record_training_loss, measure_importance); max_bins (2 to 255) bounds the
    bins of each feature, projection_bins (2 to 65536) those of a node's projection histogram. Sample weights must be finite and non-negative. Every feature is cut once
    into bins at the quantiles of a sample of the rows chosen by row index; each node's split is
    searched over histograms of those bins (the axis search over every feature, the SEFR direction
    from the bins' representative values) and its threshold over a histogram of the rows' raw
    projections, so that training divides the rows exactly as prediction routes them. The sums are
    exact integers on a grid, so the model is the one fit_hist_shards grows from the same rows
    spread over any number of shards. In split modes hybrid and hybrid_sampled the axis search runs
    over every feature. A fit that ends with an exception leaves the estimator exactly as it was.
    """

@typing.overload
def fit_hist(
    estimator: ArdentreeRegressorCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    y: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    sample_weight: numpy.typing.ArrayLike | None = None,
    X_val: numpy.typing.ArrayLike | None = None,
    y_val: numpy.typing.ArrayLike | None = None,
    early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
    time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    *,
    max_bins: typing.SupportsInt | typing.SupportsIndex = 255,
    projection_bins: typing.SupportsInt | typing.SupportsIndex = 64,
    callback: collections.abc.Callable | None = None,
    record_training_loss: bool = False,
    measure_importance: bool = False,
) -> typing.Any: ...
@typing.overload
def fit_hist_shards(
    estimator: ArdentreeClassifierCore,
    exchange: collections.abc.Callable,
    n_features: typing.SupportsInt | typing.SupportsIndex,
    n_classes: typing.SupportsInt | typing.SupportsIndex,
    X_val: numpy.typing.ArrayLike | None = None,
    y_val: numpy.typing.ArrayLike | None = None,
    early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
    time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    *,
    max_bins: typing.SupportsInt | typing.SupportsIndex = 255,
    projection_bins: typing.SupportsInt | typing.SupportsIndex = 64,
    callback: collections.abc.Callable | None = None,
    record_training_loss: bool = False,
    measure_importance: bool = False,
) -> typing.Any:
    """
    Fit an estimator with the binned learner over rows held by shards.

    exchange(request) is called once per round with the request's bytes and must return a list
    of every shard's reply, hist_shard_answer(shard, request) on each (in any order). X has
    n_features columns; the validation set and its checks, the reporting and max_bins are those of
    fit_hist, and for a classifier n_classes is its class count. The model is, bit for bit, the
    one fit_hist grows from all the rows in one array, however they are spread over the shards
    (only a recorded training loss may differ in its last digits). An exception of exchange ends
    the fit and leaves the estimator as it was.
    """

@typing.overload
def fit_hist_shards(
    estimator: ArdentreeRegressorCore,
    exchange: collections.abc.Callable,
    n_features: typing.SupportsInt | typing.SupportsIndex,
    X_val: numpy.typing.ArrayLike | None = None,
    y_val: numpy.typing.ArrayLike | None = None,
    early_stopping_rounds: typing.SupportsInt | typing.SupportsIndex = 0,
    time_limit: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    *,
    max_bins: typing.SupportsInt | typing.SupportsIndex = 255,
    projection_bins: typing.SupportsInt | typing.SupportsIndex = 64,
    callback: collections.abc.Callable | None = None,
    record_training_loss: bool = False,
    measure_importance: bool = False,
) -> typing.Any: ...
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
def hist_shard_answer(shard: types.CapsuleType, request: bytes) -> bytes:
    """
    A shard's reply to one request of fit_hist_shards, both as bytes.
    """

def hist_shard_open(
    X_blocks: list,
    first_rows: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex],
    y: numpy.ndarray,
    sample_weight: typing.Any,
    n_total: typing.SupportsInt | typing.SupportsIndex,
    n_classes: typing.SupportsInt | typing.SupportsIndex,
    subsample: typing.SupportsFloat | typing.SupportsIndex,
    random_state: typing.SupportsInt | typing.SupportsIndex,
) -> types.CapsuleType:
    """
    The training rows one process holds, for fit_hist_shards.

    X_blocks are 2-D float64 arrays of rows, block b holding rows first_rows[b] onwards of the
    whole training set of n_total rows; y and sample_weight (or None) give one value per row, in
    block order. n_classes is 0 for a regressor (y its targets) and the classifier's class count
    otherwise (y class indices). subsample and random_state are the estimator's: each shard
    replays the fit's draw of every iteration's rows. The arrays are read in place and kept alive
    with the shard.
    """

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
def inverse_link(
    loss: str, scores: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]
) -> numpy.typing.NDArray[numpy.float64]:
    """
    Predictions from raw scores under a loss's link.

    scores is (n,) for a one-output loss (its link applied to every value) or, for log_loss,
    (n, K) raw class scores (the renormalised softmax of each row). The one place raw scores
    become predictions: exp for the log-link losses, the identity for the others.
    """

def labels_from_scores(
    estimator: ArdentreeClassifierCore,
    scores: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> numpy.typing.NDArray[numpy.int64]:
    """
    Class indices from raw scores shaped as decision_function returns them, exactly as predict chooses them (the highest probability, the lowest index on ties).
    """

@typing.overload
def leaf_statistics(
    estimator: ArdentreeClassifierCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    sample_weight: numpy.typing.ArrayLike | None = None,
) -> numpy.typing.NDArray[numpy.float64]:
    """
    What the rows X (with sample_weight, 1.0 each when None) tell of every leaf.

    A float64 array (n_leaves, n_features + 2): one row per leaf of the trees of
    trees(estimator), tree by tree and, within a tree, in node order. Column 0 is the leaf's
    cover, the sum of the weights of the rows of X that reach it (routed as prediction routes
    them); column 1 the same over the rows whose features are all finite; columns 2 and on the
    weighted mean of each feature over those rows (0.0 when there are none). contributions
    reads the expected value and mean row of every node from them. sample_weight must be finite
    and non-negative.
    """

@typing.overload
def leaf_statistics(
    estimator: ArdentreeRegressorCore,
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    sample_weight: numpy.typing.ArrayLike | None = None,
) -> numpy.typing.NDArray[numpy.float64]: ...
@typing.overload
def leaf_statistics_shape(estimator: ArdentreeClassifierCore) -> tuple:
    """
    The shape (n_leaves, n_features + 2) of leaf_statistics(estimator, ...), without
    measuring: what they would cost before they are made.
    """

@typing.overload
def leaf_statistics_shape(estimator: ArdentreeRegressorCore) -> tuple: ...
def losses() -> list:
    """
    The loss table: every loss the fits take by name.

    A list of dicts, regression losses first: name; task ("regression" or "classification");
    link (how raw scores become predictions: "identity", "log" or "logit", the logit becoming a
    softmax for three classes or more); metric (the name its mean loss is reported under); help;
    parameters, a list of {name, default, low, high, help}, every value lying strictly between
    low and high, a default of None meaning chosen from the data.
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
    The names fit_boosted's strategy takes, in a fixed order: the four split modes first.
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
