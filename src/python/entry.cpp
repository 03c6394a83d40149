#include "python/entry.h"

#include <stdexcept>
#include <utility>

#include "boost/classifier_fit.h"
#include "boost/regressor_fit.h"
#include "predict/predict.h"

namespace py = pybind11;

namespace ardentree::python {
namespace {

// Growing trees on no rows would only ever give leaves of 0.0; refuse it instead.
void require_rows(int32_t n) {
  if (n < 1) throw std::invalid_argument("X must have at least one row");
}

}  // namespace

void regressor_fit(ArdentreeRegressorCore& self, const FloatArray& X, const FloatArray& y,
                   const py::object& sample_weight, const py::object& X_val,
                   const py::object& y_val, int32_t early_stopping_rounds, double time_limit) {
  const CFloatArray x = as_2d_float_array(X, "X");
  const CFloatArray target = as_1d_float_array(y, "y");
  if (x.shape(0) != target.shape(0)) {
    throw std::invalid_argument("X and y must have the same number of rows");
  }
  RegressorFitInput in;
  in.X = matrix_view(x);
  require_rows(in.X.n_rows);
  in.y = target.data();
  in.weights = make_weights(sample_weight, in.X.n_rows);
  const ValidationArgs val = check_validation_args(X_val, in.X.n_cols, early_stopping_rounds);
  CFloatArray val_target;
  if (val.X_val) {
    if (y_val.is_none()) throw std::invalid_argument("X_val requires y_val");
    val_target = as_1d_float_array(to_float_array(y_val), "y_val");
    if (val_target.shape(0) != val.n_val) {
      throw std::invalid_argument("X_val and y_val must have the same number of rows");
    }
    in.X_val = matrix_view(*val.X_val);
    in.y_val = val_target.data();
  }
  in.early_stopping_rounds = early_stopping_rounds;
  in.time_limit = time_limit;
  fit_regressor(self, in);
}

void classifier_fit(ArdentreeClassifierCore& self, const FloatArray& X, const IndexArray& y_idx,
                    const py::object& sample_weight, const py::object& X_val,
                    const py::object& y_val_idx, int32_t early_stopping_rounds, double time_limit) {
  const CFloatArray x = as_2d_float_array(X, "X");
  const CIndexArray labels = as_1d_index_array(y_idx, "y_idx");
  if (x.shape(0) != labels.shape(0)) {
    throw std::invalid_argument("X and y_idx must have the same number of rows");
  }
  ClassifierFitInput in;
  in.X = matrix_view(x);
  require_rows(in.X.n_rows);
  in.y_idx = labels.data();
  in.weights = make_weights(sample_weight, in.X.n_rows);
  in.n_classes = count_classes(in.y_idx, in.X.n_rows);
  check_training_labels(in.y_idx, in.X.n_rows, in.n_classes);
  const ValidationArgs val = check_validation_args(X_val, in.X.n_cols, early_stopping_rounds);
  CIndexArray val_labels;
  if (val.X_val) {
    if (y_val_idx.is_none()) throw std::invalid_argument("X_val requires y_val_idx");
    val_labels = as_1d_index_array(to_index_array(y_val_idx), "y_val_idx");
    if (val_labels.shape(0) != val.n_val) {
      throw std::invalid_argument("X_val and y_val_idx must have the same number of rows");
    }
    check_validation_labels(val_labels.data(), val.n_val, in.n_classes);
    in.X_val = matrix_view(*val.X_val);
    in.y_val_idx = val_labels.data();
  }
  in.early_stopping_rounds = early_stopping_rounds;
  in.time_limit = time_limit;
  fit_classifier(self, in);
}

py::array_t<double> regressor_predict(const ArdentreeRegressorCore& self, const FloatArray& X) {
  const CFloatArray x = check_prediction_input(self.fitted(), self.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  py::array_t<double> out(n);
  regressor_scores(self.model(), x.data(), n, out.mutable_data());
  return out;
}

py::array_t<double> classifier_decision_function(const ArdentreeClassifierCore& self,
                                                 const FloatArray& X) {
  const CFloatArray x = check_prediction_input(self.fitted(), self.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  py::array_t<double> out =
      self.n_classes() == 2 ? py::array_t<double>(n)
                            : py::array_t<double>({py::ssize_t{n}, py::ssize_t{self.n_classes()}});
  decision_scores(self, x.data(), n, out.mutable_data());
  return out;
}

py::array_t<double> classifier_predict_proba(const ArdentreeClassifierCore& self,
                                             const FloatArray& X) {
  const CFloatArray x = check_prediction_input(self.fitted(), self.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  py::array_t<double> out({py::ssize_t{n}, py::ssize_t{self.n_classes()}});
  class_probabilities(self, x.data(), n, out.mutable_data());
  return out;
}

py::array_t<int64_t> classifier_predict(const ArdentreeClassifierCore& self, const FloatArray& X) {
  const CFloatArray x = check_prediction_input(self.fitted(), self.n_features_in(), X);
  const int32_t n = static_cast<int32_t>(x.shape(0));
  py::array_t<int64_t> out(n);
  predict_labels(self, x.data(), n, out.mutable_data());
  return out;
}

}  // namespace ardentree::python
