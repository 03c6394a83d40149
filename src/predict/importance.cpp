#include "predict/importance.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/constants.h"
#include "model/importance_share.h"
#include "predict/predict.h"

namespace ardentree {
namespace {

// Buffers of one call, sized once and reused by every tree and node.
struct ImportanceWorkspace {
  // Rows waiting at each node, as singly linked lists: head[v] is the first row at node v
  // (-1: none) and next[r] the row after r. A row sits in exactly one list at a time.
  std::vector<int32_t> head;
  std::vector<int32_t> next;
  std::vector<int32_t> rows;  // the rows of the node being processed
  std::vector<double> lo;     // per feature: the smallest finite value seen
  std::vector<double> hi;     // per feature: the largest
  std::vector<double> width;  // per feature: hi - lo, 0 with no finite value
};

// Adds the node's shares (add_importance_shares) for the m rows that reach it.
void add_node_shares(const TreeNode& node, const double* X, size_t d, size_t m,
                     ImportanceWorkspace& ws, std::vector<double>& importance) {
  const double* w = node.weights.data();
  const int32_t* rows = ws.rows.data();
  std::fill(ws.lo.begin(), ws.lo.end(), kInf);
  std::fill(ws.hi.begin(), ws.hi.end(), -kInf);
  // Only features with a non-zero weight are measured; the others take no share anyway.
  for (size_t r = 0; r < m; ++r) {
    const double* x = X + static_cast<size_t>(rows[r]) * d;
    for (size_t j = 0; j < d; ++j) {
      if (w[j] != 0.0 && std::isfinite(x[j])) {
        ws.lo[j] = std::min(ws.lo[j], x[j]);
        ws.hi[j] = std::max(ws.hi[j], x[j]);
      }
    }
  }
  for (size_t j = 0; j < d; ++j) ws.width[j] = ws.hi[j] >= ws.lo[j] ? ws.hi[j] - ws.lo[j] : 0.0;
  add_importance_shares(node.weights, ws.width.data(), static_cast<double>(m), importance.data());
}

void add_tree_shares(const Tree& tree, const double* X, size_t n_rows, size_t d,
                     ImportanceWorkspace& ws, std::vector<double>& importance) {
  if (tree.root < 0 || tree.nodes.empty()) return;
  const size_t n_nodes = tree.nodes.size();
  ws.head.assign(n_nodes, -1);
  // Every row starts at the root; pushed from the last so that the list runs in row order.
  for (size_t r = n_rows; r-- > 0;) {
    ws.next[r] = ws.head[static_cast<size_t>(tree.root)];
    ws.head[static_cast<size_t>(tree.root)] = static_cast<int32_t>(r);
  }
  // Children have larger indices than their parents, so by the time node v comes up every row
  // that reaches it has been handed down to it.
  for (size_t v = static_cast<size_t>(tree.root); v < n_nodes; ++v) {
    const TreeNode& node = tree.nodes[v];
    if (node.is_leaf || ws.head[v] < 0) continue;
    size_t m = 0;
    for (int32_t r = ws.head[v]; r >= 0; r = ws.next[static_cast<size_t>(r)]) ws.rows[m++] = r;
    add_node_shares(node, X, d, m, ws, importance);
    // Handed down from the last row so that each child's list keeps the order of this one.
    for (size_t k = m; k-- > 0;) {
      const size_t r = static_cast<size_t>(ws.rows[k]);
      const double score = split_score(node, X + r * d, d);
      const size_t child = static_cast<size_t>(goes_left(score) ? node.left : node.right);
      ws.next[r] = ws.head[child];
      ws.head[child] = static_cast<int32_t>(r);
    }
  }
}

}  // namespace

std::vector<double> feature_importances(const Tree* trees, size_t n_trees, int32_t n_features,
                                        const double* X, int32_t n_rows) {
  const size_t d = n_features > 0 ? static_cast<size_t>(n_features) : 0;
  const size_t n = n_rows > 0 ? static_cast<size_t>(n_rows) : 0;
  std::vector<double> importance(d, 0.0);
  if (n == 0 || d == 0) return importance;
  ImportanceWorkspace ws;
  ws.next.resize(n);
  ws.rows.resize(n);
  ws.lo.resize(d);
  ws.hi.resize(d);
  ws.width.resize(d);
  for (size_t t = 0; t < n_trees; ++t) add_tree_shares(trees[t], X, n, d, ws, importance);

  normalise_importance(importance);
  return importance;
}

std::vector<double> feature_importances(const RegressorModel& model, const double* X,
                                        int32_t n_rows) {
  return feature_importances(model.trees.data(), used_tree_count(score_layout(model)),
                             model.n_features, X, n_rows);
}

std::vector<double> feature_importances(const ClassifierModel& model, const double* X,
                                        int32_t n_rows) {
  return feature_importances(model.trees.data(), used_tree_count(score_layout(model)),
                             model.n_features, X, n_rows);
}

}  // namespace ardentree
