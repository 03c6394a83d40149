/*
 * Fits a boosted regression model to squared error: scores start at the weighted target mean, and
 * each round grows one tree on the current residuals and adds its scaled output to the running
 * scores. Validation scores advance in the same way, and their mean squared error goes to the
 * monitor, which can end the loop on loss or on time. The monitor then decides how many trees
 * stay, and the finished model is handed to the estimator in a single commit.
 */
#include "boost/regressor_fit.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "boost/monitor.h"
#include "boost/mt19937.h"
#include "tree/grow_tree.h"

namespace ardentree {

RegressorModel train_regressor(const BoostParams& params, const RegressorFitInput& in) {
  const int32_t n = in.X.n_rows;
  const int32_t d = in.X.n_cols;
  const size_t n_rows = static_cast<size_t>(n);
  const int32_t n_val = in.X_val.n_rows;
  const bool validation = n_val > 0;
  const double* w = in.weights.data();

  BoostingMonitor monitor(in.early_stopping_rounds, in.time_limit);

  double sum_wy = 0.0;
  double sum_w = 0.0;
  for (size_t i = 0; i < n_rows; ++i) {
    sum_wy = sum_wy + w[i] * in.y[i];
    sum_w = sum_w + w[i];
  }
  // Weights 1 and 3 with targets 2 and 6 give 20 / 4 = 5. The small term keeps all-zero weights
  // from dividing zero by zero, so the base is then 0.
  const double base_score = sum_wy / (sum_w + 1e-15);

  std::vector<double> scores(n_rows, base_score);
  std::vector<double> val_scores(validation ? static_cast<size_t>(n_val) : 0, base_score);
  std::vector<double> residual(n_rows);
  const std::vector<double> ones(n_rows, 1.0);

  Mt19937 gen(params.random_state);

  RegressorModel model;
  model.n_features = d;
  model.learning_rate = params.learning_rate;
  model.base_score = base_score;
  // A negative count converts to a huge size and fails here with "vector::reserve".
  model.trees.reserve(static_cast<size_t>(static_cast<int64_t>(params.n_estimators)));

  const double lr = params.learning_rate;
  int32_t completed = 0;
  for (int32_t iter = 1; iter <= params.n_estimators; ++iter) {
    for (size_t i = 0; i < n_rows; ++i) residual[i] = in.y[i] - scores[i];
    // Sampling and tree growth draw from the same generator, so changing their order changes the
    // model for a given seed.
    const std::vector<int32_t> rows = sample_rows(gen, n, params.subsample);
    model.trees.push_back(grow_tree(in.X.data, d, residual.data(), ones.data(), w,
                                    params.reg_lambda, rows, params.max_depth,
                                    params.min_samples_leaf, params.min_samples_split,
                                    /*is_regression=*/true, params.split_mode, gen));
    const Tree& tree = model.trees.back();

    const std::vector<double> t = evaluate_tree(tree, in.X.data, n, d);
    // Rows left out of the sample are updated too, because the next round's residuals cover every
    // row.
    for (size_t i = 0; i < n_rows; ++i) scores[i] = scores[i] + lr * t[i];
    // Set before either break, so the round that triggers a stop still counts as completed.
    completed = iter;

    if (validation) {
      const std::vector<double> u = evaluate_tree(tree, in.X_val.data, n_val, d);
      double sq = 0.0;
      for (size_t j = 0; j < val_scores.size(); ++j) {
        val_scores[j] = val_scores[j] + lr * u[j];
        const double e = in.y_val[j] - val_scores[j];
        sq = sq + e * e;
      }
      if (monitor.report_loss(iter, sq / n_val) == MonitorDecision::kStop) break;
    }
    if (monitor.check_time() == MonitorDecision::kStop) break;
  }

  const BoostingMonitor::Outcome outcome = monitor.finish(completed);
  // One tree per round, so keeping 7 of 10 rounds drops the last three trees.
  model.trees.resize(static_cast<size_t>(outcome.keep_iterations));
  model.best_iteration = outcome.best_iteration;
  model.validation_loss = monitor.take_history();
  return model;
}

void fit_regressor(ArdentreeRegressorCore& estimator, const RegressorFitInput& in) {
  RegressorModel model = train_regressor(estimator.params(), in);
  estimator.commit_fit(in.X.n_cols, std::move(model));
}

}  // namespace ardentree
