#pragma once

#include <cstdint>
#include <vector>

namespace ardentree {

// The gathered per-row values of one tree node. Every array has one entry per node row, in
// node order (the order of `rows`), so entry i of each array belongs to training row rows[i].
struct NodeData {
  std::vector<int32_t> rows;   // row indices into the training matrix
  std::vector<double> grad;    // g: what the tree is fitted to (the loss's residual)
  std::vector<double> hess;    // h: the loss's second-order weight (1.0 for squared error)
  std::vector<double> weight;  // w: sample weight

  int32_t size() const { return static_cast<int32_t>(rows.size()); }
};

}  // namespace ardentree
