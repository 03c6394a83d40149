#include "boost/train.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "boost/monitor.h"
#include "common/constants.h"
#include "common/mt19937.h"
#include "tree/grow_tree.h"
#include "tree/tree_learner.h"

namespace ardentree {

namespace {

// One raw score per row and output, row r's outputs at r * n_outputs; every row starts from
// the initial scores.
std::vector<double> starting_scores(const std::vector<double>& init, int32_t n_rows) {
  const size_t n = n_rows > 0 ? static_cast<size_t>(n_rows) : 0;
  std::vector<double> scores(n * init.size());
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < init.size(); ++k) scores[i * init.size() + k] = init[k];
  }
  return scores;
}

// scores[i][output] += step * tree(row i), the product rounded before the sum.
void add_tree(const Tree& tree, const MatrixView& X, const std::vector<uint8_t>& finite,
              double step, int32_t output, int32_t n_outputs, std::vector<double>& scores) {
  const std::vector<double> leaf = evaluate_tree(tree, X.data, X.n_rows, X.n_cols, finite.data());
  const size_t stride = static_cast<size_t>(n_outputs);
  double* s = scores.data() + output;
  for (size_t i = 0; i < leaf.size(); ++i) s[i * stride] = s[i * stride] + step * leaf[i];
}

// Room for this many trees is reserved at most before training; a larger budget grows as
// the trees are added. Users set a huge round count and let early stopping or the time
// limit end the loop, so the budget says little about how many trees a fit will keep.
constexpr int32_t kMaxReservedTrees = 1024;

// The trees' room. The count is formed in 32 bits as the stored counts are; a wrapped,
// negative count still fails the reservation with std::length_error "vector::reserve",
// which the entry checks rely on. Any other count reserves at most kMaxReservedTrees.
void reserve_trees(std::vector<Tree>& trees, int32_t n_estimators, int32_t n_outputs) {
  const int32_t budget =
      static_cast<int32_t>(static_cast<uint32_t>(n_estimators) * static_cast<uint32_t>(n_outputs));
  const int64_t room = budget < kMaxReservedTrees ? budget : kMaxReservedTrees;
  trees.reserve(static_cast<size_t>(room));
}

// Every evaluation set's working state: its raw scores and which of its rows are finite.
struct EvalState {
  std::vector<double> scores;
  std::vector<uint8_t> finite;
};

// The raw scores a row set starts from: its own start scores when given, else the initial
// scores on every row.
std::vector<double> scores_from(const double* start, const std::vector<double>& init,
                                int32_t n_rows) {
  if (start == nullptr) return starting_scores(init, n_rows);
  const size_t n = n_rows > 0 ? static_cast<size_t>(n_rows) * init.size() : 0;
  return std::vector<double>(start, start + n);
}

// The last tree's leaves renewed by the loss from the rows each was grown on; when the tree
// saw every row, those rows' scores take the renewed values at once (as add_leaf_values
// would add the grown ones).
void renew_leaves(Loss& loss, const TreeLearner& learner, int32_t output, Tree& tree,
                  bool every_row, double step, double* scores, size_t stride) {
  learner.for_each_leaf([&](int32_t node, std::span<const int32_t> rows) {
    TreeNode& leaf = tree.nodes[static_cast<size_t>(node)];
    leaf.value = loss.renew_leaf(output, rows, leaf.value);
  });
  if (!every_row) return;
  learner.for_each_leaf([&](int32_t node, std::span<const int32_t> rows) {
    const double value = tree.nodes[static_cast<size_t>(node)].value;
    for (const int32_t r : rows) {
      double& s = scores[static_cast<size_t>(r) * stride];
      s = s + step * value;
    }
  });
}

// The end of one iteration: every evaluation set's loss, the watched value and patience,
// then the time budget, then the hook, which sees the iteration's losses and may throw to
// end the fit. Returns whether the loop stops here.
MonitorDecision end_iteration(int32_t iteration, int32_t n_estimators, const Loss& loss,
                              const TrainData& data, const std::vector<double>& train_scores,
                              const std::vector<EvalState>& sets, BoostingMonitor& monitor,
                              const TrainOptions& options, TrainResult& result) {
  IterationReport report{iteration, n_estimators, 0.0, kNaN, kNaN, 0};
  MonitorDecision decision = MonitorDecision::kContinue;
  std::vector<double> losses(sets.size());
  for (size_t s = 0; s < sets.size(); ++s) {
    losses[s] = loss.mean_loss(sets[s].scores.data(), data.eval_sets[s].targets);
    result.eval_losses[s].push_back(losses[s]);
  }
  std::optional<double> watched;
  if (!sets.empty() && options.evaluate) {
    std::vector<std::span<const double>> scores;
    scores.reserve(sets.size());
    for (const EvalState& set : sets) scores.emplace_back(set.scores);
    watched = options.evaluate(EvalProgress{iteration, scores, losses});
  }
  if (data.watched() != nullptr) {
    report.validation_loss = watched ? *watched : losses.back();
    decision = monitor.report_loss(iteration, report.validation_loss);
  }
  if (decision == MonitorDecision::kContinue) decision = monitor.check_time();
  if (options.after_iteration) {
    if (options.record_training_loss) {
      report.training_loss = loss.mean_loss(train_scores.data(), data.targets);
    }
    report.elapsed_seconds = monitor.elapsed_seconds();
    report.best_iteration = monitor.best_iteration();
    options.after_iteration(report);
  }
  return decision;
}

}  // namespace

TrainResult train(const BoostParams& params, const TrainData& data, Loss& loss,
                  const TrainOptions& options) {
  const MatrixView& X = data.X;
  const int32_t n_outputs = loss.n_outputs();
  const size_t n_rows = static_cast<size_t>(X.n_rows);

  // The budget covers everything from the initial scores on.
  BoostingMonitor monitor(data.early_stopping_rounds, data.time_limit);
  TrainResult result;
  result.init_scores = data.start_scores != nullptr
                           ? std::vector<double>(static_cast<size_t>(n_outputs), 0.0)
                           : loss.init_scores(data.weights.data());
  std::vector<double> train_scores = scores_from(data.start_scores, result.init_scores, X.n_rows);
  std::vector<EvalState> sets(data.eval_sets.size());
  for (size_t s = 0; s < sets.size(); ++s) {
    const EvalSet& set = data.eval_sets[s];
    sets[s].scores = scores_from(set.start_scores, result.init_scores, set.X.n_rows);
    sets[s].finite = rows_all_finite(set.X.data, set.X.n_rows, set.X.n_cols);
  }
  result.eval_losses.resize(sets.size());

  Mt19937 gen(params.random_state);
  reserve_trees(result.trees, params.n_estimators, n_outputs);
  TreeConfig config = tree_config(params, loss.leaf_limit());
  if (options.strategy) config.strategy = *options.strategy;
  const TrainingMatrix matrix(X.data, X.n_rows, X.n_cols);
  // Which rows are free of NaN and infinities, for the evaluations below. Trees grown on a
  // subsample are evaluated on the training rows too.
  const std::vector<uint8_t> train_finite =
      params.subsample < 1.0 ? rows_all_finite(X.data, X.n_rows, X.n_cols) : std::vector<uint8_t>();
  TreeLearner learner(matrix, config, options.measure_importance);
  // The importances of the trees grown so far, summed tree by tree, and with early stopping
  // their sum at the end of the best iteration so far. The model keeps the first iterations,
  // up to the best one or all of them, so these sums are all the loop needs: a vector per
  // tree cost trees x features doubles (800 MB for 100 trees over 10^6 features).
  std::vector<double> importance;
  std::vector<double> importance_at_best;
  if (options.measure_importance) {
    importance.assign(static_cast<size_t>(std::max<int32_t>(X.n_cols, 0)), 0.0);
  }
  const bool early_stopping = data.early_stopping_rounds > 0;
  const double step = loss.tree_scale() * params.learning_rate;
  const bool renews = loss.renews_leaves();
  const size_t stride = static_cast<size_t>(n_outputs);
  // sample_rows keeps every row, in row order, exactly when subsample is not below 1 (NaN
  // included). Such a tree has its residuals and hessians written straight into the
  // learner's arrays; the others are given them by row from these.
  const bool every_row_in_order = !(params.subsample < 1.0);
  std::vector<double> residual;
  std::vector<double> hess;

  int32_t completed = 0;
  // The counter is 64 bits wide so that its last increment cannot overflow when
  // n_estimators is the largest int32.
  for (int64_t next = 1; next <= params.n_estimators; ++next) {
    const int32_t iteration = static_cast<int32_t>(next);
    loss.begin_iteration(train_scores.data());
    const std::vector<int32_t> rows = sample_rows(gen, X.n_rows, params.subsample);
    // A tree grown on every row has already routed each of them to its leaf.
    const bool every_row = rows.size() == n_rows;
    for (int32_t output = 0; output < n_outputs; ++output) {
      if (every_row_in_order) {
        const TreeLearner::Inputs inputs = learner.inputs_for_every_row();
        loss.residuals(output, inputs.residual, inputs.hess);
        result.trees.push_back(learner.grow_on_every_row(data.weights.data(), gen));
      } else {
        residual.resize(n_rows);
        hess.resize(n_rows);
        loss.residuals(output, residual.data(), hess.data());
        result.trees.push_back(
            learner.grow(residual.data(), hess.data(), data.weights.data(), rows, gen));
      }
      Tree& tree = result.trees.back();
      if (options.measure_importance) {
        const std::vector<double>& shares = learner.tree_importance();
        for (size_t j = 0; j < importance.size(); ++j) {
          importance[j] = importance[j] + shares[j];
        }
      }
      double* own_scores = train_scores.data() + output;
      if (renews) {
        renew_leaves(loss, learner, output, tree, every_row, step, own_scores, stride);
      } else if (every_row) {
        learner.add_leaf_values(step, own_scores, stride);
      }
      if (!every_row) add_tree(tree, X, train_finite, step, output, n_outputs, train_scores);
      for (size_t s = 0; s < sets.size(); ++s) {
        add_tree(tree, data.eval_sets[s].X, sets[s].finite, step, output, n_outputs,
                 sets[s].scores);
      }
    }
    completed = iteration;
    const MonitorDecision decision = end_iteration(iteration, params.n_estimators, loss, data,
                                                   train_scores, sets, monitor, options, result);
    if (options.measure_importance && early_stopping && monitor.best_iteration() == iteration) {
      importance_at_best = importance;
    }
    if (decision == MonitorDecision::kStop) break;
  }

  const BoostingMonitor::Outcome outcome = monitor.finish(completed);
  result.trees.resize(static_cast<size_t>(outcome.keep_iterations) *
                      static_cast<size_t>(n_outputs));
  if (options.measure_importance) {
    // Fewer iterations kept than completed only when early stopping kept its best one.
    result.importance = outcome.keep_iterations == completed ? std::move(importance)
                                                             : std::move(importance_at_best);
  }
  result.best_iteration = outcome.best_iteration;
  result.validation_loss = monitor.take_history();
  return result;
}

}  // namespace ardentree
