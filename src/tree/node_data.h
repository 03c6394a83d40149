#pragma once

#include <cstdint>
#include <span>

namespace ardentree {

// The per-row values of one tree node, as views in node order (the order of `rows`): entry i
// of each array belongs to training row rows[i]. The learner keeps them in node-ordered
// arrays that it divides in place at every split, so a node's values are always contiguous.
struct NodeData {
  std::span<const int32_t> rows;     // row indices into the training matrix
  std::span<const double> residual;  // g: what the tree is fitted to, -dL/dF of the loss
  std::span<const double> hess;      // h: the loss's second-order weight (1.0 for squared error)
  std::span<const double> weight;    // w: sample weight

  int32_t size() const { return static_cast<int32_t>(rows.size()); }
};

}  // namespace ardentree
