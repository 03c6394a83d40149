#include "tree/grow_tree.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/constants.h"
#include "tree/choose_split.h"

namespace ardentree {

namespace {

constexpr double kBiasLimit = 1000000.0;

// A pending node. Each task owns its row list; the stack holds at most one pending right
// sibling per level, and those lists are disjoint, so together they never exceed the root's.
struct NodeTask {
  std::vector<int32_t> rows;
  int32_t depth;
  int32_t node;
};

// The stored bias is minus the threshold, exactly (so +0.0 stores -0.0), and routing a row
// by "score + bias <= 0" is then the same as "score <= threshold". Only a threshold that is
// not finite (a midpoint next to an infinite score, or one that overflowed) is replaced by a
// finite bound, so that every stored bias is finite: -infinity stores +1e6, +infinity (or
// NaN, which no scan produces) stores -1e6.
double bias_for_threshold(double t) {
  if (std::isfinite(t)) return -t;
  if (t < 0.0) return kBiasLimit;
  return -kBiasLimit;
}

// Gathers the node's per-row values in node order. Returns whether the node has rows with a
// positive and rows with a negative gradient (a zero or NaN gradient counts in neither).
bool gather_node(NodeData& data, const double* grad, const double* hess, const double* weight) {
  const size_t n = data.rows.size();
  data.grad.resize(n);
  data.hess.resize(n);
  data.weight.resize(n);
  bool positive = false;
  bool negative = false;
  for (size_t i = 0; i < n; ++i) {
    const size_t r = static_cast<size_t>(data.rows[i]);
    const double g = grad[r];
    data.grad[i] = g;
    data.hess[i] = hess[r];
    data.weight[i] = weight[r];
    positive = positive || g > 0.0;
    negative = negative || g < 0.0;
  }
  return positive && negative;
}

// A node splits only when it is big enough, shallow enough, mixed in the sign of its
// gradients, and carries residual mass sum |g| * w above 1e-15 (a NaN mass does not).
bool worth_splitting(const NodeData& data, bool mixed_signs, int32_t depth,
                     const TreeConfig& config) {
  const int64_t n = static_cast<int64_t>(data.rows.size());
  if (n == 0 || n < config.min_samples_split || depth >= config.max_depth || !mixed_signs) {
    return false;
  }
  double mass = 0.0;
  for (size_t i = 0; i < data.rows.size(); ++i) mass += std::fabs(data.grad[i]) * data.weight[i];
  return mass > kMassEps;
}

// Divides the node's rows as prediction will route them: a row goes left when its score plus
// the stored bias is at most 0, which is false for a NaN score, so such rows go right. Each
// side keeps node order. Returns false, dividing nothing, when a side would be short of
// min_samples_leaf rows or empty: the searches counted rows in sorted order, and a rounded
// midpoint, a bound in place of an infinite threshold or NaN scores can leave a side short.
bool partition_rows(const NodeData& data, const std::vector<double>& projection, double bias,
                    int32_t min_samples_leaf, std::vector<int32_t>& left,
                    std::vector<int32_t>& right) {
  const size_t n = data.rows.size();
  int64_t left_count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (projection[i] + bias <= 0.0) ++left_count;
  }
  const int64_t right_count = static_cast<int64_t>(n) - left_count;
  if (left_count < min_samples_leaf || right_count < min_samples_leaf || left_count == 0 ||
      right_count == 0) {
    return false;
  }
  left.reserve(static_cast<size_t>(left_count));
  right.reserve(static_cast<size_t>(right_count));
  for (size_t i = 0; i < n; ++i) {
    if (projection[i] + bias <= 0.0) {
      left.push_back(data.rows[i]);
    } else {
      right.push_back(data.rows[i]);
    }
  }
  return true;
}

// Turns node `index` into an internal node with the split's hyperplane and bias and appends
// its two children; returns the index of the left one (the right one follows it).
int32_t split_node(Tree& tree, int32_t index, std::vector<double>&& weights, double bias) {
  // Child indices are 32-bit; refuse rather than wrap (each split needs two rows, so this
  // takes more than 2^30 training rows).
  if (tree.nodes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 2) {
    throw std::length_error("tree node count exceeds the 32-bit index range");
  }
  const int32_t left = static_cast<int32_t>(tree.nodes.size());
  TreeNode& node = tree.nodes[static_cast<size_t>(index)];
  node.is_leaf = false;
  node.weights = std::move(weights);
  node.bias = bias;
  node.left = left;
  node.right = left + 1;
  // Appending may move the nodes: the parent is finished above, before the append.
  tree.nodes.emplace_back();
  tree.nodes.emplace_back();
  return left;
}

}  // namespace

TreeConfig tree_config(const BoostParams& params, std::optional<double> leaf_limit) {
  return TreeConfig{params.reg_lambda,        params.max_depth,  params.min_samples_leaf,
                    params.min_samples_split, params.split_mode, leaf_limit};
}

void make_leaf(TreeNode& node, const NodeData& data, double reg_lambda,
               std::optional<double> leaf_limit) {
  double num = 0.0;
  double den = 0.0;
  for (size_t i = 0; i < data.rows.size(); ++i) {
    num += data.grad[i] * data.weight[i];
    // With h = 1.0 (squared error) the product is w itself, bit for bit.
    den += data.weight[i] * data.hess[i];
  }
  double value = num / ((den + reg_lambda) + kLeafEps);
  if (leaf_limit) {
    // Written so that a NaN lands on the upper bound.
    if (!(value < *leaf_limit)) value = *leaf_limit;
    if (!(value > -*leaf_limit)) value = -*leaf_limit;
  }
  node.is_leaf = true;
  node.value = value;
}

Tree grow_tree(const TrainingMatrix& X, const double* grad, const double* hess,
               const double* weight, const std::vector<int32_t>& rows, const TreeConfig& config,
               Mt19937& gen) {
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
    data.rows = std::move(task.rows);
    const bool mixed_signs = gather_node(data, grad, hess, weight);

    std::optional<ChosenSplit> split;
    if (worth_splitting(data, mixed_signs, task.depth, config)) {
      split = choose_split(X, data, config.reg_lambda, config.min_samples_leaf, config.split_mode,
                           gen);
    }
    const double bias = split ? bias_for_threshold(split->threshold) : 0.0;
    std::vector<int32_t> left_rows;
    std::vector<int32_t> right_rows;
    if (!split || !partition_rows(data, split->projection, bias, config.min_samples_leaf,
                                  left_rows, right_rows)) {
      make_leaf(tree.nodes[static_cast<size_t>(task.node)], data, config.reg_lambda,
                config.leaf_limit);
      continue;
    }
    const int32_t left = split_node(tree, task.node, std::move(split->weights), bias);
    // depth < max_depth here, so depth + 1 cannot overflow. Right first: the left subtree is
    // finished before the right one starts.
    stack.push_back(NodeTask{std::move(right_rows), task.depth + 1, left + 1});
    stack.push_back(NodeTask{std::move(left_rows), task.depth + 1, left});
  }
  return tree;
}

}  // namespace ardentree
