#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "boost/train.h"
#include "model/estimators.h"
#include "python/convert.h"

namespace ardentree::python {

// Raises the exception of a pending signal's handler (KeyboardInterrupt for Ctrl-C) as
// pybind11::error_already_set; returns when none is pending. Keeps the interpreter lock.
void raise_pending_signal();

// The options of one fit, made once its data has passed every check (so that they can depend
// on it, on whether validation is active say).
using OptionsForData = std::function<TrainOptions(const TrainData& data)>;

// Bodies of the fit and prediction members: argument checks in their fixed order, then the
// core. Each fit either commits a complete new state or throws and leaves the estimator as
// it was; the options made by `options_for` are passed to the boosting loop.
void regressor_fit(ArdentreeRegressorCore& self, const FloatArray& X, const FloatArray& y,
                   const pybind11::object& sample_weight, const pybind11::object& X_val,
                   const pybind11::object& y_val, int32_t early_stopping_rounds, double time_limit,
                   const OptionsForData& options_for, std::vector<double>* importance = nullptr);
void classifier_fit(ArdentreeClassifierCore& self, const FloatArray& X, const IndexArray& y_idx,
                    const pybind11::object& sample_weight, const pybind11::object& X_val,
                    const pybind11::object& y_val_idx, int32_t early_stopping_rounds,
                    double time_limit, const OptionsForData& options_for,
                    std::vector<double>* importance = nullptr);

pybind11::array_t<double> regressor_predict(const ArdentreeRegressorCore& self,
                                            const FloatArray& X);
pybind11::array_t<int64_t> classifier_predict(const ArdentreeClassifierCore& self,
                                              const FloatArray& X);
pybind11::array_t<double> classifier_predict_proba(const ArdentreeClassifierCore& self,
                                                   const FloatArray& X);
pybind11::array_t<double> classifier_decision_function(const ArdentreeClassifierCore& self,
                                                       const FloatArray& X);

}  // namespace ardentree::python
