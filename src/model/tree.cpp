#include "model/tree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace ardentree {
namespace {

// Rows are routed in blocks: a block's row list is divided in place at every node, left-going
// rows first, so that the rows sitting at one node always form one run of the list. Their
// scores against that node's one weight vector can then be formed side by side, several rows
// to the vector register, each row in its own lane with its own chain of additions in
// split_score's order.

using Lanes = double __attribute__((vector_size(32)));

}  // namespace

// Four features of four rows are loaded at a time and transposed in registers so that each
// lane of the two accumulators sees its own row.
__attribute__((target_clones("avx2", "default"))) void dot_eight_rows(const double* const* x,
                                                                      const double* w, size_t d,
                                                                      double* out) {
  Lanes low = {0.0, 0.0, 0.0, 0.0};
  Lanes high = {0.0, 0.0, 0.0, 0.0};
  size_t j = 0;
  for (; j + 4 <= d; j += 4) {
    Lanes acc[2] = {low, high};
    for (size_t half = 0; half < 2; ++half) {
      const double* const* r = x + 4 * half;
      Lanes r0, r1, r2, r3;
      __builtin_memcpy(&r0, r[0] + j, sizeof(Lanes));
      __builtin_memcpy(&r1, r[1] + j, sizeof(Lanes));
      __builtin_memcpy(&r2, r[2] + j, sizeof(Lanes));
      __builtin_memcpy(&r3, r[3] + j, sizeof(Lanes));
      const Lanes t0 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6);
      const Lanes t1 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);
      const Lanes t2 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
      const Lanes t3 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
      Lanes a = acc[half];
      a = a + __builtin_shufflevector(t0, t2, 0, 1, 4, 5) * w[j];
      a = a + __builtin_shufflevector(t1, t3, 0, 1, 4, 5) * w[j + 1];
      a = a + __builtin_shufflevector(t0, t2, 2, 3, 6, 7) * w[j + 2];
      a = a + __builtin_shufflevector(t1, t3, 2, 3, 6, 7) * w[j + 3];
      acc[half] = a;
    }
    low = acc[0];
    high = acc[1];
  }
  for (size_t l = 0; l < 4; ++l) {
    double s0 = low[l];
    double s1 = high[l];
    for (size_t k = j; k < d; ++k) {
      s0 = s0 + w[k] * x[l][k];
      s1 = s1 + w[k] * x[4 + l][k];
    }
    out[l] = s0;
    out[4 + l] = s1;
  }
}

namespace {

// Calls reached(i, leaf) with the leaf that row i reaches, for rows first .. first + count - 1
// (count at most kRouteBlock) of a non-empty tree. evaluate_tree, evaluate_rows and
// leaf_indices are all this walk, so they route every row alike. plan.one_hot, where it has
// entries, lets one-hot nodes score rows whose features are all finite (row_is_finite) from
// their one feature; elsewhere every score is the full sum.
template <typename Reached>
void route_block(const Tree& tree, const RoutingPlan& plan, const double* X, size_t stride,
                 size_t first, size_t count, const uint8_t* row_is_finite, Reached reached) {
  const TreeNode* nodes = tree.nodes.data();
  const bool shortcut = row_is_finite != nullptr && !plan.one_hot.empty();
  // Runs waiting to be taken through their node, as (node, begin, end); at most one pending
  // right sibling per level, so the stack stays small, and it keeps its room from call to
  // call.
  std::vector<uint32_t>& runs = plan.pending;
  runs.clear();
  uint32_t rows[kRouteBlock];
  uint32_t spare[kRouteBlock];
  double score[kRouteBlock];
  const double* x[8];
  const uint32_t m = static_cast<uint32_t>(count);
  for (uint32_t i = 0; i < m; ++i) rows[i] = static_cast<uint32_t>(first) + i;
  const auto push = [&runs](int32_t node, uint32_t begin, uint32_t end) {
    runs.insert(runs.end(), {static_cast<uint32_t>(node), begin, end});
  };
  push(tree.root, 0, m);
  while (!runs.empty()) {
    struct {
      int32_t node;
      uint32_t begin;
      uint32_t end;
    } run{static_cast<int32_t>(runs[runs.size() - 3]), runs[runs.size() - 2], runs.back()};
    runs.resize(runs.size() - 3);
    const TreeNode& node = nodes[run.node];
    if (node.is_leaf) {
      for (uint32_t i = run.begin; i < run.end; ++i) reached(rows[i], &node);
      continue;
    }
    const int32_t f = shortcut ? plan.one_hot[static_cast<size_t>(run.node)] : -1;
    const size_t v = static_cast<size_t>(run.node);
    const uint32_t* used = shortcut ? plan.sparse_features.data() + plan.sparse_begin[v] : nullptr;
    const uint32_t n_used = shortcut ? plan.sparse_begin[v + 1] - plan.sparse_begin[v] : 0;
    if (n_used > 0) {
      const double* w = node.weights.data();
      for (uint32_t i = run.begin; i < run.end; ++i) {
        const double* row = X + rows[i] * stride;
        if (row_is_finite[rows[i]] == 0) {
          score[i] = split_score(node, row, stride);
          continue;
        }
        double sum = 0.0;
        for (uint32_t k = 0; k < n_used; ++k) sum = sum + w[used[k]] * row[used[k]];
        score[i] = sum + node.bias;
      }
    } else if (f < 0) {
      // Eight rows at a time; a last group of fewer rows fills its empty lanes with its last
      // row, whose extra scores are not used.
      double eight[8];
      for (uint32_t i = run.begin; i < run.end; i += 8) {
        const uint32_t lanes = std::min<uint32_t>(8, run.end - i);
        for (uint32_t l = 0; l < 8; ++l) x[l] = X + rows[i + std::min(l, lanes - 1)] * stride;
        dot_eight_rows(x, node.weights.data(), stride, eight);
        for (uint32_t l = 0; l < lanes; ++l) score[i + l] = eight[l] + node.bias;
      }
    } else {
      const double w = node.weights[static_cast<size_t>(f)];
      for (uint32_t i = run.begin; i < run.end; ++i) {
        const double* row = X + rows[i] * stride;
        score[i] =
            row_is_finite[rows[i]] != 0 ? w * row[f] + node.bias : split_score(node, row, stride);
      }
    }
    // Left-going rows first, each side in its order; a NaN score goes right. Written without
    // a branch (each row is stored on both sides, and only one side advances): which way a
    // row goes is as good as random to the branch predictor.
    uint32_t left = run.begin;
    uint32_t right = 0;
    for (uint32_t k = run.begin; k < run.end; ++k) {
      const uint32_t r = rows[k];
      const uint32_t goes = goes_left(score[k]) ? 1U : 0U;
      rows[left] = r;
      spare[right] = r;
      left += goes;
      right += 1U - goes;
    }
    std::copy(spare, spare + right, rows + left);
    push(node.right, left, run.end);
    push(node.left, run.begin, left);
  }
}

template <typename Reached>
void route_rows(const Tree& tree, const double* X, int32_t n_rows, int32_t n_features,
                const RoutingPlan& plan, const uint8_t* row_is_finite, Reached reached) {
  const size_t stride = n_features > 0 ? static_cast<size_t>(n_features) : 0;
  const size_t n = static_cast<size_t>(n_rows);
  for (size_t first = 0; first < n; first += kRouteBlock) {
    route_block(tree, plan, X, stride, first, std::min(kRouteBlock, n - first), row_is_finite,
                reached);
  }
}

bool is_empty(const Tree& tree) { return tree.root < 0 || tree.nodes.empty(); }

}  // namespace

double split_score(const TreeNode& node, const double* x, size_t n_features) {
  const double* w = node.weights.data();
  double s = 0.0;
  for (size_t j = 0; j < n_features; ++j) s = s + w[j] * x[j];
  return s + node.bias;
}

std::vector<double> evaluate_tree(const Tree& tree, const double* X, int32_t n_rows,
                                  int32_t n_features, const uint8_t* row_is_finite) {
  std::vector<double> result(n_rows > 0 ? static_cast<size_t>(n_rows) : 0, 0.0);
  if (is_empty(tree) || n_rows <= 0) return result;
  const RoutingPlan plan = routing_plan(tree, row_is_finite != nullptr);
  route_rows(tree, X, n_rows, n_features, plan, row_is_finite,
             [&result](size_t i, const TreeNode* leaf) { result[i] = leaf->value; });
  return result;
}

void leaf_indices(const Tree& tree, const double* X, int32_t n_rows, int32_t n_features,
                  int32_t* out, size_t out_stride) {
  if (n_rows <= 0) return;
  if (is_empty(tree)) {
    for (size_t i = 0; i < static_cast<size_t>(n_rows); ++i) out[i * out_stride] = -1;
    return;
  }
  const TreeNode* nodes = tree.nodes.data();
  route_rows(tree, X, n_rows, n_features, RoutingPlan{}, nullptr,
             [out, out_stride, nodes](size_t i, const TreeNode* leaf) {
               out[i * out_stride] = static_cast<int32_t>(leaf - nodes);
             });
}

int32_t single_weighted_feature(const std::vector<double>& weights) {
  int32_t feature = -1;
  for (size_t j = 0; j < weights.size(); ++j) {
    if (weights[j] == 0.0) continue;
    if (feature >= 0) return -1;
    feature = static_cast<int32_t>(j);
  }
  return feature;
}

RoutingPlan routing_plan(const Tree& tree, bool one_hot_shortcut) {
  RoutingPlan plan;
  if (!one_hot_shortcut) return plan;
  plan.one_hot.assign(tree.nodes.size(), -1);
  for (size_t v = 0; v < tree.nodes.size(); ++v) {
    // For a row whose features are all finite, a one-hot node's score is that entry times
    // the feature plus the bias: every other term of the sum is a zero, which can change
    // only the sign of a zero sum and so never the routing.
    if (!tree.nodes[v].is_leaf) plan.one_hot[v] = single_weighted_feature(tree.nodes[v].weights);
  }
  plan.sparse_begin.assign(tree.nodes.size() + 1, 0);
  for (size_t v = 0; v < tree.nodes.size(); ++v) {
    plan.sparse_begin[v] = static_cast<uint32_t>(plan.sparse_features.size());
    const TreeNode& node = tree.nodes[v];
    if (node.is_leaf || plan.one_hot[v] >= 0) continue;
    const size_t used = static_cast<size_t>(
        std::count_if(node.weights.begin(), node.weights.end(), [](double w) { return w != 0.0; }));
    if (used < 2 || used * 4 > node.weights.size()) continue;
    for (size_t j = 0; j < node.weights.size(); ++j) {
      if (node.weights[j] != 0.0) plan.sparse_features.push_back(static_cast<uint32_t>(j));
    }
  }
  plan.sparse_begin[tree.nodes.size()] = static_cast<uint32_t>(plan.sparse_features.size());
  return plan;
}

void evaluate_rows(const Tree& tree, const RoutingPlan& plan, const double* X, int32_t n_features,
                   size_t first, size_t count, const uint8_t* row_is_finite, double* out) {
  if (is_empty(tree)) {
    std::fill(out, out + count, 0.0);
    return;
  }
  const size_t stride = n_features > 0 ? static_cast<size_t>(n_features) : 0;
  route_block(tree, plan, X, stride, first, count, row_is_finite,
              [out, first](size_t i, const TreeNode* leaf) { out[i - first] = leaf->value; });
}

std::vector<uint8_t> rows_all_finite(const double* X, int32_t n_rows, int32_t n_features) {
  const size_t n = n_rows > 0 ? static_cast<size_t>(n_rows) : 0;
  const size_t d = n_features > 0 ? static_cast<size_t>(n_features) : 0;
  std::vector<uint8_t> finite(n, 1);
  for (size_t i = 0; i < n; ++i) {
    const double* x = X + i * d;
    bool all = true;
    for (size_t j = 0; j < d; ++j) all = all && std::isfinite(x[j]);
    finite[i] = all ? 1 : 0;
  }
  return finite;
}

}  // namespace ardentree
