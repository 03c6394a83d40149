#include "tree/grow_tree.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "tree/choose_split.h"

namespace ardentree {

namespace {

constexpr double kLeafEps = 1e-10;
constexpr double kHessFloor = 1e-10;
constexpr double kMinResidualMass = 1e-15;
constexpr double kLeafLimit = 20.0;
constexpr double kBiasLimit = 1000000.0;

// A pending node. Each task owns its row list; the stack holds at most one pending right
// sibling per level, and those lists are disjoint, so together they never exceed the root's.
struct NodeTask {
  std::vector<int32_t> rows;
  int32_t depth;
  int32_t node;
};

// bias = -clamp(threshold, -1e6, 1e6). Written so that the last branch also catches NaN and
// the stored bias is always finite; a NaN threshold cannot get here anyway, since it sends
// every row right and the node stays a leaf. -t keeps the sign of zero: +0.0 stores -0.0.
double bias_for_threshold(double t) {
  if (t <= -kBiasLimit) return kBiasLimit;
  if (t < kBiasLimit) return -t;
  return -kBiasLimit;
}

}  // namespace

void make_leaf(TreeNode& node, const NodeData& data, bool is_regression, double reg_lambda) {
  double num = 0.0;
  double den = 0.0;
  for (size_t i = 0; i < data.rows.size(); ++i) {
    num += data.residual[i] * data.weight[i];
    den += is_regression ? data.weight[i] : data.weight[i] * data.hess[i];
  }
  double value = num / ((den + reg_lambda) + kLeafEps);
  if (!is_regression) {
    // Written so that a NaN lands on the upper bound.
    if (!(value < kLeafLimit)) value = kLeafLimit;
    if (!(value > -kLeafLimit)) value = -kLeafLimit;
  }
  node.is_leaf = true;
  node.value = value;
}

Tree grow_tree(const double* X, int32_t d, const double* residual, const double* prob,
               const double* weight, double reg_lambda, const std::vector<int32_t>& rows,
               int32_t max_depth, int32_t min_samples_leaf, int32_t min_samples_split,
               bool is_regression, SplitMode split_mode, Mt19937& gen) {
  Tree tree;
  tree.nodes.emplace_back();
  tree.root = 0;

  std::vector<NodeTask> stack;
  stack.push_back(NodeTask{rows, 0, 0});
  // Reused from node to node: its arrays keep their capacity, which never exceeds the root's
  // row count. Its row list is replaced by each task's own.
  NodeData data;

  while (!stack.empty()) {
    NodeTask task = std::move(stack.back());
    stack.pop_back();
    const int32_t index = task.node;
    data.rows = std::move(task.rows);
    const size_t n = data.rows.size();

    data.residual.resize(n);
    data.prob.resize(n);
    data.hess.resize(n);
    data.weight.resize(n);
    int64_t positive = 0;
    int64_t negative = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t r = static_cast<size_t>(data.rows[i]);
      const double g = residual[r];
      data.residual[i] = g;
      data.weight[i] = weight[r];
      if (is_regression) {
        // Regression never reads prob (the regressor passes ones).
        data.prob[i] = 1.0;
        data.hess[i] = 1.0;
      } else {
        const double p = prob[r];
        data.prob[i] = p;
        // max(1e-10, (1 - p) * p), written so that a NaN product takes the floor.
        double h = (1.0 - p) * p;
        if (!(h > kHessFloor)) h = kHessFloor;
        data.hess[i] = h;
      }
      // A zero or NaN residual counts in neither.
      if (g > 0.0) ++positive;
      if (g < 0.0) ++negative;
    }

    const int64_t n64 = static_cast<int64_t>(n);
    if (n == 0 || n64 < min_samples_split || task.depth >= max_depth || positive == 0 ||
        negative == 0) {
      make_leaf(tree.nodes[static_cast<size_t>(index)], data, is_regression, reg_lambda);
      continue;
    }

    double mass = 0.0;
    for (size_t i = 0; i < n; ++i) mass += std::fabs(data.residual[i]) * data.weight[i];
    // Also true for a NaN mass.
    if (!(mass > kMinResidualMass)) {
      make_leaf(tree.nodes[static_cast<size_t>(index)], data, is_regression, reg_lambda);
      continue;
    }

    std::optional<ChosenSplit> split =
        choose_split(X, d, data, reg_lambda, min_samples_leaf, split_mode, gen);
    if (!split) {
      make_leaf(tree.nodes[static_cast<size_t>(index)], data, is_regression, reg_lambda);
      continue;
    }

    // "projection <= threshold" is false for a NaN projection: such rows go right, as they do
    // when the tree is evaluated.
    const double threshold = split->threshold;
    int64_t left_count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (split->projection[i] <= threshold) ++left_count;
    }
    const int64_t right_count = n64 - left_count;
    // The searches counted rows in sorted order; a rounded midpoint or NaN scores can still
    // leave a side short here.
    if (left_count < min_samples_leaf || right_count < min_samples_leaf || left_count == 0 ||
        right_count == 0) {
      make_leaf(tree.nodes[static_cast<size_t>(index)], data, is_regression, reg_lambda);
      continue;
    }

    std::vector<int32_t> left_rows;
    std::vector<int32_t> right_rows;
    left_rows.reserve(static_cast<size_t>(left_count));
    right_rows.reserve(static_cast<size_t>(right_count));
    for (size_t i = 0; i < n; ++i) {
      if (split->projection[i] <= threshold) {
        left_rows.push_back(data.rows[i]);
      } else {
        right_rows.push_back(data.rows[i]);
      }
    }

    // Child indices are 32-bit; refuse rather than wrap (each split needs two rows, so this
    // takes more than 2^30 training rows).
    if (tree.nodes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 2) {
      throw std::length_error("tree node count exceeds the 32-bit index range");
    }
    const int32_t left = static_cast<int32_t>(tree.nodes.size());
    const int32_t right = left + 1;
    {
      TreeNode& node = tree.nodes[static_cast<size_t>(index)];
      node.is_leaf = false;
      node.weights = std::move(split->weights);
      node.bias = bias_for_threshold(threshold);
      node.left = left;
      node.right = right;
    }
    // Appending may move the nodes: the parent was finished above, through its index.
    tree.nodes.emplace_back();
    tree.nodes.emplace_back();
    // depth < max_depth here, so depth + 1 cannot overflow. Right first: the left subtree is
    // finished before the right one starts.
    stack.push_back(NodeTask{std::move(right_rows), task.depth + 1, right});
    stack.push_back(NodeTask{std::move(left_rows), task.depth + 1, left});
  }
  return tree;
}

}  // namespace ardentree
