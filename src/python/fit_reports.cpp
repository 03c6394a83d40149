/*
 * Makes the Python side of a fit's progress reports and importances. reporting returns a function
 * that the fit calls with its checked data; the TrainOptions it makes carry a hook that, after
 * each iteration, first lets a pending signal end the fit and then passes a record to the
 * callback, if there is one. The hook owns copies of what it uses.
 */
#include "python/fit_reports.h"

#include <pybind11/numpy.h>

#include <algorithm>

namespace py = pybind11;

namespace ardentree::python {

py::object make_report_type() {
  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  // The field order must match the positional call in reporting. The module is named because
  // namedtuple would otherwise take it from the calling Python frame, and pickle finds the class
  // by it.
  py::object type = namedtuple("IterationReport",
                               py::make_tuple("iteration", "n_estimators", "elapsed_seconds",
                                              "validation_loss", "training_loss", "best_iteration"),
                               py::arg("module") = "_ardentree_core");
  type.attr("__doc__") =
      "What a fit reports after each iteration: the iteration (1-based), the iterations asked "
      "for, the seconds since the fit started, the validation loss (None without a validation "
      "set), the training loss (None unless record_training_loss), and the best validation "
      "iteration so far (0 while there is none).";
  return type;
}

py::object importance_or_none(const std::vector<double>& importance, bool measured) {
  // The flag decides, not the size: a measured but empty vector still gives an array.
  if (!measured) return py::none();
  py::array_t<double> out(static_cast<py::ssize_t>(importance.size()));
  std::copy(importance.begin(), importance.end(), out.mutable_data());
  return out;
}

OptionsForData reporting(const py::object& report_type, const std::optional<py::function>& callback,
                         bool record_training_loss, bool measure_importance) {
  return [report_type, callback, record_training_loss, measure_importance](const TrainData& data) {
    TrainOptions options;
    options.record_training_loss = record_training_loss && callback.has_value();
    options.measure_importance = measure_importance;
    const bool validating = data.watched() != nullptr;
    const bool training = options.record_training_loss;
    options.after_iteration = [report_type, callback, validating,
                               training](const IterationReport& r) {
      // Comes before the callback test, so a fit without a callback can be interrupted too.
      raise_pending_signal();
      if (!callback) return;
      (*callback)(report_type(r.iteration, r.n_estimators, r.elapsed_seconds,
                              validating ? py::object(py::float_(r.validation_loss)) : py::none(),
                              training ? py::object(py::float_(r.training_loss)) : py::none(),
                              r.best_iteration));
    };
    return options;
  };
}

}  // namespace ardentree::python
