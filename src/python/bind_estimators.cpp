/*
 * Registers the classifier and regressor classes with a Python module. Shared templates create the
 * pybind11 class and add the members both have, while each bind function supplies what differs:
 * the names of the target arguments, the entry functions to call and, for the classifier, its own
 * members. Both fit lambdas pass interruptible as the last argument, which gives the fit its
 * signal check. bind_head has to run first, since it makes the class object that the other helpers
 * extend.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "io/model_stream.h"
#include "model/estimators.h"
#include "python/bindings.h"
#include "python/convert.h"
#include "python/entry.h"

namespace py = pybind11;

namespace ardentree::python {
namespace {

// A pending signal (Ctrl-C) ends a fit between two iterations with the exception its handler
// raises; the estimator then keeps its previous state. The interpreter lock stays held.
TrainOptions interruptible(const TrainData&) {
  TrainOptions options;
  options.after_iteration = [](const IterationReport&) { raise_pending_signal(); };
  return options;
}

// The members both classes share, in their registration order: the constructor with the
// defaults of BoostParams, fit, the two history properties and predict. The classifier adds
// its own members between these groups.
template <typename Core, typename Fit, typename Predict>
py::class_<Core> bind_head(py::module_& m, const char* name, Fit fit, const char* y_name,
                           const char* y_val_name, Predict predict) {
  // Default-constructed settings supply the Python defaults, so a default changed in BoostParams
  // or TrainData reaches the Python signature without an edit here.
  const BoostParams p{};
  const TrainData fit_defaults{};
  py::class_<Core> cls(m, name);
  // The types are positional and must follow the order of the constructor and of the py::arg
  // names. max_depth, min_samples_leaf and min_samples_split are all int32_t, so swapping two of
  // those names would still compile. split_mode crosses as a string, hence the conversion of its
  // default to a name.
  cls.def(py::init<int32_t, double, int32_t, int32_t, int32_t, double, std::string, double,
                   int32_t>(),
          py::arg("n_estimators") = p.n_estimators, py::arg("learning_rate") = p.learning_rate,
          py::arg("max_depth") = p.max_depth, py::arg("min_samples_leaf") = p.min_samples_leaf,
          py::arg("min_samples_split") = p.min_samples_split, py::arg("subsample") = p.subsample,
          py::arg("split_mode") = split_mode_name(static_cast<int32_t>(p.split_mode)),
          py::arg("reg_lambda") = p.reg_lambda, py::arg("random_state") = p.random_state)
      .def("fit", fit, py::arg("X"), py::arg(y_name), py::arg("sample_weight") = py::none(),
           py::arg("X_val") = py::none(), py::arg(y_val_name) = py::none(),
           py::arg("early_stopping_rounds") = fit_defaults.early_stopping_rounds,
           py::arg("time_limit") = fit_defaults.time_limit)
      .def_property_readonly("validation_loss", &Core::validation_loss)
      .def_property_readonly("best_iteration", &Core::best_iteration)
      .def("predict", predict, py::arg("X"));
  return cls;
}

template <typename Core>
void bind_state(py::class_<Core>& cls) {
  cls.def_property_readonly("fitted", &Core::fitted)
      .def_property_readonly("n_features_in", &Core::n_features_in);
}

// Both converters are captured by value because the registered lambdas outlive this call.
template <typename Core, typename ToBytes, typename FromBytes>
void bind_tail(py::class_<Core>& cls, ToBytes to_bytes, FromBytes from_bytes) {
  cls.def("model_size_bytes", &Core::model_size_bytes)
      .def("to_bytes", [to_bytes](const Core& self) { return as_bytes(to_bytes(self)); })
      .def_static("from_bytes", [from_bytes](const py::bytes& data) {
        // The view reads the bytes object's own buffer without a copy, so it is valid only while
        // data is alive, which covers this call.
        return from_bytes(static_cast<std::string_view>(data));
      });
}

}  // namespace

void bind_classifier(py::module_& m) {
  using Core = ArdentreeClassifierCore;
  // The parameters after self must match the seven py::arg entries of fit in bind_head, in the
  // same order; interruptible is added here and stays invisible to Python.
  auto fit = [](Core& self, const FloatArray& X, const IndexArray& y_idx,
                const py::object& sample_weight, const py::object& X_val,
                const py::object& y_val_idx, int32_t early_stopping_rounds, double time_limit) {
    classifier_fit(self, X, y_idx, sample_weight, X_val, y_val_idx, early_stopping_rounds,
                   time_limit, interruptible);
  };
  py::class_<Core> cls =
      bind_head<Core>(m, "ArdentreeClassifierCore", fit, "y_idx", "y_val_idx", &classifier_predict);
  // cls refers to the type bind_head created, so these definitions extend that same Python class.
  cls.def("predict_proba", &classifier_predict_proba, py::arg("X"))
      .def("decision_function", &classifier_decision_function, py::arg("X"));
  bind_state(cls);
  cls.def_property_readonly("n_classes", &Core::n_classes);
  bind_tail(cls, &classifier_to_bytes, &classifier_from_bytes);
}

void bind_regressor(py::module_& m) {
  using Core = ArdentreeRegressorCore;
  auto fit = [](Core& self, const FloatArray& X, const FloatArray& y,
                const py::object& sample_weight, const py::object& X_val, const py::object& y_val,
                int32_t early_stopping_rounds, double time_limit) {
    regressor_fit(self, X, y, sample_weight, X_val, y_val, early_stopping_rounds, time_limit,
                  interruptible);
  };
  py::class_<Core> cls =
      bind_head<Core>(m, "ArdentreeRegressorCore", fit, "y", "y_val", &regressor_predict);
  bind_state(cls);
  bind_tail(cls, &regressor_to_bytes, &regressor_from_bytes);
}

}  // namespace ardentree::python
