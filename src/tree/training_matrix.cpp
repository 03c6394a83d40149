#include "tree/training_matrix.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <utility>

#include "tree/sorted_order.h"

namespace ardentree {

TrainingMatrix::TrainingMatrix(const double* X, int32_t n_rows, int32_t n_features)
    : X_(X),
      n_rows_(n_rows),
      n_features_(n_features),
      stride_(n_features > 0 ? static_cast<size_t>(n_features) : 0),
      nonfinite_(n_rows > 0 ? static_cast<size_t>(n_rows) : 0, 0),
      sorted_(stride_) {
  for (size_t r = 0; r < nonfinite_.size(); ++r) {
    const double* x = X + r * stride_;
    unsigned count = 0;
    for (size_t j = 0; j < stride_; ++j) {
      const bool finite = std::isfinite(x[j]);
      count += finite ? 0 : 1;
    }
    nonfinite_[r] = static_cast<uint8_t>(count < 2 ? count : 2);
  }
}

const TrainingMatrix::SortedFeature& TrainingMatrix::sorted_feature(int32_t f) const {
  SortedFeature& sorted = sorted_[static_cast<size_t>(f)];
  const size_t n = nonfinite_.size();
  if (sorted.order.size() == n) return sorted;
  const auto key_of = [this, f](uint32_t row) {
    return order_key(axis_score(static_cast<int32_t>(row), f));
  };
  // The rows are sorted by the 32 highest bits in which their order keys differ, as one
  // 8-byte entry each (digest above, row below) in a stable radix sort, so that equal
  // digests keep row order; only runs of equal digests whose keys differ further down (keys
  // closer than a 2^-32 share of their range) are finished on the whole key.
  uint64_t lo = ~uint64_t{0};
  uint64_t hi = 0;
  for (size_t r = 0; r < n; ++r) {
    const uint64_t key = key_of(static_cast<uint32_t>(r));
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  const int range_bits = n > 0 ? static_cast<int>(std::bit_width(hi - lo)) : 0;
  const int shift = range_bits > 32 ? range_bits - 32 : 0;
  std::vector<uint64_t> entries(n);
  for (size_t r = 0; r < n; ++r) {
    const uint64_t digest = (key_of(static_cast<uint32_t>(r)) - lo) >> shift;
    entries[r] = (digest << 32) | r;
  }
  {
    std::vector<uint64_t> spare;
    std::vector<uint32_t> counts;
    sort_by_upper_half(entries, spare, counts, range_bits - shift);
  }
  const auto row_of = [](uint64_t entry) { return static_cast<uint32_t>(entry); };
  const auto digest_of = [](uint64_t entry) { return static_cast<uint32_t>(entry >> 32); };
  if (shift > 0) {
    for (size_t begin = 0; begin < n;) {
      size_t end = begin + 1;
      while (end < n && digest_of(entries[end]) == digest_of(entries[begin])) ++end;
      if (end - begin > 1) {
        std::stable_sort(
            entries.begin() + static_cast<ptrdiff_t>(begin),
            entries.begin() + static_cast<ptrdiff_t>(end),
            [&](uint64_t a, uint64_t b) { return key_of(row_of(a)) < key_of(row_of(b)); });
      }
      begin = end;
    }
  }
  std::vector<uint32_t> order(n);
  for (size_t k = 0; k < n; ++k) {
    bool rises = false;
    if (k > 0) {
      // Different digests are different keys; equal ones are equal keys unless the digests
      // dropped bits.
      rises = digest_of(entries[k]) != digest_of(entries[k - 1]) ||
              (shift > 0 && key_of(row_of(entries[k])) != key_of(row_of(entries[k - 1])));
    }
    order[k] = row_of(entries[k]) | (rises ? kRises : 0U);
  }
  // NaN scores sort last.
  size_t nan_begin = n;
  while (nan_begin > 0 &&
         std::isnan(axis_score(static_cast<int32_t>(row_of(entries[nan_begin - 1])), f))) {
    --nan_begin;
  }
  entries = std::vector<uint64_t>();
  sorted.order = std::move(order);
  sorted.nan_begin = static_cast<uint32_t>(nan_begin);
  return sorted;
}

}  // namespace ardentree
