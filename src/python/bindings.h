#pragma once

#include <pybind11/pybind11.h>

namespace ardentree::python {

void bind_classifier(pybind11::module_& m);
void bind_regressor(pybind11::module_& m);
// The module-level functions that inspect a model, fit with a callback and score iteration by
// iteration; registered after the classes whose instances they take.
void bind_inspection(pybind11::module_& m);
// The loss table, the inverse links and the fit with a named loss, an objective, start scores
// and several evaluation sets; registered after the classes too.
void bind_losses(pybind11::module_& m);
// The binned learner: its fit in one process, and the shards and driver of a fit over many.
void bind_hist(pybind11::module_& m);

}  // namespace ardentree::python
