/*
 * Counts each row's non-finite values once at construction, and sorts the rows by a feature's axis
 * score only when that feature is first asked for, keeping the order for later calls. A feature
 * counts as sorted once its order holds one entry per row, the test both sorted_feature and
 * every_feature_sorted use. mark_rows stands apart and turns a row list into a bit set.
 */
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
    // Capped at 2, meaning two or more, since a plain cast would wrap 256 to 0.
    nonfinite_[r] = static_cast<uint8_t>(count < 2 ? count : 2);
    all_finite_ = all_finite_ && count == 0;
  }
}

// Row 70 sets bit 6 of word 1. Returns false if a row repeats, with the bits still set; rows must
// lie in [0, n_rows).
bool mark_rows(std::span<const int32_t> rows, size_t n_rows, std::vector<uint64_t>& bits) {
  bits.assign((n_rows + 63) / 64, 0);
  uint64_t repeated = 0;
  for (const int32_t row : rows) {
    uint64_t& word = bits[static_cast<size_t>(row) >> 6];
    const uint64_t bit = uint64_t{1} << (static_cast<uint32_t>(row) & 63);
    repeated |= word & bit;
    word |= bit;
  }
  return repeated == 0;
}

bool TrainingMatrix::every_feature_sorted() const {
  return std::all_of(sorted_.begin(), sorted_.end(), [this](const SortedFeature& sorted) {
    return sorted.order.size() == nonfinite_.size();
  });
}

const TrainingMatrix::SortedFeature& TrainingMatrix::sorted_feature(int32_t f) const {
  SortedFeature& sorted = sorted_[static_cast<size_t>(f)];
  const size_t n = nonfinite_.size();
  if (sorted.order.size() == n) return sorted;
  std::vector<uint32_t> order(n);
  {
    std::vector<uint64_t> keys(n);
    for (size_t r = 0; r < n; ++r) keys[r] = order_key(axis_score(static_cast<int32_t>(r), f));
    const auto key_of = [&keys](uint32_t row) { return keys[row]; };
    SortScratch scratch;
    scratch.entries.resize(n);
    for (size_t r = 0; r < n; ++r) scratch.entries[r] = r;
    sort_by_order_key(scratch, key_of);
    uint64_t previous = 0;
    for (size_t k = 0; k < n; ++k) {
      const uint32_t row = static_cast<uint32_t>(scratch.entries[k]);
      const uint64_t key = key_of(row);
      // Keys 5, 5, 9 flag only the third entry; -0.0 after 0.0 is no rise.
      order[k] = row | (k > 0 && key != previous ? kRises : 0U);
      previous = key;
    }
  }
  // NaN scores sort last.
  size_t nan_begin = n;
  // The flag must be masked off before an entry serves as a row; without NaNs nan_begin stays n.
  while (nan_begin > 0 &&
         std::isnan(axis_score(static_cast<int32_t>(order[nan_begin - 1] & ~kRises), f))) {
    --nan_begin;
  }
  sorted.order = std::move(order);
  sorted.nan_begin = static_cast<uint32_t>(nan_begin);
  return sorted;
}

}  // namespace ardentree
