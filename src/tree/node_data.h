#pragma once

#include <cstdint>
#include <span>

namespace ardentree {

// What the threshold scan adds up for one row: g*w and w*h.
struct ScanPair {
  double gw;
  double wh;
};

// The per-row values of one tree node, as views in node order (the order of `rows`): entry i
// of each array belongs to training row rows[i]. The learner keeps them in node-ordered
// arrays that it divides in place at every split, so a node's values are always contiguous.
//
// Besides the rows' own values, the view carries what every search of the node would
// otherwise form for itself, formed once per node by whoever builds the view (node_sums
// says how): each row's scan pair and the node's residual mass.
struct NodeData {
  std::span<const int32_t> rows;     // row indices into the training matrix
  std::span<const double> residual;  // g: what the tree is fitted to, -dL/dF of the loss
  std::span<const double> hess;      // h: the loss's second-order weight (1.0 for squared error)
  std::span<const double> weight;    // w: sample weight
  std::span<const ScanPair> pairs;   // g*w and w*h of every row
  double residual_mass = 0.0;        // sum |g| * w over the rows, in node order from 0.0

  int32_t size() const { return static_cast<int32_t>(rows.size()); }
};

// The node sums every view carries, in one pass over the rows: pairs[i] = {g[i] * w[i],
// w[i] * h[i]} (pairs has room for every row), and the returned residual mass, sum |g[i]| *
// w[i] added in node order from 0.0.
double node_sums(std::span<const double> residual, std::span<const double> hess,
                 std::span<const double> weight, std::span<ScanPair> pairs);

}  // namespace ardentree
