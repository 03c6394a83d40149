#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "boost/fit_input.h"

namespace ardentree::python {

using FloatArray = pybind11::array_t<double, pybind11::array::forcecast>;
using IndexArray = pybind11::array_t<int64_t, pybind11::array::forcecast>;
using CFloatArray = pybind11::array_t<double, pybind11::array::c_style>;
using CIndexArray = pybind11::array_t<int64_t, pybind11::array::c_style>;

// Dimension check first (std::invalid_argument "<name> must be a 2-D array"), then a
// C-contiguous float64 view: the same array when it already is one, otherwise one copy.
// Also refuses shapes whose counts do not fit the 32-bit counts used throughout.
CFloatArray as_2d_float_array(const pybind11::array& a, const char* name);
// The same for one dimension ("<name> must be a 1-D array").
CFloatArray as_1d_float_array(const pybind11::array& a, const char* name);
CIndexArray as_1d_index_array(const pybind11::array& a, const char* name);

// An optional argument that is not None, turned into an array of the target dtype with
// NumPy's forced cast; NumPy's own exception propagates when it cannot convert.
FloatArray to_float_array(const pybind11::object& value);
IndexArray to_index_array(const pybind11::object& value);

// Row-major view of a checked 2-D array.
MatrixView matrix_view(const CFloatArray& a);

// 1.0 per row when sample_weight is None, else a checked copy of it.
std::vector<double> make_weights(const pybind11::object& sample_weight, int32_t n_rows);

struct ValidationArgs {
  std::optional<CFloatArray> X_val;  // empty when X_val was None
  int32_t n_val = 0;
};

// Sign of early_stopping_rounds, its need for X_val, and X_val's shape against d.
ValidationArgs check_validation_args(const pybind11::object& X_val, int32_t d,
                                     int32_t early_stopping_rounds);

// Entry of every prediction member: fitted, 2-D X, column count. Returns the checked X.
CFloatArray check_prediction_input(bool fitted, int32_t n_features_in, const FloatArray& X);

}  // namespace ardentree::python
