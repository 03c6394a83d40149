#include <pybind11/pybind11.h>

#include "python/bindings.h"

namespace py = pybind11;

// Multi-phase initialisation; the version check that refuses another Python minor version
// is part of the standard declaration. The estimators keep no per-interpreter state, but
// nothing has been verified under sub-interpreters, so they are declared unsupported.
PYBIND11_MODULE(_ardentree_core, m, py::multiple_interpreters::not_supported()) {
  m.doc() = "Native core of Ardentree gradient boosting.";
  ardentree::python::bind_classifier(m);
  ardentree::python::bind_regressor(m);
  ardentree::python::bind_inspection(m);
  ardentree::python::bind_losses(m);
  ardentree::python::bind_hist(m);
}
