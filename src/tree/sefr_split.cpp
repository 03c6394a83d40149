#include "tree/sefr_split.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "common/constants.h"
#include "model/tree.h"
#include "tree/threshold_scan.h"

namespace ardentree {

namespace {

constexpr double kWeightLimit = 10000.0;  // largest raw-unit direction weight

// The node's rows as the SEFR passes read them. Each pass visits the rows in node order and
// each row's features in feature order; only where the values come from differs, so the
// arithmetic is the same whichever source is used.
struct RowSource {
  const double* base;   // row i at base + i * stride, or at base + rows[i] * stride
  const int32_t* rows;  // null when the rows are contiguous from base
  size_t stride;

  const double* operator()(size_t i) const {
    return base + (rows == nullptr ? i : static_cast<size_t>(rows[i])) * stride;
  }

  // Rows read through their indices are scattered through the matrix, too sparsely for the
  // hardware to fetch them ahead; a pass asks for the row kAhead places on while it reads
  // row i. Contiguous rows need no help.
  static constexpr size_t kAhead = 16;
  void fetch_ahead(size_t i, size_t n) const {
    if (rows == nullptr || i + kAhead >= n) return;
    const char* row =
        reinterpret_cast<const char*>(base + static_cast<size_t>(rows[i + kAhead]) * stride);
    const size_t bytes = stride * sizeof(double);
    for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b);
    __builtin_prefetch(row + bytes - 1);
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

// The loops below are compiled twice, for AVX2 and for the baseline, and picked when the
// module loads. Both give the same bits: products and sums are rounded one by one
// (-ffp-contract=off, and AVX2 brings no fused multiply-add), vminpd/vmaxpd compute exactly
// "v < lo ? v : lo" and "v > hi ? v : hi", and every accumulator keeps its order of
// additions. Nothing in them throws.

// The range pass: lo = min(lo, x) and hi = max(hi, x) for every feature of row x, written so
// that a NaN fails both comparisons and never widens a range, and as selects so that the
// loop over features vectorises. The rows are taken in node order: which of two signed zeros
// is kept depends on it.
inline void widen_ranges(const double* __restrict x, size_t dd, double* __restrict lo,
                         double* __restrict hi) {
  for (size_t j = 0; j < dd; ++j) {
    const double v = x[j];
    lo[j] = v < lo[j] ? v : lo[j];
    hi[j] = v > hi[j] ? v : hi[j];
  }
}

__attribute__((target_clones("avx2", "default"))) void range_pass(RowSource source, size_t n,
                                                                  size_t dd, double* lo,
                                                                  double* hi) {
  for (size_t i = 0; i < n; ++i) {
    source.fetch_ahead(i, n);
    widen_ranges(source(i), dd, lo, hi);
  }
}

// The range pass over rows read through their indices, each row also copied to row i of the
// block: one read of the scattered rows serves every later pass. Element by element rather
// than one memcpy per row, which would be a call per row.
__attribute__((target_clones("avx2", "default"))) void copy_with_ranges(const double* X,
                                                                        const int32_t* rows,
                                                                        size_t n, size_t dd,
                                                                        double* block, double* lo,
                                                                        double* hi) {
  const RowSource source{X, rows, dd};
  for (size_t i = 0; i < n; ++i) {
    source.fetch_ahead(i, n);
    const double* __restrict x = source(i);
    double* __restrict b = block + i * dd;
    for (size_t j = 0; j < dd; ++j) b[j] = x[j];
    widen_ranges(b, dd, lo, hi);
  }
}

void finish_scaling(FeatureScaling& scaling) {
  for (size_t j = 0; j < scaling.lo.size(); ++j) {
    if (scaling.hi[j] > scaling.lo[j]) {
      scaling.width[j] = scaling.hi[j] - scaling.lo[j];
      scaling.keep_bits[j] = ~uint64_t{0};
      scaling.any_varying = true;
    }
  }
}

// Makes the block hold at least `size` doubles (a node uses its first ones). It only grows,
// so that a node never pays for filling it, and by a fresh allocation, not by vector growth,
// which would hold the old and the new block at once.
void grow_block(std::vector<double>& block, size_t size) {
  if (block.size() >= size) return;
  block = std::vector<double>();
  block.resize(size);
}

// The feature ranges of a node whose rows ascend, read off the fit-wide sorted orders
// instead of the rows: a feature's lowest value is its first entry that is a node row, its
// highest its last. The same bits as the range pass: with every value finite, an order
// holds every row by value and equal values by row index, which for ascending rows is node
// order; the pass keeps the first of equal extremes in node order, which shows only for a
// zero (-0.0 == 0.0), so for a highest value of zero the first node row of its run of equal
// values is taken. Only for a matrix of finite values whose orders are all worked out;
// gives up (false, ranges as they were) once the walks take more steps than the node has
// rows (long runs of equal values), and the caller makes its pass.
bool ranges_from_orders(const TrainingMatrix& matrix, std::span<const int32_t> rows,
                        std::vector<uint64_t>& in_node, FeatureScaling& scaling) {
  if (rows.empty() || !matrix.all_finite() || !matrix.every_feature_sorted()) return false;
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i] <= rows[i - 1]) return false;
  }
  constexpr uint32_t kRow = ~TrainingMatrix::kRises;
  // Ascending rows are distinct, so the set holds each once.
  mark_rows(rows, static_cast<size_t>(matrix.n_rows()), in_node);
  const auto member = [&in_node](uint32_t entry) {
    const uint32_t row = entry & kRow;
    return ((in_node[row >> 6] >> (row & 63)) & 1U) != 0;
  };
  const size_t dd = scaling.lo.size();
  const double* x = matrix.data();
  const auto value = [x, dd](uint32_t entry, size_t f) {
    return x[static_cast<size_t>(entry & kRow) * dd + f];
  };
  size_t steps = 0;
  const size_t budget = rows.size();
  for (size_t f = 0; f < dd && steps <= budget; ++f) {
    const std::vector<uint32_t>& order = matrix.sorted_feature(static_cast<int32_t>(f)).order;
    // Every walk ends at a node row: the node has one, and it is in every order.
    size_t first = 0;
    for (; !member(order[first]); ++first) ++steps;
    size_t last = order.size() - 1;
    for (; !member(order[last]); --last) ++steps;
    if (value(order[last], f) == 0.0) {
      while (last > 0 && (order[last] & TrainingMatrix::kRises) == 0) {
        --last;
        ++steps;
      }
      for (; !member(order[last]); ++last) ++steps;
    }
    scaling.lo[f] = value(order[first], f);
    scaling.hi[f] = value(order[last], f);
  }
  if (steps <= budget) return true;
  std::fill(scaling.lo.begin(), scaling.lo.end(), kInf);
  std::fill(scaling.hi.begin(), scaling.hi.end(), -kInf);
  return false;
}

// The feature ranges of the first `rows` rows of the matrix, as the search keeps them.
struct FirstRowsRanges {
  size_t& rows;
  std::vector<double>& lo;
  std::vector<double>& hi;
};

// Where the passes read the node's rows from: the matrix itself when the rows are one
// contiguous run of it; otherwise a copy in the search's block, made here and fused with the
// range pass, when the block may be that large; otherwise the matrix through the row indices.
// Also computes the feature ranges.
RowSource row_source(const TrainingMatrix& matrix, const NodeData& node, FirstRowsRanges first,
                     std::vector<double>& block_buffer, size_t block_limit,
                     std::vector<uint64_t>& in_node, FeatureScaling& scaling) {
  const double* X = matrix.data();
  const size_t dd = scaling.lo.size();
  const size_t n = node.rows.size();
  bool contiguous = n > 0;
  for (size_t i = 1; i < n && contiguous; ++i) {
    contiguous = node.rows[i] == node.rows[0] + static_cast<int64_t>(i);
  }
  RowSource source{X, node.rows.data(), dd};
  if (contiguous) {
    source = RowSource{X + static_cast<size_t>(node.rows[0]) * dd, nullptr, dd};
    // The first n rows of X in order: the root of every tree grown on all rows. Their ranges
    // are the same for every tree of the fit, so they are worked out once.
    if (node.rows[0] == 0) {
      if (first.rows != n) {
        range_pass(source, n, dd, scaling.lo.data(), scaling.hi.data());
        first.rows = n;
        first.lo = scaling.lo;
        first.hi = scaling.hi;
      }
      scaling.lo = first.lo;
      scaling.hi = first.hi;
      finish_scaling(scaling);
      return source;
    }
  } else if (n * dd <= block_limit) {
    // A node that is a subset of the rows is read through its indices at up to several
    // times the cost of a contiguous read, even in ascending order, once the rows it skips
    // outnumber the ones it reads; copied once, it is read contiguously by the other passes.
    grow_block(block_buffer, n * dd);
    copy_with_ranges(X, node.rows.data(), n, dd, block_buffer.data(), scaling.lo.data(),
                     scaling.hi.data());
    finish_scaling(scaling);
    return RowSource{block_buffer.data(), nullptr, dd};
  }
  // A node too large to copy is most of the matrix, so a walk down an order from either end
  // meets one of its rows within a few steps.
  if (!ranges_from_orders(matrix, node.rows, in_node, scaling)) {
    range_pass(source, n, dd, scaling.lo.data(), scaling.hi.data());
  }
  finish_scaling(scaling);
  return source;
}

// Class masses P, Q and class sums A, B of the scaled features, each row weighted by its share
// |g| * w / total of the node's residual mass. z_ij is formed as it is needed rather than
// stored as an n x d matrix; the values and the order of the sums are the same. Constant
// columns scale to 0.
struct ClassSums {
  std::vector<double> A;
  std::vector<double> B;
  double P = 0.0;
  double Q = 0.0;
};

__attribute__((target_clones("avx2", "default"))) void add_class_sums(
    RowSource rows, size_t n, size_t dd, const double* __restrict residual,
    const double* __restrict weight, double total, const double* __restrict lo,
    const double* __restrict width, const uint64_t* __restrict keep, double* __restrict A,
    double* __restrict B, double* __restrict PQ) {
  double P = 0.0;
  double Q = 0.0;
  for (size_t i = 0; i < n; ++i) {
    rows.fetch_ahead(i, n);
    const double s = std::fabs(residual[i]) * weight[i] / total;
    const double* __restrict x = rows(i);
    const bool positive = residual[i] > 0.0;
    double* __restrict acc = positive ? A : B;
    // Selects rather than a branch: the sign of a row's residual is as good as random.
    const double p = P + s;
    const double q = Q + s;
    P = positive ? p : P;
    Q = positive ? Q : q;
    for (size_t j = 0; j < dd; ++j) {
      const double scaled = (x[j] - lo[j]) / width[j];
      const double z = std::bit_cast<double>(std::bit_cast<uint64_t>(scaled) & keep[j]);
      acc[j] += s * z;
    }
  }
  PQ[0] = P;
  PQ[1] = Q;
}

ClassSums class_sums(const RowSource& rows, size_t dd, const NodeData& node,
                     const FeatureScaling& scaling) {
  ClassSums sums{std::vector<double>(dd, 0.0), std::vector<double>(dd, 0.0), 0.0, 0.0};
  double PQ[2];
  add_class_sums(rows, node.rows.size(), dd, node.residual.data(), node.weight.data(),
                 node.residual_mass, scaling.lo.data(), scaling.width.data(),
                 scaling.keep_bits.data(), sums.A.data(), sums.B.data(), PQ);
  sums.P = PQ[0];
  sums.Q = PQ[1];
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

// Projection on the raw features, summed from 0.0 in feature order like evaluate_tree, eight
// rows side by side (dot_eight_rows); a last group of fewer rows repeats its last row in the
// lanes it does not fill.
void project_rows(const RowSource& rows, size_t dd, size_t n, const double* w, double* t) {
  const double* x[8];
  double eight[8];
  for (size_t i = 0; i < n; i += 8) {
    const size_t lanes = std::min<size_t>(8, n - i);
    for (size_t l = 0; l < 8; ++l) {
      rows.fetch_ahead(i + l, n);
      x[l] = rows(i + std::min(l, lanes - 1));
    }
    dot_eight_rows(x, w, dd, eight);
    std::copy(eight, eight + lanes, t + i);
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

  FeatureScaling scaling{std::vector<double>(dd, kInf), std::vector<double>(dd, -kInf),
                         std::vector<double>(dd, 1.0), std::vector<uint64_t>(dd, 0), false};
  const RowSource rows =
      row_source(X_, node, FirstRowsRanges{first_rows_, first_rows_lo_, first_rows_hi_}, block_,
                 block_limit_, in_node_, scaling);
  if (!scaling.any_varying) return result;

  // From here on every failure, the class check included, only means "no SEFR split".
  try {
    // Class 1 holds the rows with g > 0; each row weighs its share of the residual mass.
    const ClassSums sums = class_sums(rows, dd, node, scaling);
    if (sums.P <= 0.0 || sums.Q <= 0.0) return result;  // a class without mass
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
