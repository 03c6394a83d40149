#include "model/tree.h"

#include <cstddef>

namespace ardentree {

std::vector<double> evaluate_tree(const Tree& tree, const double* X, int32_t n_rows,
                                  int32_t n_features) {
  std::vector<double> result(n_rows > 0 ? static_cast<size_t>(n_rows) : 0, 0.0);
  if (tree.root < 0 || tree.nodes.empty() || n_rows <= 0) return result;

  const TreeNode* nodes = tree.nodes.data();
  const size_t stride = n_features > 0 ? static_cast<size_t>(n_features) : 0;
  for (size_t i = 0; i < result.size(); ++i) {
    const double* x = X + i * stride;
    const TreeNode* node = &nodes[tree.root];
    while (!node->is_leaf) {
      const double* w = node->weights.data();
      double s = 0.0;
      for (size_t j = 0; j < stride; ++j) s = s + w[j] * x[j];
      s = s + node->bias;
      // A NaN score fails "s <= 0.0" and therefore goes right.
      node = &nodes[s <= 0.0 ? node->left : node->right];
    }
    result[i] = node->value;
  }
  return result;
}

}  // namespace ardentree
