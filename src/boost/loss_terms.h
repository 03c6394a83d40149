#pragma once

#include <cstddef>
#include <cstdint>

#include "boost/loss.h"

namespace ardentree {

// Helpers the loss implementations share.

// A 32-bit row count as a size; 0 for a negative one.
inline size_t row_count(int32_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// The mean of term(j) over the rows of t, added in row order in one accumulator: sum / n
// without weights, sum(w * term) / sum(w) with them (both sums in row order).
template <typename Term>
double mean_of_terms(const TargetView& t, Term term) {
  const size_t n = row_count(t.n);
  double sum = 0.0;
  if (t.weight == nullptr) {
    for (size_t j = 0; j < n; ++j) sum = sum + term(j);
    return sum / static_cast<double>(n);
  }
  double total = 0.0;
  for (size_t j = 0; j < n; ++j) {
    sum = sum + t.weight[j] * term(j);
    total = total + t.weight[j];
  }
  return sum / total;
}

}  // namespace ardentree
