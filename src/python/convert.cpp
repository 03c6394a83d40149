#include "python/convert.h"

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace ardentree::python {
namespace {

constexpr py::ssize_t kMaxCount = std::numeric_limits<int32_t>::max();

void require_ndim(const py::array& a, py::ssize_t ndim, const char* name) {
  if (a.ndim() != ndim) {
    throw std::invalid_argument(std::string(name) +
                                (ndim == 2 ? " must be a 2-D array" : " must be a 1-D array"));
  }
  for (py::ssize_t k = 0; k < ndim; ++k) {
    if (a.shape(k) > kMaxCount) {
      throw std::invalid_argument(std::string(name) +
                                  " is too large: counts above 2147483647 are not supported");
    }
  }
}

template <typename CArray>
CArray ensure_c_contiguous(const py::array& a) {
  // Already C-contiguous in the target dtype: ensure() hands back the same array, no copy.
  CArray result = CArray::ensure(a);
  if (!result) throw py::error_already_set();
  return result;
}

}  // namespace

CFloatArray as_2d_float_array(const py::array& a, const char* name) {
  require_ndim(a, 2, name);
  return ensure_c_contiguous<CFloatArray>(a);
}

CFloatArray as_1d_float_array(const py::array& a, const char* name) {
  require_ndim(a, 1, name);
  return ensure_c_contiguous<CFloatArray>(a);
}

CIndexArray as_1d_index_array(const py::array& a, const char* name) {
  require_ndim(a, 1, name);
  return ensure_c_contiguous<CIndexArray>(a);
}

FloatArray to_float_array(const py::object& value) { return FloatArray(value); }

IndexArray to_index_array(const py::object& value) { return IndexArray(value); }

MatrixView matrix_view(const CFloatArray& a) {
  return MatrixView{a.data(), static_cast<int32_t>(a.shape(0)), static_cast<int32_t>(a.shape(1))};
}

std::vector<double> make_weights(const py::object& sample_weight, int32_t n_rows) {
  if (sample_weight.is_none()) return std::vector<double>(static_cast<size_t>(n_rows), 1.0);
  const CFloatArray w = as_1d_float_array(to_float_array(sample_weight), "sample_weight");
  if (w.shape(0) != n_rows) throw std::invalid_argument("sample_weight length must match X rows");
  return std::vector<double>(w.data(), w.data() + w.shape(0));
}

ValidationArgs check_validation_args(const py::object& X_val, int32_t d,
                                     int32_t early_stopping_rounds) {
  if (early_stopping_rounds < 0) {
    throw std::invalid_argument("early_stopping_rounds must be non-negative");
  }
  ValidationArgs result;
  if (X_val.is_none()) {
    if (early_stopping_rounds != 0) {
      throw std::invalid_argument("early_stopping_rounds requires X_val and y_val");
    }
    return result;
  }
  result.X_val = as_2d_float_array(to_float_array(X_val), "X_val");
  if (result.X_val->shape(1) != d) {
    throw std::invalid_argument("X_val has incorrect number of features");
  }
  result.n_val = static_cast<int32_t>(result.X_val->shape(0));
  return result;
}

CFloatArray check_prediction_input(bool fitted, int32_t n_features_in, const FloatArray& X) {
  if (!fitted) throw std::runtime_error("Model is not fitted");
  CFloatArray x = as_2d_float_array(X, "X");
  if (x.shape(1) != n_features_in) {
    throw std::invalid_argument("X has incorrect number of features");
  }
  return x;
}

}  // namespace ardentree::python
