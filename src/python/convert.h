#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boost/train.h"

namespace ardentree::python {

using FloatArray = pybind11::array_t<double, pybind11::array::forcecast>;
using IndexArray = pybind11::array_t<int64_t, pybind11::array::forcecast>;
template <typename T>
using CArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;
using CFloatArray = CArray<double>;
using CIndexArray = CArray<int64_t>;

// Dimension check first (std::invalid_argument "<name> must be a 2-D array"), then a
// C-contiguous float64 view: the same array when it already is one, otherwise one copy.
// Also refuses shapes whose counts do not fit the 32-bit counts used throughout. A copy that
// cannot be allocated raises MemoryError.
CFloatArray as_2d_float_array(const pybind11::array& a, const char* name);
// The same for one dimension ("<name> must be a 1-D array"), of doubles or of int64.
template <typename T>
CArray<T> as_1d_array(const pybind11::array& a, const char* name);

// An optional argument that is not None, turned into an array of the target dtype with
// NumPy's forced cast; NumPy's own exception propagates when it cannot convert.
template <typename T>
pybind11::array_t<T, pybind11::array::forcecast> to_array(const pybind11::object& value) {
  return pybind11::array_t<T, pybind11::array::forcecast>(value);
}

// Row-major view of a checked 2-D array.
MatrixView matrix_view(const CFloatArray& a);

// 1.0 per row when sample_weight is None, else a checked copy of it.
std::vector<double> make_weights(const pybind11::object& sample_weight, int32_t n_rows);

// The training arrays of a fit after the checks of their shapes: X two-dimensional, the
// target one-dimensional with X's row count ("X and <y_name> must have the same number of
// rows"), at least one row, and the weights.
template <typename T>
struct TrainingArgs {
  CFloatArray X;
  CArray<T> y;
  std::vector<double> weights;
};
template <typename T>
TrainingArgs<T> check_training_args(const FloatArray& X,
                                    const pybind11::array_t<T, pybind11::array::forcecast>& y,
                                    const pybind11::object& sample_weight, const char* y_name);

// The validation set of a fit: the sign of early_stopping_rounds, its need for X_val,
// X_val's shape against d, then y_val (ignored when X_val is None) and its row count. The
// messages name y_val_name.
template <typename T>
struct ValidationArgs {
  std::optional<CFloatArray> X_val;  // empty when X_val was None
  CArray<T> y_val;
  int32_t n_val = 0;
};
template <typename T>
ValidationArgs<T> check_validation_args(const pybind11::object& X_val,
                                        const pybind11::object& y_val, int32_t d,
                                        int32_t early_stopping_rounds, const char* y_val_name);

// A caller's array that is written in place, checked without any conversion or copy: a
// float64 NumPy array, C-contiguous and writable (std::invalid_argument "<name> must be a
// writable C-contiguous float64 array" otherwise), of exactly `shape` ("<name> must have shape
// (4, 3)").
pybind11::array writable_float_array(const pybind11::object& a,
                                     const std::vector<pybind11::ssize_t>& shape, const char* name);

// Entry of every prediction member: fitted, 2-D X, column count. Returns the checked X.
CFloatArray check_prediction_input(bool fitted, int32_t n_features_in, const FloatArray& X);

// A bytes object holding `data`. Raises MemoryError when it cannot be allocated (pybind11's
// own bytes constructor turns that into a RuntimeError).
pybind11::bytes as_bytes(const std::string& data);

}  // namespace ardentree::python

namespace pybind11::detail {

// The arguments of type FloatArray and IndexArray (X, y and y_idx of the members) convert as
// pybind11's own array caster does, except that a MemoryError raised by the conversion (a
// cast or copy that cannot be allocated) propagates. The default caster clears every error,
// and the call then fails with a TypeError as if the argument had the wrong type.
// Named like the pybind11 casters it extends, in their namespace.
template <typename Array>
struct array_caster_raising_memory_error  // NOLINT(readability-identifier-naming)
    : pyobject_caster<Array> {
  bool load(handle src, bool convert) {
    if (!convert && !Array::check_(src)) return false;
    try {
      this->value = Array(reinterpret_borrow<object>(src));
    } catch (error_already_set& e) {
      if (e.matches(PyExc_MemoryError)) throw;
      return false;
    }
    return true;
  }
};

template <>
struct type_caster<ardentree::python::FloatArray>
    : array_caster_raising_memory_error<ardentree::python::FloatArray> {};
template <>
struct type_caster<ardentree::python::IndexArray>
    : array_caster_raising_memory_error<ardentree::python::IndexArray> {};

}  // namespace pybind11::detail
