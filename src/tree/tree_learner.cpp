#include "tree/tree_learner.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/constants.h"
#include "model/importance_share.h"
#include "tree/choose_split.h"
#include "tree/stable_divide.h"

namespace ardentree {

namespace {

constexpr double kBiasLimit = 1000000.0;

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

// Whether the node has rows with a positive and rows with a negative residual (a zero or NaN
// residual counts in neither).
bool mixed_signs(std::span<const double> residual) {
  bool positive = false;
  bool negative = false;
  for (double g : residual) {
    positive = positive || g > 0.0;
    negative = negative || g < 0.0;
  }
  return positive && negative;
}

// A node may split only when it is big enough, shallow enough and mixed in the sign of its
// residuals; it then splits only if its residual mass (NodeData::residual_mass) is above
// 1e-15 (a NaN mass is not).
bool may_split(const NodeData& data, int32_t depth, const TreeConfig& config) {
  const int64_t n = static_cast<int64_t>(data.rows.size());
  return n > 0 && n >= config.min_samples_split && depth < config.max_depth &&
         mixed_signs(data.residual);
}

// Turns node `index` into an internal node with the hyperplane and bias and appends its two
// children; returns the index of the left one (the right one follows it).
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

TreeLearner::TreeLearner(const TrainingMatrix& X, const TreeConfig& config, bool measure_importance)
    : config_(config),
      n_rows_(static_cast<size_t>(std::max<int32_t>(X.n_rows(), 0))),
      chooser_(X, config.strategy),
      measure_importance_(measure_importance),
      tree_importance_(static_cast<size_t>(std::max<int32_t>(X.n_features(), 0)), 0.0) {}

NodeData TreeLearner::node_data(const NodeRange& range) const {
  const size_t b = static_cast<size_t>(range.begin);
  const size_t n = static_cast<size_t>(range.end - range.begin);
  return NodeData{std::span<const int32_t>(rows_.data() + b, n),
                  std::span<const double>(residual_.data() + b, n),
                  std::span<const double>(hess_.data() + b, n),
                  std::span<const double>(weight_.data() + b, n),
                  // The node sums are formed only for a node that may split (grow).
                  std::span<const ScanPair>(), 0.0};
}

int64_t TreeLearner::mark_left(const NodeRange& range, const std::vector<double>& projection,
                               double bias) {
  const size_t n = static_cast<size_t>(range.end - range.begin);
  goes_left_.resize(n);
  int64_t left = 0;
  for (size_t i = 0; i < n; ++i) {
    // The routing rule of prediction: a NaN score goes right.
    const bool l = goes_left(projection[i] + bias);
    goes_left_[i] = l ? 1 : 0;
    left += l ? 1 : 0;
  }
  return left;
}

void TreeLearner::divide(const NodeRange& range) {
  const size_t b = static_cast<size_t>(range.begin);
  const size_t n = static_cast<size_t>(range.end - range.begin);
  const uint8_t* marks = goes_left_.data();
  stable_divide(rows_.data() + b, marks, n, spare_rows_.data());
  stable_divide(residual_.data() + b, marks, n, spare_values_.data());
  stable_divide(hess_.data() + b, marks, n, spare_values_.data());
  stable_divide(weight_.data() + b, marks, n, spare_values_.data());
}

Tree TreeLearner::grow(const double* residual, const double* hess, const double* weight,
                       std::span<const int32_t> rows, Mt19937& gen) {
  const size_t n = rows.size();
  rows_.assign(rows.begin(), rows.end());
  residual_.resize(n);
  hess_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t r = static_cast<size_t>(rows_[i]);
    residual_[i] = residual[r];
    hess_[i] = hess[r];
  }
  return grow_prepared(weight, gen);
}

TreeLearner::Inputs TreeLearner::inputs_for_every_row() {
  residual_.resize(n_rows_);
  hess_.resize(n_rows_);
  return Inputs{residual_.data(), hess_.data()};
}

Tree TreeLearner::grow_on_every_row(const double* weight, Mt19937& gen) {
  rows_.resize(n_rows_);
  for (size_t i = 0; i < n_rows_; ++i) rows_[i] = static_cast<int32_t>(i);
  return grow_prepared(weight, gen);
}

Tree TreeLearner::grow_prepared(const double* weight, Mt19937& gen) {
  const size_t n = rows_.size();
  weight_.resize(n);
  for (size_t i = 0; i < n; ++i) weight_[i] = weight[static_cast<size_t>(rows_[i])];
  pairs_.resize(n);
  spare_rows_.resize(n);
  spare_values_.resize(n);
  leaves_.clear();
  std::fill(tree_importance_.begin(), tree_importance_.end(), 0.0);

  Tree tree;
  tree.nodes.emplace_back();
  tree.root = 0;
  std::vector<NodeRange> stack{NodeRange{0, static_cast<int32_t>(n), 0, 0}};
  while (!stack.empty()) {
    const NodeRange range = stack.back();
    stack.pop_back();
    NodeData data = node_data(range);

    std::optional<SplitCandidate> split;
    if (may_split(data, range.depth, config_)) {
      const std::span<ScanPair> pairs(pairs_.data() + range.begin, data.rows.size());
      data.residual_mass = node_sums(data.residual, data.hess, data.weight, pairs);
      data.pairs = pairs;
      if (data.residual_mass > kMassEps) {
        split = chooser_.choose_split(data, config_.reg_lambda, config_.min_samples_leaf, gen);
      }
    }
    int64_t left_count = 0;
    double bias = 0.0;
    if (split) {
      bias = bias_for_threshold(split->threshold);
      left_count = mark_left(range, split->projection, bias);
      // The searches counted rows in sorted order; a rounded midpoint, a bound in place of an
      // infinite threshold or NaN scores can still leave a side short here.
      const int64_t right_count = static_cast<int64_t>(data.rows.size()) - left_count;
      if (left_count < config_.min_samples_leaf || right_count < config_.min_samples_leaf ||
          left_count == 0 || right_count == 0) {
        chooser_.recycle(std::move(*split));
        split.reset();
      }
    }
    if (!split) {
      TreeNode& leaf = tree.nodes[static_cast<size_t>(range.node)];
      make_leaf(leaf, data, config_.reg_lambda, config_.leaf_limit);
      leaves_.push_back(LeafRange{range.begin, range.end, leaf.value, range.node});
      continue;
    }
    if (measure_importance_) add_node_importance(*split, data.rows.size());
    divide(range);
    const int32_t left = split_node(tree, range.node, std::move(split->weights), bias);
    chooser_.recycle(std::move(*split));
    const int32_t middle = range.begin + static_cast<int32_t>(left_count);
    // depth < max_depth here, so depth + 1 cannot overflow. Right first: the left subtree is
    // finished before the right one starts.
    stack.push_back(NodeRange{middle, range.end, range.depth + 1, left + 1});
    stack.push_back(NodeRange{range.begin, middle, range.depth + 1, left});
  }
  return tree;
}

void TreeLearner::add_node_importance(const SplitCandidate& split, size_t rows) {
  // An axis split carries no widths: it gives all its rows to its feature.
  add_importance_shares(split.weights, split.widths.empty() ? nullptr : split.widths.data(),
                        static_cast<double>(rows), tree_importance_.data());
}

void TreeLearner::add_leaf_values(double step, double* scores, size_t stride) const {
  for (const LeafRange& leaf : leaves_) {
    for (int32_t i = leaf.begin; i < leaf.end; ++i) {
      double& s = scores[static_cast<size_t>(rows_[static_cast<size_t>(i)]) * stride];
      s = s + step * leaf.value;
    }
  }
}

}  // namespace ardentree
