#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/mt19937.h"
#include "model/params.h"
#include "model/tree.h"
#include "tree/node_data.h"
#include "tree/split_strategy.h"
#include "tree/training_matrix.h"

namespace ardentree {

// What the learner takes from the hyperparameters and from the loss.
struct TreeConfig {
  double reg_lambda = 0.0;
  int32_t max_depth = 3;
  int32_t min_samples_leaf = 10;
  int32_t min_samples_split = 2;
  // Which searches run at each node and how they compete (split_strategy gives the split
  // modes' strategies).
  SplitStrategy strategy = split_strategy(SplitMode::hybrid_sampled);
  // When set, leaf values are limited to [-limit, limit], a NaN landing on +limit.
  std::optional<double> leaf_limit;
};

TreeConfig tree_config(const BoostParams& params, std::optional<double> leaf_limit);

// Grows one tree depth-first (left before right) on the listed rows. X is the whole training
// matrix; residual, hess and weight are indexed by row and every listed row must lie inside
// them. Each node's rows are divided exactly as prediction routes them, so every leaf is
// fitted to the training rows prediction sends it. Leaf values are raw Newton steps
// sum(g*w) / ((sum(w*h) + lambda) + 1e-10), before any learning rate. Draws from `gen` only
// as the strategy's steps and searches do (of the four split modes, hybrid_sampled only).
// Returns a tree with at least one node and root 0. A failed
// allocation propagates; nothing else is reported.
Tree grow_tree(const TrainingMatrix& X, const double* residual, const double* hess,
               const double* weight, const std::vector<int32_t>& rows, const TreeConfig& config,
               Mt19937& gen);

// Finishes `node` (a default node) as a leaf over the node's gathered rows, with the value
// limited as `leaf_limit` says.
void make_leaf(TreeNode& node, const NodeData& data, double reg_lambda,
               std::optional<double> leaf_limit);

}  // namespace ardentree
