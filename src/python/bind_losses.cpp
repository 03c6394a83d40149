// The loss table, the inverse links and the fit that takes a named loss, a callable objective,
// start scores and several evaluation sets.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boost/external_loss.h"
#include "boost/fit.h"
#include "boost/labels.h"
#include "boost/loss_registry.h"
#include "model/estimators.h"
#include "model/link.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/entry.h"
#include "python/fit_reports.h"
#include "tree/split_strategy.h"

namespace py = pybind11;

namespace ardentree::python {
namespace {

using Classifier = ArdentreeClassifierCore;
using Regressor = ArdentreeRegressorCore;

// What differs between the two estimators' fits.
template <typename Core>
struct TaskTraits;
// Regression targets are doubles. The two names go into the shared checks so that their messages
// say y or y_val, and the default loss serves both a fit that names no loss and, as the base, a
// fit with a callable objective.
template <>
struct TaskTraits<Regressor> {
  using Target = double;
  using YArray = FloatArray;
  static constexpr Task kTask = Task::kRegression;
  static constexpr const char* kY = "y";
  static constexpr const char* kYVal = "y_val";
  static constexpr const char* kDefaultLoss = "squared_error";
};
// Class targets are int64 indices, and kTask compiles in the class counting and label checks of
// fit_boosted. Messages about the target say y_idx here, although fit_boosted calls the argument
// y.
template <>
struct TaskTraits<Classifier> {
  using Target = int64_t;
  using YArray = IndexArray;
  static constexpr Task kTask = Task::kClassification;
  static constexpr const char* kY = "y_idx";
  static constexpr const char* kYVal = "y_val_idx";
  static constexpr const char* kDefaultLoss = "log_loss";
};

const char* task_name(Task task) {
  return task == Task::kRegression ? "regression" : "classification";
}

// A NaN parameter value (one chosen from the data) is None in Python.
py::object value_or_none(double v) {
  // Both arms need one common type, and py::none and py::float_ have none of their own, hence the
  // explicit py::object.
  return std::isnan(v) ? py::none() : py::object(py::float_(v));
}

// Builds new Python objects at each call, so a caller may edit the returned list without changing
// the table behind it.
py::list loss_records() {
  py::list out;
  for (const LossEntry& entry : loss_table()) {
    py::list parameters;
    for (const LossParameter& p : entry.parameters) {
      py::dict record;
      record["name"] = p.name;
      // The default goes through value_or_none because NaN marks a value chosen from the data; the
      // bounds are handed over as they are.
      record["default"] = value_or_none(p.default_value);
      record["low"] = p.low;
      record["high"] = p.high;
      record["help"] = p.help;
      parameters.append(record);
    }
    py::dict record;
    record["name"] = entry.name;
    record["task"] = task_name(entry.task);
    record["link"] = link_name(entry.link);
    record["metric"] = entry.metric;
    record["help"] = entry.help;
    record["parameters"] = parameters;
    out.append(record);
  }
  return out;
}

// A match returns its entry by value; with no match, a second pass collects the names for the
// message. With entries a and b, asking for c gives "loss must be one of a, b, got 'c'".
LossEntry entry_named(const std::string& name) {
  for (LossEntry& entry : loss_table()) {
    if (entry.name == name) return std::move(entry);
  }
  std::string names;
  for (const LossEntry& entry : loss_table()) names += (names.empty() ? "" : ", ") + entry.name;
  throw std::invalid_argument("loss must be one of " + names + ", got '" + name + "'");
}

// Predictions from raw scores shaped as the estimator gives them: (n,) for one output, (n, K)
// for a loss with a softmax link.
py::array_t<double> inverse_link_of(const std::string& loss, const FloatArray& scores) {
  const LossEntry entry = entry_named(loss);
  const bool classes = entry.task == Task::kClassification;
  // A 2-D array under a classification loss takes the softmax whatever link its entry has. Under a
  // regression loss it falls through to the 1-D check below, which refuses it.
  if (scores.ndim() == 2 && classes) {
    const CFloatArray s = as_2d_float_array(scores, "scores");
    py::array_t<double> out({s.shape(0), s.shape(1)});
    // The link works on bare pointers with a row and a column count, so the scores must lie row by
    // row without gaps; as_2d_float_array ensures that, and out is a new array of the same shape.
    apply_inverse_link(Link::kSoftmax, s.data(), static_cast<size_t>(s.shape(0)),
                       static_cast<int32_t>(s.shape(1)), out.mutable_data());
    return out;
  }
  // One value per row, hence the output count of 1 below. Here the entry's own link applies, for
  // classification losses too.
  const CFloatArray s = as_1d_array<double>(scores, "scores");
  py::array_t<double> out(s.shape(0));
  apply_inverse_link(entry.link, s.data(), static_cast<size_t>(s.shape(0)), 1, out.mutable_data());
  return out;
}

// as_1d_array may hand back the caller's own array, so the targets are copied: Python code run
// during the fit, such as a callback that writes to y, then cannot change labels that were already
// checked.
template <typename T>
std::vector<T> own_copy(const CArray<T>& a) {
  return std::vector<T>(a.data(), a.data() + a.shape(0));
}

// Real-valued targets go in the first slot and leave the class slot null. The view owns nothing,
// so y and weight must outlive it; a null weight means unweighted.
TargetView targets_of(const std::vector<double>& y, const double* weight) {
  return TargetView{y.data(), nullptr, weight, static_cast<int32_t>(y.size())};
}
// The class-index counterpart: the second slot is filled and the first left null. The overload is
// picked by the element type, which lets fit_boosted use one call for both tasks.
TargetView targets_of(const std::vector<int64_t>& y, const double* weight) {
  return TargetView{nullptr, y.data(), weight, static_cast<int32_t>(y.size())};
}

// Written as Python prints a shape, with the trailing comma of a one-element tuple: 5 rows give
// "(5,)" for one output and "(5, 3)" for three.
std::string shape_text(int32_t n, int32_t n_outputs) {
  if (n_outputs == 1) return "(" + std::to_string(n) + ",)";
  return "(" + std::to_string(n) + ", " + std::to_string(n_outputs) + ")";
}

// Raw scores of n rows as the estimator shapes them ((n,) for one output, (n, n_outputs)
// otherwise), copied row-major. Throws std::invalid_argument naming `name`.
std::vector<double> checked_scores(const py::object& value, int32_t n, int32_t n_outputs,
                                   const std::string& name) {
  const FloatArray a = to_array<double>(value);
  const bool flat = n_outputs == 1;
  // The match is exact, with no broadcasting or squeezing: for 4 rows and one output, (4,) passes
  // while (4, 1) is refused because it has two dimensions.
  const bool shaped = flat ? a.ndim() == 1 && a.shape(0) == n
                           : a.ndim() == 2 && a.shape(0) == n && a.shape(1) == n_outputs;
  if (!shaped) throw std::invalid_argument(name + " must have shape " + shape_text(n, n_outputs));
  // The cast array may still be strided or in Fortran order. Making it C-contiguous first is what
  // lets the copy below read c.size() values in a row from its data pointer.
  const CFloatArray c =
      flat ? as_1d_array<double>(a, name.c_str()) : as_2d_float_array(a, name.c_str());
  return std::vector<double>(c.data(), c.data() + c.size());
}

// A new array of n rows of scores, shaped as the estimator shapes them.
py::array_t<double> scores_array(const double* scores, int32_t n, int32_t n_outputs) {
  // A single count makes a 1-D array and a braced pair a 2-D one, so one-output scores reach
  // Python as (n,) and not as (n, 1).
  py::array_t<double> out = n_outputs == 1
                                ? py::array_t<double>(py::ssize_t{n})
                                : py::array_t<double>({py::ssize_t{n}, py::ssize_t{n_outputs}});
  // The Python side gets its own copy, so an objective or evaluate function may keep or overwrite
  // the array without touching the fit's scores. The product is taken in size_t because it can
  // pass the 32-bit range: 100000000 rows of 30 outputs are 3000000000 values.
  std::copy(scores, scores + static_cast<size_t>(n) * static_cast<size_t>(n_outputs),
            out.mutable_data());
  return out;
}

// The (name, value) pairs of loss_params; None stands for NaN, a value chosen from the data.
std::vector<NamedValue> named_values(const std::optional<py::dict>& loss_params) {
  std::vector<NamedValue> out;
  if (!loss_params) return out;
  for (const auto& [key, value] : *loss_params) {
    // In Python bool is a subclass of int, so True would pass as 1 without the last test. A NumPy
    // float64 scalar passes because it subclasses float; a float32 scalar does not and is refused.
    const bool number = (py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value)) &&
                        !py::isinstance<py::bool_>(value);
    if (!value.is_none() && !number) {
      throw std::invalid_argument("loss_params values must be numbers or None");
    }
    out.emplace_back(key.cast<std::string>(),
                     value.is_none() ? std::nan("") : value.cast<double>());
  }
  return out;
}

// The user's objective as the loop calls it: objective(raw) with the raw scores shaped as the
// estimator shapes them, returning (gradient, hessian) of that shape.
GradientFunction python_gradients(py::function objective, int32_t n, int32_t n_outputs) {
  // The function object is moved into the closure, which keeps it alive for as long as the loss
  // holds the closure. An exception raised in Python leaves through this call as a C++ exception.
  return [objective = std::move(objective), n, n_outputs](const double* scores, double* grad,
                                                          double* hess) {
    const py::object result = objective(scores_array(scores, n, n_outputs));
    const std::string shape = shape_text(n, n_outputs);
    // A tuple or list of two arrays passes, and so does one array whose first axis has length 2,
    // since indexing it yields the two parts.
    if (!py::isinstance<py::sequence>(result) || py::len(result) != 2) {
      throw std::invalid_argument(
          "objective must return (gradient, hessian), two arrays of shape " + shape);
    }
    const py::sequence pair = result.cast<py::sequence>();
    // Both parts are checked and copied before either output is written, so a bad hessian does not
    // leave a new gradient beside an old hessian.
    const std::vector<double> g = checked_scores(pair[0], n, n_outputs, "objective's gradient");
    const std::vector<double> h = checked_scores(pair[1], n, n_outputs, "objective's hessian");
    std::copy(g.begin(), g.end(), grad);
    std::copy(h.begin(), h.end(), hess);
  };
}

// One evaluation set as checked and copied; the fit's views point into it.
template <typename T>
struct CheckedSet {
  // May be the caller's own array when it needed no conversion. Holding the reference keeps its
  // memory alive for the view that the fit reads.
  CFloatArray X;
  std::vector<T> targets;
  std::vector<double> weights;  // empty: unweighted
  std::vector<double> start;    // empty: the initial scores
};

// The strategy of a split-mode name, or a ValueError listing the names there are.
SplitStrategy strategy_named(const std::string& name) {
  // An unknown name comes back as an empty optional, and the names are then listed for the message
  // in the order split_strategy_names gives them.
  std::optional<SplitStrategy> strategy = split_strategy(name);
  if (strategy) return *std::move(strategy);
  std::string names;
  for (std::string_view known : split_strategy_names()) {
    names += names.empty() ? "" : ", ";
    names += known;
  }
  throw std::invalid_argument("strategy must be one of " + names + ", got '" + name + "'");
}

// Runs in stages that build on one another: check and copy the training data, make the loss, check
// the evaluation sets against that loss, attach start scores and options, fit, then pack the
// report. TrainData holds pointers into locals of this function, so those locals must stay alive
// and unmoved until the fit returns.
template <typename Core>
py::dict fit_boosted(Core& est, const FloatArray& X, const typename TaskTraits<Core>::YArray& y,
                     const py::object& sample_weight, const py::sequence& eval_sets,
                     int32_t early_stopping_rounds, double time_limit,
                     const std::optional<std::string>& loss_name,
                     const std::optional<py::dict>& loss_params,
                     const std::optional<py::function>& objective, const py::object& init_score,
                     const py::object& report_type, const std::optional<py::function>& callback,
                     const std::optional<py::function>& evaluate, bool record_training_loss,
                     bool measure_importance, const std::optional<std::string>& strategy) {
  using Traits = TaskTraits<Core>;
  // Before any other check: a wrong name is wrong whatever the data.
  std::optional<SplitStrategy> steps;
  if (strategy) steps = strategy_named(*strategy);
  using T = typename Traits::Target;
  // After this call X and y have the same row count, at least 1, and there is one weight per row,
  // all 1.0 when sample_weight is None.
  TrainingArgs<T> training = check_training_args(X, y, sample_weight, Traits::kY);
  const std::vector<T> targets = own_copy(training.y);
  // The narrowing loses nothing: the array checks have already refused any dimension above the
  // int32_t maximum.
  const int32_t n = static_cast<int32_t>(training.X.shape(0));
  const int32_t d = static_cast<int32_t>(training.X.shape(1));
  // Stays 0 for regression and is passed to make_loss in that form.
  int32_t n_classes = 0;
  if constexpr (Traits::kTask == Task::kClassification) {
    // The class count comes from the training labels and is settled first, because the label
    // checks here and for each evaluation set compare against it.
    n_classes = count_classes(targets.data(), n);
    check_training_labels(targets.data(), n, n_classes);
  }
  if (early_stopping_rounds < 0) {
    throw std::invalid_argument("early_stopping_rounds must be non-negative");
  }
  // Early stopping watches an evaluation set, so a positive round count without one is refused; 0
  // is accepted with or without sets.
  if (early_stopping_rounds > 0 && py::len(eval_sets) == 0) {
    throw std::invalid_argument("early_stopping_rounds requires an evaluation set");
  }

  TrainData data;
  data.X = matrix_view(training.X);
  data.weights = std::move(training.weights);
  // No weights in this view: the row weights travel separately in data.weights.
  data.targets = targets_of(targets, nullptr);
  data.early_stopping_rounds = early_stopping_rounds;
  data.time_limit = time_limit;
  // Taken after the move above, since training.weights no longer holds the values by then. Only
  // the making of the loss uses this weighted view, so anything it derives from the targets can
  // take the weights into account.
  const TargetView weighted = targets_of(targets, data.weights.data());
  std::unique_ptr<Loss> loss;
  if (objective) {
    // Naming even the default loss beside an objective is an error, while an empty loss_params
    // dict counts as not given.
    if (loss_name || !named_values(loss_params).empty()) {
      throw std::invalid_argument("give either objective or loss and loss_params, not both");
    }
    // The objective supplies gradients and hessians only, so the task's default loss is built
    // underneath to provide the rest, including the number of outputs.
    std::unique_ptr<Loss> base =
        make_loss(Traits::kDefaultLoss, Traits::kTask, weighted, n_classes);
    // Read before base is moved from. Inside the call below, the order in which the arguments are
    // evaluated is not fixed, so base could already be empty there.
    const int32_t outputs = base->n_outputs();
    loss =
        make_external_gradient_loss(std::move(base), n, python_gradients(*objective, n, outputs));
  } else {
    loss = make_loss(loss_name.value_or(Traits::kDefaultLoss), Traits::kTask, weighted, n_classes,
                     named_values(loss_params));
  }
  const int32_t n_outputs = loss->n_outputs();
  // Comes after the loss is made because the loss decides which targets it accepts; the name
  // passed is the one its message will use.
  loss->check_targets(data.targets, Traits::kY);

  std::vector<CheckedSet<T>> sets;
  sets.reserve(py::len(eval_sets));
  for (size_t s = 0; s < py::len(eval_sets); ++s) {
    const py::sequence item = eval_sets[s].template cast<py::sequence>();
    if (py::len(item) < 2 || py::len(item) > 4) {
      throw std::invalid_argument(
          "eval_sets must hold (X_val, y_val[, weight[, start_scores]]) tuples");
    }
    // Missing trailing items read as None, so short and long tuples share one path: (X, y) has
    // neither weights nor start scores, and (X, y, None, start) has start scores without weights.
    auto at = [&](size_t k) { return k < py::len(item) ? py::object(item[k]) : py::none(); };
    ValidationArgs<T> v = check_validation_args<T>(at(0), at(1), d, 0, Traits::kYVal);
    CheckedSet<T> set{*v.X_val, own_copy(v.y_val), {}, {}};
    if constexpr (Traits::kTask == Task::kClassification) {
      // Checked against the class count of the training labels, not a count taken from this set.
      check_validation_labels(set.targets.data(), v.n_val, n_classes);
    }
    loss->check_targets(targets_of(set.targets, nullptr), Traits::kYVal);
    // make_weights would turn None into a vector of ones; skipping it leaves the vector empty,
    // which becomes a null weight pointer below.
    if (!at(2).is_none()) set.weights = make_weights(at(2), v.n_val);
    // Start scores need one row per validation row and the loss's number of outputs: 50 rows and 3
    // outputs need (50, 3).
    if (!at(3).is_none()) set.start = checked_scores(at(3), v.n_val, n_outputs, "start_scores");
    sets.push_back(std::move(set));
  }
  // The views are made once all sets are in place, since they point into the elements of sets,
  // which must not change from here on. Empty weights or start vectors turn into null pointers.
  for (const CheckedSet<T>& set : sets) {
    data.eval_sets.push_back(
        EvalSet{matrix_view(set.X),
                targets_of(set.targets, set.weights.empty() ? nullptr : set.weights.data()),
                set.start.empty() ? nullptr : set.start.data()});
  }
  // Declared at function level because data keeps a bare pointer to its contents through the fit;
  // inside the if it would be gone too early.
  std::vector<double> start;
  if (!init_score.is_none()) {
    start = checked_scores(init_score, n, n_outputs, "init_score");
    data.start_scores = start.data();
  }

  // Called once data holds its evaluation sets and start scores, because the options are made from
  // it.
  TrainOptions options =
      reporting(report_type, callback, record_training_loss, measure_importance)(data);
  // Left empty when no strategy was named, and the estimator's split_mode then applies.
  options.strategy = std::move(steps);
  if (evaluate) {
    // The function object is captured by value and data by reference; the reference holds because
    // the options are used only by the fit call below, while data is still in scope.
    options.evaluate = [evaluate, &data,
                        n_outputs](const EvalProgress& p) -> std::optional<double> {
      py::list scores;
      // The scores come in the order of data.eval_sets, so index s finds the row count needed to
      // shape each block.
      for (size_t s = 0; s < p.scores.size(); ++s) {
        scores.append(scores_array(p.scores[s].data(), data.eval_sets[s].X.n_rows, n_outputs));
      }
      const py::object watched = (*evaluate)(p.iteration, scores, py::cast(p.losses));
      // An empty result leaves early stopping on the last set's mean loss for this iteration.
      if (watched.is_none()) return std::nullopt;
      // Goes through Python's float(), so a NumPy scalar works too, and a value that float()
      // refuses raises its usual Python error.
      return py::float_(watched).cast<double>();
    };
  }
  FitReport report;
  if constexpr (Traits::kTask == Task::kClassification) {
    fit_classifier(est, data, *loss, n_classes, options, &report);
  } else {
    fit_regressor(est, data, *loss, options, &report);
  }
  py::dict out;
  out["importance"] = importance_or_none(report.importance, measure_importance);
  out["eval_losses"] = py::cast(report.eval_losses);
  out["loss"] = loss->name();
  py::dict parameters;
  // Read back from the loss rather than from loss_params, so defaults that the caller left out
  // appear as well; a NaN value is shown as None.
  for (const auto& [name, value] : loss->parameters())
    parameters[py::str(name)] = value_or_none(value);
  out["loss_params"] = parameters;
  return out;
}

constexpr const char* kLossesDoc = R"doc(The loss table: every loss the fits take by name.

A list of dicts, regression losses first: name; task ("regression" or "classification");
link (how raw scores become predictions: "identity", "log" or "logit", the logit becoming a
softmax for three classes or more); metric (the name its mean loss is reported under); help;
parameters, a list of {name, default, low, high, help}, every value lying strictly between
low and high, a default of None meaning chosen from the data.
)doc";

constexpr const char* kInverseLinkDoc = R"doc(Predictions from raw scores under a loss's link.

scores is (n,) for a one-output loss (its link applied to every value) or, for log_loss,
(n, K) raw class scores (the renormalised softmax of each row). The one place raw scores
become predictions: exp for the log-link losses, the identity for the others.
)doc";

// Attached to the classifier's registration alone, but it describes both overloads, so a change to
// either fit belongs here.
constexpr const char* kFitBoostedDoc =
    R"doc(Fit an estimator with a named loss or a callable objective, from given raw scores, with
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
)doc";

constexpr const char* kStrategiesDoc =
    "The names fit_boosted's strategy takes, in a fixed order: the four split modes first.";

// Gives pybind11 a callable with a concrete estimator type and without report_type, which is not a
// Python argument. The closure holds report_type by value, so the registered function keeps it
// alive.
template <typename Core>
auto fit_boosted_for(const py::object& report_type) {
  using YArray = typename TaskTraits<Core>::YArray;
  return [report_type](
             Core& est, const FloatArray& X, const YArray& y, const py::object& sample_weight,
             const py::sequence& eval_sets, int32_t early_stopping_rounds, double time_limit,
             const std::optional<std::string>& loss, const std::optional<py::dict>& loss_params,
             const std::optional<py::function>& objective, const py::object& init_score,
             const std::optional<py::function>& callback,
             const std::optional<py::function>& evaluate, bool record_training_loss,
             bool measure_importance, const std::optional<std::string>& strategy) {
    return fit_boosted(est, X, y, sample_weight, eval_sets, early_stopping_rounds, time_limit, loss,
                       loss_params, objective, init_score, report_type, callback, evaluate,
                       record_training_loss, measure_importance, strategy);
  };
}

}  // namespace

void bind_losses(py::module_& m) {
  // A default-constructed TrainData supplies the Python defaults for early stopping and the time
  // limit, so they follow the struct when it changes.
  const TrainData fit_defaults{};
  const py::object report_type = make_report_type();
  m.def("losses", &loss_records, kLossesDoc);
  m.def("inverse_link", &inverse_link_of, py::arg("loss"), py::arg("scores"), kInverseLinkDoc);
  // One argument list serves both overloads. Its order must match the parameters of the lambda in
  // fit_boosted_for, because pybind11 pairs them by position. Everything after kw_only, from loss
  // on, must be passed by name.
  const auto args = std::make_tuple(
      py::arg("estimator"), py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
      py::arg("eval_sets") = py::tuple(),
      py::arg("early_stopping_rounds") = fit_defaults.early_stopping_rounds,
      py::arg("time_limit") = fit_defaults.time_limit, py::kw_only(), py::arg("loss") = py::none(),
      py::arg("loss_params") = py::none(), py::arg("objective") = py::none(),
      py::arg("init_score") = py::none(), py::arg("callback") = py::none(),
      py::arg("evaluate") = py::none(), py::arg("record_training_loss") = false,
      py::arg("measure_importance") = false, py::arg("strategy") = py::none());
  // Unpacks the tuple into separate arguments, since m.def takes each py::arg as an argument of
  // its own.
  std::apply(
      [&](const auto&... a) {
        m.def("fit_boosted", fit_boosted_for<Classifier>(report_type), a..., kFitBoostedDoc);
        // A second def under the same name adds an overload, and the type of the estimator
        // argument decides which one runs. This needs both classes registered first.
        m.def("fit_boosted", fit_boosted_for<Regressor>(report_type), a...);
      },
      args);
  m.def(
      "split_strategies",
      [] {
        std::vector<std::string> names;
        for (std::string_view name : split_strategy_names()) names.emplace_back(name);
        return names;
      },
      kStrategiesDoc);
}

}  // namespace ardentree::python
