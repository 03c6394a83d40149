#pragma once

#include <cstddef>
#include <vector>

namespace ardentree {

// The feature importance one internal node adds to importance[j], where w are the node's
// weights, `rows` how many rows reach it and width_j the range (largest minus smallest finite
// value) of feature j over those rows, the scale the node's search worked in (null: 1.0 for
// every feature):
// - a node with exactly one weight that is not zero, and finite (an axis split), gives all
//   its rows to that feature, whatever its width;
// - any other node gives rows * |w_j| width_j / sum_k |w_k| width_k, the share of feature j in
//   the direction measured in the node's min-max-scaled units. A feature whose weight is 0
//   takes no share, whatever its width (an inf there must not turn the shares into NaN), and
//   a node whose denominator is 0 or not finite gives nothing.
void add_importance_shares(const std::vector<double>& weights, const double* width, double rows,
                           double* importance);

// Divides the summed shares by their total so that they add up to 1; all zeros stay zeros.
void normalise_importance(std::vector<double>& importance);

}  // namespace ardentree
