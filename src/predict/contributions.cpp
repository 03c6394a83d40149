#include "predict/contributions.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace ardentree {
namespace {

bool is_empty(const Tree& tree) { return tree.root < 0 || tree.nodes.empty(); }

size_t tree_leaf_count(const Tree& tree) {
  if (is_empty(tree)) return 0;
  return static_cast<size_t>(std::count_if(tree.nodes.begin(), tree.nodes.end(),
                                           [](const TreeNode& node) { return node.is_leaf; }));
}

// What every node of one tree knows of the reference rows, formed from its leaves' statistics:
// cover, finite cover, expected value and mean finite row (n_features values per node).
struct NodeSummary {
  std::vector<double> cover;
  std::vector<double> finite_cover;
  std::vector<double> expected;
  std::vector<double> mean;
};

// Fills `summary` for `tree` from its leaves' statistics (stride values per leaf, in node
// order). Children have larger indices than their parents, so one pass from the last node
// down meets every child before its parent. An internal node's mean row is the mean of its
// children's, weighted by their finite covers; its expected value the mean of their expected
// values, weighted by their covers (their plain mean when neither has any).
void summarise(const Tree& tree, const double* statistics, size_t d, NodeSummary& summary) {
  const size_t n_nodes = tree.nodes.size();
  const size_t stride = kLeafStatisticsExtra + d;
  summary.cover.assign(n_nodes, 0.0);
  summary.finite_cover.assign(n_nodes, 0.0);
  summary.expected.assign(n_nodes, 0.0);
  summary.mean.assign(n_nodes * d, 0.0);
  size_t leaf = 0;
  for (size_t v = 0; v < n_nodes; ++v) {
    const TreeNode& node = tree.nodes[v];
    if (!node.is_leaf) continue;
    const double* s = statistics + leaf * stride;
    summary.cover[v] = s[0];
    summary.finite_cover[v] = s[1];
    summary.expected[v] = node.value;
    std::copy(s + kLeafStatisticsExtra, s + stride, summary.mean.data() + v * d);
    ++leaf;
  }
  for (size_t v = n_nodes; v-- > 0;) {
    const TreeNode& node = tree.nodes[v];
    if (node.is_leaf) continue;
    const size_t l = static_cast<size_t>(node.left);
    const size_t r = static_cast<size_t>(node.right);
    const double cl = summary.cover[l];
    const double cr = summary.cover[r];
    summary.cover[v] = cl + cr;
    // A child that no reference row reaches leaves the other's value as it is, so that a row
    // taking the child every reference row took receives exactly nothing there.
    double e = 0.5 * summary.expected[l] + 0.5 * summary.expected[r];
    if (cl > 0.0 && cr > 0.0) {
      e = (cl * summary.expected[l] + cr * summary.expected[r]) / (cl + cr);
    } else if (cl > 0.0) {
      e = summary.expected[l];
    } else if (cr > 0.0) {
      e = summary.expected[r];
    }
    summary.expected[v] = e;
    const double fl = summary.finite_cover[l];
    const double fr = summary.finite_cover[r];
    const double f = fl + fr;
    summary.finite_cover[v] = f;
    if (!(f > 0.0)) continue;
    // Each child's share of the finite cover, so that the mean stays within the children's.
    const double al = fl / f;
    const double ar = fr / f;
    double* m = summary.mean.data() + v * d;
    const double* ml = summary.mean.data() + l * d;
    const double* mr = summary.mean.data() + r * d;
    for (size_t j = 0; j < d; ++j) m[j] = al * ml[j] + ar * mr[j];
  }
}

// Adds the share of scaled_delta that each feature of `node` takes for row x, whose score
// there is `score`, to phi (n_features values) or, when no
// feature can take it, to *bias. `other` is the child the row did not take.
void add_node_shares(const TreeNode& node, const NodeSummary& summary, size_t other, double score,
                     const double* x, size_t d, double scaled_delta, double* phi, double* bias) {
  const double* w = node.weights.data();
  const bool left = goes_left(score);
  if (std::isfinite(score) && summary.finite_cover[other] > 0.0) {
    const double* m = summary.mean.data() + other * d;
    double total = 0.0;
    for (size_t j = 0; j < d; ++j) {
      if (w[j] != 0.0) total += w[j] * x[j] - w[j] * m[j];
    }
    const bool usable = std::isfinite(total) && (left ? total < 0.0 : total > 0.0);
    if (usable) {
      for (size_t j = 0; j < d; ++j) {
        if (w[j] != 0.0) phi[j] += scaled_delta * ((w[j] * x[j] - w[j] * m[j]) / total);
      }
      return;
    }
  }
  // Equal parts: first to the features whose term is not finite, which decided the route
  // through the NaN it made of the score, then to the weighted ones.
  size_t count = 0;
  for (size_t j = 0; j < d; ++j) count += std::isfinite(w[j] * x[j]) ? 0 : 1;
  const bool by_value = count > 0;
  if (!by_value) {
    for (size_t j = 0; j < d; ++j) count += w[j] != 0.0 ? 1 : 0;
  }
  if (count == 0) {
    *bias += scaled_delta;
    return;
  }
  const double part = scaled_delta / static_cast<double>(count);
  for (size_t j = 0; j < d; ++j) {
    const bool takes = by_value ? !std::isfinite(w[j] * x[j]) : w[j] != 0.0;
    if (takes) phi[j] += part;
  }
}

// Adds one tree's contributions for row x (step times each) to out (n_features + 1 values).
void add_row_contributions(const Tree& tree, const NodeSummary& summary, const double* x, size_t d,
                           double step, double* out) {
  const TreeNode* nodes = tree.nodes.data();
  size_t v = static_cast<size_t>(tree.root);
  out[d] += step * summary.expected[v];
  while (!nodes[v].is_leaf) {
    const TreeNode& node = nodes[v];
    const double score = split_score(node, x, d);
    const bool left = goes_left(score);
    const size_t taken = static_cast<size_t>(left ? node.left : node.right);
    const size_t other = static_cast<size_t>(left ? node.right : node.left);
    const double delta = summary.expected[taken] - summary.expected[v];
    if (delta != 0.0) {
      add_node_shares(node, summary, other, score, x, d, step * delta, out, out + d);
    }
    v = taken;
  }
}

}  // namespace

size_t leaf_count(const Tree* trees, size_t n_trees) {
  size_t count = 0;
  for (size_t t = 0; t < n_trees; ++t) count += tree_leaf_count(trees[t]);
  return count;
}

std::vector<double> leaf_statistics(const Tree* trees, size_t n_trees, int32_t n_features,
                                    const double* X, const double* weights, int32_t n_rows) {
  const size_t d = n_features > 0 ? static_cast<size_t>(n_features) : 0;
  const size_t n = n_rows > 0 ? static_cast<size_t>(n_rows) : 0;
  const size_t stride = kLeafStatisticsExtra + d;
  std::vector<double> statistics(leaf_count(trees, n_trees) * stride, 0.0);
  if (n == 0) return statistics;
  // Per tree and node: the row of statistics of the leaf (unused for internal nodes).
  std::vector<std::vector<size_t>> slot(n_trees);
  size_t leaf = 0;
  for (size_t t = 0; t < n_trees; ++t) {
    if (is_empty(trees[t])) continue;
    slot[t].assign(trees[t].nodes.size(), 0);
    for (size_t v = 0; v < trees[t].nodes.size(); ++v) {
      if (trees[t].nodes[v].is_leaf) slot[t][v] = leaf++;
    }
  }
  const std::vector<uint8_t> finite = rows_all_finite(X, n_rows, n_features);
  // Each block of rows goes through every tree while it is in the cache; every leaf still
  // receives its rows in row order.
  int32_t reached[kRouteBlock];
  for (size_t first = 0; first < n; first += kRouteBlock) {
    const size_t count = std::min(kRouteBlock, n - first);
    for (size_t t = 0; t < n_trees; ++t) {
      if (is_empty(trees[t])) continue;
      leaf_indices(trees[t], X + first * d, static_cast<int32_t>(count), n_features, reached, 1);
      for (size_t i = 0; i < count; ++i) {
        const size_t row = first + i;
        double* s = statistics.data() + slot[t][static_cast<size_t>(reached[i])] * stride;
        const double w = weights != nullptr ? weights[row] : 1.0;
        s[0] += w;
        if (finite[row] == 0) continue;
        s[1] += w;
        const double* x = X + row * d;
        for (size_t j = 0; j < d; ++j) s[kLeafStatisticsExtra + j] += w * x[j];
      }
    }
  }
  for (size_t l = 0; l < leaf; ++l) {
    double* s = statistics.data() + l * stride;
    if (!(s[1] > 0.0)) continue;
    for (size_t j = 0; j < d; ++j) s[kLeafStatisticsExtra + j] /= s[1];
  }
  return statistics;
}

void check_leaf_statistics(size_t n_leaves, int32_t n_features, const double* statistics,
                           size_t size) {
  const size_t d = n_features > 0 ? static_cast<size_t>(n_features) : 0;
  const size_t stride = kLeafStatisticsExtra + d;
  if (size / stride != n_leaves || size % stride != 0) {
    throw std::invalid_argument("leaf_statistics must hold " + std::to_string(stride) +
                                " values for each of the model's " + std::to_string(n_leaves) +
                                " leaves");
  }
  for (size_t leaf = 0; leaf < n_leaves; ++leaf) {
    const double* s = statistics + leaf * stride;
    if (!(std::isfinite(s[0]) && s[0] >= 0.0 && std::isfinite(s[1]) && s[1] >= 0.0)) {
      throw std::invalid_argument("leaf_statistics must have finite, non-negative covers");
    }
    for (size_t j = 0; j < d; ++j) {
      if (std::isnan(s[kLeafStatisticsExtra + j])) {
        throw std::invalid_argument("leaf_statistics must not hold a NaN mean");
      }
    }
  }
}

void tree_contributions(const Tree* trees, const ScoreLayout& layout, const double* init_scores,
                        int32_t n_features, const double* statistics, const double* X,
                        int32_t n_rows, double* out) {
  const size_t d = n_features > 0 ? static_cast<size_t>(n_features) : 0;
  const size_t n = n_rows > 0 ? static_cast<size_t>(n_rows) : 0;
  const size_t outputs = layout.n_outputs > 0 ? static_cast<size_t>(layout.n_outputs) : 0;
  const size_t width = d + 1;
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < outputs; ++k) {
      double* row = out + (i * outputs + k) * width;
      std::fill(row, row + d, 0.0);
      row[d] = init_scores[k];
    }
  }
  NodeSummary summary;
  const size_t stride = kLeafStatisticsExtra + d;
  const size_t n_trees = used_tree_count(layout);
  size_t first_leaf = 0;
  for (size_t t = 0; t < n_trees; ++t) {
    const Tree& tree = trees[t];
    if (is_empty(tree)) continue;
    summarise(tree, statistics + first_leaf * stride, d, summary);
    first_leaf += tree_leaf_count(tree);
    const size_t k = t % outputs;
    for (size_t i = 0; i < n; ++i) {
      add_row_contributions(tree, summary, X + i * d, d, layout.step,
                            out + (i * outputs + k) * width);
    }
  }
}

void contributions(const RegressorModel& model, const double* statistics, const double* X,
                   int32_t n_rows, double* out) {
  tree_contributions(model.trees.data(), score_layout(model), &model.base_score, model.n_features,
                     statistics, X, n_rows, out);
}

void contributions(const ClassifierModel& model, const double* statistics, const double* X,
                   int32_t n_rows, double* out) {
  tree_contributions(model.trees.data(), score_layout(model), model.init_scores.data(),
                     model.n_features, statistics, X, n_rows, out);
}

}  // namespace ardentree
