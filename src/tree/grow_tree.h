#pragma once

#include <cstdint>
#include <vector>

#include "boost/mt19937.h"
#include "model/params.h"
#include "model/tree.h"
#include "tree/node_data.h"

namespace ardentree {

// Grows one tree depth-first (left before right) on the listed rows. X is the whole training
// matrix (row-major, row r at r * d); residual, prob and weight are indexed by row and every
// listed row must lie inside them. Leaf values are raw Newton steps, before any learning
// rate; classification leaves are limited to [-20, 20]. Draws from `gen` only in split mode
// hybrid_sampled. Returns a tree with at least one node and root 0. A failed allocation
// propagates; nothing else is reported.
Tree grow_tree(const double* X, int32_t d, const double* residual, const double* prob,
               const double* weight, double reg_lambda, const std::vector<int32_t>& rows,
               int32_t max_depth, int32_t min_samples_leaf, int32_t min_samples_split,
               bool is_regression, SplitMode split_mode, Mt19937& gen);

// Finishes `node` (a default node) as a leaf over the node's gathered rows: the Newton step
// sum(g*w) / ((sum(w) + lambda) + 1e-10) for regression, with w*h in place of w for
// classification, where the value is then limited to [-20, 20] (a NaN becomes 20).
void make_leaf(TreeNode& node, const NodeData& data, bool is_regression, double reg_lambda);

}  // namespace ardentree
