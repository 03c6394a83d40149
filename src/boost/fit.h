#pragma once

#include <cstdint>
#include <vector>

#include "boost/train.h"
#include "model/estimators.h"

namespace ardentree {

// Train and, only when training succeeded, replace the estimator's fitted state in one step:
// a fit that throws leaves the estimator exactly as it was. The data and targets must have
// passed the binding's checks (and, for the classifier, the label checks of labels.h).

// With options.measure_importance, *importance (when given) receives the kept trees' feature
// importances, normalised to sum to 1 (all zeros when no node split).

// Least squares on y (X.n_rows targets) and y_val (X_val.n_rows targets, or null).
void fit_regressor(ArdentreeRegressorCore& estimator, const TrainData& data, const double* y,
                   const double* y_val, const TrainOptions& options = {},
                   std::vector<double>* importance = nullptr);

// The logistic loss on class indices: a sigmoid with one tree per iteration for K <= 2, a
// softmax with K trees per iteration otherwise.
void fit_classifier(ArdentreeClassifierCore& estimator, const TrainData& data, const int64_t* y_idx,
                    int32_t n_classes, const int64_t* y_val_idx, const TrainOptions& options = {},
                    std::vector<double>* importance = nullptr);

}  // namespace ardentree
