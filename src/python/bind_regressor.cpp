/*
 * Exposes the regression estimator to Python as a class with construction, fitting, prediction and
 * conversion to and from bytes. Fitting and prediction are bound to free functions that take the
 * estimator as their first argument, while the read-only properties go straight to its members.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "io/model_stream.h"
#include "model/estimators.h"
#include "python/bindings.h"
#include "python/entry.h"

namespace py = pybind11;

namespace ardentree::python {

void bind_regressor(py::module_& m) {
  using Core = ArdentreeRegressorCore;
  // The constructor's types and the py::arg list pair up by position, so a parameter added to one
  // needs its counterpart at the same place in the other.
  py::class_<Core>(m, "ArdentreeRegressorCore")
      .def(py::init<int32_t, double, int32_t, int32_t, int32_t, double, std::string, double,
                    int32_t>(),
           py::arg("n_estimators") = 100, py::arg("learning_rate") = 0.1, py::arg("max_depth") = 3,
           py::arg("min_samples_leaf") = 10, py::arg("min_samples_split") = 2,
           py::arg("subsample") = 1.0, py::arg("split_mode") = "hybrid_sampled",
           py::arg("reg_lambda") = 0.0, py::arg("random_state") = 0)
      .def("fit", &regressor_fit, py::arg("X"), py::arg("y"), py::arg("sample_weight") = py::none(),
           py::arg("X_val") = py::none(), py::arg("y_val") = py::none(),
           py::arg("early_stopping_rounds") = 0, py::arg("time_limit") = 0.0)
      .def_property_readonly("validation_loss", &Core::validation_loss)
      .def_property_readonly("best_iteration", &Core::best_iteration)
      .def("predict", &regressor_predict, py::arg("X"))
      .def_property_readonly("fitted", &Core::fitted)
      .def_property_readonly("n_features_in", &Core::n_features_in)
      .def("model_size_bytes", &Core::model_size_bytes)
      .def("to_bytes", [](const Core& self) { return py::bytes(regressor_to_bytes(self)); })
      .def_static("from_bytes", [](const py::bytes& data) {
        // The view points into the Python bytes object without a copy; data holds a reference to
        // it until the call returns.
        return regressor_from_bytes(static_cast<std::string_view>(data));
      });
}

}  // namespace ardentree::python
