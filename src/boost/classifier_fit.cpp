/*
 * Trains a boosted tree classifier: a sigmoid with one tree per iteration for up to two classes, a
 * softmax with K trees per iteration above that. Labels go through count_classes and the two check
 * functions before training, since the training loop indexes by them and divides by the count of
 * usable validation rows without testing again. Within the loop, running scores give
 * probabilities, probabilities give residuals, a tree is grown on the residuals, and its output is
 * added back to the training and validation scores. The monitor decides after each iteration
 * whether to stop and, at the end, how many iterations to keep.
 */
#include "boost/classifier_fit.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boost/monitor.h"
#include "boost/mt19937.h"
#include "model/probability.h"
#include "tree/grow_tree.h"

namespace ardentree {
namespace {

// Multi-class training holds several n x K score matrices; beyond this many entries one of
// them would need more than 2 GiB, which only a label far above the real class count asks for.
constexpr int64_t kMaxScoreEntries = int64_t{1} << 28;

// For f below roughly -710, exp(-f) overflows to infinity and the quotient becomes 0 rather than
// NaN, so the clip still receives a number.
double sigmoid_clipped(double f) { return clip_probability(1.0 / (1.0 + std::exp(-f))); }

}  // namespace

// Gives the largest label plus one, not the number of distinct labels: {0, 5} yields 6. A label of
// -1 wraps to candidate 0 and an empty input leaves 0, so neither raises the count.
int32_t count_classes(const int64_t* y_idx, int32_t n) {
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Low 32 bits plus one, wrapping in unsigned arithmetic so that 2^31 - 1 cannot overflow.
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(y_idx[i]));
    const int32_t candidate = static_cast<int32_t>(low + 1u);
    if (candidate > k) k = candidate;
  }
  return k;
}

void check_training_labels(const int64_t* y_idx, int32_t n, int32_t n_classes) {
  // With fewer than three classes train_classifier uses labels as numbers in the residual; from
  // three on it also uses them as indices into the prior, where a stray value would write outside
  // the vector.
  if (n_classes < 3) return;
  for (int32_t i = 0; i < n; ++i) {
    if (y_idx[i] < 0 || y_idx[i] >= n_classes) {
      throw std::invalid_argument("y_idx must hold class indices between 0 and 2147483646");
    }
  }
  // Widened to 64 bits before multiplying, so the product itself cannot overflow. With 100000
  // rows, 2684 classes pass (268400000) and 2685 do not (268500000).
  if (static_cast<int64_t>(n) * n_classes > kMaxScoreEntries) {
    throw std::invalid_argument(
        "y_idx implies too many classes for the number of rows (rows times classes must not "
        "exceed 268435456)");
  }
}

// Negative validation labels are accepted and left out of the loss. At least one other row must
// remain, because the mean loss is divided by the number of rows counted.
void check_validation_labels(const int64_t* y_val_idx, int32_t n_val, int32_t n_classes) {
  if (n_val <= 0) return;
  bool any_counted = false;
  for (int32_t j = 0; j < n_val; ++j) {
    if (y_val_idx[j] >= n_classes) {
      throw std::invalid_argument("validation labels must be less than the number of classes");
    }
    if (y_val_idx[j] >= 0) any_counted = true;
  }
  if (!any_counted) {
    throw std::invalid_argument("validation set has no rows with a class seen in training");
  }
}

ClassifierModel train_classifier(const BoostParams& params, const ClassifierFitInput& in) {
  const int32_t n = in.X.n_rows;
  const int32_t d = in.X.n_cols;
  const int32_t K = in.n_classes;
  const size_t n_rows = static_cast<size_t>(n);
  const int32_t n_val = in.X_val.n_rows;
  const size_t n_val_rows = n_val > 0 ? static_cast<size_t>(n_val) : 0;
  const bool validation = n_val > 0;
  const bool multiclass = K > 2;
  const int32_t n_outputs = multiclass ? K : 1;
  const size_t n_out = static_cast<size_t>(n_outputs);
  const double* w = in.weights.data();
  const int64_t* y = in.y_idx;

  BoostingMonitor monitor(in.early_stopping_rounds, in.time_limit);

  ClassifierModel model;
  model.n_features = d;
  model.n_classes = K;
  model.learning_rate = params.learning_rate;
  // The (K - 1) / K factor of the multi-class Newton step, 2/3 for three classes. Trees are stored
  // unscaled, so prediction needs this value from the model.
  model.tree_scale = multiclass ? static_cast<double>(K - 1) / static_cast<double>(K) : 1.0;
  model.multiclass = multiclass;
  model.n_outputs = n_outputs;

  if (multiclass) {
    std::vector<double> prior(n_out, 0.0);
    double total = 0.0;
    for (size_t i = 0; i < n_rows; ++i) {
      prior[static_cast<size_t>(y[i])] = prior[static_cast<size_t>(y[i])] + w[i];
      total = total + w[i];
    }
    // Keeps the division defined when every weight is zero; the shares are then 0 and go through
    // the clip before the logarithm.
    total = total + 1e-15;
    model.init_scores.resize(n_out);
    for (size_t k = 0; k < n_out; ++k) {
      model.init_scores[k] = std::log(clip_probability(prior[k] / total));
    }
  } else {
    double sum_yw = 0.0;
    double sum_w = 0.0;
    for (size_t i = 0; i < n_rows; ++i) {
      sum_yw = sum_yw + static_cast<double>(y[i]) * w[i];
      sum_w = sum_w + w[i];
    }
    const double c = clip_probability(sum_yw / (sum_w + 1e-15));
    // The log-odds of the weighted share of class 1: a share of 0.75 starts every row at log(3),
    // about 1.0986.
    model.init_scores = {std::log(c / (1.0 - c))};
  }

  // Scores: one per row (binary) or K per row, row i at i * n_outputs.
  std::vector<double> F(n_rows * n_out);
  std::vector<double> V(n_val_rows * n_out);
  for (size_t i = 0; i < n_rows; ++i) {
    for (size_t k = 0; k < n_out; ++k) F[i * n_out + k] = model.init_scores[k];
  }
  for (size_t j = 0; j < n_val_rows; ++j) {
    for (size_t k = 0; k < n_out; ++k) V[j * n_out + k] = model.init_scores[k];
  }

  // One generator serves the row draw and then each tree of the iteration, so the order of those
  // calls is part of what a seed reproduces.
  Mt19937 gen(params.random_state);

  // The product is formed in 32 bits as the stored counts are; a wrapped, negative count
  // fails the reservation with "vector::reserve".
  const int32_t tree_budget = static_cast<int32_t>(static_cast<uint32_t>(params.n_estimators) *
                                                   static_cast<uint32_t>(n_outputs));
  model.trees.reserve(static_cast<size_t>(static_cast<int64_t>(tree_budget)));

  std::vector<double> P(n_rows * n_out);
  std::vector<double> residual(n_rows);
  std::vector<double> prob(n_rows);
  std::vector<double> q(n_out);
  const double lr = params.learning_rate;
  const double class_step = model.tree_scale * lr;
  const double val_class_step = lr * model.tree_scale;

  int32_t completed = 0;
  for (int32_t iter = 1; iter <= params.n_estimators; ++iter) {
    // Probabilities are taken once per iteration, before any of its trees. The K trees of a
    // softmax iteration are thus fitted to the same scores, although F changes after each one.
    if (multiclass) {
      for (size_t i = 0; i < n_rows; ++i) softmax_clipped(&F[i * n_out], K, &P[i * n_out]);
    } else {
      for (size_t i = 0; i < n_rows; ++i) P[i] = sigmoid_clipped(F[i]);
    }
    const std::vector<int32_t> rows = sample_rows(gen, n, params.subsample);

    for (size_t k = 0; k < n_out; ++k) {
      if (multiclass) {
        for (size_t i = 0; i < n_rows; ++i) {
          // A row of class k with probability 0.2 gets residual 0.8; a row of another class with
          // the same probability gets -0.2.
          const double indicator = y[i] == static_cast<int64_t>(k) ? 1.0 : 0.0;
          prob[i] = P[i * n_out + k];
          residual[i] = indicator - prob[i];
        }
      } else {
        for (size_t i = 0; i < n_rows; ++i) {
          prob[i] = P[i];
          residual[i] = static_cast<double>(y[i]) - prob[i];
        }
      }
      model.trees.push_back(grow_tree(in.X.data, d, residual.data(), prob.data(), w,
                                      params.reg_lambda, rows, params.max_depth,
                                      params.min_samples_leaf, params.min_samples_split,
                                      /*is_regression=*/false, params.split_mode, gen));
      const Tree& tree = model.trees.back();
      // Evaluated on all training rows, not just the sampled ones, since the next iteration needs
      // current scores for each row.
      const std::vector<double> t = evaluate_tree(tree, in.X.data, n, d);
      if (multiclass) {
        for (size_t i = 0; i < n_rows; ++i) {
          F[i * n_out + k] = F[i * n_out + k] + class_step * t[i];
        }
      } else {
        for (size_t i = 0; i < n_rows; ++i) F[i] = F[i] + lr * t[i];
      }
      if (validation) {
        const std::vector<double> u = evaluate_tree(tree, in.X_val.data, n_val, d);
        const double step = multiclass ? val_class_step : lr;
        for (size_t j = 0; j < n_val_rows; ++j) {
          V[j * n_out + k] = V[j * n_out + k] + step * u[j];
        }
      }
    }
    // Set before the stop checks, so an iteration that triggers a stop still counts as completed.
    completed = iter;

    if (validation) {
      double sum = 0.0;
      int32_t counted = 0;
      for (size_t j = 0; j < n_val_rows; ++j) {
        const int64_t label = in.y_val_idx[j];
        if (label < 0) continue;
        ++counted;
        if (multiclass) {
          softmax_clipped(&V[j * n_out], K, q.data());
          double total = 0.0;
          for (size_t k = 0; k < n_out; ++k) total = total + q[k];
          // Clipped probabilities need not add up to 1, so they are rescaled by their sum before
          // the logarithm.
          sum = sum + -std::log(q[static_cast<size_t>(label)] / total);
        } else {
          const double p = sigmoid_clipped(V[j]);
          sum = sum + (label == 1 ? -std::log(p) : -std::log(1.0 - p));
        }
      }
      if (monitor.report_loss(iter, sum / counted) == MonitorDecision::kStop) break;
    }
    if (monitor.check_time() == MonitorDecision::kStop) break;
  }

  const BoostingMonitor::Outcome outcome = monitor.finish(completed);
  // Trees lie iteration by iteration, so cutting the tail removes whole iterations: keeping 7 with
  // three classes leaves 21 trees.
  model.trees.resize(static_cast<size_t>(outcome.keep_iterations) * n_out);
  model.best_iteration = outcome.best_iteration;
  model.validation_loss = monitor.take_history();
  return model;
}

void fit_classifier(ArdentreeClassifierCore& estimator, const ClassifierFitInput& in) {
  ClassifierModel model = train_classifier(estimator.params(), in);
  // Reached only when training returned, so an exception from it leaves the estimator's fitted
  // state alone.
  estimator.commit_fit(in.X.n_cols, in.n_classes, std::move(model));
}

}  // namespace ardentree
