#include "tree/training_matrix.h"

#include <cmath>

#include "tree/sorted_order.h"

namespace ardentree {

TrainingMatrix::TrainingMatrix(const double* X, int32_t n_rows, int32_t n_features)
    : X_(X),
      n_rows_(n_rows),
      n_features_(n_features),
      stride_(n_features > 0 ? static_cast<size_t>(n_features) : 0),
      nonfinite_(n_rows > 0 ? static_cast<size_t>(n_rows) : 0, 0),
      ranks_(stride_) {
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

const TrainingMatrix::Ranks& TrainingMatrix::ranks(int32_t f, SortScratch& scratch) const {
  Ranks& ranks = ranks_[static_cast<size_t>(f)];
  const size_t n = nonfinite_.size();
  if (ranks.of_row.size() == n && (n == 0 || ranks.count > 0)) return ranks;
  scratch.keyed.resize(n);
  for (size_t r = 0; r < n; ++r) {
    const int32_t row = static_cast<int32_t>(r);
    scratch.keyed[r] = SortScratch::KeyedPosition{order_key(axis_score(row, f)), row};
  }
  sort_keyed(scratch.keyed, scratch);
  ranks.of_row.assign(n, 0);
  uint32_t rank = 0;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0 && scratch.keyed[k].key != scratch.keyed[k - 1].key) ++rank;
    ranks.of_row[static_cast<size_t>(scratch.keyed[k].position)] = rank;
  }
  ranks.count = n > 0 ? rank + 1 : 0;
  // Every NaN shares the largest key, so NaNs, when there are any, hold the last rank.
  if (n > 0 && std::isnan(axis_score(scratch.keyed[n - 1].position, f))) ranks.nan_rank = rank;
  return ranks;
}

}  // namespace ardentree
