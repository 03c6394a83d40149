/*
 * Adds up, node by node, the rows credited to each feature, then turns the sums into shares;
 * normalise only after the last node, since later row counts would swamp shares already scaled to
 * 1.
 */
#include "model/importance_share.h"

#include <cmath>

#include "model/tree.h"

namespace ardentree {

void add_importance_shares(const std::vector<double>& weights, const double* width, double rows,
                           double* importance) {
  const int32_t axis = single_weighted_feature(weights);
  const size_t f = static_cast<size_t>(axis);
  // A lone infinite or NaN weight falls through, fails the total check below and adds nothing.
  if (axis >= 0 && std::isfinite(weights[f])) {
    importance[f] = importance[f] + rows;
    return;
  }
  // A null width is 1.0 for every feature.
  const auto scaled = [&](size_t j) {
    return width != nullptr ? std::fabs(weights[j]) * width[j] : std::fabs(weights[j]);
  };
  double total = 0.0;
  for (size_t j = 0; j < weights.size(); ++j) {
    if (weights[j] != 0.0) total = total + scaled(j);
  }
  // Also false for a NaN total.
  if (!(total > 0.0 && std::isfinite(total))) return;
  for (size_t j = 0; j < weights.size(); ++j) {
    if (weights[j] == 0.0) continue;
    // Weights 2 and -1 with widths 1 and 3 scale to 2 and 3, so 10 rows split into 4 and 6.
    importance[j] = importance[j] + rows * (scaled(j) / total);
  }
}

void normalise_importance(std::vector<double>& importance) {
  double total = 0.0;
  for (double v : importance) total = total + v;
  if (total > 0.0) {
    for (double& v : importance) v = v / total;
  }
}

}  // namespace ardentree
