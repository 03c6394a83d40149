/*
 * Binds to a Python module the functions that inspect a fitted classifier or regressor, plus a fit
 * that can report to a callback after each iteration. Most helpers are templates or overload pairs
 * over the two estimator types, and bind_inspection registers them at the end. A helper that takes
 * X passes it through check_prediction_input, then has the model code compute on the checked array
 * and returns or updates NumPy memory. Two functions build on earlier results:
 * add_iteration_scores adds to an array shaped like that of initial_scores, and contributions
 * reads what leaf_statistics returned for the same estimator.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/estimators.h"
#include "predict/contributions.h"
#include "predict/importance.h"
#include "predict/predict.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/fit_reports.h"

namespace py = pybind11;

namespace ardentree::python {
namespace {

using Classifier = ArdentreeClassifierCore;
using Regressor = ArdentreeRegressorCore;

// Guards the functions that take no X; those that do pass est.fitted() to check_prediction_input
// instead. pybind11 turns the runtime_error into a Python RuntimeError.
void require_fitted(bool fitted) {
  if (!fitted) throw std::runtime_error("Model is not fitted");
}

// The shape of a model's raw scores for n rows, as predict (regressor) and decision_function
// (classifier) return them: (n,) for a regressor and for two classes, (n, n_classes) for any
// other classifier (one class or none included).
std::vector<py::ssize_t> score_shape(const Regressor&, py::ssize_t n) { return {n}; }
std::vector<py::ssize_t> score_shape(const Classifier& est, py::ssize_t n) {
  // Two classes share one raw score per row, so 5 rows give (5,), while 3 classes give (5, 3).
  // checked_class_scores applies the same rule to scores coming in, so the two must change
  // together.
  if (est.model().n_classes == 2) return {n};
  return {n, py::ssize_t{est.model().n_classes}};
}

// ---------------------------------------------------------------------------------------
// trees

py::dict node_record(const TreeNode& node) {
  // Every node gets the same six keys, leaf or not, so a reader must look at is_leaf first: value
  // counts for a leaf, while bias, left, right and weights count for an internal node.
  py::dict d;
  d["is_leaf"] = node.is_leaf;
  d["value"] = node.value;
  d["bias"] = node.bias;
  d["left"] = node.left;
  d["right"] = node.right;
  d["weights"] = py::cast(node.weights);
  return d;
}

// Walks only the first used_tree_count(layout) trees, so the vector must hold at least that many
// and anything stored beyond them is left out. Nodes keep their stored order and root is copied as
// it is, so a number that indexes the C++ vector indexes the Python list alike.
py::list tree_records(const std::vector<Tree>& trees, const ScoreLayout& layout) {
  py::list out;
  const size_t count = used_tree_count(layout);
  for (size_t t = 0; t < count; ++t) {
    py::list nodes;
    for (const TreeNode& node : trees[t].nodes) nodes.append(node_record(node));
    py::dict tree;
    tree["root"] = trees[t].root;
    tree["nodes"] = nodes;
    out.append(tree);
  }
  return out;
}

// The fields both models share; init_scores holds the n_outputs values that rows start from.
py::dict model_record(const std::vector<Tree>& trees, int32_t n_features, double learning_rate,
                      double tree_scale, const ScoreLayout& layout,
                      const std::vector<double>& init_scores) {
  py::dict d;
  d["n_features"] = n_features;
  d["n_outputs"] = layout.n_outputs;
  d["n_iterations"] = layout.n_iterations;
  d["learning_rate"] = learning_rate;
  d["tree_scale"] = tree_scale;
  d["step"] = layout.step;
  // pybind11/stl.h makes a new Python list from the vector, so changing it from Python does not
  // touch the model.
  d["init_scores"] = py::cast(init_scores);
  d["trees"] = tree_records(trees, layout);
  return d;
}

py::dict trees_of(const Regressor& est) {
  require_fitted(est.fitted());
  const RegressorModel& m = est.model();
  // A regressor has no tree_scale of its own, so 1.0 fills that key, and base_score becomes a
  // one-element init_scores. That way code reading the shared keys need not know which kind of
  // model it has; base_score is then added again under its own name.
  py::dict d = model_record(m.trees, m.n_features, m.learning_rate, /*tree_scale=*/1.0,
                            score_layout(m), {m.base_score});
  d["base_score"] = m.base_score;
  return d;
}

py::dict trees_of(const Classifier& est) {
  require_fitted(est.fitted());
  const ClassifierModel& m = est.model();
  const ScoreLayout layout = score_layout(m);
  // The layout has to be known first, because n_outputs sets how much is copied: with n_outputs 1,
  // only init_scores[0]. The model must hold at least n_outputs initial scores, or the end
  // iterator would lie past its data.
  const std::vector<double> init(m.init_scores.begin(), m.init_scores.begin() + layout.n_outputs);
  py::dict d = model_record(m.trees, m.n_features, m.learning_rate, m.tree_scale, layout, init);
  d["n_classes"] = m.n_classes;
  return d;
}

// ---------------------------------------------------------------------------------------
// Scores iteration by iteration

template <typename Core>
int32_t n_iterations_of(const Core& est) {
  // Checked before the model is read, so an unfitted estimator raises instead of yielding a count.
  require_fitted(est.fitted());
  return score_layout(est.model()).n_iterations;
}

// Only the number of rows in X affects the result, yet X goes through the same check as for the
// other helpers, so unsuitable input raises here too. The new NumPy array starts uninitialised,
// and initial_scores has to write all of its elements.
template <typename Core>
py::array_t<double> initial_scores_of(const Core& est, const FloatArray& X) {
  const CFloatArray x = check_prediction_input(est.fitted(), est.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  py::array_t<double> out(score_shape(est, n));
  initial_scores(est.model(), n, out.mutable_data());
  return out;
}

// Adds into the caller's own array and returns nothing. scores is taken as a plain object because
// a converting array argument could hand over a copy, and adding to a copy would leave the
// caller's array as it was. Its expected shape comes from score_shape, the same source
// initial_scores_of uses.
template <typename Core>
void add_iteration_scores_of(const Core& est, const FloatArray& X, const py::object& scores,
                             int32_t start, int32_t end) {
  const CFloatArray x = check_prediction_input(est.fitted(), est.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  py::array out = writable_float_array(scores, score_shape(est, n), "scores");
  const int32_t n_iterations = score_layout(est.model()).n_iterations;
  // The range is half-open, so calls can be chained: [0, 4) and then [4, 10) cover the same
  // iterations in the same order as [0, 10). With 10 iterations, start = end = 10 is accepted as
  // an empty range, while end = 11 is refused. The test comes before add_iterations, so a refused
  // range leaves scores unchanged.
  if (!(0 <= start && start <= end && end <= n_iterations)) {
    throw std::invalid_argument("start and end must satisfy 0 <= start <= end <= " +
                                std::to_string(n_iterations) + " (the model's iterations)");
  }
  // out is an untyped py::array, whose mutable_data returns void*, so the cast relies on the
  // elements being float64, as kAddDoc requires.
  add_iterations(est.model(), x.data(), n, start, end, static_cast<double*>(out.mutable_data()));
}

// Raw scores of a classifier in decision_function's layout, any number of rows.
CFloatArray checked_class_scores(const Classifier& est, const FloatArray& scores) {
  require_fitted(est.fitted());
  // For two classes the scores must be one-dimensional; for any other number they must form a
  // matrix.
  const bool flat = est.model().n_classes == 2;
  CFloatArray s =
      flat ? as_1d_array<double>(scores, "scores") : as_2d_float_array(scores, "scores");
  // The test of flat must come first: a one-dimensional array has no axis 1, and pybind11 throws
  // when asked for its length.
  if (!flat && s.shape(1) != est.model().n_classes) {
    throw std::invalid_argument("scores must have one column per class");
  }
  return s;
}

// The result has one column per class even for two classes, where the scores have none: scores of
// shape (5,) give probabilities of shape (5, 2).
py::array_t<double> proba_from_scores_of(const Classifier& est, const FloatArray& scores) {
  const CFloatArray s = checked_class_scores(est, scores);
  const int32_t n = static_cast<int32_t>(s.shape(0));
  py::array_t<double> out({py::ssize_t{n}, py::ssize_t{est.model().n_classes}});
  probabilities_from_scores(est.model(), s.data(), n, out.mutable_data());
  return out;
}

// Gives one index per row whatever the layout of the scores: shapes (5,) and (5, 3) both give 5
// indices.
py::array_t<int64_t> labels_from_scores_of(const Classifier& est, const FloatArray& scores) {
  const CFloatArray s = checked_class_scores(est, scores);
  const int32_t n = static_cast<int32_t>(s.shape(0));
  py::array_t<int64_t> out(n);
  labels_from_scores(est.model(), s.data(), n, out.mutable_data());
  return out;
}

// ---------------------------------------------------------------------------------------
// Feature importances and leaves

template <typename Core>
py::array_t<double> feature_importances_of(const Core& est, const FloatArray& X) {
  const CFloatArray x = check_prediction_input(est.fitted(), est.n_features_in(), X);
  const std::vector<double> importance =
      feature_importances(est.model(), x.data(), static_cast<int32_t>(x.shape(0)));
  // The values arrive in a vector that dies with this call, so they are copied into memory that
  // the NumPy array owns.
  py::array_t<double> out(static_cast<py::ssize_t>(importance.size()));
  std::copy(importance.begin(), importance.end(), out.mutable_data());
  return out;
}

// Builds a row-major matrix with one row per row of X and one column per tree, filling it a column
// at a time. A model that uses no trees gives shape (n, 0), and the loop does not run.
template <typename Core>
py::array_t<int32_t> apply_of(const Core& est, const FloatArray& X) {
  const CFloatArray x = check_prediction_input(est.fitted(), est.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  const auto& model = est.model();
  const size_t n_trees = used_tree_count(score_layout(model));
  py::array_t<int32_t> out({py::ssize_t{n}, static_cast<py::ssize_t>(n_trees)});
  int32_t* leaves = out.mutable_data();
  for (size_t t = 0; t < n_trees; ++t) {
    // Tree t starts at leaves + t and moves on by n_trees, so row i lands at leaves[i * n_trees +
    // t]. With 3 trees, row 2 of tree 1 goes to position 2 * 3 + 1 = 7.
    leaf_indices(model.trees[t], x.data(), n, model.n_features, leaves + t, n_trees);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Contributions

// The shape leaf_statistics_of returns, without measuring anything.
template <typename Core>
py::tuple leaf_statistics_shape_of(const Core& est) {
  require_fitted(est.fitted());
  const auto& model = est.model();
  const size_t n_trees = used_tree_count(score_layout(model));
  // Must follow the same formulas as leaf_statistics_of and the shape test in contributions_of;
  // otherwise the shape announced here would differ from the array later returned or accepted.
  return py::make_tuple(leaf_count(model.trees.data(), n_trees),
                        kLeafStatisticsExtra + static_cast<size_t>(model.n_features));
}

// Validates X and the weights before the measuring pass, then hands the result over as a matrix
// with one row per leaf. That matrix is the input contributions_of expects.
template <typename Core>
py::array_t<double> leaf_statistics_of(const Core& est, const FloatArray& X,
                                       const py::object& sample_weight) {
  const CFloatArray x = check_prediction_input(est.fitted(), est.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  const std::vector<double> weights = make_weights(sample_weight, n);
  for (double w : weights) {
    // isfinite turns away NaN and the infinities, the comparison turns away negative values, and
    // 0.0 passes. A single NaN would otherwise spread into every weighted sum that includes its
    // row.
    if (!(std::isfinite(w) && w >= 0.0)) {
      throw std::invalid_argument("sample_weight must be finite and non-negative");
    }
  }
  const auto& model = est.model();
  const size_t n_trees = used_tree_count(score_layout(model));
  const std::vector<double> statistics =
      leaf_statistics(model.trees.data(), n_trees, model.n_features, x.data(), weights.data(), n);
  const size_t width = kLeafStatisticsExtra + static_cast<size_t>(model.n_features);
  // The vector is flat, one run of width values per leaf, so its length gives the number of
  // leaves: with 4 features width is 6, and 60 values make 10 rows. width includes
  // kLeafStatisticsExtra, so the division is never by zero.
  py::array_t<double> out(
      {static_cast<py::ssize_t>(statistics.size() / width), static_cast<py::ssize_t>(width)});
  std::copy(statistics.begin(), statistics.end(), out.mutable_data());
  return out;
}

// Needs statistics made earlier for the same estimator. X may hold other rows than those the
// statistics were measured on, so one set of statistics can serve many calls.
template <typename Core>
py::array_t<double> contributions_of(const Core& est, const FloatArray& X,
                                     const FloatArray& statistics) {
  const CFloatArray x = check_prediction_input(est.fitted(), est.n_features_in(), X);
  const CFloatArray s = as_2d_float_array(statistics, "leaf_statistics");
  const auto& model = est.model();
  const ScoreLayout layout = score_layout(model);
  const size_t n_leaves = leaf_count(model.trees.data(), used_tree_count(layout));
  const py::ssize_t width =
      static_cast<py::ssize_t>(kLeafStatisticsExtra) + py::ssize_t{model.n_features};
  // The contributions call below gets a bare pointer with no length, so the shape has to be
  // settled here: a smaller array would be read past its end. The message states the shape this
  // model needs.
  if (static_cast<size_t>(s.shape(0)) != n_leaves || s.shape(1) != width) {
    throw std::invalid_argument("leaf_statistics must have shape (" + std::to_string(n_leaves) +
                                ", " + std::to_string(width) +
                                "), as leaf_statistics(estimator, ...) returns it");
  }
  // Runs after the shape test, so that n_leaves and n_features describe the buffer it is given,
  // and before any output is allocated.
  check_leaf_statistics(n_leaves, model.n_features, s.data(), static_cast<size_t>(s.size()));
  const int32_t n = static_cast<int32_t>(x.shape(0));
  // The last axis has one slot more than there are features, for the bias. 5 rows, 3 outputs and 4
  // features give (5, 3, 5). The middle axis stays even when n_outputs is 1, unlike in
  // score_shape, which gives (n,) for a regressor.
  py::array_t<double> out(
      {py::ssize_t{n}, py::ssize_t{layout.n_outputs}, py::ssize_t{model.n_features} + 1});
  contributions(model, s.data(), x.data(), n, out.mutable_data());
  return out;
}

// ---------------------------------------------------------------------------------------
// Docstrings

constexpr const char* kFitDoc =
    R"doc(Fit an estimator as its fit member does, reporting after every iteration.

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
)doc";

// The indexing rule by example: with n_outputs 3, the tree of output 1 at iteration 2 is trees[2 *
// 3 + 1], which is trees[7]. tree_records keeps the model's own order, so this text also describes
// how the vector is laid out.
constexpr const char* kTreesDoc = R"doc(The trees a fitted estimator predicts with, as Python data.

Returns a dict: n_features; n_outputs (raw scores per row); n_iterations; learning_rate;
tree_scale; step (the factor of every tree output in the scores); init_scores (the
n_outputs scores every row starts from); trees, a list of n_iterations * n_outputs dicts in
evaluation order, the tree of output k at iteration i being trees[i * n_outputs + k]. Each
tree is {root, nodes} (root -1 or no nodes: an empty tree, worth 0.0) and each node
{is_leaf, value, bias, left, right, weights}. A row goes from an internal node to left when
0.0 + w[0] x[0] + w[1] x[1] + ... (in feature order) + bias <= 0, and to right otherwise
(a NaN goes right); a leaf gives value. A regressor adds base_score, a classifier n_classes.
)doc";

constexpr const char* kNIterationsDoc =
    "The number of iterations a fitted estimator's predictions add up.";

constexpr const char* kInitialScoresDoc = R"doc(The raw scores every row of X starts from.

Shaped as predict (regressor) or decision_function (classifier) returns them. Adding
iterations [0, n_iterations(estimator)) with add_iteration_scores gives those predictions
bit for bit.
)doc";

constexpr const char* kAddDoc = R"doc(Add the trees of iterations [start, end) to scores, in place.

scores must be a writable C-contiguous float64 NumPy array shaped like initial_scores(estimator,
X); each tree is added as prediction adds it, so the scores after adding [0, m) to the initial
scores are exactly those of the model cut to m iterations. 0 <= start <= end <=
n_iterations(estimator).
)doc";

constexpr const char* kProbaDoc =
    "Class probabilities from raw scores shaped as decision_function returns them, exactly as "
    "predict_proba forms them.";

constexpr const char* kLabelsDoc =
    "Class indices from raw scores shaped as decision_function returns them, exactly as "
    "predict chooses them (the highest probability, the lowest index on ties).";

// A worked case of the formula: 10 rows reach a node with weights (2, -1) and ranges (1, 3). The
// terms are 2 and 3, their sum is 5, and the features get 10 * 2 / 5 = 4 and 10 * 3 / 5 = 6.
constexpr const char* kImportancesDoc =
    R"doc(Each feature's share of the splits, measured on the rows X (the training rows).

Every row is routed through every tree as prediction routes it. An internal node that m rows
reach gives feature j the share m * |w_j| r_j / sum_k |w_k| r_k, r_j being the range (largest
minus smallest) of feature j's finite values among those rows (0 with none); an axis split
gives all m to its feature. Other nodes whose denominator is 0 or not finite give nothing. The result sums to 1, or is all
zeros when no node gave anything (no split, or no rows).
)doc";

constexpr const char* kApplyDoc =
    "The index of the leaf each row reaches in each tree, an int32 array (n_rows, n_trees) with "
    "the trees in the order of trees(estimator); -1 for an empty tree.";

// Columns 0 and 1 differ only through rows with non-finite features: if rows of weight 1, 1 and 2
// reach a leaf and the last has a NaN, column 0 is 4, column 1 is 2, and the means are taken over
// the first two rows.
constexpr const char* kLeafStatisticsDoc =
    R"doc(What the rows X (with sample_weight, 1.0 each when None) tell of every leaf.

A float64 array (n_leaves, n_features + 2): one row per leaf of the trees of
trees(estimator), tree by tree and, within a tree, in node order. Column 0 is the leaf's
cover, the sum of the weights of the rows of X that reach it (routed as prediction routes
them); column 1 the same over the rows whose features are all finite; columns 2 and on the
weighted mean of each feature over those rows (0.0 when there are none). contributions
reads the expected value and mean row of every node from them. sample_weight must be finite
and non-negative.
)doc";

constexpr const char* kLeafStatisticsShapeDoc =
    R"doc(The shape (n_leaves, n_features + 2) of leaf_statistics(estimator, ...), without
measuring: what they would cost before they are made.
)doc";

// An example of the expected values: a split has a left leaf of value 1 and cover 3 and a right
// leaf of value 4 and cover 1. The root expects (3 * 1 + 1 * 4) / 4 = 1.75, so a row going right
// has a change of 2.25, before the factor step, to divide among its features.
constexpr const char* kContributionsDoc =
    R"doc(Each feature's contribution to the raw scores of the rows X.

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
)doc";

// Registers one function under `name` for the classifier and then the regressor; the
// docstring goes on the first overload alone, so that it is shown once.
template <typename ForClassifier, typename ForRegressor, typename... Extra>
void def_for_both(py::module_& m, const char* name, const char* doc, ForClassifier for_classifier,
                  ForRegressor for_regressor, const Extra&... extra) {
  // Under one name pybind11 chains the two as overloads and tries them in order of registration;
  // the estimator argument, a different class in each, selects the one that runs. extra is
  // expanded twice, so it is taken by const reference and must not be moved from in the first
  // call.
  m.def(name, for_classifier, extra..., doc);
  m.def(name, for_regressor, extra...);
}

}  // namespace

void bind_inspection(py::module_& m) {
  // A default TrainData supplies the Python defaults for early_stopping_rounds and time_limit, so
  // a change to the struct's defaults carries over to the signature.
  const TrainData fit_defaults{};
  // Made once and captured by both fit lambdas, so classifier and regressor reports share one
  // Python type.
  const py::object report_type = make_report_type();

  // Lambdas are used here, where the other bindings pass function pointers, because report_type
  // has to be captured. Arguments after py::kw_only() must be given by name, and pybind11/stl.h
  // turns a callback of None into an empty optional.
  def_for_both(
      m, "fit_with_callback", kFitDoc,
      [report_type](Classifier& est, const FloatArray& X, const IndexArray& y,
                    const py::object& sample_weight, const py::object& X_val,
                    const py::object& y_val, int32_t early_stopping_rounds, double time_limit,
                    const std::optional<py::function>& callback, bool record_training_loss,
                    bool measure_importance) {
        // The fit receives this vector by address, and it is read only after the fit returns. If
        // the fit throws, the vector is simply destroyed and the exception reaches Python in place
        // of a result.
        std::vector<double> importance;
        classifier_fit(est, X, y, sample_weight, X_val, y_val, early_stopping_rounds, time_limit,
                       reporting(report_type, callback, record_training_loss, measure_importance),
                       &importance);
        return importance_or_none(importance, measure_importance);
      },
      [report_type](Regressor& est, const FloatArray& X, const FloatArray& y,
                    const py::object& sample_weight, const py::object& X_val,
                    const py::object& y_val, int32_t early_stopping_rounds, double time_limit,
                    const std::optional<py::function>& callback, bool record_training_loss,
                    bool measure_importance) {
        // The same steps as for the classifier; the signature differs only in the estimator and in
        // y, which holds float targets instead of class indices.
        std::vector<double> importance;
        regressor_fit(est, X, y, sample_weight, X_val, y_val, early_stopping_rounds, time_limit,
                      reporting(report_type, callback, record_training_loss, measure_importance),
                      &importance);
        return importance_or_none(importance, measure_importance);
      },
      py::arg("estimator"), py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
      py::arg("X_val") = py::none(), py::arg("y_val") = py::none(),
      py::arg("early_stopping_rounds") = fit_defaults.early_stopping_rounds,
      py::arg("time_limit") = fit_defaults.time_limit, py::kw_only(),
      py::arg("callback") = py::none(), py::arg("record_training_loss") = false,
      py::arg("measure_importance") = false);

  // trees_of is overloaded, so its bare address would be ambiguous and overload_cast picks by
  // parameter type. The template helpers below are picked by naming their Core type instead.
  def_for_both(m, "trees", kTreesDoc, py::overload_cast<const Classifier&>(&trees_of),
               py::overload_cast<const Regressor&>(&trees_of), py::arg("estimator"));
  def_for_both(m, "n_iterations", kNIterationsDoc, &n_iterations_of<Classifier>,
               &n_iterations_of<Regressor>, py::arg("estimator"));
  def_for_both(m, "initial_scores", kInitialScoresDoc, &initial_scores_of<Classifier>,
               &initial_scores_of<Regressor>, py::arg("estimator"), py::arg("X"));
  def_for_both(m, "add_iteration_scores", kAddDoc, &add_iteration_scores_of<Classifier>,
               &add_iteration_scores_of<Regressor>, py::arg("estimator"), py::arg("X"),
               py::arg("scores"), py::arg("start"), py::arg("end"));
  // Registered for the classifier alone, as is labels_from_scores: a regressor's raw scores
  // already are its predictions and need no conversion.
  m.def("proba_from_scores", &proba_from_scores_of, py::arg("estimator"), py::arg("scores"),
        kProbaDoc);
  m.def("labels_from_scores", &labels_from_scores_of, py::arg("estimator"), py::arg("scores"),
        kLabelsDoc);
  def_for_both(m, "feature_importances", kImportancesDoc, &feature_importances_of<Classifier>,
               &feature_importances_of<Regressor>, py::arg("estimator"), py::arg("X"));
  def_for_both(m, "apply", kApplyDoc, &apply_of<Classifier>, &apply_of<Regressor>,
               py::arg("estimator"), py::arg("X"));
  def_for_both(m, "leaf_statistics", kLeafStatisticsDoc, &leaf_statistics_of<Classifier>,
               &leaf_statistics_of<Regressor>, py::arg("estimator"), py::arg("X"),
               py::arg("sample_weight") = py::none());
  def_for_both(m, "leaf_statistics_shape", kLeafStatisticsShapeDoc,
               &leaf_statistics_shape_of<Classifier>, &leaf_statistics_shape_of<Regressor>,
               py::arg("estimator"));
  // leaf_statistics has no default here, so the caller must run that function first and choose the
  // reference rows.
  def_for_both(m, "contributions", kContributionsDoc, &contributions_of<Classifier>,
               &contributions_of<Regressor>, py::arg("estimator"), py::arg("X"),
               py::arg("leaf_statistics"));
}

}  // namespace ardentree::python
