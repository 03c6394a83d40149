"""scikit-learn estimators over the native core.

The estimators hold no learning logic: they validate and convert input with
scikit-learn's utilities, map class labels to the indices 0..K-1 the core expects,
choose the validation rows, and forward to ``_ardentree_core``. What they do to the
columns of X first (missing values, categorical columns) is ``_preprocess``'s, and
reaches the rest only through ``_prepared_rows``, ``_core_feature_names`` and
``_core_input_columns``. Every prediction is the core's own, so a model behaves the
same through either layer.
"""

from __future__ import annotations

import os
import re
import textwrap
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, ClassVar, Literal, Self

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils import Tags
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import (
    _check_sample_weight,
    check_array,
    check_is_fitted,
)

import _ardentree_core
from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

from . import _io
from ._fitted import FittedModel
from ._fitting import EvalData, FitRecord, LossRules, fit_with_reports
from ._inspect import ClassifierStagesMixin, InspectionMixin, RegressorStagesMixin
from ._metrics import checked_metrics, metric_names, scores_at
from ._params import (
    CLASSIFIER_TABLE,
    CUSTOM_LOSS,
    INT32_MAX,
    LOSSES,
    REGRESSOR_TABLE,
    Missing,
    Parameter,
    SplitMode,
    TreeMethod,
    checked_fit_params,
    core_arguments,
    parameter_constraints,
    parameters_doc,
    stored_params,
)
from ._preprocess import Columns, ColumnsSeen, Prepared, Preprocessor, read_columns, seen_by

# fit's eval_set: one (X_val, y_val) pair, alone or in a list of such pairs.
EvalSet = tuple[ArrayLike, ArrayLike] | Sequence[tuple[ArrayLike, ArrayLike]]
# fit's eval_metric: a metric name, a callable metric(y_true, prediction, sample_weight), or a
# list of them.
EvalMetric = str | Callable[..., Any] | Sequence[str | Callable[..., Any]]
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


@dataclass(frozen=True)
class _FitExtras:
    """The arguments of fit beyond X, y and sample_weight, with init_model already turned
    into the raw scores it gives the rows."""

    eval_set: Any = None
    eval_sample_weight: Any = None
    eval_metric: Any = None
    init_score: Any = None
    eval_init_score: Any = None


class _ArdentreeBase(InspectionMixin, BaseEstimator):
    """What the classifier and the regressor share: parameters, fit plumbing, the fitted
    state, pickling; inspection comes from InspectionMixin.

    A fit builds the whole fitted state aside and publishes it as one ``FittedModel`` in
    its last step; the fitted attributes (``n_features_in_``, ``classes_``, ...) are read
    from it. Every method that reads the fitted model takes it once, with
    ``_fitted_model()``, and uses that reference throughout.
    """

    _core_class: ClassVar[type[ArdentreeClassifierCore] | type[ArdentreeRegressorCore]]
    # The name a model file records; subclasses keep their base's name.
    _model_name: ClassVar[str]
    # The name of the validation loss that model files of formats 1 to 3 record.
    _loss_name: ClassVar[str]
    # The estimator's parameters as declared for it, and its task's default loss.
    _parameter_table: ClassVar[dict[str, Parameter]]
    _default_loss: ClassVar[str]
    _is_classifier: ClassVar[bool]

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
        return self.__dict__.get("_fitted") is not None

    # The fitted state ------------------------------------------------------------------

    def _fitted_model(self) -> FittedModel:
        """The fitted state, as one reference: what every reader of the model starts with.

        Raises NotFittedError if the estimator is not fitted.
        """
        fitted: FittedModel | None = self.__dict__.get("_fitted")
        if fitted is None:
            check_is_fitted(self)  # raises, with scikit-learn's message
        assert fitted is not None
        return fitted

    def _fitted_attribute(self, name: str, value: Any) -> Any:
        if value is None:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
        return value

    @property
    def n_features_in_(self) -> int:
        return self._fitted_model().n_features_in

    @property
    def feature_names_in_(self) -> NDArray[np.object_]:
        names = self._fitted_model().feature_names_in
        return self._fitted_attribute("feature_names_in_", names)

    @property
    def best_iteration_(self) -> int:
        return self._fitted_model().best_iteration

    @property
    def validation_loss_(self) -> NDArray[np.float64]:
        return self._fitted_model().validation_loss

    @property
    def evals_result_(self) -> dict[str, dict[str, list[float]]]:
        return self._fitted_model().evals_result

    @property
    def best_score_(self) -> dict[str, dict[str, float]]:
        return self._fitted_attribute("best_score_", self._fitted_model().best_score)

    @property
    def loss_params_(self) -> dict[str, Any]:
        return self._fitted_model().loss_params

    # What the command line, the tests and inspection read of the fitted state.
    @property
    def _core(self) -> Any:
        return self._fitted_model().core

    @property
    def _preprocessor(self) -> Preprocessor:
        return self._fitted_model().preprocessor

    @property
    def _seed(self) -> int:
        return self._fitted_model().seed

    @property
    def _leaf_statistics(self) -> NDArray[np.float64] | None:
        return self._fitted_model().leaf_statistics

    @property
    def _fitted_loss(self) -> str:
        return self._fitted_model().loss

    @property
    def _n_validation_rows(self) -> int:
        return self._fitted_model().n_validation_rows

    # Fitting ---------------------------------------------------------------------------

    def _fit_core(
        self,
        seen: ColumnsSeen,
        X: Columns,
        y_core: NDArray[Any],
        sample_weight: ArrayLike | None,
        extras: _FitExtras,
        params: dict[str, Any],
        encoder: Any,
    ) -> tuple[Any, Preprocessor, FitRecord, int]:
        """Choose the evaluation sets, learn the preprocessing, build a core and fit it.

        ``seen`` holds the columns of X, ``encoder`` the classifier's label encoder (None
        for the regressor, which stratifies nothing). Returns the fitted core, the
        preprocessing, what the fit measured besides the model, and the number of rows of
        the set early stopping watched (0 without one).
        """
        n_rows, n_features = X.shape
        if n_rows > INT32_MAX or n_features > INT32_MAX:
            raise ValueError("X must have fewer than 2**31 rows and columns")
        weights = checked_sample_weight(sample_weight, X)
        start = _checked_rows(extras.init_score, n_rows, "init_score")
        fraction = params["validation_fraction"]
        sets: list[tuple[str, Columns, NDArray[Any], Any, Any]] = []
        if extras.eval_set is not None:
            if fraction is not None:
                raise ValueError("give either eval_set or validation_fraction, not both")
            sets = self._checked_eval_sets(
                seen, extras, X.categorical_columns, start is not None, encoder
            )
        elif extras.eval_sample_weight is not None or extras.eval_init_score is not None:
            raise ValueError("eval_sample_weight and eval_init_score need an eval_set")
        elif fraction is not None:
            train, val = validation_rows(
                n_rows, fraction, params["random_state"], y_core if encoder is not None else None
            )
            # The held-out rows score unweighted, as an eval_set of the same rows does.
            val_start = None if start is None else start[val]
            sets = [("validation", X.take(val), y_core[val], None, val_start)]
            X, y_core = X.take(train), y_core[train]
            start = None if start is None else start[train]
            if weights is not None:
                weights = weights[train]
                if not weights.any():
                    raise ValueError(
                        "validation_fraction leaves only rows of weight 0 for training; "
                        "use a smaller fraction"
                    )
            self._check_training_rows(y_core, encoder)
        if weights is not None:
            # The rows the core trains on, so that a validation_fraction split and an
            # eval_set of the same rows give the same model.
            weights = weights_of_mean_one(weights, on_grid=params["tree_method"] == "hist")
        if params["early_stopping_rounds"] > 0 and not sets:
            raise ValueError(
                "early_stopping_rounds > 0 needs a validation set: "
                "set validation_fraction or pass eval_set"
            )
        # Learned from the training rows alone, after a validation_fraction split, so that
        # the validation rows score a model that has not seen them (as HistGradientBoosting
        # bins on its training part only); the validation rows then go through it too.
        names = getattr(seen, "feature_names_in_", None)
        preprocessor = Preprocessor.learn(
            X,
            missing=params["missing"],
            min_frequency=params["min_samples_leaf"],
            max_categories=params["max_categories"],
            names=names,
        )
        X_core = preprocessor.transform(X, names)
        if X_core.shape[1] > INT32_MAX:
            raise ValueError(
                f"X becomes {X_core.shape[1]} columns once encoded, more than the core's "
                f"{INT32_MAX}; lower max_categories"
            )
        eval_data = [
            EvalData(name, preprocessor.transform(cols, names), y_set, w, s)
            for name, cols, y_set, w, s in sets
        ]
        rules = self._loss_rules(params, _read_only(y_core), weights)
        metrics = checked_metrics(
            extras.eval_metric, self._is_classifier, rules.own_metric, _loss_values(params)
        )
        core = self._core_class(**core_arguments(params))
        record = fit_with_reports(
            core, X_core, y_core, weights, eval_data, params, rules, metrics, start
        )
        return core, preprocessor, record, len(sets[-1][2]) if sets else 0

    def _checked_eval_sets(
        self,
        seen: ColumnsSeen,
        extras: _FitExtras,
        categorical: tuple[int, ...],
        starts_given: bool,
        encoder: Any,
    ) -> list[tuple[str, Columns, NDArray[Any], Any, Any]]:
        """The evaluation sets of ``extras``, each as (name, columns, targets, weights, raw
        start scores): named "validation" when there is one, "validation_0", ... otherwise."""
        eval_set = extras.eval_set
        pairs = eval_set if isinstance(eval_set, list) else [eval_set]
        if not pairs:
            raise ValueError("eval_set must hold at least one (X_val, y_val) pair")
        weights = _per_set(extras.eval_sample_weight, len(pairs), "eval_sample_weight")
        starts = _per_set(extras.eval_init_score, len(pairs), "eval_init_score")
        if starts_given and any(s is None for s in starts):
            raise ValueError(
                "init_score needs eval_init_score for every eval_set pair: the raw scores its "
                "rows start from (init_model gives both)"
            )
        out = []
        for k, pair in enumerate(pairs):
            name = "validation" if len(pairs) == 1 else f"validation_{k}"
            if not isinstance(pair, (tuple, list)) or len(pair) != 2:
                raise ValueError("eval_set must be a pair (X_val, y_val) or a list of such pairs")
            X_val = _eval_set_columns(seen, pair[0], categorical)
            if np.ndim(pair[1]) != 1:
                raise ValueError(f"eval_set: y_val must be 1-D, got shape {np.shape(pair[1])}")
            y_val = self._encode_eval_targets(pair[1], encoder)
            if y_val.shape[0] != X_val.shape[0]:
                raise ValueError(
                    f"eval_set: X_val has {X_val.shape[0]} rows but y_val has {y_val.shape[0]}"
                )
            w = None if weights[k] is None else checked_sample_weight(weights[k], X_val)
            start = _checked_rows(starts[k], X_val.shape[0], "eval_init_score")
            out.append((name, X_val, y_val, w, start))
        return out

    def _encode_eval_targets(self, y_val: Any, encoder: Any) -> NDArray[Any]:
        """The one-dimensional ``y_val`` as the core takes it."""
        raise NotImplementedError

    def _loss_rules(
        self, params: dict[str, Any], y: NDArray[Any], weights: NDArray[np.float64] | None
    ) -> LossRules:
        """What the core fits for ``params["loss"]``: a named loss, or a callable objective
        over the training targets ``y`` and ``weights``."""
        raise NotImplementedError

    def _check_training_rows(self, y_train: NDArray[Any], encoder: Any) -> None:
        """Hook run on the training part of a validation_fraction split."""

    def _fitted_state(
        self,
        seen: ColumnsSeen,
        fit: tuple[Any, Preprocessor, FitRecord, int],
        given: dict[str, Any],
        params: dict[str, Any],
        classes: NDArray[Any] | None,
    ) -> FittedModel:
        """The state to publish for what ``_fit_core`` returned."""
        core, preprocessor, record, n_validation_rows = fit
        best_iteration = int(core.best_iteration)
        evals: dict[str, dict[str, list[float]]] = {}
        if record.training_loss is not None:
            evals["training"] = {self._own_metric(params["loss"]): record.training_loss}
        evals.update(record.evals)
        # Importances per input column: the sum over the core's columns made from it.
        importances = np.bincount(
            preprocessor.core_input_columns(),
            weights=record.core_importances,
            minlength=seen.n_features_in_,
        )
        return FittedModel(
            core=core,
            preprocessor=preprocessor,
            params=stored_params(given, params),
            n_features_in=int(seen.n_features_in_),
            feature_names_in=getattr(seen, "feature_names_in_", None),
            classes=classes,
            # The seed actually used, for saving a model whose random_state was a generator.
            seed=params["random_state"],
            best_iteration=best_iteration,
            validation_loss=np.asarray(record.watched, dtype=np.float64),
            evals_result=evals,
            best_score=scores_at(record.evals, best_iteration),
            feature_importances=importances,
            # The loss as the core used it, which decides how raw scores become predictions.
            loss=record.loss,
            loss_params=record.loss_params,
            # The held-out row count, for the command line's report of a validation_fraction
            # fit.
            n_validation_rows=n_validation_rows,
            leaf_statistics=record.leaf_statistics,
        )

    def _own_metric(self, loss: Any = None) -> str:
        """The name of the mean loss the core measures for the loss ``loss`` (the ``loss``
        parameter when None): the loss's own metric, or the task's default loss's for a
        callable."""
        if loss is None:
            loss = self.loss
        loss = loss if isinstance(loss, str) else self._default_loss
        if loss not in LOSSES:
            loss = self._default_loss
        return str(LOSSES[loss]["metric"])

    def _raw_scores(self, X: ArrayLike) -> NDArray[np.float64]:
        """The raw scores the core gives ``X``, as ``init_score`` takes them."""
        raise NotImplementedError

    def _link_loss(self, fitted: FittedModel | None = None) -> str:
        """The loss of the core's table whose link turns the raw scores of ``fitted`` (the
        fitted model's when None) into its predictions."""
        if fitted is None:
            fitted = self._fitted_model()
        return _table_loss(fitted.loss, self._default_loss)

    # Rows to predict -------------------------------------------------------------------

    def _prepared_rows(self, fitted: FittedModel, X: ArrayLike) -> Prepared:
        """``X`` checked against the columns of ``fitted`` and prepared for its core.

        Every path that hands rows of a fitted model to the core goes through here, so that
        whatever fit did to the columns it learned from is done to these rows too.
        """
        preprocessor = fitted.preprocessor
        seen = seen_by(self, fitted.n_features_in, fitted.feature_names_in)
        # Zero rows are allowed: the core returns empty results for them.
        columns, _ = read_columns(
            seen,
            X,
            categorical=preprocessor.categorical_columns,
            reset=False,
            ensure_min_samples=0,
        )
        return preprocessor.prepare(columns, fitted.feature_names_in)

    def _by_blocks(
        self, fitted: FittedModel, X: ArrayLike, score: Callable[[NDArray[np.float64]], Any]
    ) -> Any:
        """``score`` of the core's matrix of X, built and scored block by block of rows (a
        model whose one-hot columns number millions would otherwise build a matrix of
        rows x millions), the results joined along the rows."""
        rows = self._prepared_rows(fitted, X)
        encode = fitted.preprocessor.encode
        blocks = fitted.preprocessor.row_blocks(rows.n_rows)
        if len(blocks) == 1:
            return score(encode(rows))
        return np.concatenate([score(encode(rows, start, stop)) for start, stop in blocks])

    def _checked_X(self, X: ArrayLike) -> NDArray[np.float64]:
        """The core's whole matrix for ``X`` (for tests and inspection of small inputs)."""
        fitted = self._fitted_model()
        return fitted.preprocessor.encode(self._prepared_rows(fitted, X))

    def _core_feature_names(self) -> list[str]:
        """A name for each column of the core's matrix: the input column's name (``x<j>``
        when fit saw no names), ``"<name>_observed"`` for a missing-value indicator, and
        ``"<name>=<level>"`` or ``"<name>=infrequent"`` for a one-hot column."""
        return self._fitted_model().core_feature_names()

    def _core_input_columns(self) -> NDArray[np.intp]:
        """For each column of the core's matrix, the input column it is made from."""
        return self._fitted_model().preprocessor.core_input_columns()

    # Persistence -----------------------------------------------------------------------

    def __setstate__(self, state: dict[str, Any]) -> None:
        state = dict(state)
        # A pickle made before a parameter existed lacks it; it gets its default, as the
        # constructor of a model file of that time gives it.
        for name in self._get_param_names():
            state.setdefault(name, self._parameter_table[name].default)
        if "_core" in state:
            state["_fitted"] = self._fitted_from_attributes(state)
        super().__setstate__(state)

    def _fitted_from_attributes(self, state: dict[str, Any]) -> FittedModel | None:
        """The fitted state of a pickle made before it was one object, when the fitted
        attributes were the estimator's own (and its core pickled as its byte stream);
        the old attributes are taken out of ``state``."""
        blob = state.pop("_core")
        attributes = {
            name: state.pop(name, None)
            for name in (
                "_preprocessor",
                "n_features_in_",
                "feature_names_in_",
                "classes_",
                "n_classes_",
                "_encoder",
                "_seed",
                "_fitted_loss",
                "loss_params_",
                "best_iteration_",
                "validation_loss_",
                "evals_result_",
                "best_score_",
                "_feature_importances",
                "_n_validation_rows",
                "_leaf_statistics",
            )
        }
        if blob is None:
            return None
        core = self._core_class.from_bytes(blob)
        preprocessor = attributes["_preprocessor"]
        n_features = int(attributes["n_features_in_"])
        if preprocessor is None:
            preprocessor = Preprocessor.passthrough(n_features)
        given = {name: state[name] for name in self._get_param_names()}
        try:
            params = stored_params(given, checked_fit_params(self, given))
        except (TypeError, ValueError):
            params = given  # set after the fit to values fit refuses: kept as they are
        return FittedModel(
            core=core,
            preprocessor=preprocessor,
            params=params,
            n_features_in=n_features,
            feature_names_in=attributes["feature_names_in_"],
            classes=attributes["classes_"],
            seed=int(attributes["_seed"] or 0),
            best_iteration=int(attributes["best_iteration_"]),
            validation_loss=np.asarray(attributes["validation_loss_"], dtype=np.float64),
            evals_result=attributes["evals_result_"] or {},
            best_score=attributes["best_score_"],
            feature_importances=attributes["_feature_importances"],
            # Models of pickles older than the losses are the default loss's.
            loss=attributes["_fitted_loss"] or self._default_loss,
            loss_params=attributes["loss_params_"] or {},
            n_validation_rows=int(attributes["_n_validation_rows"] or 0),
            leaf_statistics=attributes["_leaf_statistics"],
        )

    def save_model(self, path: str | os.PathLike[str]) -> None:
        """Write the fitted model to ``path``.

        The file is written to a temporary file beside the target and renamed into place,
        so the target holds either its old content or the complete new model. A symbolic
        link is followed and its target replaced, so the link survives; a replaced file
        keeps its permission bits. An existing target that is not a regular file (such as
        ``/dev/null`` or a FIFO) is written directly. The file records the parameters the
        model was fitted with, which a loaded model's ``get_params`` returns.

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
        _io.save_estimator(self._fitted_model(), type(self), path)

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
        Number of iterations the model keeps: the best iteration of the metric early
        stopping watches with early stopping, otherwise every completed iteration.
    validation_loss_ : ndarray of shape (n_iterations,)
        The metric early stopping watches (the first of ``eval_metric``, {default_metric}
        by default) on the watched evaluation set (the last), after every completed
        iteration; empty without a validation set. Kept by pickling and by
        :meth:`save_model`.
    evals_result_ : dict
        The training history: for every evaluation set, one list per metric with its
        value after every completed iteration, ``{{"validation": {{"{default_metric}":
        [...]}}}}`` for one set and the default metric (several sets are
        ``"validation_0"``, ``"validation_1"``, ...), and ``{{"training":
        {{"{default_metric}": [...]}}}}``, the loss's own metric on the training rows, when
        ``verbose > 0`` or ``record_training_loss`` asked for it; empty otherwise. Kept by
        pickling and by :meth:`save_model`.
    best_score_ : dict
        ``{{set: {{metric: value}}}}``: every metric of every evaluation set at the
        iteration the model keeps (``best_iteration_``); empty without a validation set.
    loss_params_ : dict
        The parameters of the loss as the fit used them, a value chosen from the data
        included (``{{"huber_delta": ...}}`` for the Huber loss); empty for a loss without
        parameters and for a callable.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Each feature's share of the splits, summing to 1 (all zeros for a model
        without a split): every internal node that m training rows reach gives
        feature j the share m * abs(w_j) * r_j / sum_k abs(w_k) * r_k of its hyperplane
        weights w, r_j being the range of feature j over those rows. Measured
        at fit on the rows each tree was grown on (see the property's documentation);
        kept by pickling and by :meth:`save_model`. Models loaded from files of an
        earlier format have none and raise AttributeError saying so.
"""


def _class_doc(summary: str, table: dict[str, Parameter], attributes: str) -> str:
    """A class docstring: ``summary``, the table's Parameters, then ``attributes``."""
    return f"{summary}\n{parameters_doc(table)}\n\n    Attributes\n    ----------{attributes}"


# The documentation of fit's arguments that both estimators share.
_FIT_EXTRAS_DOC = """eval_set : tuple (X_val, y_val) or list of such tuples, default=None
            Explicit evaluation sets, as an alternative to ``validation_fraction``
            (giving both is an error).{labels} Each is scored by every metric of
            ``eval_metric`` after every iteration (``evals_result_``); early stopping
            watches the first metric on the last set, as the peers do.
        eval_sample_weight : list of array-like or None, default=None
            One entry per eval_set pair: the weights its metrics average with (None:
            every row 1).
        eval_metric : str, callable or list of them, default=None
            What every evaluation set is scored by: {names} (the loss's own metric is
            the core's mean loss, the others are computed from the predictions), or a
            callable ``metric(y_true, prediction, sample_weight) -> float``, lower is
            better, named by its ``__name__``; one that returns a triple ``(name, value,
            higher_is_better)`` names itself and may be higher-is-better. ``prediction``
            is {prediction}; ``y_true`` is {targets}. None: the loss's own metric
            ({default_metric} for the default loss).
        init_score : array-like of shape {shape}, default=None
            Raw scores the training rows start from instead of the loss's initial
            score, shaped as the model's raw scores. The fitted model is a model of its
            own trees: its initial score is 0 and its predictions leave these scores out,
            so add them to its raw scores
            ({raw}, before the link) to predict as the fit did. With an eval_set,
            ``eval_init_score`` is required.
        eval_init_score : list of array-like, default=None
            One entry per eval_set pair: the raw scores its rows start from.
        init_model : fitted {cls}, default=None
            Start from the raw scores this model gives the rows of X and of every eval_set
            (as ``init_score`` and ``eval_init_score``); its loss must predict through the
            same link. The result holds its own trees alone: add ``init_model``'s raw scores
            to this model's ({raw}) to predict as the fit did."""


def _rewrapped(entries: str, fill: Callable[[str], str]) -> str:
    """Numpydoc entries (a name line, then its indented text) with each text refilled."""
    out: list[str] = []
    text: list[str] = []
    for line in entries.splitlines():
        if line.startswith("            "):
            text.append(line.strip())
            continue
        if text:
            out.append(fill(" ".join(text)))
            text = []
        out.append("        " + line.strip())
    if text:
        out.append(fill(" ".join(text)))
    return "\n".join(out)


def _fit_doc(summary: str, y_doc: str, sample_weight_doc: str, **extras: str) -> str:
    """A fit docstring: ``summary``, then X, y (``y_doc``), sample_weight and the extras."""

    def entry(text: str) -> str:
        return textwrap.indent(textwrap.fill(text, 80), " " * 12)

    return f"""{summary}

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Training features, numeric or categorical (see ``categorical_features``).
            Missing values (NaN) are treated as ``missing`` says; infinity is refused.
        y : array-like of shape (n_samples,)
{entry(y_doc)}
        sample_weight : array-like of shape (n_samples,) or float, default=None
{entry(sample_weight_doc)}
{_rewrapped(_FIT_EXTRAS_DOC.format(**extras), entry)}

        Returns
        -------
        self : {extras["cls"]}
            The fitted estimator.
        """


@_io.register_model_class(labelled=False, scores=("r2", "rmse"))
class ArdentreeRegressor(RegressorMixin, RegressorStagesMixin, _ArdentreeBase):
    __doc__ = _class_doc(
        """Gradient-boosted regression trees with oblique (hyperplane) splits.

    Boosting on a regression loss (``loss``): least squares by default, or absolute
    error, a quantile, Huber, or the Poisson, gamma and Tweedie deviances with a log
    link. Each internal node splits on a weighted sum of all features plus a bias;
    single-feature splits compete with the oblique ones according to ``split_mode``.
    Training runs on one thread and is deterministic: the same data, parameters and
    ``random_state`` give the same model bit for bit.
""",
        REGRESSOR_TABLE,
        _ATTRIBUTES_DOC.format(default_metric="l2"),
    )

    _parameter_constraints: ClassVar[dict[str, list[Any]]] = parameter_constraints(REGRESSOR_TABLE)
    _parameter_table = REGRESSOR_TABLE
    _core_class = ArdentreeRegressorCore
    _model_name = "ArdentreeRegressor"
    _loss_name = "l2"
    _default_loss = "squared_error"
    _is_classifier = False

    def __init__(
        self,
        *,
        loss: str | Callable[..., Any] = "squared_error",
        quantile: float = 0.9,
        huber_delta: float | None = None,
        tweedie_power: float = 1.5,
        n_estimators: int = 100,
        learning_rate: float = 0.1,
        max_depth: int = 3,
        min_samples_leaf: int = 20,
        min_samples_split: int = 2,
        subsample: float = 1.0,
        split_mode: SplitMode = "multi",
        tree_method: TreeMethod = "exact",
        max_bins: int = 255,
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
        *,
        eval_sample_weight: Sequence[ArrayLike | None] | None = None,
        eval_metric: EvalMetric | None = None,
        init_score: ArrayLike | None = None,
        eval_init_score: Sequence[ArrayLike] | None = None,
        init_model: ArdentreeRegressor | None = None,
    ) -> Self:
        given = self.get_params(deep=False)
        params = checked_fit_params(self, given)
        extras = _fit_extras(
            self, X, eval_set, eval_sample_weight, eval_metric, init_score,
            eval_init_score, init_model,
        )  # fmt: skip
        seen = seen_by(self)
        X_cols, y_arr = read_columns(
            seen,
            X,
            y,
            categorical=None,
            declared=params["categorical_features"],
            reset=True,
            y_numeric=True,
        )
        y_arr = np.ascontiguousarray(y_arr, dtype=np.float64)
        check_target_scale(y_arr, "y", require_range=True)
        fit = self._fit_core(seen, X_cols, y_arr, sample_weight, extras, params, encoder=None)
        # The one step that changes the estimator: a fit that raised has left it as it was.
        self._fitted = self._fitted_state(seen, fit, given, params, classes=None)
        return self

    fit.__doc__ = _fit_doc(
        "Fit the ensemble by gradient boosting on ``loss``.",
        y_doc=(
            "Finite targets of absolute value at most 1e100 (``Y_ABS_LIMIT``); unless "
            "constant, they must range over at least 1e-10 (``Y_MIN_RANGE``). Rescale "
            "targets outside these bounds: the learner's sums would overflow, or treat the "
            "residuals as zero. The Poisson and Tweedie losses need y >= 0 with a positive "
            "weighted mean, the gamma loss y > 0."
        ),
        sample_weight_doc=(
            "Finite non-negative row weights, not all zero; None weighs every row 1. Only "
            "their ratios matter: they are divided by their mean."
        ),
        labels="",
        names=", ".join(f'"{n}"' for n in metric_names(classifier=False)),
        prediction="what ``predict`` gives (the inverse link of the raw score)",
        targets="the eval_set's y as float64",
        default_metric='"l2"',
        shape="(n_samples,)",
        cls="ArdentreeRegressor",
        raw="``predict(X, raw_score=True)``",
    )

    def _encode_eval_targets(self, y_val: Any, encoder: Any) -> NDArray[np.float64]:
        y_val = check_array(y_val, ensure_2d=False, dtype=np.float64, input_name="y_val")
        # The validation loss squares these residuals too.
        check_target_scale(y_val, "eval_set: y_val", require_range=False)
        return np.ascontiguousarray(y_val)

    def _loss_rules(
        self, params: dict[str, Any], y: NDArray[Any], weights: NDArray[np.float64] | None
    ) -> LossRules:
        return _loss_rules_of(params, y, weights, "squared_error")

    def _raw_scores(self, X: ArrayLike) -> NDArray[np.float64]:
        return self.predict(X, raw_score=True)

    def _predictions_of(self, fitted: FittedModel, raw: NDArray[np.float64]) -> NDArray[np.float64]:
        """Predictions from raw scores of ``fitted``: the one place the loss's inverse link is
        applied, for predict, staged_predict, iteration_range, Dask scoring and the command
        line alike."""
        loss = self._link_loss(fitted)
        if LOSSES[loss]["link"] == "identity":
            return raw
        return _ardentree_core.inverse_link(loss, raw)

    def predict(
        self,
        X: ArrayLike,
        iteration_range: tuple[int, int] | None = None,
        raw_score: bool = False,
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
        raw_score : bool, default=False
            Return the raw scores, before the loss's inverse link: the initial score plus
            every tree. For the losses with an identity link they are the predictions; for
            the Poisson, gamma and Tweedie losses, their logarithm.

        Returns
        -------
        ndarray of shape (n_samples,)
            The ensemble's prediction for every row: its raw score through the inverse
            link of the loss, exp for the Poisson, gamma and Tweedie losses and the raw
            score itself for the others.

        Raises
        ------
        ValueError
            If ``iteration_range`` is not a pair of integers within those bounds.
        """
        fitted = self._fitted_model()
        if iteration_range is not None:
            raw = self._range_scores(fitted, X, iteration_range)
        else:
            raw = self._by_blocks(fitted, X, fitted.core.predict)
        return raw if raw_score else self._predictions_of(fitted, raw)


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
        CLASSIFIER_TABLE,
        """
    classes_ : ndarray of shape (n_classes_,)
        The class labels, sorted; ``predict_proba`` columns follow this order.
    n_classes_ : int
        Number of classes."""
        + _ATTRIBUTES_DOC.format(default_metric="log_loss"),
    )

    _parameter_constraints: ClassVar[dict[str, list[Any]]] = parameter_constraints(CLASSIFIER_TABLE)
    _parameter_table = CLASSIFIER_TABLE
    _core_class = ArdentreeClassifierCore
    _model_name = "ArdentreeClassifier"
    _loss_name = "log_loss"
    _default_loss = "log_loss"
    _is_classifier = True

    def __init__(
        self,
        *,
        loss: str | Callable[..., Any] = "log_loss",
        n_estimators: int = 100,
        learning_rate: float = 0.1,
        max_depth: int = 3,
        min_samples_leaf: int = 20,
        min_samples_split: int = 2,
        subsample: float = 1.0,
        split_mode: SplitMode = "multi",
        tree_method: TreeMethod = "exact",
        max_bins: int = 255,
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
        *,
        eval_sample_weight: Sequence[ArrayLike | None] | None = None,
        eval_metric: EvalMetric | None = None,
        init_score: ArrayLike | None = None,
        eval_init_score: Sequence[ArrayLike] | None = None,
        init_model: ArdentreeClassifier | None = None,
    ) -> Self:
        # Imported here rather than at the top: sklearn.preprocessing is slow to import,
        # and the command line's quick paths (errors, --help) need not pay for it.
        from sklearn.preprocessing import LabelEncoder

        given = self.get_params(deep=False)
        params = checked_fit_params(self, given)
        extras = _fit_extras(
            self, X, eval_set, eval_sample_weight, eval_metric, init_score,
            eval_init_score, init_model,
        )  # fmt: skip
        seen = seen_by(self)
        X_cols, y_arr = read_columns(
            seen, X, y, categorical=None, declared=params["categorical_features"], reset=True
        )
        check_classification_targets(y_arr)
        encoder = LabelEncoder().fit(y_arr)
        classes = encoder.classes_
        if init_model is not None and not np.array_equal(init_model.classes_, classes):
            raise ValueError("init_model must have been fitted on the same classes as y")
        y_idx = np.ascontiguousarray(encoder.transform(y_arr), dtype=np.int64)
        # Three or more classes grow one tree per class and iteration; the core counts
        # the trees in 32 bits.
        n_outputs = len(classes) if len(classes) >= 3 else 1
        if params["n_estimators"] * n_outputs > INT32_MAX:
            raise ValueError(
                f"n_estimators * n_classes must be at most {INT32_MAX}, "
                f"got {params['n_estimators']} * {len(classes)}"
            )
        weights = _class_weighted(params["class_weight"], sample_weight, X_cols, y_arr, classes)
        fit = self._fit_core(seen, X_cols, y_idx, weights, extras, params, encoder)
        # The one step that changes the estimator: a fit that raised has left it as it was.
        self._fitted = self._fitted_state(seen, fit, given, params, classes)
        return self

    fit.__doc__ = _fit_doc(
        "Fit the ensemble by gradient boosting on the logistic loss (or a callable ``loss``).",
        y_doc=(
            "Class labels of any kind scikit-learn accepts (strings, integers, booleans). "
            "Two classes use a sigmoid link, three or more a softmax; a single class is "
            "allowed and is then predicted for every row."
        ),
        sample_weight_doc=(
            "Finite non-negative row weights, not all zero; None weighs every row 1. Only "
            "their ratios matter: they are divided by their mean. With ``class_weight``, "
            "each row's weight is multiplied by its class's."
        ),
        labels=" Their labels must be classes seen in ``y``.",
        names=", ".join(f'"{n}"' for n in metric_names(classifier=True)),
        prediction="the class probabilities, of class 1 alone (shape (n,)) for two classes or one",
        targets="the class indices into ``classes_``",
        default_metric='"log_loss"',
        shape="(n_samples,) or (n_samples, n_classes)",
        cls="ArdentreeClassifier",
        raw="``decision_function``",
    )

    @property
    def classes_(self) -> NDArray[Any]:
        return self._fitted_model().labels

    @property
    def n_classes_(self) -> int:
        return len(self._fitted_model().labels)

    def _encode_eval_targets(self, y_val: Any, encoder: Any) -> NDArray[np.int64]:
        try:
            encoded = encoder.transform(np.asarray(y_val))
        except (ValueError, TypeError) as err:
            raise ValueError(f"eval_set: y_val holds labels not seen in y ({err})") from None
        return np.ascontiguousarray(encoded, dtype=np.int64)

    def _check_training_rows(self, y_train: NDArray[Any], encoder: Any) -> None:
        missing = np.setdiff1d(np.arange(len(encoder.classes_)), y_train)
        if missing.size:
            label = encoder.classes_[missing[0]]
            raise ValueError(
                f"validation_fraction leaves no training row of class {label!r}; "
                "use a smaller fraction"
            )

    def _loss_rules(
        self, params: dict[str, Any], y: NDArray[Any], weights: NDArray[np.float64] | None
    ) -> LossRules:
        return _loss_rules_of(params, y, weights, "log_loss")

    def _raw_scores(self, X: ArrayLike) -> NDArray[np.float64]:
        scores = self.decision_function(X)
        # A one-class model has one output, as the core's start scores take it.
        return scores.ravel() if scores.ndim == 2 and scores.shape[1] == 1 else scores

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
        fitted = self._fitted_model()
        if iteration_range is not None:
            return self._labels_of(fitted, self._range_scores(fitted, X, iteration_range))
        return fitted.labels.take(self._by_blocks(fitted, X, fitted.core.predict))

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
        fitted = self._fitted_model()
        if iteration_range is not None:
            return self._proba_of(fitted, self._range_scores(fitted, X, iteration_range))
        return self._by_blocks(fitted, X, fitted.core.predict_proba)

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
        fitted = self._fitted_model()
        if iteration_range is not None:
            return self._decision_of(fitted, self._range_scores(fitted, X, iteration_range))
        return self._decision_of(fitted, self._by_blocks(fitted, X, fitted.core.decision_function))


def _about_eval_set(message: str) -> str:
    """A message about X as one about the eval_set's X_val."""
    return "eval_set: " + re.sub(r"(?<![\w'])X(?![\w'])", "X_val", message)


def _eval_set_columns(est: Any, X_val: Any, categorical: tuple[int, ...]) -> Columns:
    """The eval_set's X_val read as the columns of fit; what the checks of X refuse or warn
    about (a column count, a dtype, names) says that it is about the eval_set."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            columns, _ = read_columns(est, X_val, categorical=categorical, reset=False)
        except ValueError as err:
            raise ValueError(_about_eval_set(str(err))) from None
        except TypeError as err:
            raise TypeError(_about_eval_set(str(err))) from None
    for warning in caught:
        warnings.warn(_about_eval_set(str(warning.message)), warning.category, stacklevel=2)
    return columns


def _class_weighted(
    class_weight: dict[Any, float] | str | None,
    sample_weight: ArrayLike | None,
    X: Columns,
    y: NDArray[Any],
    classes: NDArray[Any],
) -> ArrayLike | None:
    """``sample_weight`` times each row's class weight; ``sample_weight`` without one.

    ``class_weight`` is checked already (``checked_fit_params``: finite weights of at
    least 0). The product still goes through the sample-weight checks of fit, which refuse
    an all-zero result.
    """
    if class_weight is None:
        return sample_weight
    from sklearn.utils.class_weight import compute_sample_weight

    if isinstance(class_weight, dict):
        labels = set(classes.tolist())
        unknown = [k for k in class_weight if k not in labels]
        if unknown:
            raise ValueError(f"class_weight names labels not seen in y: {unknown!r}")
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


def weights_of_mean_one(weights: NDArray[np.float64], on_grid: bool = False) -> NDArray[np.float64]:
    """``weights`` (finite, non-negative, not all zero) divided by their mean.

    The core's arithmetic is not scale-free: its split and leaf formulas add small constants
    to sums of weights, and it squares weighted sums, so weights of 1e-20 shrink every leaf
    and weights of 1e300 overflow. Divided by their mean, the weights sum to the number of
    rows whatever their overall scale. For all-ones weights the mean is exactly 1.0 (a sum
    of n ones is exact) and the division changes nothing, so such a fit stays bit for bit
    the same as one without weights.

    With ``on_grid`` (the binned learner) the mean is taken from a sum on an integer grid
    (``grid_mean``, the mean to within 2**-32 of the largest weight), which is the same
    whichever process holds which rows; for all-ones weights it is exact as well.
    """
    # A power of two first, which is exact, so that the mean cannot overflow: the result
    # equals weights / weights.mean() bit for bit whenever that does not overflow.
    exponent = int(np.frexp(weights.max())[1])
    scaled = np.ldexp(weights, -exponent)
    mean = grid_mean(grid_sum(scaled), len(scaled)) if on_grid else scaled.mean()
    return scaled / mean


# grid_sum's fixed point: values below 1 hold GRID_BITS bits after the binary point, so that
# a sum of up to 2**31 of them stays below 2**62.
GRID_BITS = 31


def grid_sum(scaled: NDArray[np.float64]) -> int:
    """The sum of values in [0, 1) on a fixed integer grid, each rounded to GRID_BITS bits,
    exact in any order: a sum over some rows adds to a sum over the others."""
    return int(np.rint(np.ldexp(scaled, GRID_BITS)).astype(np.int64).sum())


def grid_mean(total: int, n_rows: int) -> float:
    """The mean of ``n_rows`` values whose grid_sum is ``total``."""
    return float(np.ldexp(float(total), -GRID_BITS)) / n_rows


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


def _loss_rules_of(
    params: dict[str, Any],
    y: NDArray[Any],
    weights: NDArray[np.float64] | None,
    default: str,
) -> LossRules:
    """What the core fits for ``params["loss"]``: a loss of its table with the parameters
    it takes, or a callable objective over the training targets and weights, on top of the
    task's ``default`` loss."""
    loss = params["loss"]
    link = _table_loss(loss, default)

    def prediction(raw: NDArray[np.float64]) -> NDArray[np.float64]:
        return _ardentree_core.inverse_link(link, raw)

    own_metric = str(LOSSES[link]["metric"])
    if callable(loss):
        weight_view = None if weights is None else _read_only(weights)

        def objective(raw: NDArray[np.float64]) -> Any:
            return loss(y, raw, weight_view)

        return LossRules(None, {}, objective, own_metric, prediction)
    if loss == CUSTOM_LOSS:
        raise ValueError(
            f"loss={CUSTOM_LOSS!r} stands for a callable loss, which a model file cannot "
            "hold; set loss to the callable (or to a loss name) to fit again"
        )
    taken = [p["name"] for p in LOSSES[loss]["parameters"]]
    values = {name: params[name] for name in taken if params[name] is not None}
    return LossRules(loss, values, None, own_metric, prediction)


def _table_loss(loss: Any, default: str) -> str:
    """The loss of the core's table whose link a loss predicts through: itself, or for a
    callable (or the "custom" a model file stores for one) the task's default loss."""
    return loss if isinstance(loss, str) and loss in LOSSES else default


def _checked_rows(scores: Any, n_rows: int, name: str) -> NDArray[np.float64] | None:
    """Raw start scores as a float64 array with one row per row of X (the core checks their
    columns against its outputs); None stays None."""
    if scores is None:
        return None
    array = np.array(scores, dtype=np.float64)
    if array.ndim not in (1, 2) or array.shape[0] != n_rows:
        raise ValueError(
            f"{name} must have one row of raw scores per row of its X ({n_rows}), got shape "
            f"{array.shape}"
        )
    if not np.isfinite(array).all():
        raise ValueError(f"{name} must be finite")
    return array


def _per_set(values: Any, n_sets: int, name: str) -> list[Any]:
    """One entry per evaluation set: ``values`` is None or a list of that many."""
    if values is None:
        return [None] * n_sets
    if not isinstance(values, (list, tuple)) or len(values) != n_sets:
        raise ValueError(f"{name} must be a list with one entry per eval_set pair ({n_sets})")
    return list(values)


def _read_only(a: NDArray[Any]) -> NDArray[Any]:
    """A copy that an objective or a metric cannot change under the fit."""
    copy = np.array(a)
    copy.setflags(write=False)
    return copy


def _loss_values(params: dict[str, Any]) -> dict[str, Any]:
    """The loss parameters among ``params``, as the metrics of the same names read them."""
    return {
        name: params[name]
        for name in ("quantile", "huber_delta", "tweedie_power")
        if name in params
    }


def _fit_extras(
    est: _ArdentreeBase,
    X: ArrayLike,
    eval_set: Any,
    eval_sample_weight: Any,
    eval_metric: Any,
    init_score: Any,
    eval_init_score: Any,
    init_model: Any,
) -> _FitExtras:
    """The fit's extra arguments, ``init_model`` turned into the raw scores it gives X and
    every eval_set (it must be a fitted estimator of the same class, predicting through
    the same link)."""
    if init_model is None:
        return _FitExtras(eval_set, eval_sample_weight, eval_metric, init_score, eval_init_score)
    if init_score is not None or eval_init_score is not None:
        raise ValueError("give either init_model or init_score (and eval_init_score), not both")
    if not isinstance(init_model, type(est)) and not isinstance(est, type(init_model)):
        raise ValueError(
            f"init_model must be a fitted {type(est).__name__}, got {type(init_model).__name__}"
        )
    check_is_fitted(init_model)
    ours = LOSSES[_table_loss(est.loss, est._default_loss)]["link"]
    theirs = LOSSES[init_model._link_loss()]["link"]
    if ours != theirs:
        raise ValueError(
            f"init_model predicts through the {theirs} link and loss={est.loss!r} through the "
            f"{ours} link: its raw scores are no start for this loss"
        )
    pairs = [] if eval_set is None else eval_set if isinstance(eval_set, list) else [eval_set]
    starts = [init_model._raw_scores(pair[0]) for pair in pairs if isinstance(pair, tuple)]
    return _FitExtras(
        eval_set,
        eval_sample_weight,
        eval_metric,
        init_model._raw_scores(X),
        starts if pairs else None,
    )
