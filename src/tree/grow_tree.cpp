/*
 * Turns hyperparameters into a tree configuration, computes leaf values from a node's gathered
 * rows, and grows a tree through a learner that lives for one call.
 */
#include "tree/grow_tree.h"

#include "common/constants.h"
#include "tree/tree_learner.h"

namespace ardentree {

TreeConfig tree_config(const BoostParams& params, std::optional<double> leaf_limit) {
  return TreeConfig{params.reg_lambda,
                    params.max_depth,
                    params.min_samples_leaf,
                    params.min_samples_split,
                    split_strategy(params.split_mode),
                    leaf_limit};
}

void make_leaf(TreeNode& node, const NodeData& data, double reg_lambda,
               std::optional<double> leaf_limit) {
  double num = 0.0;
  double den = 0.0;
  // The gathered arrays are indexed by position in the node, not by training row.
  for (size_t i = 0; i < data.rows.size(); ++i) {
    num += data.residual[i] * data.weight[i];
    // With h = 1.0 (squared error) the product is w itself, bit for bit.
    den += data.weight[i] * data.hess[i];
  }
  // Residuals 1 and 3 with weights and hessians of 1 and reg_lambda 2 give 4 / 4 = 1. The epsilon
  // makes a node without rows 0 instead of NaN when reg_lambda is 0.
  double value = num / ((den + reg_lambda) + kLeafEps);
  if (leaf_limit) {
    // Written so that a NaN lands on the upper bound.
    if (!(value < *leaf_limit)) value = *leaf_limit;
    if (!(value > -*leaf_limit)) value = -*leaf_limit;
  }
  node.is_leaf = true;
  node.value = value;
}

Tree grow_tree(const TrainingMatrix& X, const double* residual, const double* hess,
               const double* weight, const std::vector<int32_t>& rows, const TreeConfig& config,
               Mt19937& gen) {
  TreeLearner learner(X, config);
  return learner.grow(residual, hess, weight, rows, gen);
}

}  // namespace ardentree
