#include "tree/sefr_split.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "common/constants.h"
#include "tree/threshold_scan.h"

namespace ardentree {

namespace {

constexpr double kWeightLimit = 10000.0;  // largest raw-unit direction weight

// The node's rows as the three SEFR passes read them. Each pass visits the rows in node order
// and each row's features in feature order; only where the values come from differs, so the
// arithmetic is the same whichever source is used.
struct RowSource {
  const double* base;   // row i at base + i * stride, or at base + rows[i] * stride
  const int32_t* rows;  // null when the rows are contiguous from base
  size_t stride;

  const double* operator()(size_t i) const {
    return base + (rows == nullptr ? i : static_cast<size_t>(rows[i])) * stride;
  }
};

// Node-local min-max scaling of every feature. width is hi - lo for varying features and 1.0
// for the others, whose scaled values are replaced by 0.0 wherever they are used; the 1.0
// only keeps the division harmless. keep_bits is all ones for varying features and zero for
// the others: and-ing a scaled value with it gives the value itself or +0.0, a select the
// compiler can vectorise.
struct FeatureScaling {
  std::vector<double> lo;
  std::vector<double> hi;
  std::vector<double> width;
  std::vector<uint64_t> keep_bits;
  bool any_varying = false;
};

// The range pass: lo = min(lo, x) and hi = max(hi, x) for every feature of one row, written so
// that a NaN fails both comparisons and never widens a range, and as selects so that the loop
// over features vectorises. The rows are taken in node order: which of two signed zeros is
// kept depends on it.
struct RangePass {
  double* lo;
  double* hi;

  void add(const double* x, size_t dd) const {
    for (size_t j = 0; j < dd; ++j) {
      const double v = x[j];
      lo[j] = v < lo[j] ? v : lo[j];
      hi[j] = v > hi[j] ? v : hi[j];
    }
  }
};

void finish_scaling(FeatureScaling& scaling) {
  for (size_t j = 0; j < scaling.lo.size(); ++j) {
    if (scaling.hi[j] > scaling.lo[j]) {
      scaling.width[j] = scaling.hi[j] - scaling.lo[j];
      scaling.keep_bits[j] = ~uint64_t{0};
      scaling.any_varying = true;
    }
  }
}

// Where the passes read the node's rows from: the matrix itself when the rows are one
// contiguous run of it or ascending; otherwise a copy in the workspace's block, made here and
// fused with the range pass, when the block may be that large; otherwise the matrix through
// the row indices. Also computes the feature ranges.
// The feature ranges of the first `rows` rows of the matrix, as the search keeps them.
struct FirstRowsRanges {
  size_t& rows;
  std::vector<double>& lo;
  std::vector<double>& hi;
};

RowSource row_source(const double* X, size_t dd, const NodeData& node, FirstRowsRanges first,
                     std::vector<double>& block_buffer, size_t block_limit,
                     FeatureScaling& scaling) {
  const size_t n = node.rows.size();
  bool contiguous = n > 0;
  bool ascending = true;
  for (size_t i = 1; i < n && ascending; ++i) {
    contiguous = contiguous && node.rows[i] == node.rows[0] + static_cast<int64_t>(i);
    ascending = node.rows[i] > node.rows[i - 1];
  }
  const RangePass pass{scaling.lo.data(), scaling.hi.data()};
  RowSource source{X, node.rows.data(), dd};
  if (contiguous) {
    source = RowSource{X + static_cast<size_t>(node.rows[0]) * dd, nullptr, dd};
    // The first n rows of X in order: the root of every tree grown on all rows. Their ranges
    // are the same for every tree of the fit, so they are worked out once.
    if (node.rows[0] == 0) {
      if (first.rows != n) {
        for (size_t i = 0; i < n; ++i) pass.add(source(i), dd);
        first.rows = n;
        first.lo = scaling.lo;
        first.hi = scaling.hi;
      }
      scaling.lo = first.lo;
      scaling.hi = first.hi;
      finish_scaling(scaling);
      return source;
    }
  } else if (!ascending && n * dd <= block_limit) {
    // Rows in ascending order are read in place as fast as from a copy (the hardware
    // prefetches them); rows in shuffled order are worth copying once for three passes.
    block_buffer.resize(n * dd);
    double* block = block_buffer.data();
    for (size_t i = 0; i < n; ++i) {
      const double* x = X + static_cast<size_t>(node.rows[i]) * dd;
      std::memcpy(block + i * dd, x, dd * sizeof(double));
      pass.add(x, dd);
    }
    finish_scaling(scaling);
    return RowSource{block, nullptr, dd};
  }
  for (size_t i = 0; i < n; ++i) pass.add(source(i), dd);
  finish_scaling(scaling);
  return source;
}

// Class masses P, Q and class sums A, B of the scaled features, rows weighted by their share
// of the residual mass. z_ij is formed as it is needed rather than stored as an n x d matrix;
// the values and the order of the sums are the same. Constant columns scale to 0. Throws
// when either class carries no mass.
struct ClassSums {
  std::vector<double> A;
  std::vector<double> B;
  double P = 0.0;
  double Q = 0.0;
};

ClassSums class_sums(const RowSource& rows, size_t dd, const NodeData& node, const double* share,
                     const FeatureScaling& scaling) {
  ClassSums sums{std::vector<double>(dd, 0.0), std::vector<double>(dd, 0.0), 0.0, 0.0};
  const double* lo = scaling.lo.data();
  const double* width = scaling.width.data();
  const uint64_t* keep = scaling.keep_bits.data();
  for (size_t i = 0; i < node.rows.size(); ++i) {
    const double s = share[i];
    const double* x = rows(i);
    const bool positive = node.residual[i] > 0.0;
    double* acc = positive ? sums.A.data() : sums.B.data();
    // Selects rather than a branch: the sign of a row's residual is as good as random.
    const double P = sums.P + s;
    const double Q = sums.Q + s;
    sums.P = positive ? P : sums.P;
    sums.Q = positive ? sums.Q : Q;
    for (size_t j = 0; j < dd; ++j) {
      const double scaled = (x[j] - lo[j]) / width[j];
      const double z = std::bit_cast<double>(std::bit_cast<uint64_t>(scaled) & keep[j]);
      acc[j] += s * z;
    }
  }
  if (sums.P <= 0.0) throw std::runtime_error("SEFR requires both classes present");
  if (sums.Q <= 0.0) throw std::runtime_error("SEFR requires both classes present");
  return sums;
}

// The SEFR direction mapped back to raw feature units. A weight that is NaN or overflowed is
// dropped rather than limited; the others are limited to +-10000.
std::vector<double> raw_unit_weights(const ClassSums& sums, const FeatureScaling& scaling) {
  const size_t dd = sums.A.size();
  std::vector<double> weights(dd, 0.0);
  for (size_t j = 0; j < dd; ++j) {
    const double mu_pos = sums.A[j] / sums.P;
    const double mu_neg = sums.B[j] / sums.Q;
    const double u = (mu_pos - mu_neg) / ((mu_neg + mu_pos) + kMeanEps);
    double v = scaling.keep_bits[j] != 0 ? u / scaling.width[j] : 0.0;
    if (!std::isfinite(v)) {
      v = 0.0;
    } else if (v > kWeightLimit) {
      v = kWeightLimit;
    } else if (v < -kWeightLimit) {
      v = -kWeightLimit;
    }
    weights[j] = v;
  }
  return weights;
}

// Projection on the raw features, summed from 0.0 in feature order like evaluate_tree.
// Four rows at a time: each row keeps its own accumulator and order of additions, and the
// four independent chains keep the floating-point adder busy.
void project_rows(const RowSource& rows, size_t dd, size_t n, const double* w, double* t) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* x0 = rows(i);
    const double* x1 = rows(i + 1);
    const double* x2 = rows(i + 2);
    const double* x3 = rows(i + 3);
    double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
    for (size_t j = 0; j < dd; ++j) {
      t0 = t0 + x0[j] * w[j];
      t1 = t1 + x1[j] * w[j];
      t2 = t2 + x2[j] * w[j];
      t3 = t3 + x3[j] * w[j];
    }
    t[i] = t0;
    t[i + 1] = t1;
    t[i + 2] = t2;
    t[i + 3] = t3;
  }
  for (; i < n; ++i) {
    const double* x = rows(i);
    double ti = 0.0;
    for (size_t j = 0; j < dd; ++j) ti = ti + x[j] * w[j];
    t[i] = ti;
  }
}

}  // namespace

SefrSearch::SefrSearch(const TrainingMatrix& X)
    : X_(X),
      // A node's rows are copied into one block only up to half the matrix; larger nodes (a
      // root drawn from most rows) are read in place, so the copy never costs more memory
      // than half of X.
      block_limit_((X.n_rows() > 0 ? static_cast<size_t>(X.n_rows()) : 0) *
                   (X.n_features() > 0 ? static_cast<size_t>(X.n_features()) : 0) / 2) {}

SplitCandidate SefrSearch::find(const NodeData& node, std::span<const int32_t> /*features*/,
                                const SearchContext& ctx) {
  SplitCandidate result;
  const int32_t d = X_.n_features();
  if (d <= 0) return result;
  const size_t n = node.rows.size();
  const size_t dd = static_cast<size_t>(d);

  // Row shares of the total residual mass; class 1 holds the rows with g > 0.
  share_.resize(n);
  double* share = share_.data();
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    share[i] = std::fabs(node.residual[i]) * node.weight[i];
    total += share[i];
  }
  for (size_t i = 0; i < n; ++i) share[i] = share[i] / total;

  FeatureScaling scaling{std::vector<double>(dd, kInf), std::vector<double>(dd, -kInf),
                         std::vector<double>(dd, 1.0), std::vector<uint64_t>(dd, 0), false};
  const RowSource rows =
      row_source(X_.data(), dd, node, FirstRowsRanges{first_rows_, first_rows_lo_, first_rows_hi_},
                 block_, block_limit_, scaling);
  if (!scaling.any_varying) return result;

  // From here on every failure, the class check included, only means "no SEFR split".
  try {
    const ClassSums sums = class_sums(rows, dd, node, share, scaling);
    result.weights = raw_unit_weights(sums, scaling);
    result.projection = std::move(spare_projection_);
    result.projection.resize(n);
    project_rows(rows, dd, n, result.weights.data(), result.projection.data());
    result.widths = std::move(spare_widths_);
    result.widths.assign(scaling.width.begin(), scaling.width.end());

    const int32_t min_leaf = std::max<int32_t>(1, ctx.min_samples_leaf);
    // 64-bit: min_samples_leaf may be as large as 2^31 - 1.
    if (static_cast<int64_t>(n) < 2 * static_cast<int64_t>(min_leaf)) return result;
    const ThresholdScan scan =
        scan_thresholds(result.projection, node, ctx.reg_lambda, min_leaf, -kInf, scan_);
    if (!scan.replaced) return result;
    result.gain = scan.gain;
    if (scan.gain > 0.0) result.threshold = scan.threshold;
    return result;
  } catch (...) {
    recycle(std::move(result));
    return SplitCandidate{};
  }
}

void SefrSearch::recycle(SplitCandidate&& candidate) {
  if (candidate.projection.capacity() > spare_projection_.capacity()) {
    spare_projection_ = std::move(candidate.projection);
  }
  if (candidate.widths.capacity() > spare_widths_.capacity()) {
    spare_widths_ = std::move(candidate.widths);
  }
}

std::unique_ptr<SplitSearch> make_sefr_search(const TrainingMatrix& X) {
  return std::make_unique<SefrSearch>(X);
}

}  // namespace ardentree
