#pragma once

#include "boost/fit_input.h"
#include "model/estimators.h"
#include "model/params.h"

namespace ardentree {

// Least-squares boosting. Returns the complete learned model; throws on a negative
// n_estimators (std::length_error "vector::reserve") or a failed allocation.
RegressorModel train_regressor(const BoostParams& params, const RegressorFitInput& in);

// Trains and, only when training succeeded, replaces the estimator's fitted state in one
// step. A throwing fit leaves the estimator exactly as it was.
void fit_regressor(ArdentreeRegressorCore& estimator, const RegressorFitInput& in);

}  // namespace ardentree
