"""Watching a fit and looking inside a fitted model.

The estimators inherit :class:`InspectionMixin` (and the classifier or regressor stages
mixin), which holds everything here that works on a fitted core: the trees as data, the
feature importances, and predictions iteration by iteration (the fit's own reports are
``_fitting``'s). All
of it goes through the core's module functions, reads the fitted state it took once, and
hands rows to the core only through the estimator's ``_prepared_rows``, so that it sees the
columns the core was trained on.
"""

from __future__ import annotations

import numbers
from collections.abc import Callable, Iterator
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _ardentree_core

from ._fitted import FittedModel
from ._fitting import STATISTICS_MAX_VALUES
from ._preprocess import Prepared


def _no_importances_reason(est: Any) -> str:
    return (
        f"this {type(est).__name__} has no feature_importances_: it comes from a model file "
        "(or a pickle) made before they were stored with the model, and they are measured on "
        "the training rows, which neither holds; refit the model to get them"
    )


def _no_statistics_reason(est: Any) -> str:
    return (
        f"this {type(est).__name__} has no leaf statistics for predict_contributions: it comes "
        "from a model file (or a pickle) made before they were stored with the model, and "
        "they are measured on the training rows, which neither holds, or from a fit on Dask, "
        "whose rows stay on the workers, or they would have held "
        f"more than {STATISTICS_MAX_VALUES} numbers (a mean of every feature for every leaf); "
        "pass background=<reference rows> (a sample of the training rows, say), or refit the "
        "model"
    )


def _checked_range(iteration_range: Any, n_iterations: int) -> tuple[int, int]:
    if (
        not isinstance(iteration_range, (tuple, list))
        or len(iteration_range) != 2
        or not all(
            isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_))
            for v in iteration_range
        )
    ):
        raise ValueError(
            f"iteration_range must be a pair (start, end) of integers, got {iteration_range!r}"
        )
    start, end = int(iteration_range[0]), int(iteration_range[1])
    if not 0 <= start <= end <= n_iterations:
        raise ValueError(
            f"iteration_range must satisfy 0 <= start <= end <= {n_iterations} (the model's "
            f"iterations), got ({start}, {end})"
        )
    return start, end


def _depths(tree: dict[str, Any]) -> dict[int, int]:
    """The depth of every node a row can reach, by node index (the root has depth 0)."""
    nodes = tree["nodes"]
    depth = {tree["root"]: 0}
    stack = [tree["root"]]
    while stack:
        v = stack.pop()
        node = nodes[v]
        if node["is_leaf"]:
            continue
        for child in (node["left"], node["right"]):
            # The core's reader checks that children come after their parent; the test here
            # only keeps a damaged tree from looping.
            if 0 <= child < len(nodes) and child not in depth:
                depth[child] = depth[v] + 1
                stack.append(child)
    return depth


def _node_record(v: int, depth: int, node: dict[str, Any], names: list[str]) -> dict[str, Any]:
    record: dict[str, Any] = {
        "node": v,
        "depth": depth,
        "is_leaf": bool(node["is_leaf"]),
        "left": -1,
        "right": -1,
        "split_kind": None,
        "feature": None,
        "threshold": None,
        "bias": None,
        "weights": None,
        "value": None,
    }
    if node["is_leaf"]:
        record["value"] = node["value"]
        return record
    weights = list(node["weights"])
    used = [j for j, w in enumerate(weights) if w != 0.0]
    record.update(left=node["left"], right=node["right"], bias=node["bias"], weights=weights)
    if len(used) == 1:
        (j,) = used
        record.update(split_kind="axis", feature=names[j], threshold=-node["bias"] / weights[j])
    else:
        record["split_kind"] = "oblique"
    return record


def _input_contributions(fitted: FittedModel, core: NDArray[np.float64]) -> NDArray[np.float64]:
    """Contributions per input column, from the core's (rows, outputs, core columns + bias):
    each input column's is the sum of those of the core columns made from it, added in the
    core's column order."""
    columns = fitted.preprocessor.core_input_columns()
    if np.array_equal(columns, np.arange(fitted.n_features_in)):
        return core
    order = np.argsort(columns, kind="stable")
    starts = np.searchsorted(columns[order], np.arange(fitted.n_features_in))
    features = np.add.reduceat(core[..., order], starts, axis=-1)
    return np.concatenate([features, core[..., -1:]], axis=-1)


class InspectionMixin:
    """Trees as data, feature importances and iteration ranges, for the estimators' base
    class. Each method takes the fitted state once (``_fitted_model``) and reads only it."""

    # Provided by the estimator classes.
    _fitted_model: Callable[[], FittedModel]
    _prepared_rows: Callable[[FittedModel, ArrayLike], Prepared]

    # Feature importances ---------------------------------------------------------------

    @property
    def feature_importances_(self) -> NDArray[np.float64]:
        """Each input feature's share of the splits, measured on the training rows.

        Measured while each tree grows, on the rows it is grown on: every training row
        (those of a ``validation_fraction`` split are left out), or the tree's sample of
        them when ``subsample`` < 1. Training divides a node's rows exactly as prediction
        routes them, so these are the rows that reach each node. An internal node that m
        rows reach, with hyperplane weights w, gives feature j the share
        m * abs(w_j) * r_j / sum_k abs(w_k) * r_k, where r_j is the range (largest minus
        smallest) of feature j over those rows' finite values: w_j * r_j is feature j's
        weight in the node's min-max-scaled units, in which the SEFR direction is found,
        so that a feature's scale does not count. An axis split gives its whole share to
        its one feature. The shares of
        the trees the model keeps are summed and divided by their total, so the
        importances sum to 1; a model without any split has all zeros. The importances
        of the core's columns (missing-value indicators, one-hot levels) are summed into
        the input column each comes from.

        Computed when the model is fitted, at almost no cost, and kept by pickling and by
        model files.

        Raises
        ------
        AttributeError
            If the estimator is not fitted (NotFittedError), or was loaded from a model
            file written before model files stored the importances.
        """
        importances = self._fitted_model().feature_importances
        if importances is None:
            raise AttributeError(_no_importances_reason(self))
        return importances.copy()

    # Contributions and leaves ----------------------------------------------------------

    def predict_contributions(
        self, X: ArrayLike, background: ArrayLike | None = None
    ) -> NDArray[np.float64]:
        """Each input feature's contribution to the raw score of every row.

        The contributions of a row, with the bias last, add up to its raw score: what
        ``predict`` returns for a regressor, what ``decision_function`` returns for a
        classifier (up to rounding, within 1e-9 of the score's size). They follow the
        path each row takes through each tree: the row starts from the tree's expected
        value (the mean of its output over the reference rows), which goes to the bias,
        and every node on its path adds the change from its expected value to that of
        the child the row takes. That change goes to the features of the node's
        hyperplane in proportion to w_j * (x_j - m_j), m being the mean reference row
        of the other child, which lies on the other side of the hyperplane; so a feature
        that moved the row towards its side gets a share of the change's sign, one that
        moved it away a share of the other sign, a feature of weight 0 nothing, and an
        axis split gives all of it to its feature. A tree of axis splits alone therefore
        gets exactly the per-node path attribution of ordinary trees. The shares of the
        columns the model adds (missing-value indicators, one-hot levels) are summed into
        the input column each comes from. The user guide's contributions page gives the
        details and the agreement with exact Shapley values.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Rows to explain, with the columns seen in fit.
        background : array-like of shape (n_reference, n_features), default=None
            The reference rows, each of weight 1: their covers give every node its
            expected value, their mean rows the reference of each split, and the bias is
            then the mean raw score over them. None uses the training rows, measured at
            fit (with their sample weights; at most 4096 of them, evenly spaced, on
            larger training sets) and kept with the model.

        Returns
        -------
        ndarray of shape (n_samples, n_columns) or (n_samples, n_classes_, n_columns)
            n_columns is ``n_features_in_ + 1``: the contributions of the input columns in
            their order, then the bias. A classifier of three or more classes has one such
            row per class, in the order of ``classes_``.

        Raises
        ------
        ValueError
            If ``background`` is None for a model loaded from a file (or a pickle) made
            before models kept their training statistics, or has no rows.
        """
        fitted = self._fitted_model()
        X_core = fitted.preprocessor.encode(self._prepared_rows(fitted, X))
        if background is None:
            statistics = fitted.leaf_statistics
            if statistics is None:
                raise ValueError(_no_statistics_reason(self))
        else:
            reference = fitted.preprocessor.encode(self._prepared_rows(fitted, background))
            if reference.shape[0] == 0:
                raise ValueError("background must have at least one row")
            statistics = _ardentree_core.leaf_statistics(fitted.core, reference)
        core = _ardentree_core.contributions(fitted.core, X_core, statistics)
        out = _input_contributions(fitted, core)
        return out[:, 0, :] if out.shape[1] == 1 else out

    def apply(self, X: ArrayLike) -> NDArray[np.int32]:
        """The leaf that each row reaches in every tree.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns seen in fit.

        Returns
        -------
        ndarray of shape (n_samples, n_trees), dtype int32
            Column t is the tree of ``tree_index`` t in :meth:`dump_model` (iteration
            t // n_outputs, output t % n_outputs), and its values are the ``node`` numbers of
            the leaves reached, as :meth:`dump_model` and :meth:`trees_to_dataframe` number
            them; -1 for a tree that is empty.
        """
        fitted = self._fitted_model()
        X_core = fitted.preprocessor.encode(self._prepared_rows(fitted, X))
        return _ardentree_core.apply(fitted.core, X_core)

    # Trees as data ---------------------------------------------------------------------

    def dump_model(self) -> dict[str, Any]:
        """The fitted trees as plain dicts, lists, numbers and strings, ready for ``json.dumps``.

        Returns
        -------
        dict
            ``estimator`` (the class name); ``n_features`` and ``feature_names`` (the
            columns the trees read, named as in ``feature_names_in_``, or ``x0``, ``x1``,
            ...); ``n_outputs`` (raw scores per row: 1, or the number of classes for three
            or more); ``n_iterations``; ``learning_rate``; ``step`` (the factor of every leaf
            value in the scores); ``init_scores`` (the ``n_outputs`` scores every row starts
            from); for a classifier ``classes`` (``classes_`` as a list); and ``trees``, in
            the order prediction adds them: tree ``tree_index`` belongs to iteration
            ``tree_index // n_outputs`` (from 0) and adds to output ``tree_index %
            n_outputs`` (the index in ``classes`` for three or more classes, else 0).

            Each tree is ``{"tree_index", "iteration", "output", "root", "nodes"}``; an
            empty tree (worth 0) has root -1 and no nodes. Each node a row can reach is
            ``{"node", "depth", "is_leaf", "left", "right", "split_kind", "feature",
            "threshold", "bias", "weights", "value"}``. A row goes from an internal node to
            ``left`` when ``weights[0] * x[0] + weights[1] * x[1] + ... + bias <= 0`` (a NaN
            goes right), otherwise to ``right``; ``weights`` has one entry per name of
            ``feature_names``. ``split_kind`` is ``"axis"`` when exactly one weight is
            non-zero, and then ``feature`` names it and ``threshold`` is ``-bias / weight``:
            a row goes left when its value is at most the threshold for a positive weight,
            at least the threshold for a negative one. Otherwise ``split_kind`` is
            ``"oblique"`` and ``feature`` and ``threshold`` are None. A leaf has ``value``,
            and adds ``step * value`` to its output's score; its other fields are None and
            its children -1.
        """
        fitted = self._fitted_model()
        model = _ardentree_core.trees(fitted.core)
        names = fitted.core_feature_names()
        n_outputs = model["n_outputs"]
        trees = []
        for t, tree in enumerate(model["trees"]):
            iteration, output = divmod(t, n_outputs)
            entry: dict[str, Any] = {
                "tree_index": t,
                "iteration": iteration,
                "output": output,
                "root": -1,
                "nodes": [],
            }
            if tree["root"] >= 0 and tree["nodes"]:
                depths = _depths(tree)
                entry["root"] = tree["root"]
                entry["nodes"] = [
                    _node_record(v, depths[v], node, names)
                    for v, node in enumerate(tree["nodes"])
                    if v in depths
                ]
            trees.append(entry)
        dump: dict[str, Any] = {
            "estimator": type(self).__name__,
            "n_features": model["n_features"],
            "feature_names": names,
            "n_outputs": n_outputs,
            "n_iterations": model["n_iterations"],
            "learning_rate": model["learning_rate"],
            "step": model["step"],
            "init_scores": list(model["init_scores"]),
        }
        if fitted.classes is not None:
            dump["classes"] = fitted.classes.tolist()
        dump["trees"] = trees
        return dump

    def trees_to_dataframe(self) -> Any:
        """The fitted trees as a pandas DataFrame with one row per node.

        Returns
        -------
        pandas.DataFrame
            Columns ``iteration``, ``output``, ``tree_index``, ``node``, ``depth``,
            ``is_leaf``, ``left``, ``right``, ``split_kind``, ``feature``, ``threshold``,
            ``bias``, ``weights`` and ``value``, meaning what they mean in
            :meth:`dump_model`: one row per node of every tree, in the order prediction
            adds the trees, an empty tree giving no rows. What a node does not have (a
            leaf's bias, weights and split kind, an internal node's value) is missing: NaN
            for numbers, None for weights, and for names whatever missing value the pandas
            version stores in a column of strings (NaN from pandas 3 on, else None).
            ``attrs`` holds the rest of :meth:`dump_model` (``feature_names``, ``step``,
            ``init_scores`` and so on), which re-evaluating the trees needs besides the rows.

        Raises
        ------
        ImportError
            If pandas is not installed.
        """
        try:
            import pandas as pd
        except ImportError:
            raise ImportError(
                "trees_to_dataframe needs pandas: pip install pandas (or 'ardentree[cli]')"
            ) from None
        dump = self.dump_model()
        columns = list(_DATAFRAME_COLUMNS)
        rows = [
            {
                "iteration": tree["iteration"],
                "output": tree["output"],
                "tree_index": tree["tree_index"],
                **node,
            }
            for tree in dump["trees"]
            for node in tree["nodes"]
        ]
        frame = pd.DataFrame.from_records(rows, columns=columns)
        for name in ("iteration", "output", "tree_index", "node", "depth", "left", "right"):
            frame[name] = frame[name].astype(np.int64)
        frame["is_leaf"] = frame["is_leaf"].astype(bool)
        for name in ("threshold", "bias", "value"):
            frame[name] = frame[name].astype(np.float64)
        frame.attrs.update({k: v for k, v in dump.items() if k != "trees"})
        return frame

    # Scores by iteration ---------------------------------------------------------------

    def _range_scores(
        self, fitted: FittedModel, X: ArrayLike, iteration_range: Any
    ) -> NDArray[np.float64]:
        """The raw scores of the rows ``X``: the initial scores plus the trees of iterations
        ``start .. end - 1``, as the core shapes them."""
        core = fitted.core
        start, end = _checked_range(iteration_range, _ardentree_core.n_iterations(core))
        rows = self._prepared_rows(fitted, X)
        encode = fitted.preprocessor.encode
        parts = []
        for first, stop in fitted.preprocessor.row_blocks(rows.n_rows):
            block = encode(rows, first, stop)
            scores = _ardentree_core.initial_scores(core, block)
            _ardentree_core.add_iteration_scores(core, block, scores, start, end)
            parts.append(scores)
        return parts[0] if len(parts) == 1 else np.concatenate(parts)

    def _staged_scores(self, X: ArrayLike) -> tuple[FittedModel, Iterator[NDArray[np.float64]]]:
        """The fitted state, and the raw scores after 1, 2, ... iterations of its model.

        The state is taken and X checked now, when the staged method is called, so that the
        stages are those of one model however the estimator is refitted while they are read.
        """
        fitted = self._fitted_model()
        return fitted, _stages(fitted, self._prepared_rows(fitted, X))


def _stages(fitted: FittedModel, rows: Prepared) -> Iterator[NDArray[np.float64]]:
    """The raw scores of ``rows`` after 1, 2, ... iterations, each tree added once to a
    running total, so the whole sequence costs one pass of every tree over the rows."""
    core = fitted.core
    encode = fitted.preprocessor.encode
    blocks = fitted.preprocessor.row_blocks(rows.n_rows)
    n_iterations = _ardentree_core.n_iterations(core)
    if len(blocks) == 1:
        X = encode(rows)
        scores = _ardentree_core.initial_scores(core, X)
        for m in range(n_iterations):
            _ardentree_core.add_iteration_scores(core, X, scores, m, m + 1)
            yield scores.copy()
        return
    # Too many core columns for one matrix of every row: each block is encoded again for
    # every iteration rather than kept.
    parts = [_ardentree_core.initial_scores(core, encode(rows, a, b)) for a, b in blocks]
    for m in range(n_iterations):
        for (a, b), scores in zip(blocks, parts, strict=True):
            _ardentree_core.add_iteration_scores(core, encode(rows, a, b), scores, m, m + 1)
        yield np.concatenate(parts)


_DATAFRAME_COLUMNS = (
    "iteration",
    "output",
    "tree_index",
    "node",
    "depth",
    "is_leaf",
    "left",
    "right",
    "split_kind",
    "feature",
    "threshold",
    "bias",
    "weights",
    "value",
)


class ClassifierStagesMixin:
    """The classifier's predictions from raw scores, and its staged predictions."""

    _staged_scores: Callable[[ArrayLike], tuple[FittedModel, Iterator[NDArray[np.float64]]]]

    @staticmethod
    def _labels_of(fitted: FittedModel, scores: NDArray[np.float64]) -> NDArray[Any]:
        return fitted.labels.take(_ardentree_core.labels_from_scores(fitted.core, scores))

    @staticmethod
    def _proba_of(fitted: FittedModel, scores: NDArray[np.float64]) -> NDArray[np.float64]:
        return _ardentree_core.proba_from_scores(fitted.core, scores)

    @staticmethod
    def _decision_of(fitted: FittedModel, scores: NDArray[np.float64]) -> NDArray[np.float64]:
        return scores.ravel() if len(fitted.labels) == 1 else scores

    def staged_predict(self, X: ArrayLike) -> Iterator[NDArray[Any]]:
        """Class labels after each iteration.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns seen in fit.

        Yields
        ------
        ndarray of shape (n_samples,)
            After 1, 2, ... iterations up to those the model keeps, what :meth:`predict`
            gives for a model of that many iterations, bit for bit. Each tree is added to
            a running score once, so the whole sequence costs about one prediction. X is
            checked, and the model taken, when the method is called: refitting the
            estimator while the stages are read does not change them.
        """
        fitted, stages = self._staged_scores(X)
        return (self._labels_of(fitted, scores) for scores in stages)

    def staged_predict_proba(self, X: ArrayLike) -> Iterator[NDArray[np.float64]]:
        """Class probabilities after each iteration.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns seen in fit.

        Yields
        ------
        ndarray of shape (n_samples, n_classes_)
            After 1, 2, ... iterations, what :meth:`predict_proba` gives for a model of
            that many iterations, bit for bit, from the model fitted when the method was
            called.
        """
        fitted, stages = self._staged_scores(X)
        return (self._proba_of(fitted, scores) for scores in stages)

    def staged_decision_function(self, X: ArrayLike) -> Iterator[NDArray[np.float64]]:
        """Raw scores after each iteration.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns seen in fit.

        Yields
        ------
        ndarray of shape (n_samples,) or (n_samples, n_classes_)
            After 1, 2, ... iterations, what :meth:`decision_function` gives for a model of
            that many iterations, bit for bit, from the model fitted when the method was
            called.
        """
        fitted, stages = self._staged_scores(X)
        return (self._decision_of(fitted, scores) for scores in stages)


class RegressorStagesMixin:
    """The regressor's staged predictions."""

    _staged_scores: Callable[[ArrayLike], tuple[FittedModel, Iterator[NDArray[np.float64]]]]
    _predictions_of: Callable[[FittedModel, NDArray[np.float64]], NDArray[np.float64]]

    def staged_predict(
        self, X: ArrayLike, raw_score: bool = False
    ) -> Iterator[NDArray[np.float64]]:
        """Predicted targets after each iteration.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Features, with the columns seen in fit.
        raw_score : bool, default=False
            Yield the raw scores, before the loss's inverse link (see :meth:`predict`).

        Yields
        ------
        ndarray of shape (n_samples,)
            After 1, 2, ... iterations up to those the model keeps, what :meth:`predict`
            gives for a model of that many iterations, bit for bit. Each tree is added to
            a running score once, so the whole sequence costs about one prediction. X is
            checked, and the model taken, when the method is called: refitting the
            estimator while the stages are read does not change them.
        """
        fitted, stages = self._staged_scores(X)
        if raw_score:
            return stages
        return (self._predictions_of(fitted, scores) for scores in stages)
