/*
 * Carries fit and prediction calls from Python arguments to the C++ core and back. A fit checks
 * its arguments, copies the targets, gathers the data in one TrainData, builds the loss on it and
 * only then runs the core, with options made from that same data. The checked arrays and copied
 * targets are locals declared before the TrainData and the loss, so they outlive what points into
 * them. A prediction checks X against the estimator, allocates the NumPy result and lets the core
 * write into its buffer.
 */
#include "python/entry.h"

#include <memory>
#include <utility>
#include <vector>

#include "boost/fit.h"
#include "boost/labels.h"
#include "boost/loss_registry.h"
#include "predict/predict.h"

namespace py = pybind11;

namespace ardentree::python {
namespace {

// The targets of n rows as a loss reads them: doubles for regression, class indices for
// classification.
TargetView targets_of(const std::vector<double>& y) {
  return TargetView{y.data(), nullptr, nullptr, static_cast<int32_t>(y.size())};
}
TargetView targets_of(const std::vector<int64_t>& y) {
  return TargetView{nullptr, y.data(), nullptr, static_cast<int32_t>(y.size())};
}

// Views of the checked arrays and the copied targets, which must outlive the fit; the
// weights move into it. The validation set, when X_val was given, is the one evaluation set.
template <typename T>
TrainData train_data(TrainingArgs<T>& training, const std::vector<T>& targets,
                     const ValidationArgs<T>& validation, const std::vector<T>& val_targets,
                     int32_t early_stopping_rounds, double time_limit) {
  TrainData data;
  data.X = matrix_view(training.X);
  // A move, so training.weights must not be read afterwards; weighted takes its pointer from
  // data.weights instead.
  data.weights = std::move(training.weights);
  data.targets = targets_of(targets);
  if (validation.X_val) {
    data.eval_sets.push_back(EvalSet{matrix_view(*validation.X_val), targets_of(val_targets)});
  }
  data.early_stopping_rounds = early_stopping_rounds;
  data.time_limit = time_limit;
  return data;
}

// The training targets with the fit's weights, as a loss reads them.
TargetView weighted(const TrainData& data) {
  // Works on a copy of the view, so data.targets keeps its null weight. The pointer goes into
  // data.weights, so the result is valid only while data lives and that vector is not resized.
  TargetView t = data.targets;
  t.weight = data.weights.data();
  return t;
}

// The fit's own copy of a target array. Python code can run between iterations (a signal
// handler, a fit's callback) and could change the caller's arrays; the losses index their
// class totals by label, so the labels they read must stay the ones that were checked.
template <typename T>
std::vector<T> own_copy(const CArray<T>& a) {
  return std::vector<T>(a.data(), a.data() + a.shape(0));
}

}  // namespace

void raise_pending_signal() {
  // Nonzero means a handler raised and left its exception set in the interpreter;
  // error_already_set takes it over, and pybind11 raises it again once the C++ frames have
  // unwound.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void regressor_fit(ArdentreeRegressorCore& self, const FloatArray& X, const FloatArray& y,
                   const py::object& sample_weight, const py::object& X_val,
                   const py::object& y_val, int32_t early_stopping_rounds, double time_limit,
                   const OptionsForData& options_for, std::vector<double>* importance) {
  TrainingArgs<double> training = check_training_args(X, y, sample_weight, "y");
  const std::vector<double> targets = own_copy(training.y);
  const ValidationArgs<double> validation = check_validation_args<double>(
      X_val, y_val, static_cast<int32_t>(training.X.shape(1)), early_stopping_rounds, "y_val");
  const std::vector<double> val_targets = own_copy(validation.y_val);
  const TrainData data =
      train_data(training, targets, validation, val_targets, early_stopping_rounds, time_limit);
  // Built after train_data, because the weights have moved into data by now and the loss view
  // points at them there.
  const std::unique_ptr<Loss> loss =
      make_loss("squared_error", Task::kRegression, weighted(data), /*n_classes=*/0);
  FitReport report;
  // self is first used here, so a failed check, or a throw from options_for, which runs before the
  // core is entered, leaves it untouched.
  fit_regressor(self, data, *loss, options_for(data), &report);
  // Reached only when the fit did not throw, so a failed fit leaves the caller's vector as it was.
  if (importance != nullptr) *importance = std::move(report.importance);
}

void classifier_fit(ArdentreeClassifierCore& self, const FloatArray& X, const IndexArray& y_idx,
                    const py::object& sample_weight, const py::object& X_val,
                    const py::object& y_val_idx, int32_t early_stopping_rounds, double time_limit,
                    const OptionsForData& options_for, std::vector<double>* importance) {
  TrainingArgs<int64_t> training = check_training_args(X, y_idx, sample_weight, "y_idx");
  const std::vector<int64_t> labels = own_copy(training.y);
  const int32_t n_rows = static_cast<int32_t>(training.X.shape(0));
  const int32_t n_classes = count_classes(labels.data(), n_rows);
  check_training_labels(labels.data(), n_rows, n_classes);
  const ValidationArgs<int64_t> validation =
      check_validation_args<int64_t>(X_val, y_val_idx, static_cast<int32_t>(training.X.shape(1)),
                                     early_stopping_rounds, "y_val_idx");
  const std::vector<int64_t> val_labels = own_copy(validation.y_val);
  // The class count comes from the training labels alone, so this check has to wait for it;
  // without X_val there are no labels to hold against it.
  if (validation.X_val) check_validation_labels(val_labels.data(), validation.n_val, n_classes);
  const TrainData data =
      train_data(training, labels, validation, val_labels, early_stopping_rounds, time_limit);
  const std::unique_ptr<Loss> loss =
      make_loss("log_loss", Task::kClassification, weighted(data), n_classes);
  FitReport report;
  fit_classifier(self, data, *loss, n_classes, options_for(data), &report);
  if (importance != nullptr) *importance = std::move(report.importance);
}

py::array_t<double> regressor_predict(const ArdentreeRegressorCore& self, const FloatArray& X) {
  const CFloatArray x = check_prediction_input(self.fitted(), self.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  py::array_t<double> out(n);
  regressor_scores(self.model(), x.data(), n, out.mutable_data());
  return out;
}

py::array_t<double> classifier_decision_function(const ArdentreeClassifierCore& self,
                                                 const FloatArray& X) {
  const CFloatArray x = check_prediction_input(self.fitted(), self.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  // Two classes give one score per row in a flat array, other counts one column per class: 5 rows
  // give shape (5,) for 2 classes and (5, 3) for 3. decision_scores gets only the buffer, so this
  // shape must match what it writes.
  py::array_t<double> out =
      self.n_classes() == 2 ? py::array_t<double>(n)
                            : py::array_t<double>({py::ssize_t{n}, py::ssize_t{self.n_classes()}});
  decision_scores(self.model(), x.data(), n, out.mutable_data());
  return out;
}

py::array_t<double> classifier_predict_proba(const ArdentreeClassifierCore& self,
                                             const FloatArray& X) {
  const CFloatArray x = check_prediction_input(self.fitted(), self.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  // One column per class even for two classes, unlike the decision function: 5 rows give (5, 2).
  py::array_t<double> out({py::ssize_t{n}, py::ssize_t{self.n_classes()}});
  class_probabilities(self.model(), x.data(), n, out.mutable_data());
  return out;
}

py::array_t<int64_t> classifier_predict(const ArdentreeClassifierCore& self, const FloatArray& X) {
  const CFloatArray x = check_prediction_input(self.fitted(), self.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  // The class indices go back as predict_labels writes them, with no mapping to other labels here.
  py::array_t<int64_t> out(n);
  predict_labels(self.model(), x.data(), n, out.mutable_data());
  return out;
}

}  // namespace ardentree::python
