#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// A row set scored after every iteration besides the training rows: its features, its
// targets (and weights, null for none) and, when not null, the raw scores its rows start
// from (X.n_rows * n_outputs, row-major) in place of the initial scores.
struct EvalSet {
  MatrixView X;
  TargetView targets;
  const double* start_scores = nullptr;
};

// Everything a fit reads besides the hyperparameters and the loss, already converted and
// checked. Validation (early stopping and the validation loss) is active when the last
// evaluation set has at least one row: that is the set early stopping watches.
struct TrainData {
  MatrixView X;
  std::vector<double> weights;  // X.n_rows sample weights (the fit's own copy)
  // The training targets, unweighted, as the recorded training loss scores them.
  TargetView targets;
  std::vector<EvalSet> eval_sets;
  int32_t early_stopping_rounds = 0;
  double time_limit = 0.0;
  // When not null, the raw scores the training rows start from (X.n_rows * n_outputs,
  // row-major) in place of the loss's initial scores; the model's own initial scores are
  // then 0, so that it holds its trees alone.
  const double* start_scores = nullptr;

  // The set early stopping watches, or null when validation is not active.
  const EvalSet* watched() const {
    if (eval_sets.empty() || eval_sets.back().X.n_rows < 1) return nullptr;
    return &eval_sets.back();
  }
};

// The evaluation sets after an iteration: each set's raw scores (X.n_rows * n_outputs) and
// the loss's mean loss on it, in the order of TrainData::eval_sets.
struct EvalProgress {
  int32_t iteration;  // 1-based
  const std::vector<std::span<const double>>& scores;
  const std::vector<double>& losses;
};

// What the loop tells an observer after every completed iteration. It is read only.
struct IterationReport {
  int32_t iteration;       // 1-based
  int32_t n_estimators;    // iterations asked for
  double elapsed_seconds;  // since the fit started
  double validation_loss;  // the value early stopping watches; NaN without validation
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
  // Called after every iteration when there are evaluation sets, before the monitor
  // decides: the value it returns (lower is better) is what early stopping watches in place
  // of the loss's mean loss on the watched set; nothing keeps the mean loss. An exception it
  // throws ends the fit.
  std::function<std::optional<double>(const EvalProgress&)> evaluate;
  // When set, the trees are grown with this strategy instead of the one of
  // params.split_mode: a split mode that the stored parameters cannot name, asked for by
  // name (split_strategy). Prediction does not depend on it.
  std::optional<SplitStrategy> strategy;
};

struct TrainResult {
  std::vector<double> init_scores;
  std::vector<Tree> trees;  // n_outputs per kept iteration, unscaled
  // What early stopping watched after each completed iteration; never cut back.
  std::vector<double> validation_loss;
  // The loss's mean loss on each evaluation set after each completed iteration.
  std::vector<std::vector<double>> eval_losses;
  int32_t best_iteration = 0;
  // With TrainOptions::measure_importance: per feature, the sum of the kept trees'
  // TreeLearner::tree_importance, not normalised; empty otherwise.
  std::vector<double> importance;
};

// The boosting loop. Each iteration draws its rows, grows one tree per output of the loss on
// the loss's residuals (renewing its leaves when the loss asks), adds learning_rate *
// tree_scale times each tree to the training scores and to every evaluation set's, scores
// the sets, and lets the monitor stop on patience (on the watched set) or time; the kept
// iterations are cut back as the monitor decides. Throws std::length_error "vector::reserve"
// for a negative tree budget, and whatever the loss or a hook throws.
TrainResult train(const BoostParams& params, const TrainData& data, Loss& loss,
                  const TrainOptions& options = {});

}  // namespace ardentree
