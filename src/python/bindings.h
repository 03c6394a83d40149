#pragma once

#include <pybind11/pybind11.h>

namespace ardentree::python {

void bind_classifier(pybind11::module_& m);
void bind_regressor(pybind11::module_& m);

}  // namespace ardentree::python
