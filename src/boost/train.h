#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "boost/loss.h"
#include "model/params.h"
#include "model/tree.h"
#include "tree/split_strategy.h"

namespace ardentree {

// Read-only row-major matrix: row r starts at data + r * n_cols. data may be null when the
// matrix has no elements.
struct MatrixView {
  const double* data = nullptr;
  int32_t n_rows = 0;
  int32_t n_cols = 0;
};

// Everything a fit reads besides the hyperparameters and the targets (which the loss holds),
// already converted and checked. Validation is active when X_val has at least one row.
struct TrainData {
  MatrixView X;
  std::vector<double> weights;  // X.n_rows sample weights (the fit's own copy)
  MatrixView X_val;
  int32_t early_stopping_rounds = 0;
  double time_limit = 0.0;
};

// What the loop tells an observer after every completed iteration. It is read only.
struct IterationReport {
  int32_t iteration;       // 1-based
  int32_t n_estimators;    // iterations asked for
  double elapsed_seconds;  // since the fit started
  double validation_loss;  // NaN without an active validation set
  double training_loss;    // NaN unless TrainOptions::record_training_loss
  int32_t best_iteration;  // the best validation iteration so far, 0 while there is none
};

// What a fit does besides training: an observer called between iterations, and what it
// measures on the way.
struct TrainOptions {
  // Called after every completed iteration, between trees. An exception it throws ends the
  // fit with that exception (the estimator then stays as it was).
  std::function<void(const IterationReport&)> after_iteration;
  // Costs one pass over the training rows per iteration.
  bool record_training_loss = false;
  // Measure the feature importances of the kept trees as they grow (TrainResult::importance).
  bool measure_importance = false;
  // When set, the trees are grown with this strategy instead of the one of
  // params.split_mode: a split mode that the stored parameters cannot name, asked for by
  // name (split_strategy). Prediction does not depend on it.
  std::optional<SplitStrategy> strategy;
};

struct TrainResult {
  std::vector<double> init_scores;
  std::vector<Tree> trees;  // n_outputs per kept iteration, unscaled
  std::vector<double> validation_loss;
  int32_t best_iteration = 0;
  // With TrainOptions::measure_importance: per feature, the sum of the kept trees'
  // TreeLearner::tree_importance, not normalised; empty otherwise.
  std::vector<double> importance;
};

// The boosting loop. Each iteration draws its rows, grows one tree per output of the loss on
// the loss's residuals, adds learning_rate * tree_scale times each tree to the training and
// validation scores, scores the validation set, and lets the monitor stop on patience or
// time; the kept iterations are cut back as the monitor decides. Throws std::length_error
// "vector::reserve" for a negative tree budget, and whatever the hook throws.
TrainResult train(const BoostParams& params, const TrainData& data, Loss& loss,
                  const TrainOptions& options = {});

}  // namespace ardentree
