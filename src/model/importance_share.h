#pragma once

#include <cstddef>
#include <vector>

namespace ardentree {

// The feature importance one internal node adds: rows * |w_j| s_j / sum_k |w_k| s_k to
// importance[j], where w are the node's weights, s_j the deviation of feature j over the node's
// rows and `rows` how many rows reach it. A feature whose weight is 0 takes no share, whatever
// its deviation (an inf there must not turn the node's shares into NaN). A node whose
// denominator is 0 or not finite gives nothing.
void add_importance_shares(const std::vector<double>& weights, const double* deviation,
                           double rows, double* importance);

}  // namespace ardentree
