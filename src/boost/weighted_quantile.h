#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ardentree {

// One value and its weight, as the weighted quantile takes them.
struct WeightedValue {
  double value;
  double weight;
};

// The weighted alpha-quantile (0 < alpha < 1) of the pairs: with them ordered by value (NaN
// after every number, equal values in their given order), the first value at which the
// running weight reaches alpha times the total weight, both summed in that order. Where the
// running weight equals alpha times the total exactly, every value up to the next one
// minimises the pinball loss just as well, and the midpoint of the two is taken: with equal
// weights the median of an even count is then the mean of the middle two. Pairs whose weight
// is not positive (or NaN) take no part. NaN when no weight is positive. Sorts `pairs` in
// place; cannot fail but for allocation.
double weighted_quantile(std::vector<WeightedValue>& pairs, double alpha);

}  // namespace ardentree
