#include "predict/predict.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "model/link.h"
#include "model/tile_routing.h"

namespace ardentree {
namespace {

// The one accumulation of every prediction: iteration by iteration, output by output, each
// tree over all rows, scores[i][k] = step * leaf[i] + scores[i][k]. The rows are taken in
// blocks, each block through every tree before the next, so that its rows are read from
// memory once rather than once per tree; each row still receives its trees' outputs in the
// same order, so every score is the same.
void add_tree_iterations(const std::vector<Tree>& trees, int32_t n_features,
                         const ScoreLayout& layout, const double* X, int32_t n_rows, int32_t start,
                         int32_t end, double* scores) {
  const size_t n = static_cast<size_t>(n_rows);
  // No rows, nothing to add; scores may then be null, and even scores + k is undefined.
  if (n == 0) return;
  const size_t outputs = static_cast<size_t>(layout.n_outputs);
  if (start >= end) return;
  const size_t first_tree = static_cast<size_t>(start) * outputs;
  const size_t end_tree = static_cast<size_t>(end) * outputs;
  const size_t d = static_cast<size_t>(n_features);
  std::vector<RoutingPlan> plans;
  std::vector<LevelPlan> level_plans;
  plans.reserve(end_tree - first_tree);
  level_plans.reserve(end_tree - first_tree);
  // Shallow trees go level by level through column-major tiles of the rows (model/
  // tile_routing.h), the others and inputs too small for a tile through evaluate_rows; both
  // reach the same leaves.
  const bool tiles = n >= kTileBatch;
  bool any_levels = false;
  bool any_rows = false;
  for (size_t t = first_tree; t < end_tree; ++t) {
    plans.push_back(routing_plan(trees[t], /*one_hot_shortcut=*/true));
    level_plans.push_back(tiles ? level_plan(trees[t], d) : LevelPlan{});
    any_levels = any_levels || level_plans.back().levels > 0;
    any_rows = any_rows || level_plans.back().levels == 0;
  }
  const std::vector<uint8_t> finite =
      any_rows ? rows_all_finite(X, n_rows, n_features) : std::vector<uint8_t>();
  ColumnTile tile;
  double leaf[kRouteBlock];
  // Blocks of at most kRouteBlock rows, and small enough for a tile when a tree routes level by
  // level.
  const size_t block = any_levels ? tile_rows(d) : kRouteBlock;
  for (size_t first = 0; first < n; first += block) {
    const size_t count = std::min(block, n - first);
    if (any_levels) fill_column_tile(X, d, first, count, tile);
    for (size_t t = first_tree; t < end_tree; ++t) {
      if (level_plans[t - first_tree].levels > 0) {
        evaluate_tile(level_plans[t - first_tree], tile, leaf);
      } else {
        evaluate_rows(trees[t], plans[t - first_tree], X, n_features, first, count, finite.data(),
                      leaf);
      }
      double* s = scores + first * outputs + (t % outputs);
      if (outputs == 1) {
        // The same sums, in a loop the compiler vectorises.
        for (size_t i = 0; i < count; ++i) s[i] = layout.step * leaf[i] + s[i];
      } else {
        for (size_t i = 0; i < count; ++i) s[i * outputs] = layout.step * leaf[i] + s[i * outputs];
      }
    }
  }
}

void fill_rows(const double* row, size_t columns, int32_t n_rows, double* out) {
  const size_t n = static_cast<size_t>(n_rows);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < columns; ++k) out[i * columns + k] = row[k];
  }
}

// Writes the K probabilities of one row of raw scores; see probabilities_from_scores.
void row_probabilities(int32_t n_classes, const double* scores, double* out) {
  if (n_classes == 2) {
    const double p = sigmoid_clipped(scores[0]);
    out[0] = 1.0 - p;
    out[1] = p;
  } else if (n_classes > 0) {
    softmax_renormalised(scores, n_classes, out);
  }
}

}  // namespace

ScoreLayout score_layout(const RegressorModel& model) {
  return ScoreLayout{1, static_cast<int32_t>(model.trees.size()), model.learning_rate};
}

ScoreLayout score_layout(const ClassifierModel& model) {
  if (model.n_classes == 2) {
    return ScoreLayout{1, static_cast<int32_t>(model.trees.size()), model.learning_rate};
  }
  const int32_t columns = model.n_classes > 0 ? model.n_classes : 0;
  const int32_t rounds =
      columns > 0 ? static_cast<int32_t>(model.trees.size() / static_cast<size_t>(columns)) : 0;
  return ScoreLayout{columns, rounds, model.learning_rate * model.tree_scale};
}

size_t used_tree_count(const ScoreLayout& layout) {
  return static_cast<size_t>(layout.n_iterations) * static_cast<size_t>(layout.n_outputs);
}

void initial_scores(const RegressorModel& model, int32_t n_rows, double* out) {
  fill_rows(&model.base_score, 1, n_rows, out);
}

void initial_scores(const ClassifierModel& model, int32_t n_rows, double* out) {
  const ScoreLayout layout = score_layout(model);
  fill_rows(model.init_scores.data(), static_cast<size_t>(layout.n_outputs), n_rows, out);
}

void add_iterations(const RegressorModel& model, const double* X, int32_t n_rows, int32_t start,
                    int32_t end, double* scores) {
  add_tree_iterations(model.trees, model.n_features, score_layout(model), X, n_rows, start, end,
                      scores);
}

void add_iterations(const ClassifierModel& model, const double* X, int32_t n_rows, int32_t start,
                    int32_t end, double* scores) {
  add_tree_iterations(model.trees, model.n_features, score_layout(model), X, n_rows, start, end,
                      scores);
}

void regressor_scores(const RegressorModel& model, const double* X, int32_t n_rows, double* out) {
  initial_scores(model, n_rows, out);
  add_iterations(model, X, n_rows, 0, score_layout(model).n_iterations, out);
}

void decision_scores(const ClassifierModel& model, const double* X, int32_t n_rows, double* out) {
  initial_scores(model, n_rows, out);
  add_iterations(model, X, n_rows, 0, score_layout(model).n_iterations, out);
}

void probabilities_from_scores(const ClassifierModel& model, const double* scores, int32_t n_rows,
                               double* out) {
  const int32_t K = model.n_classes;
  if (K <= 0) return;
  const size_t n = static_cast<size_t>(n_rows);
  const size_t in_stride = K == 2 ? 1 : static_cast<size_t>(K);
  const size_t out_stride = static_cast<size_t>(K);
  for (size_t i = 0; i < n; ++i) row_probabilities(K, scores + i * in_stride, out + i * out_stride);
}

void labels_from_scores(const ClassifierModel& model, const double* scores, int32_t n_rows,
                        int64_t* out) {
  const size_t n = static_cast<size_t>(n_rows);
  const int32_t K = model.n_classes;
  if (K <= 1) {
    for (size_t i = 0; i < n; ++i) out[i] = 0;
    return;
  }
  const size_t k_count = static_cast<size_t>(K);
  const size_t in_stride = K == 2 ? 1 : k_count;
  std::vector<double> q(k_count);
  for (size_t i = 0; i < n; ++i) {
    row_probabilities(K, scores + i * in_stride, q.data());
    int64_t label = 0;
    double best = q[0];
    for (size_t k = 1; k < k_count; ++k) {
      if (q[k] > best) {
        label = static_cast<int64_t>(k);
        best = q[k];
      }
    }
    out[i] = label;
  }
}

void class_probabilities(const ClassifierModel& model, const double* X, int32_t n_rows,
                         double* out) {
  if (model.n_classes == 2) {
    std::vector<double> raw(static_cast<size_t>(n_rows));
    decision_scores(model, X, n_rows, raw.data());
    probabilities_from_scores(model, raw.data(), n_rows, out);
    return;
  }
  // The scores are turned into probabilities in place, row by row.
  decision_scores(model, X, n_rows, out);
  probabilities_from_scores(model, out, n_rows, out);
}

void predict_labels(const ClassifierModel& model, const double* X, int32_t n_rows, int64_t* out) {
  if (model.n_classes <= 1) {
    // No scores are read: every row is class 0.
    labels_from_scores(model, nullptr, n_rows, out);
    return;
  }
  const ScoreLayout layout = score_layout(model);
  std::vector<double> raw(static_cast<size_t>(n_rows) * static_cast<size_t>(layout.n_outputs));
  decision_scores(model, X, n_rows, raw.data());
  labels_from_scores(model, raw.data(), n_rows, out);
}

}  // namespace ardentree
