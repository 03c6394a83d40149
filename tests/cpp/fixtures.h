#pragma once

// Builders for the small hand-made records the C++ tests share.

#include <cstdint>
#include <utility>
#include <vector>

#include "model/tree.h"
#include "tree/node_data.h"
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

// A node's rows and per-row values, owned; converts to the NodeData view the searches take
// (and must outlive it).
struct NodeRows {
  std::vector<int32_t> rows;
  std::vector<double> residual;
  std::vector<double> hess;
  std::vector<double> weight;

  operator NodeData() const { return NodeData{rows, residual, hess, weight}; }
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

}  // namespace ardentree::fixtures
