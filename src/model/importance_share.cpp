#include "model/importance_share.h"

#include <cmath>

namespace ardentree {

void add_importance_shares(const std::vector<double>& weights, const double* deviation,
                           double rows, double* importance) {
  double total = 0.0;
  for (size_t j = 0; j < weights.size(); ++j) {
    if (weights[j] != 0.0) total = total + std::fabs(weights[j]) * deviation[j];
  }
  // Also false for a NaN total.
  if (!(total > 0.0 && std::isfinite(total))) return;
  for (size_t j = 0; j < weights.size(); ++j) {
    if (weights[j] == 0.0) continue;
    importance[j] = importance[j] + rows * ((std::fabs(weights[j]) * deviation[j]) / total);
  }
}

}  // namespace ardentree
