#include "model/importance_share.h"

#include <cmath>

namespace ardentree {

void add_importance_shares(const std::vector<double>& weights, const double* width, double rows,
                           double* importance) {
  size_t weighted = 0;
  size_t last = 0;
  double total = 0.0;
  for (size_t j = 0; j < weights.size(); ++j) {
    if (weights[j] == 0.0) continue;
    ++weighted;
    last = j;
    total = total + std::fabs(weights[j]) * width[j];
  }
  if (weighted == 1 && std::isfinite(weights[last])) {
    importance[last] = importance[last] + rows;
    return;
  }
  // Also false for a NaN total.
  if (!(total > 0.0 && std::isfinite(total))) return;
  for (size_t j = 0; j < weights.size(); ++j) {
    if (weights[j] == 0.0) continue;
    importance[j] = importance[j] + rows * ((std::fabs(weights[j]) * width[j]) / total);
  }
}

}  // namespace ardentree
