/*
 * One pass fills the caller's pair buffer and totals the weighted absolute residuals.
 */
#include "tree/node_data.h"

#include <cmath>
#include <cstddef>

namespace ardentree {

double node_sums(std::span<const double> residual, std::span<const double> hess,
                 std::span<const double> weight, std::span<ScanPair> pairs) {
  // The residual sets the row count; the other spans need at least as many entries.
  const size_t n = residual.size();
  double mass = 0.0;
  for (size_t i = 0; i < n; ++i) {
    pairs[i] = ScanPair{residual[i] * weight[i], weight[i] * hess[i]};
    mass += std::fabs(residual[i]) * weight[i];
  }
  return mass;
}

}  // namespace ardentree
