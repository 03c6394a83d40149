#pragma once

// Builders for the small hand-made records the C++ tests share.

#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/mt19937.h"
#include "model/params.h"
#include "model/tree.h"
#include "tree/axis_split.h"
#include "tree/choose_split.h"
#include "tree/node_data.h"
#include "tree/sefr_split.h"
#include "tree/split_search.h"
#include "tree/split_strategy.h"
#include "tree/training_matrix.h"

namespace ardentree::fixtures {

inline TreeNode leaf(double value) {
  TreeNode n;
  n.value = value;
  return n;
}

inline TreeNode split(std::vector<double> weights, double bias, int32_t left, int32_t right) {
  TreeNode n;
  n.is_leaf = false;
  n.weights = std::move(weights);
  n.bias = bias;
  n.left = left;
  n.right = right;
  return n;
}

// The learner's view of a row-major matrix with d features (x.size() / d rows); x must
// outlive it. With d = 0 the matrix has n_rows rows of nothing.
inline TrainingMatrix matrix_of(const std::vector<double>& x, int32_t d, int32_t n_rows = 0) {
  if (d > 0) n_rows = static_cast<int32_t>(x.size() / static_cast<size_t>(d));
  return TrainingMatrix(x.data(), n_rows, d);
}

// A node's rows and per-row values, owned; converts to the NodeData view the searches take,
// with its node sums formed as the learner forms them (and must outlive it).
struct NodeRows {
  std::vector<int32_t> rows;
  std::vector<double> residual;
  std::vector<double> hess;
  std::vector<double> weight;
  mutable std::vector<ScanPair> pairs;

  operator NodeData() const {
    pairs.resize(residual.size());
    const double mass = node_sums(residual, hess, weight, pairs);
    return NodeData{rows, residual, hess, weight, pairs, mass};
  }
  int32_t size() const { return static_cast<int32_t>(rows.size()); }
};

// A node over rows 0..n-1 of the matrix with squared-error second-order weights (h = 1);
// sample weights 1.0 unless given.
inline NodeRows node_of(std::vector<double> residual, std::vector<double> weight = {}) {
  NodeRows node;
  const size_t n = residual.size();
  for (size_t i = 0; i < n; ++i) node.rows.push_back(static_cast<int32_t>(i));
  node.residual = std::move(residual);
  node.weight = weight.empty() ? std::vector<double>(n, 1.0) : std::move(weight);
  node.hess.assign(n, 1.0);
  return node;
}

// One search, by a search made for this call only, over every feature (a search that draws
// draws from a generator seeded with 0).
template <typename Search>
SplitCandidate search_once(const TrainingMatrix& X, const NodeData& node, double reg_lambda,
                           int32_t min_samples_leaf, std::span<const int32_t> features) {
  Search search(X);
  Mt19937 gen(0);
  SplitCandidate c = search.find(node, features, SearchContext{reg_lambda, min_samples_leaf, gen});
  if (c.present() && c.projection.empty()) search.project(c, node);
  return c;
}

inline std::vector<int32_t> all_features(int32_t d) {
  std::vector<int32_t> features(d > 0 ? static_cast<size_t>(d) : 0);
  std::iota(features.begin(), features.end(), 0);
  return features;
}

inline SplitCandidate sefr_split(const TrainingMatrix& X, const NodeData& node, double reg_lambda,
                                 int32_t min_samples_leaf) {
  return search_once<SefrSearch>(X, node, reg_lambda, min_samples_leaf,
                                 all_features(X.n_features()));
}

inline SplitCandidate axis_split(const TrainingMatrix& X, const NodeData& node, double reg_lambda,
                                 int32_t min_samples_leaf, std::span<const int32_t> features) {
  return search_once<AxisSearch>(X, node, reg_lambda, min_samples_leaf, features);
}

// The feature of a present one-hot candidate, or -1.
inline int32_t feature_of(const SplitCandidate& c) {
  return c.present() ? single_weighted_feature(c.weights) : -1;
}

// The split the node receives in a split mode, chosen by a chooser made for this call.
inline std::optional<SplitCandidate> choose(const TrainingMatrix& X, const NodeData& node,
                                            double reg_lambda, int32_t min_samples_leaf,
                                            SplitMode mode, Mt19937& gen) {
  SplitChooser chooser(X, split_strategy(mode));
  return chooser.choose_split(node, reg_lambda, min_samples_leaf, gen);
}

}  // namespace ardentree::fixtures
