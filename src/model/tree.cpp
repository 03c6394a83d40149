#include "model/tree.h"

#include <cstddef>

namespace ardentree {
namespace {

// Walks one row from `node` down to its leaf and returns the leaf.
const TreeNode* descend(const TreeNode* nodes, const TreeNode* node, const double* x,
                        size_t stride) {
  while (!node->is_leaf) {
    node = &nodes[goes_left(split_score(*node, x, stride)) ? node->left : node->right];
  }
  return node;
}

// Calls reached(i, leaf) with the leaf that row i reaches, for every row of a non-empty tree.
// evaluate_tree and leaf_indices are both this walk, so they route every row alike.
template <typename Reached>
void route_rows(const Tree& tree, const double* X, int32_t n_rows, int32_t n_features,
                Reached reached) {
  const TreeNode* nodes = tree.nodes.data();
  const size_t stride = n_features > 0 ? static_cast<size_t>(n_features) : 0;
  const size_t n = static_cast<size_t>(n_rows);

  // Four rows descend together: while all four sit on internal nodes their dot products are
  // formed side by side, each in its own accumulator and in split_score's order, which keeps
  // the four addition chains in flight at once. Once one of them reaches a leaf, each row
  // finishes its descent on its own.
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
        node[k] = &nodes[goes_left(s[k]) ? node[k]->left : node[k]->right];
      }
    }
    for (size_t k = 0; k < 4; ++k) reached(i + k, descend(nodes, node[k], x[k], stride));
  }
  for (; i < n; ++i) reached(i, descend(nodes, &nodes[tree.root], X + i * stride, stride));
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
                                  int32_t n_features) {
  std::vector<double> result(n_rows > 0 ? static_cast<size_t>(n_rows) : 0, 0.0);
  if (is_empty(tree) || n_rows <= 0) return result;
  route_rows(tree, X, n_rows, n_features,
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
  route_rows(tree, X, n_rows, n_features, [out, out_stride, nodes](size_t i, const TreeNode* leaf) {
    out[i * out_stride] = static_cast<int32_t>(leaf - nodes);
  });
}

}  // namespace ardentree
