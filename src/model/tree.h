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
// row_is_finite (from rows_all_finite, or null) lets a one-hot node score a row whose
// features are all finite from its one feature; the routing is the same either way.
std::vector<double> evaluate_tree(const Tree& tree, const double* X, int32_t n_rows,
                                  int32_t n_features, const uint8_t* row_is_finite = nullptr);

// The feature of a hyperplane whose weights hold exactly one entry that is not zero (an axis
// split, or any one-hot hyperplane; a NaN entry counts as not zero), or -1.
int32_t single_weighted_feature(const std::vector<double>& weights);

// What routing many blocks of rows through one tree needs to know of it once: the feature of
// each internal node whose weights hold exactly one entry that is not zero, or -1 (empty
// when the shortcut is not wanted).
struct RoutingPlan {
  std::vector<int32_t> one_hot;
  // For each node whose hyperplane weighs a few features (at most a quarter of them, and
  // more than one), those features ascending at sparse_features[sparse_begin[v] ..
  // sparse_begin[v + 1]); an empty range for any other node. Rows whose features are all
  // finite are scored from them alone: every other term is a zero, and adding a zero leaves
  // a sum formed from 0.0 as it was (such a sum is never -0.0), so the score is the same bit
  // for bit.
  std::vector<uint32_t> sparse_begin;
  std::vector<uint32_t> sparse_features;
  // Working room of the walk, kept between blocks; a plan serves one walk at a time.
  mutable std::vector<uint32_t> pending;
};
RoutingPlan routing_plan(const Tree& tree, bool one_hot_shortcut);

// The most rows evaluate_rows takes at once.
inline constexpr size_t kRouteBlock = 256;

// The leaf values of rows first .. first + count - 1 of X (count at most kRouteBlock) into
// out[0 .. count), routed as evaluate_tree routes them, with the plan made for this tree.
// Lets a caller take each block of rows through many trees while it is in the cache.
void evaluate_rows(const Tree& tree, const RoutingPlan& plan, const double* X, int32_t n_features,
                   size_t first, size_t count, const uint8_t* row_is_finite, double* out);

// 1 for each row of X whose features are all finite, else 0.
std::vector<uint8_t> rows_all_finite(const double* X, int32_t n_rows, int32_t n_features);

// The index in tree.nodes of the leaf each row reaches, routed exactly as evaluate_tree routes
// it, written to out[i * out_stride]; -1 for every row of an empty tree. Same invariants.
void leaf_indices(const Tree& tree, const double* X, int32_t n_rows, int32_t n_features,
                  int32_t* out, size_t out_stride);

// The scores (before the bias) of eight rows x[0..8) of d values against one weight vector w:
// out[l] = 0.0 + w[0] * x[l][0] + w[1] * x[l][1] + ..., added in that order, exactly as
// split_score forms it; the eight sums are formed side by side, each in its own vector lane.
void dot_eight_rows(const double* const* x, const double* w, size_t d, double* out);

// The score of one row x (n_features values) at an internal node, formed in the order above.
double split_score(const TreeNode& node, const double* x, size_t n_features);

// Where a row with this score goes. A NaN score fails "score <= 0.0" and therefore goes right.
inline bool goes_left(double score) { return score <= 0.0; }

}  // namespace ardentree
