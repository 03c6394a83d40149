#include "model/tree.h"

#include <cstddef>

namespace ardentree {
namespace {

// Walks one row from `node` down to its leaf and returns the leaf value.
double descend(const TreeNode* nodes, const TreeNode* node, const double* x, size_t stride) {
  while (!node->is_leaf) {
    const double* w = node->weights.data();
    double s = 0.0;
    for (size_t j = 0; j < stride; ++j) s = s + w[j] * x[j];
    s = s + node->bias;
    // A NaN score fails "s <= 0.0" and therefore goes right.
    node = &nodes[s <= 0.0 ? node->left : node->right];
  }
  return node->value;
}

}  // namespace

std::vector<double> evaluate_tree(const Tree& tree, const double* X, int32_t n_rows,
                                  int32_t n_features) {
  std::vector<double> result(n_rows > 0 ? static_cast<size_t>(n_rows) : 0, 0.0);
  if (tree.root < 0 || tree.nodes.empty() || n_rows <= 0) return result;

  const TreeNode* nodes = tree.nodes.data();
  const size_t stride = n_features > 0 ? static_cast<size_t>(n_features) : 0;
  const size_t n = result.size();

  // Four rows descend together: while all four sit on internal nodes their dot products are
  // formed side by side, each in its own accumulator and in the fixed order, which keeps the
  // four addition chains in flight at once. Once one of them reaches a leaf, each row finishes
  // its descent on its own.
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* x[4];
    const TreeNode* node[4];
    for (size_t k = 0; k < 4; ++k) {
      x[k] = X + (i + k) * stride;
      node[k] = &nodes[tree.root];
    }
    while (!node[0]->is_leaf && !node[1]->is_leaf && !node[2]->is_leaf && !node[3]->is_leaf) {
      const double* w0 = node[0]->weights.data();
      const double* w1 = node[1]->weights.data();
      const double* w2 = node[2]->weights.data();
      const double* w3 = node[3]->weights.data();
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (size_t j = 0; j < stride; ++j) {
        s0 = s0 + w0[j] * x[0][j];
        s1 = s1 + w1[j] * x[1][j];
        s2 = s2 + w2[j] * x[2][j];
        s3 = s3 + w3[j] * x[3][j];
      }
      const double s[4] = {s0 + node[0]->bias, s1 + node[1]->bias, s2 + node[2]->bias,
                           s3 + node[3]->bias};
      for (size_t k = 0; k < 4; ++k) {
        // A NaN score fails "s <= 0.0" and therefore goes right.
        node[k] = &nodes[s[k] <= 0.0 ? node[k]->left : node[k]->right];
      }
    }
    for (size_t k = 0; k < 4; ++k) result[i + k] = descend(nodes, node[k], x[k], stride);
  }
  for (; i < n; ++i) result[i] = descend(nodes, &nodes[tree.root], X + i * stride, stride);
  return result;
}

}  // namespace ardentree
