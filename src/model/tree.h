#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ardentree {

// One node of a tree. An internal node routes a row left when
// sum_j weights[j] * x[j] + bias <= 0 and right otherwise (a NaN score goes right).
// An axis split is a hyperplane whose weights hold a single 1.0.
struct TreeNode {
  bool is_leaf = true;
  double value = 0.0;           // leaf output before the learning rate; 0.0 on internal nodes
  std::vector<double> weights;  // one per model feature on internal nodes; empty on leaves
  double bias = 0.0;            // added after the weighted sum
  int32_t left = -1;            // child for scores <= 0, -1 when none
  int32_t right = -1;           // child for the other scores, -1 when none
};

// Flat node array. The root is node 0; children are appended in pairs (left, then right),
// so every child index is greater than its parent's.
struct Tree {
  std::vector<TreeNode> nodes;
  int32_t root = -1;  // -1: empty tree, evaluates to 0.0 everywhere
};

// Returns the leaf value each row reaches. X is row-major, n_rows x n_features; row i starts
// at i * n_features. n_features is the model's feature count, never a node's weight count.
// The score of a node is formed from 0.0 by adding weights[j] * x[j] for j = 0, 1, ... in
// order and then the bias; this order is part of the model's bit-for-bit contract.
// Relies on the tree invariants (child indices inside nodes, n_features weights per internal
// node); trees from the learner always hold them and loaded trees are checked on reading.
std::vector<double> evaluate_tree(const Tree& tree, const double* X, int32_t n_rows,
                                  int32_t n_features);

// The index in tree.nodes of the leaf each row reaches, routed exactly as evaluate_tree routes
// it, written to out[i * out_stride]; -1 for every row of an empty tree. Same invariants.
void leaf_indices(const Tree& tree, const double* X, int32_t n_rows, int32_t n_features,
                  int32_t* out, size_t out_stride);

// The score of one row x (n_features values) at an internal node, formed in the order above.
double split_score(const TreeNode& node, const double* x, size_t n_features);

// Where a row with this score goes. A NaN score fails "score <= 0.0" and therefore goes right.
inline bool goes_left(double score) { return score <= 0.0; }

}  // namespace ardentree
