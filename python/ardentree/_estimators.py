"""scikit-learn estimators over the native core.

The estimators hold no learning logic: they validate and convert input with
scikit-learn's utilities, map class labels to the indices 0..K-1 the core expects,
choose the validation rows, and forward to ``_ardentree_core``. What they do to the
columns of X first (missing values, categorical columns) is ``_preprocess``'s, and
reaches the rest only through ``_checked_X``, ``_core_feature_names`` and
``_core_input_columns``. Every prediction is the core's own, so a model behaves the
same through either layer.
"""

from __future__ import annotations

import numbers
import os
from collections.abc import Callable
from typing import Any, ClassVar, Literal, Self

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils import Tags, check_scalar
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import (
    _check_sample_weight,
    check_array,
    check_is_fitted,
)

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

from . import _io
from ._fitting import FitRecord, fit_with_reports
from ._inspect import ClassifierStagesMixin, InspectionMixin, RegressorStagesMixin
from ._params import (
    CLASSIFIER_PARAMETERS,
    INT32_MAX,
    PARAMETERS,
    REGRESSOR_PARAMETERS,
    Missing,
    SplitMode,
    checked_fit_params,
    core_arguments,
    parameter_constraints,
    parameters_doc,
)
from ._preprocess import Columns, Preprocessor, read_columns

# fit's eval_set: one (X_val, y_val) pair, alone or as the only item of a list.
EvalSet = tuple[ArrayLike, ArrayLike] | list[tuple[ArrayLike, ArrayLike]]
RandomState = int | np.random.RandomState | np.random.Generator | None
# categorical_features: "from_dtype", column names or indices, or None.
CategoricalFeatures = Literal["from_dtype"] | ArrayLike | None

# Largest regression target, in absolute value. Split gains square sums of weighted
# residuals: with weights of mean 1 and at most 2**31 rows, |sum| <= 2**31 * 2 * |y|max,
# so its square stays below DBL_MAX (1.8e308) while |y| < 3e144. 1e100 leaves a margin of
# 1e44 for residuals that grow during boosting.
Y_ABS_LIMIT = 1e100
# Smallest range of a non-constant regression target. The learner stops splitting a node
# whose residual mass (sum of |residual| * weight) is below 1e-15; fits degrade visibly
# once y ranges over less than about 1e-13 and learn a constant below about 1e-17.
Y_MIN_RANGE = 1e-10


def validation_rows(
    n_rows: int, fraction: float, seed: int, stratify: NDArray[Any] | None
) -> tuple[NDArray[np.intp], NDArray[np.intp]]:
    """Split ``range(n_rows)`` into sorted training and validation row indices.

    The split ``validation_fraction`` makes inside ``fit``. Both index arrays are
    sorted, so the training rows keep their original order.
    """
    # Imported here for the same reason as LabelEncoder in ArdentreeClassifier.fit.
    from sklearn.model_selection import train_test_split

    rows = np.arange(n_rows)
    # The core seeds from the two's-complement bits of a negative seed; do the same.
    train, val = train_test_split(
        rows, test_size=fraction, random_state=seed % 2**32, stratify=stratify
    )
    return np.sort(train), np.sort(val)


class _ArdentreeBase(InspectionMixin, BaseEstimator):
    """What the classifier and the regressor share: parameters, fit plumbing, pickling;
    inspection comes from InspectionMixin."""

    _core_class: ClassVar[type[ArdentreeClassifierCore] | type[ArdentreeRegressorCore]]
    # The name a model file records; subclasses keep their base's name.
    _model_name: ClassVar[str]
    # The name of the validation loss the core records, as evals_result_ reports it.
    _loss_name: ClassVar[str]
    # The fitted core, or None; a core class instance once fit has succeeded.
    _core: Any
    # What fit learned about the columns of X (fill values, indicators, categories).
    _preprocessor: Preprocessor

    def _store_arguments(self, arguments: dict[str, Any]) -> None:
        """Keep every constructor argument as given; fit checks them, as scikit-learn does."""
        for name in self._get_param_names():
            setattr(self, name, arguments[name])

    def __sklearn_tags__(self) -> Tags:
        tags = super().__sklearn_tags__()
        # NaN is imputed, refused or routed as the missing parameter says; its default
        # learns from incomplete rows.
        tags.input_tags.allow_nan = True
        return tags

    def __sklearn_is_fitted__(self) -> bool:
        return getattr(self, "_core", None) is not None

    # Fitting ---------------------------------------------------------------------------

    def _fit_core(
        self,
        X: Columns,
        y_core: NDArray[Any],
        sample_weight: ArrayLike | None,
        eval_set: EvalSet | None,
        params: dict[str, Any],
        stratify: bool,
    ) -> tuple[Any, Preprocessor, NDArray[np.float64] | None, NDArray[Any] | None, FitRecord]:
        """Choose the validation set, learn the preprocessing, build a core and fit it.

        Returns the fitted core, the preprocessing, the validation rows the core was scored
        on, as the core's matrix (None, None without a validation set), and what the fit
        measured besides the model.
        """
        n_rows, n_features = X.shape
        if n_rows > INT32_MAX or n_features > INT32_MAX:
            raise ValueError("X must have fewer than 2**31 rows and columns")
        weights = checked_sample_weight(sample_weight, X)
        fraction = params["validation_fraction"]
        val_rows: Columns | None = None
        y_val: NDArray[Any] | None = None
        if eval_set is not None:
            if fraction is not None:
                raise ValueError("give either eval_set or validation_fraction, not both")
            val_rows, y_val = self._checked_eval_set(eval_set, X.categorical_columns)
        elif fraction is not None:
            train, val = validation_rows(
                n_rows, fraction, params["random_state"], y_core if stratify else None
            )
            val_rows, y_val = X.take(val), y_core[val]
            X, y_core = X.take(train), y_core[train]
            if weights is not None:
                weights = weights[train]
                if not weights.any():
                    raise ValueError(
                        "validation_fraction leaves only rows of weight 0 for training; "
                        "use a smaller fraction"
                    )
            self._check_training_rows(y_core)
        if weights is not None:
            # The rows the core trains on, so that a validation_fraction split and an
            # eval_set of the same rows give the same model.
            weights = weights_of_mean_one(weights)
        if params["early_stopping_rounds"] > 0 and val_rows is None:
            raise ValueError(
                "early_stopping_rounds > 0 needs a validation set: "
                "set validation_fraction or pass eval_set"
            )
        # Learned from the training rows alone, after a validation_fraction split, so that
        # the validation rows score a model that has not seen them (as HistGradientBoosting
        # bins on its training part only); the validation rows then go through it too.
        names = getattr(self, "feature_names_in_", None)
        preprocessor = Preprocessor.learn(
            X,
            missing=params["missing"],
            min_frequency=params["min_samples_leaf"],
            max_categories=params["max_categories"],
            names=names,
        )
        X_core = preprocessor.transform(X, names)
        X_val = None if val_rows is None else preprocessor.transform(val_rows, names)
        if X_core.shape[1] > INT32_MAX:
            raise ValueError(
                f"X becomes {X_core.shape[1]} columns once encoded, more than the core's "
                f"{INT32_MAX}; lower max_categories"
            )
        core = self._core_class(**core_arguments(params))
        record = fit_with_reports(
            core, X_core, y_core, weights, X_val, y_val, params, self._loss_name
        )
        return core, preprocessor, X_val, y_val, record

    def _checked_eval_set(
        self, eval_set: Any, categorical: tuple[int, ...]
    ) -> tuple[Columns, NDArray[Any]]:
        # A list of pairs is the other usual form of eval_set; the core scores one set.
        if isinstance(eval_set, list):
            if len(eval_set) != 1:
                raise ValueError(
                    "eval_set takes one validation set, as (X_val, y_val) or "
                    f"[(X_val, y_val)]; got a list of {len(eval_set)} items"
                )
            eval_set = eval_set[0]
        if not isinstance(eval_set, (tuple, list)) or len(eval_set) != 2:
            raise ValueError("eval_set must be a pair (X_val, y_val) or a list of one such pair")
        X_val, _ = read_columns(self, eval_set[0], categorical=categorical, reset=False)
        if np.ndim(eval_set[1]) != 1:
            raise ValueError(f"eval_set: y_val must be 1-D, got shape {np.shape(eval_set[1])}")
        y_val = self._encode_eval_targets(eval_set[1])
        if y_val.shape[0] != X_val.shape[0]:
            raise ValueError(
                f"eval_set: X_val has {X_val.shape[0]} rows but y_val has {y_val.shape[0]}"
            )
        return X_val, y_val

    def _encode_eval_targets(self, y_val: Any) -> NDArray[Any]:
        """The one-dimensional ``y_val`` as the core takes it."""
        raise NotImplementedError

    def _validation_scores(
        self, core: Any, X_val: NDArray[np.float64], y_val: NDArray[Any]
    ) -> dict[str, float]:
        """The metrics best_score_ reports for the fitted core on the validation rows."""
        raise NotImplementedError

    def _check_training_rows(self, y_train: NDArray[Any]) -> None:
        """Hook run on the training part of a validation_fraction split."""

    def _fit_atomically(self, fit: Callable[[], None]) -> Self:
        """Run ``fit``; if it raises, put every attribute back as it was before the call.

        scikit-learn's input validation records ``n_features_in_`` and
        ``feature_names_in_`` as it goes, so a fit that fails halfway would otherwise leave
        a previously fitted model disagreeing with its own attributes. The core keeps its
        state on failure; so does the estimator around it.
        """
        saved = self.__dict__.copy()
        try:
            fit()
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(saved)
            raise
        return self

    def _store_fit(
        self,
        core: Any,
        preprocessor: Preprocessor,
        seed: int,
        X_val: NDArray[np.float64] | None,
        y_val: NDArray[Any] | None,
        record: FitRecord,
    ) -> None:
        self._core = core
        self._preprocessor = preprocessor
        # The seed actually used, for saving a model whose random_state was a generator.
        self._seed = seed
        self.best_iteration_ = int(core.best_iteration)
        losses = core.validation_loss
        self.validation_loss_ = np.asarray(losses, dtype=np.float64)
        self.evals_result_: dict[str, dict[str, list[float]]] = {}
        self.best_score_: dict[str, dict[str, float]] = {}
        # The held-out row count, for the command line's report of a validation_fraction fit.
        self._n_validation_rows = 0
        if record.training_loss is not None:
            self.evals_result_["training"] = {self._loss_name: record.training_loss}
        if X_val is not None and y_val is not None:
            self.evals_result_["validation"] = {self._loss_name: list(losses)}
            self.best_score_ = {"validation": self._validation_scores(core, X_val, y_val)}
            self._n_validation_rows = len(y_val)
        # After _core is set: the core's columns map to input columns only for a fitted model.
        self._feature_importances = self._input_importances(record.core_importances)

    def _checked_X(self, X: ArrayLike) -> NDArray[np.float64]:
        """``X`` checked against the fit and turned into the matrix the core predicts on.

        Every path that hands rows of a fitted model to the core goes through here, so that
        whatever fit did to the columns it learned from is done to these rows too.
        """
        check_is_fitted(self)
        preprocessor = self._preprocessor
        # Zero rows are allowed: the core returns empty results for them.
        columns, _ = read_columns(
            self,
            X,
            categorical=preprocessor.categorical_columns,
            reset=False,
            ensure_min_samples=0,
        )
        return preprocessor.transform(columns, getattr(self, "feature_names_in_", None))

    def _core_feature_names(self) -> list[str]:
        """A name for each column of the core's matrix: the input column's name (``x<j>``
        when fit saw no names), ``"<name>_observed"`` for a missing-value indicator, and
        ``"<name>=<level>"`` or ``"<name>=infrequent"`` for a one-hot column."""
        check_is_fitted(self)
        names = getattr(self, "feature_names_in_", None)
        if names is None:
            names = [f"x{j}" for j in range(self.n_features_in_)]
        return self._preprocessor.core_feature_names([str(name) for name in names])

    def _core_input_columns(self) -> NDArray[np.intp]:
        """For each column of the core's matrix, the input column it is made from."""
        check_is_fitted(self)
        return self._preprocessor.core_input_columns()

    # Persistence -----------------------------------------------------------------------

    def __getstate__(self) -> dict[str, Any]:
        # The core has no pickle support of its own; its byte stream stands in for it.
        state = dict(super().__getstate__())
        core = state.get("_core")
        if core is not None:
            state["_core"] = core.to_bytes()
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        # A pickle made before a parameter existed lacks it; it gets its default, as the
        # constructor of a model file of that time gives it.
        for name in self._get_param_names():
            state.setdefault(name, PARAMETERS[name].default)
        blob = state.get("_core")
        if blob is not None:
            state["_core"] = self._core_class.from_bytes(blob)
        super().__setstate__(state)

    def save_model(self, path: str | os.PathLike[str]) -> None:
        """Write the fitted model to ``path``.

        The file is written to a temporary file beside the target and renamed into place,
        so the target holds either its old content or the complete new model. A symbolic
        link is followed and its target replaced, so the link survives; a replaced file
        keeps its permission bits. An existing target that is not a regular file (such as
        ``/dev/null`` or a FIFO) is written directly.

        Parameters
        ----------
        path : str or path-like
            Destination file. An existing file is replaced.

        Raises
        ------
        sklearn.exceptions.NotFittedError
            If the estimator is not fitted.
        OSError
            If the file cannot be written; an existing file is then left as it was.
        """
        check_is_fitted(self)
        _io.save_estimator(self, path)

    @classmethod
    def load_model(cls, path: str | os.PathLike[str]) -> Self:
        """Read a model written by :meth:`save_model`.

        Parameters
        ----------
        path : str or path-like
            A model file.

        Returns
        -------
        estimator
            A fitted estimator of this class whose predictions equal those of the
            saved one bit for bit.

        Raises
        ------
        OSError
            If the file cannot be read (FileNotFoundError if it does not exist).
        ValueError
            If the file is not a regular file, is not an Ardentree model file, is corrupt,
            or holds the other estimator class; the message starts with the path.
        """
        return _io.load_estimator(path, expected=cls)


_ATTRIBUTES_DOC = """
    n_features_in_ : int
        Number of features seen in fit.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names seen in fit; defined only when X was a pandas DataFrame with
        string column names.
    best_iteration_ : int
        Number of iterations the model keeps: the best validation iteration with
        early stopping, otherwise every completed iteration.
    validation_loss_ : ndarray of shape (n_iterations,)
        Validation {loss} after every completed iteration (empty without a
        validation set). Kept by pickling and by :meth:`save_model`.
    evals_result_ : dict
        The training history, one list per data set with the loss after every
        completed iteration: ``{{"validation": {{"{loss_name}": [...]}}}}``, the history
        of ``validation_loss_``, with a validation set, and ``{{"training":
        {{"{loss_name}": [...]}}}}`` on the training rows when ``verbose > 0`` or
        ``record_training_loss`` asked for it; empty otherwise. Kept by pickling and
        by :meth:`save_model`.
    best_score_ : dict
        ``{{"validation": {{{scores}}}}}``:
        the kept model scored on the validation rows; empty without a validation set.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Each feature's share of the splits, summing to 1 (all zeros for a model
        without a split): every internal node that m training rows reach gives
        feature j the share m * abs(w_j) * r_j / sum_k abs(w_k) * r_k of its hyperplane
        weights w, r_j being the range of feature j over those rows. Measured
        at fit on the rows each tree was grown on (see the property's documentation);
        kept by pickling and by :meth:`save_model`. Models loaded from files of an
        earlier format have none and raise AttributeError saying so.
"""


def _class_doc(summary: str, names: tuple[str, ...], attributes: str) -> str:
    """A class docstring: ``summary``, the table's Parameters, then ``attributes``."""
    return f"{summary}\n{parameters_doc(names)}\n\n    Attributes\n    ----------{attributes}"


@_io.register_model_class(labelled=False, scores=("r2", "rmse"))
class ArdentreeRegressor(RegressorMixin, RegressorStagesMixin, _ArdentreeBase):
    __doc__ = _class_doc(
        """Gradient-boosted regression trees with oblique (hyperplane) splits.

    Least-squares boosting. Each internal node splits on a weighted sum of all
    features plus a bias; single-feature splits compete with the oblique ones
    according to ``split_mode``. Training runs on one thread and is deterministic:
    the same data, parameters and ``random_state`` give the same model bit for bit.
""",
        REGRESSOR_PARAMETERS,
        _ATTRIBUTES_DOC.format(
            loss="mean squared error",
            loss_name="l2",
            scores='"r2": float, "rmse": float',
        ),
    )

    _parameter_constraints: ClassVar[dict[str, list[Any]]] = parameter_constraints(
        REGRESSOR_PARAMETERS
    )
    _core_class = ArdentreeRegressorCore
    _model_name = "ArdentreeRegressor"
    _loss_name = "l2"

    def __init__(
        self,
        *,
        n_estimators: int = 100,
        learning_rate: float = 0.1,
        max_depth: int = 3,
        min_samples_leaf: int = 20,
        min_samples_split: int = 2,
        subsample: float = 1.0,
        split_mode: SplitMode = "multi",
        reg_lambda: float = 1.0,
        random_state: RandomState = 0,
        early_stopping_rounds: int = 0,
        validation_fraction: float | None = None,
        time_limit: float = 0.0,
        verbose: int = 0,
        record_training_loss: bool = False,
        missing: Missing = "impute",
        categorical_features: CategoricalFeatures = "from_dtype",
        max_categories: int = 32,
    ) -> None:
        self._store_arguments(locals())

    def fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        sample_weight: ArrayLike | None = None,
        eval_set: EvalSet | None = None,
    ) -> Self:
        """Fit the ensemble by least-squares gradient boosting.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features, numeric or categorical (see ``categorical_features``).
            Missing values (NaN) are treated as ``missing`` says; infinity is refused.
        y : array-like of shape (n_samples,)
            Finite targets of absolute value at most 1e100 (``Y_ABS_LIMIT``); unless
            constant, they must range over at least 1e-10 (``Y_MIN_RANGE``). Rescale
            targets outside these bounds: the learner's sums would overflow, or treat
            the residuals as zero.
        sample_weight : array-like of shape (n_samples,) or float, default=None
            Finite non-negative row weights, not all zero; None weighs every
            row 1. Only their ratios matter: they are divided by their mean.
        eval_set : tuple (X_val, y_val) or list of one such tuple, default=None
            An explicit validation set, as an alternative to ``validation_fraction``
            (giving both is an error). Its mean squared error after every iteration
            is recorded in ``validation_loss_`` and drives early stopping.

        Returns
        -------
        self : ArdentreeRegressor
            The fitted estimator.
        """

        def run() -> None:
            params = checked_fit_params(self)
            X_cols, y_arr = read_columns(
                self,
                X,
                y,
                categorical=None,
                declared=params["categorical_features"],
                reset=True,
                y_numeric=True,
            )
            y_arr = np.ascontiguousarray(y_arr, dtype=np.float64)
            check_target_scale(y_arr, "y", require_range=True)
            core, preprocessor, X_val, y_val, record = self._fit_core(
                X_cols, y_arr, sample_weight, eval_set, params, stratify=False
            )
            self._store_fit(core, preprocessor, params["random_state"], X_val, y_val, record)

        return self._fit_atomically(run)

    def _encode_eval_targets(self, y_val: Any) -> NDArray[np.float64]:
        y_val = check_array(y_val, ensure_2d=False, dtype=np.float64, input_name="y_val")
        # The validation loss squares these residuals too.
        check_target_scale(y_val, "eval_set: y_val", require_range=False)
        return np.ascontiguousarray(y_val)

    def _validation_scores(
        self, core: Any, X_val: NDArray[np.float64], y_val: NDArray[Any]
    ) -> dict[str, float]:
        from sklearn.metrics import r2_score, root_mean_squared_error

        pred = core.predict(X_val)
        # R^2 needs two rows to be defined; scikit-learn would warn and give NaN.
        r2 = float(r2_score(y_val, pred)) if len(y_val) >= 2 else float("nan")
        return {"r2": r2, "rmse": float(root_mean_squared_error(y_val, pred))}

    def predict(
        self, X: ArrayLike, iteration_range: tuple[int, int] | None = None
    ) -> NDArray[np.float64]:
        """Predict targets.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns (and, for pandas input, the names) seen in fit.
        iteration_range : tuple (start, end) of int, default=None
            Add only the trees of iterations ``start`` to ``end - 1`` (counted from 0) to
            the initial score. ``(0, m)`` gives, bit for bit, what the model cut to its
            first ``m`` iterations predicts; with ``start > 0`` the first ``start``
            iterations are left out too (``(0, 0)`` is the initial score alone). Requires
            ``0 <= start <= end <=`` the iterations the model keeps (``best_iteration_``);
            None uses them all.

        Returns
        -------
        ndarray of shape (n_samples,)
            The ensemble's prediction for every row.

        Raises
        ------
        ValueError
            If ``iteration_range`` is not a pair of integers within those bounds.
        """
        X = self._checked_X(X)
        if iteration_range is not None:
            return self._range_scores(X, iteration_range)
        return self._core.predict(X)


@_io.register_model_class(labelled=True, scores=("accuracy", "log_loss"))
class ArdentreeClassifier(ClassifierMixin, ClassifierStagesMixin, _ArdentreeBase):
    __doc__ = _class_doc(
        """Gradient-boosted classification trees with oblique (hyperplane) splits.

    Logistic-loss boosting: one tree per iteration for two classes (sigmoid link),
    one tree per class and iteration for three or more (softmax link). Each internal
    node splits on a weighted sum of all features plus a bias. Training runs on one
    thread and is deterministic: the same data, parameters and ``random_state`` give
    the same model bit for bit.
""",
        CLASSIFIER_PARAMETERS,
        """
    classes_ : ndarray of shape (n_classes_,)
        The class labels, sorted; ``predict_proba`` columns follow this order.
    n_classes_ : int
        Number of classes."""
        + _ATTRIBUTES_DOC.format(
            loss="log-loss", loss_name="log_loss", scores='"accuracy": float, "log_loss": float'
        ),
    )

    _parameter_constraints: ClassVar[dict[str, list[Any]]] = parameter_constraints(
        CLASSIFIER_PARAMETERS
    )
    _core_class = ArdentreeClassifierCore
    _model_name = "ArdentreeClassifier"
    _loss_name = "log_loss"

    def __init__(
        self,
        *,
        n_estimators: int = 100,
        learning_rate: float = 0.1,
        max_depth: int = 3,
        min_samples_leaf: int = 20,
        min_samples_split: int = 2,
        subsample: float = 1.0,
        split_mode: SplitMode = "multi",
        reg_lambda: float = 1.0,
        random_state: RandomState = 0,
        early_stopping_rounds: int = 0,
        validation_fraction: float | None = None,
        time_limit: float = 0.0,
        verbose: int = 0,
        record_training_loss: bool = False,
        missing: Missing = "impute",
        categorical_features: CategoricalFeatures = "from_dtype",
        max_categories: int = 32,
        class_weight: dict[Any, float] | Literal["balanced"] | None = None,
    ) -> None:
        self._store_arguments(locals())

    def fit(
        self,
        X: ArrayLike,
        y: ArrayLike,
        sample_weight: ArrayLike | None = None,
        eval_set: EvalSet | None = None,
    ) -> Self:
        """Fit the ensemble by gradient boosting on the logistic loss.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features, numeric or categorical (see ``categorical_features``).
            Missing values (NaN) are treated as ``missing`` says; infinity is refused.
        y : array-like of shape (n_samples,)
            Class labels of any kind scikit-learn accepts (strings, integers, booleans).
            Two classes use a sigmoid link, three or more a softmax; a single class
            is allowed and is then predicted for every row.
        sample_weight : array-like of shape (n_samples,) or float, default=None
            Finite non-negative row weights, not all zero; None weighs every
            row 1. Only their ratios matter: they are divided by their mean. With
            ``class_weight``, each row's weight is multiplied by its class's.
        eval_set : tuple (X_val, y_val) or list of one such tuple, default=None
            An explicit validation set, as an alternative to ``validation_fraction``
            (giving both is an error). Its labels must be classes seen in ``y``. Its
            log-loss after every iteration is recorded in ``validation_loss_`` and
            drives early stopping.

        Returns
        -------
        self : ArdentreeClassifier
            The fitted estimator.
        """
        # Imported here rather than at the top: sklearn.preprocessing is slow to import,
        # and the command line's quick paths (errors, --help) need not pay for it.
        from sklearn.preprocessing import LabelEncoder

        def run() -> None:
            params = checked_fit_params(self)
            X_cols, y_arr = read_columns(
                self, X, y, categorical=None, declared=params["categorical_features"], reset=True
            )
            check_classification_targets(y_arr)
            encoder = LabelEncoder().fit(y_arr)
            classes = encoder.classes_
            y_idx = np.ascontiguousarray(encoder.transform(y_arr), dtype=np.int64)
            # Three or more classes grow one tree per class and iteration; the core counts
            # the trees in 32 bits.
            n_outputs = len(classes) if len(classes) >= 3 else 1
            if params["n_estimators"] * n_outputs > INT32_MAX:
                raise ValueError(
                    f"n_estimators * n_classes must be at most {INT32_MAX}, "
                    f"got {params['n_estimators']} * {len(classes)}"
                )
            self._encoder = encoder
            weights = _class_weighted(params["class_weight"], sample_weight, X_cols, y_arr, classes)
            core, preprocessor, X_val, y_val, record = self._fit_core(
                X_cols, y_idx, weights, eval_set, params, stratify=True
            )
            self.classes_ = classes
            self.n_classes_ = len(classes)
            self._store_fit(core, preprocessor, params["random_state"], X_val, y_val, record)

        return self._fit_atomically(run)

    def _encode_eval_targets(self, y_val: Any) -> NDArray[np.int64]:
        try:
            encoded = self._encoder.transform(np.asarray(y_val))
        except (ValueError, TypeError) as err:
            raise ValueError(f"eval_set: y_val holds labels not seen in y ({err})") from None
        return np.ascontiguousarray(encoded, dtype=np.int64)

    def _check_training_rows(self, y_train: NDArray[Any]) -> None:
        missing = np.setdiff1d(np.arange(len(self._encoder.classes_)), y_train)
        if missing.size:
            label = self._encoder.classes_[missing[0]]
            raise ValueError(
                f"validation_fraction leaves no training row of class {label!r}; "
                "use a smaller fraction"
            )

    def _validation_scores(
        self, core: Any, X_val: NDArray[np.float64], y_val: NDArray[Any]
    ) -> dict[str, float]:
        from sklearn.metrics import accuracy_score, log_loss

        accuracy = float(accuracy_score(y_val, core.predict(X_val)))
        n_classes = int(core.n_classes)
        # A one-class model gives its class probability 1 on every row, and every
        # validation label is that class: scikit-learn's log_loss refuses one label.
        if n_classes == 1:
            return {"accuracy": accuracy, "log_loss": 0.0}
        proba = core.predict_proba(X_val)
        loss = float(log_loss(y_val, proba, labels=np.arange(n_classes)))
        return {"accuracy": accuracy, "log_loss": loss}

    def predict(self, X: ArrayLike, iteration_range: tuple[int, int] | None = None) -> NDArray[Any]:
        """Predict class labels.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns (and, for pandas input, the names) seen in fit.
        iteration_range : tuple (start, end) of int, default=None
            Add only the trees of iterations ``start`` to ``end - 1`` (counted from 0) to
            the initial score. ``(0, m)`` gives, bit for bit, what the model cut to its
            first ``m`` iterations predicts; with ``start > 0`` the first ``start``
            iterations are left out too (``(0, 0)`` is the initial score alone). Requires
            ``0 <= start <= end <=`` the iterations the model keeps (``best_iteration_``);
            None uses them all.

        Returns
        -------
        ndarray of shape (n_samples,)
            The most probable class of every row, taken from ``classes_``; ties go to
            the class listed first.
        """
        X = self._checked_X(X)
        if iteration_range is not None:
            return self._labels_of(self._range_scores(X, iteration_range))
        return self.classes_.take(self._core.predict(X))

    def predict_proba(
        self, X: ArrayLike, iteration_range: tuple[int, int] | None = None
    ) -> NDArray[np.float64]:
        """Predict class probabilities.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns seen in fit.
        iteration_range : tuple (start, end) of int, default=None
            Add only the trees of iterations ``start`` to ``end - 1`` (counted from 0) to
            the initial score. ``(0, m)`` gives, bit for bit, what the model cut to its
            first ``m`` iterations predicts; with ``start > 0`` the first ``start``
            iterations are left out too (``(0, 0)`` is the initial score alone). Requires
            ``0 <= start <= end <=`` the iterations the model keeps (``best_iteration_``);
            None uses them all.

        Returns
        -------
        ndarray of shape (n_samples, n_classes_)
            Probabilities in the order of ``classes_``; every row sums to 1. A model
            fitted on one class returns a single column of ones.
        """
        X = self._checked_X(X)
        if iteration_range is not None:
            return self._proba_of(self._range_scores(X, iteration_range))
        return self._core.predict_proba(X)

    def decision_function(
        self, X: ArrayLike, iteration_range: tuple[int, int] | None = None
    ) -> NDArray[np.float64]:
        """Raw scores before the link function.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns seen in fit.
        iteration_range : tuple (start, end) of int, default=None
            Add only the trees of iterations ``start`` to ``end - 1`` (counted from 0) to
            the initial score. ``(0, m)`` gives, bit for bit, what the model cut to its
            first ``m`` iterations predicts; with ``start > 0`` the first ``start``
            iterations are left out too (``(0, 0)`` is the initial score alone). Requires
            ``0 <= start <= end <=`` the iterations the model keeps (``best_iteration_``);
            None uses them all.

        Returns
        -------
        ndarray of shape (n_samples,) or (n_samples, n_classes_)
            With two classes, the log-odds of ``classes_[1]`` (positive means
            ``classes_[1]``). With three or more, one score per class. A model fitted
            on one class also returns shape (n_samples,): its single log-odds, which
            is always negative, like a two-class model that never predicts its
            second class.
        """
        X = self._checked_X(X)
        if iteration_range is not None:
            return self._decision_of(self._range_scores(X, iteration_range))
        return self._decision_of(self._core.decision_function(X))


def _class_weighted(
    class_weight: dict[Any, float] | str | None,
    sample_weight: ArrayLike | None,
    X: Columns,
    y: NDArray[Any],
    classes: NDArray[Any],
) -> ArrayLike | None:
    """``sample_weight`` times each row's class weight; ``sample_weight`` without one.

    The product still goes through the sample-weight checks of fit, which refuse an
    infinite, NaN or all-zero result.
    """
    if class_weight is None:
        return sample_weight
    from sklearn.utils.class_weight import compute_sample_weight

    if isinstance(class_weight, dict):
        labels = set(classes.tolist())
        unknown = [k for k in class_weight if k not in labels]
        if unknown:
            raise ValueError(f"class_weight names labels not seen in y: {unknown!r}")
        for label, weight in class_weight.items():
            check_scalar(weight, f"class_weight[{label!r}]", numbers.Real, min_val=0)
    expanded = compute_sample_weight(class_weight, y)
    if sample_weight is None:
        return expanded
    return _check_sample_weight(sample_weight, X) * expanded


def checked_sample_weight(
    sample_weight: ArrayLike | float | None, X: Columns
) -> NDArray[np.float64] | None:
    """``sample_weight`` as a float64 array of one finite, non-negative weight per row of
    ``X``, not all zero; None stays None.
    """
    if sample_weight is None:
        return None
    # Newer scikit-learn refuses all-zero weights here already, with its own message.
    weights = _check_sample_weight(sample_weight, X, dtype=np.float64, ensure_non_negative=True)
    # A scalar weight is broadcast without check_array, so nothing has checked it yet.
    if not np.isfinite(weights).all():
        raise ValueError("sample_weight must be finite")
    if not weights.any():
        raise ValueError("sample_weight is zero for every row")
    return weights


def weights_of_mean_one(weights: NDArray[np.float64]) -> NDArray[np.float64]:
    """``weights`` (finite, non-negative, not all zero) divided by their mean.

    The core's arithmetic is not scale-free: its split and leaf formulas add small constants
    to sums of weights, and it squares weighted sums, so weights of 1e-20 shrink every leaf
    and weights of 1e300 overflow. Divided by their mean, the weights sum to the number of
    rows whatever their overall scale. For all-ones weights the mean is exactly 1.0 (a sum
    of n ones is exact) and the division changes nothing, so such a fit stays bit for bit
    the same as one without weights.
    """
    # A power of two first, which is exact, so that the mean cannot overflow: the result
    # equals weights / weights.mean() bit for bit whenever that does not overflow.
    exponent = int(np.frexp(weights.max())[1])
    scaled = np.ldexp(weights, -exponent)
    return scaled / scaled.mean()


def check_target_scale(y: NDArray[np.float64], name: str, require_range: bool) -> None:
    """Refuse regression targets that the core's arithmetic cannot fit.

    Targets above ``Y_ABS_LIMIT`` in absolute value would overflow squared sums; with
    ``require_range``, non-constant targets whose range is below ``Y_MIN_RANGE`` would be
    fitted by a constant. The messages name ``name``.
    """
    if y.size == 0:
        return
    largest = float(np.max(np.abs(y)))
    if largest > Y_ABS_LIMIT:
        raise ValueError(
            f"{name} must have absolute values of at most {Y_ABS_LIMIT:g} (larger targets "
            f"overflow squared residuals in training), got {largest:.3g}; rescale it"
        )
    spread = float(np.max(y) - np.min(y))
    if require_range and 0.0 < spread < Y_MIN_RANGE:
        raise ValueError(
            f"{name} must be constant or vary by at least {Y_MIN_RANGE:g} (the learner treats "
            f"smaller residuals as zero), got a range of {spread:.3g}; rescale it"
        )
