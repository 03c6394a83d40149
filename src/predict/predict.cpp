#include "predict/predict.h"

#include <cstddef>
#include <vector>

#include "model/link.h"

namespace ardentree {
namespace {

// start + learning_rate * tree, tree by tree; the product is rounded before the sum.
void accumulate_single_output(const std::vector<Tree>& trees, double learning_rate,
                              int32_t n_features, double start, const double* X, int32_t n_rows,
                              double* out) {
  const size_t n = static_cast<size_t>(n_rows);
  for (size_t i = 0; i < n; ++i) out[i] = start;
  for (const Tree& tree : trees) {
    const std::vector<double> leaf = evaluate_tree(tree, X, n_rows, n_features);
    for (size_t i = 0; i < n; ++i) out[i] = leaf[i] * learning_rate + out[i];
  }
}

}  // namespace

void regressor_scores(const RegressorModel& model, const double* X, int32_t n_rows, double* out) {
  accumulate_single_output(model.trees, model.learning_rate, model.n_features, model.base_score, X,
                           n_rows, out);
}

void single_output_scores(const ClassifierModel& model, const double* X, int32_t n_rows,
                          double* out) {
  accumulate_single_output(model.trees, model.learning_rate, model.n_features, model.init_scores[0],
                           X, n_rows, out);
}

void class_scores(const ClassifierModel& model, const double* X, int32_t n_rows, double* out) {
  const int32_t K = model.n_classes;
  if (K <= 0) return;
  const size_t n = static_cast<size_t>(n_rows);
  const size_t k_count = static_cast<size_t>(K);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < k_count; ++k) out[i * k_count + k] = model.init_scores[k];
  }
  const size_t rounds = model.trees.size() / k_count;
  const double step = model.learning_rate * model.tree_scale;
  for (size_t t = 0; t < rounds; ++t) {
    for (size_t k = 0; k < k_count; ++k) {
      const std::vector<double> leaf =
          evaluate_tree(model.trees[t * k_count + k], X, n_rows, model.n_features);
      for (size_t i = 0; i < n; ++i) out[i * k_count + k] = step * leaf[i] + out[i * k_count + k];
    }
  }
}

void decision_scores(const ClassifierModel& model, const double* X, int32_t n_rows, double* out) {
  if (model.n_classes == 2) {
    single_output_scores(model, X, n_rows, out);
  } else {
    class_scores(model, X, n_rows, out);
  }
}

void class_probabilities(const ClassifierModel& model, const double* X, int32_t n_rows,
                         double* out) {
  const size_t n = static_cast<size_t>(n_rows);
  if (model.n_classes == 2) {
    std::vector<double> raw(n);
    single_output_scores(model, X, n_rows, raw.data());
    for (size_t i = 0; i < n; ++i) {
      const double p = sigmoid_clipped(raw[i]);
      out[2 * i] = 1.0 - p;
      out[2 * i + 1] = p;
    }
    return;
  }
  const int32_t K = model.n_classes;
  if (K <= 0) return;
  const size_t k_count = static_cast<size_t>(K);
  // The scores are turned into probabilities in place, row by row.
  class_scores(model, X, n_rows, out);
  for (size_t i = 0; i < n; ++i) softmax_renormalised(out + i * k_count, K, out + i * k_count);
}

void predict_labels(const ClassifierModel& model, const double* X, int32_t n_rows, int64_t* out) {
  const size_t n = static_cast<size_t>(n_rows);
  const int32_t columns = model.n_classes;
  if (columns <= 1) {
    for (size_t i = 0; i < n; ++i) out[i] = 0;
    return;
  }
  const size_t c = static_cast<size_t>(columns);
  std::vector<double> proba(n * c);
  class_probabilities(model, X, n_rows, proba.data());
  for (size_t i = 0; i < n; ++i) {
    const double* q = &proba[i * c];
    int64_t label = 0;
    double best = q[0];
    for (size_t k = 1; k < c; ++k) {
      if (q[k] > best) {
        label = static_cast<int64_t>(k);
        best = q[k];
      }
    }
    out[i] = label;
  }
}

}  // namespace ardentree
