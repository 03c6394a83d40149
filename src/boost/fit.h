#pragma once

#include <cstdint>
#include <vector>

#include "boost/loss.h"
#include "boost/train.h"
#include "model/estimators.h"

namespace ardentree {

// Train and, only when training succeeded, replace the estimator's fitted state in one step:
// a fit that throws leaves the estimator exactly as it was. The data, the targets the loss
// reads and the evaluation sets must have passed the binding's checks (and, for the
// classifier, the label checks of labels.h).

// What a fit measured besides the model, for a caller that asks (a null report is fine).
struct FitReport {
  // With options.measure_importance, the kept trees' feature importances, normalised to sum
  // to 1 (all zeros when no node split); empty otherwise.
  std::vector<double> importance;
  // The loss's mean loss on each evaluation set after each completed iteration.
  std::vector<std::vector<double>> eval_losses;
};

// A one-output regression loss (make_loss with Task::kRegression, or a loss with external
// gradients over one).
void fit_regressor(ArdentreeRegressorCore& estimator, const TrainData& data, Loss& loss,
                   const TrainOptions& options = {}, FitReport* report = nullptr);

// The logistic loss on class indices (or external gradients over it): a sigmoid with one tree
// per iteration for K <= 2, a softmax with K trees per iteration otherwise.
void fit_classifier(ArdentreeClassifierCore& estimator, const TrainData& data, Loss& loss,
                    int32_t n_classes, const TrainOptions& options = {},
                    FitReport* report = nullptr);

}  // namespace ardentree
