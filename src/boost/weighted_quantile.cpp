#include "boost/weighted_quantile.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "common/constants.h"

namespace ardentree {

double weighted_quantile(std::vector<WeightedValue>& pairs, double alpha) {
  // Rows of no weight first leave: they take no part, and the sort is shorter.
  pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                             [](const WeightedValue& p) { return !(p.weight > 0.0); }),
              pairs.end());
  if (pairs.empty()) return kNaN;
  // A total order (NaN last) with equal values kept in their order, so that the running
  // sums, and with them the result, are the same on every platform.
  std::stable_sort(pairs.begin(), pairs.end(), [](const WeightedValue& a, const WeightedValue& b) {
    const bool a_nan = std::isnan(a.value);
    const bool b_nan = std::isnan(b.value);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a.value < b.value;
  });
  double total = 0.0;
  for (const WeightedValue& p : pairs) total = total + p.weight;
  const double target = alpha * total;
  double running = 0.0;
  for (size_t k = 0; k < pairs.size(); ++k) {
    running = running + pairs[k].weight;
    if (running < target) continue;
    if (running == target && k + 1 < pairs.size()) {
      return pairs[k].value + (pairs[k + 1].value - pairs[k].value) / 2.0;
    }
    return pairs[k].value;
  }
  // Rounding can leave the running total a hair below the target at the end.
  return pairs.back().value;
}

}  // namespace ardentree
