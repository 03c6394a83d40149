#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/constants.h"
#include "tree/sorted_order.h"

namespace ardentree {

// The training matrix of one fit as the learner reads it: row-major, n_rows x n_features,
// not owned (it must outlive the fit), plus what the fit works out about it once.
//
// An axis split on feature f is stored as the hyperplane e_f, so prediction scores a row by
// sum_j e_f[j] * x_j over every feature: a NaN or an infinity in any other feature makes the
// score NaN (0 * inf is NaN), and the row goes right. The learner sorts and divides a node's
// rows by that same score, so that leaves are fitted to the rows prediction sends them.
// The listed rows of a matrix of n_rows rows as a set: bits becomes ceil(n_rows / 64) words,
// bit r & 63 of word r >> 6 set for each listed row r (each in [0, n_rows)). Returns whether
// no row is listed twice.
bool mark_rows(std::span<const int32_t> rows, size_t n_rows, std::vector<uint64_t>& bits);

class TrainingMatrix {
 public:
  // Reads every value once, to count each row's non-finite features.
  TrainingMatrix(const double* X, int32_t n_rows, int32_t n_features);

  const double* data() const { return X_; }
  int32_t n_rows() const { return n_rows_; }
  int32_t n_features() const { return n_features_; }

  // The score prediction gives row r on the axis hyperplane of feature f, before the bias:
  // x_f when every other feature of the row is finite, NaN otherwise. (Prediction's sum
  // turns a -0.0 into +0.0; this keeps x_f as it is. The two sort as equal, and a midpoint
  // or a routing decision never depends on the sign of a zero score, so nothing differs.)
  double axis_score(int32_t r, int32_t f) const {
    const double v = X_[static_cast<size_t>(r) * stride_ + static_cast<size_t>(f)];
    const uint8_t others = nonfinite_[static_cast<size_t>(r)];
    if (others == 0) return v;
    // One non-finite value in the row, and it is x_f itself: the sum is x_f.
    if (others == 1 && !std::isfinite(v)) return v;
    return kNaN;
  }

  // Every row of the matrix in the order of its axis score on feature f, the order of the
  // split searches (sort_positions): NaN last, -0.0 equal to 0.0, and equal scores by row
  // index. Each entry is a row index with kRises set when the row's score is greater than
  // the entry before it (never on the first entry); nan_begin is where the NaN scores
  // start. A node's rows therefore come out of it in sorted order, and whether a threshold
  // may go between two of them is one bit. Worked out once per feature, on first use, and
  // kept for the rest of the fit: 4 bytes per row and feature, and while it is worked out
  // 24 bytes per row more. A failed allocation propagates.
  struct SortedFeature {
    std::vector<uint32_t> order;
    uint32_t nan_begin = 0;
  };
  static constexpr uint32_t kRises = 0x80000000U;
  const SortedFeature& sorted_feature(int32_t f) const;
  // Whether sorted_feature has been worked out for every feature (so that reading an order
  // costs nothing more).
  bool every_feature_sorted() const;

  // Whether every value of the matrix is finite: an axis score is then the value itself.
  bool all_finite() const { return all_finite_; }

 private:
  const double* X_;
  int32_t n_rows_;
  int32_t n_features_;
  size_t stride_;
  // Non-finite features per row, counted up to 2 (all the axis score needs to know).
  std::vector<uint8_t> nonfinite_;
  bool all_finite_ = true;
  // Filled feature by feature by sorted_feature(); a fit is single-threaded.
  mutable std::vector<SortedFeature> sorted_;
};

}  // namespace ardentree
