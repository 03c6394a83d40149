/*
 * Turns Python arguments into checked arrays, weights and views that the C++ side can read through
 * plain pointers. Dimensions and counts are tested before any conversion to C order, so a wrong
 * shape costs no extra copy there. The training and validation checks build on the same two array
 * helpers and add the row and column comparisons. Failed checks throw std::invalid_argument, which
 * pybind11 raises as ValueError, except for an unfitted model, which gives a RuntimeError.
 */
#include "python/convert.h"

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace ardentree::python {
namespace {

// Kept as a py::ssize_t so that shapes are compared at full width, before any cast to int32_t.
constexpr py::ssize_t kMaxCount = std::numeric_limits<int32_t>::max();

void require_ndim(const py::array& a, py::ssize_t ndim, const char* name) {
  if (a.ndim() != ndim) {
    throw std::invalid_argument(std::string(name) +
                                (ndim == 2 ? " must be a 2-D array" : " must be a 1-D array"));
  }
  // Each dimension is tested on its own: 3000000000 rows are refused here instead of wrapping in a
  // later cast. The product of two dimensions is not limited.
  for (py::ssize_t k = 0; k < ndim; ++k) {
    if (a.shape(k) > kMaxCount) {
      throw std::invalid_argument(std::string(name) +
                                  " is too large: counts above 2147483647 are not supported");
    }
  }
}

// The converting constructor hands back the same array when it is already C-contiguous in
// the target dtype and copies it otherwise. Unlike array_t::ensure, it keeps NumPy's error
// (a MemoryError for a copy that cannot be allocated) for pybind11 to raise.
template <typename T>
CArray<T> c_contiguous(const py::array& a) {
  return CArray<T>(py::reinterpret_borrow<py::object>(a));
}

}  // namespace

CFloatArray as_2d_float_array(const py::array& a, const char* name) {
  require_ndim(a, 2, name);
  return c_contiguous<double>(a);
}

template <typename T>
CArray<T> as_1d_array(const py::array& a, const char* name) {
  require_ndim(a, 1, name);
  return c_contiguous<T>(a);
}

MatrixView matrix_view(const CFloatArray& a) {
  return MatrixView{a.data(), static_cast<int32_t>(a.shape(0)), static_cast<int32_t>(a.shape(1))};
}

std::vector<double> make_weights(const py::object& sample_weight, int32_t n_rows) {
  // None becomes explicit ones, so later code reads one weight per row without a special case.
  if (sample_weight.is_none()) return std::vector<double>(static_cast<size_t>(n_rows), 1.0);
  const CFloatArray w = as_1d_array<double>(to_array<double>(sample_weight), "sample_weight");
  if (w.shape(0) != n_rows) throw std::invalid_argument("sample_weight length must match X rows");
  return std::vector<double>(w.data(), w.data() + w.shape(0));
}

template <typename T>
TrainingArgs<T> check_training_args(const FloatArray& X,
                                    const py::array_t<T, py::array::forcecast>& y,
                                    const py::object& sample_weight, const char* y_name) {
  // Braced initialisers run left to right, so a problem with X is reported before one with the
  // target.
  TrainingArgs<T> args{as_2d_float_array(X, "X"), as_1d_array<T>(y, y_name), {}};
  if (args.X.shape(0) != args.y.shape(0)) {
    throw std::invalid_argument(std::string("X and ") + y_name +
                                " must have the same number of rows");
  }
  // Growing trees on no rows would only ever give leaves of 0.0; refuse it instead.
  if (args.X.shape(0) < 1) throw std::invalid_argument("X must have at least one row");
  args.weights = make_weights(sample_weight, static_cast<int32_t>(args.X.shape(0)));
  return args;
}

template <typename T>
ValidationArgs<T> check_validation_args(const py::object& X_val, const py::object& y_val, int32_t d,
                                        int32_t early_stopping_rounds, const char* y_val_name) {
  if (early_stopping_rounds < 0) {
    throw std::invalid_argument("early_stopping_rounds must be non-negative");
  }
  ValidationArgs<T> result;
  // Without X_val the result stays empty with n_val 0, and y_val is ignored even when given.
  if (X_val.is_none()) {
    if (early_stopping_rounds != 0) {
      throw std::invalid_argument("early_stopping_rounds requires X_val and y_val");
    }
    return result;
  }
  result.X_val = as_2d_float_array(to_array<double>(X_val), "X_val");
  if (result.X_val->shape(1) != d) {
    throw std::invalid_argument("X_val has incorrect number of features");
  }
  // Set after the column check; the length of y_val is then compared with this count.
  result.n_val = static_cast<int32_t>(result.X_val->shape(0));
  if (y_val.is_none()) throw std::invalid_argument(std::string("X_val requires ") + y_val_name);
  result.y_val = as_1d_array<T>(to_array<T>(y_val), y_val_name);
  if (result.y_val.shape(0) != result.n_val) {
    throw std::invalid_argument(std::string("X_val and ") + y_val_name +
                                " must have the same number of rows");
  }
  return result;
}

py::array writable_float_array(const py::object& a, const std::vector<py::ssize_t>& shape,
                               const char* name) {
  bool usable = py::isinstance<py::array>(a);
  // When the argument is no array this is an empty placeholder, and the tests below stop at usable
  // before they look at its flags.
  py::array array = usable ? py::reinterpret_borrow<py::array>(a) : py::array();
  usable = usable && array.dtype().equal(py::dtype::of<double>()) &&
           (array.flags() & py::array::c_style) != 0 && array.writeable();
  if (!usable) {
    throw std::invalid_argument(std::string(name) +
                                " must be a writable C-contiguous float64 array");
  }
  bool same = array.ndim() == static_cast<py::ssize_t>(shape.size());
  // Runs only while the dimensions agree, so shape(k) is not asked for an axis the array lacks.
  for (size_t k = 0; same && k < shape.size(); ++k) {
    same = array.shape(static_cast<py::ssize_t>(k)) == shape[k];
  }
  if (!same) {
    std::string text = "(";
    for (size_t k = 0; k < shape.size(); ++k) {
      if (k > 0) text += ", ";
      text += std::to_string(shape[k]);
    }
    // A one-dimensional shape gets Python's trailing comma: {4} reads "(4,)" and {4, 3} reads "(4,
    // 3)".
    text += shape.size() == 1 ? ",)" : ")";
    throw std::invalid_argument(std::string(name) + " must have shape " + text);
  }
  return array;
}

// The fitted test comes first, so an unfitted model is reported as such whatever the shape of X.
CFloatArray check_prediction_input(bool fitted, int32_t n_features_in, const FloatArray& X) {
  if (!fitted) throw std::runtime_error("Model is not fitted");
  CFloatArray x = as_2d_float_array(X, "X");
  if (x.shape(1) != n_features_in) {
    throw std::invalid_argument("X has incorrect number of features");
  }
  return x;
}

py::bytes as_bytes(const std::string& data) {
  PyObject* raw = PyBytes_FromStringAndSize(data.data(), static_cast<py::ssize_t>(data.size()));
  // Python has already set the error, a MemoryError when allocation failed; this exception carries
  // it on unchanged.
  if (raw == nullptr) throw py::error_already_set();
  // The call above returned a new reference, so it is taken over; borrowing would add a second one
  // and leak the object.
  return py::reinterpret_steal<py::bytes>(raw);
}

// The header only declares these templates, so the element types used elsewhere are instantiated
// here; another type would need its own lines or fail to link.
template CArray<double> as_1d_array<double>(const py::array&, const char*);
template CArray<int64_t> as_1d_array<int64_t>(const py::array&, const char*);
template TrainingArgs<double> check_training_args<double>(const FloatArray&, const FloatArray&,
                                                          const py::object&, const char*);
template TrainingArgs<int64_t> check_training_args<int64_t>(const FloatArray&, const IndexArray&,
                                                            const py::object&, const char*);
template ValidationArgs<double> check_validation_args<double>(const py::object&, const py::object&,
                                                              int32_t, int32_t, const char*);
template ValidationArgs<int64_t> check_validation_args<int64_t>(const py::object&,
                                                                const py::object&, int32_t, int32_t,
                                                                const char*);

}  // namespace ardentree::python
