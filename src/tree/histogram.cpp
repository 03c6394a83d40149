#include "tree/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ardentree {

namespace {

// The bits a sum of n_rows grid values may use beyond their own: n_rows < 2^bits.
int32_t row_bits(uint64_t n_rows) { return static_cast<int32_t>(std::bit_width(n_rows)); }

}  // namespace

int64_t grid_limit(uint64_t n_rows) { return int64_t{1} << (61 - row_bits(n_rows)); }

int32_t grid_exponent(double bound, uint64_t n_rows) {
  if (!(bound >= 0.0) || !std::isfinite(bound)) {
    throw std::invalid_argument(
        "the binned learner met a residual or weight that is not finite; check y and "
        "sample_weight");
  }
  if (bound == 0.0) return 0;
  // bound < 2^e, so |v| * 2^(limit_bits - e) < 2^limit_bits for every |v| <= bound.
  int e = 0;
  std::frexp(bound, &e);
  return (61 - row_bits(n_rows)) - e;
}

// Each row adds the same four lanes (pos, neg, wh, 1) to one bin of every feature: one
// 256-bit integer add a feature where the machine has them. Integer adds, so the order of the
// rows makes no difference to the result.
__attribute__((target_clones("avx2", "default"))) void add_rows(const uint8_t* codes, size_t d,
                                                                const uint32_t* offset,
                                                                std::span<const int32_t> rows,
                                                                const double* g, const double* h,
                                                                HistBin* hist) {
  using Lanes = int64_t __attribute__((vector_size(32)));
  static_assert(sizeof(Lanes) == sizeof(HistBin));
  for (const int32_t row : rows) {
    const size_t r = static_cast<size_t>(row);
    const int64_t q = grid_bits(g[r]);
    const Lanes add = {q > 0 ? q : 0, q < 0 ? -q : 0, grid_bits(h[r]), 1};
    const uint8_t* c = codes + r * d;
    for (size_t j = 0; j < d; ++j) {
      HistBin* bin = hist + offset[j] + c[j];
      Lanes v;
      std::memcpy(&v, static_cast<const void*>(bin), sizeof(v));
      v += add;
      std::memcpy(static_cast<void*>(bin), &v, sizeof(v));
    }
  }
}

void subtract(Histogram& a, const Histogram& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] -= b[i];
}

void ProjectionHistogram::merge(const ProjectionHistogram& o) {
  for (size_t b = 0; b < bins.size(); ++b) bins[b] += o.bins[b];
  for (size_t b = 0; b < low.size(); ++b) {
    low[b] = std::min(low[b], o.low[b]);
    high[b] = std::max(high[b], o.high[b]);
  }
}

size_t projection_bin(double t, std::span<const double> edges) {
  if (std::isnan(t)) return edges.size() + 1;
  // The number of edges below t (the first edge at or above t): a binary search without
  // branches over the largest powers of two, which the projection of every row runs.
  size_t pos = 0;
  size_t n = edges.size();
  const double* e = edges.data();
  while (n > 0) {
    const size_t half = n / 2;
    const bool right = e[pos + half] < t;
    pos = right ? pos + half + 1 : pos;
    n = right ? n - half - 1 : half;
  }
  return pos;
}

ProjectionBinner::ProjectionBinner(std::span<const double> edges) : edges_(edges) {
  if (edges.empty()) {
    // Every number in bin 0: lo = +inf makes "t > lo" fail for all but NaN.
    lo_ = kInf;
    hi_ = kInf;
    return;
  }
  lo_ = edges.front();
  hi_ = edges.back();
  cells_ = 16 * edges.size();
  const double width = hi_ - lo_;
  // Edges of so wide a range that the cells cannot be formed fall back to one cell.
  scale_ = width > 0.0 && std::isfinite(width) ? static_cast<double>(cells_) / width : 0.0;
  if (scale_ == 0.0 || !std::isfinite(scale_)) {
    cells_ = 1;
    scale_ = 0.0;
  }
  first_.resize(cells_);
  // A cell's candidate is the bin of its lower bound; the lookup corrects it either way.
  size_t k = 0;
  for (size_t c = 0; c < cells_ && scale_ > 0.0; ++c) {
    const double bound = lo_ + static_cast<double>(c) / scale_;
    while (k < edges.size() && edges[k] < bound) ++k;
    first_[c] = static_cast<uint32_t>(k);
  }
}

void add_projections(std::span<const int32_t> rows, const double* t, std::span<const double> edges,
                     const double* g, const double* h, ProjectionHistogram& hist) {
  const ProjectionBinner bin_of(edges);
  // One spare entry past the value bins takes the NaN bin's extremes, so that the loop needs
  // no test; it is dropped after.
  hist.low.push_back(kInf);
  hist.high.push_back(-kInf);
  HistBin* bins = hist.bins.data();
  double* low = hist.low.data();
  double* high = hist.high.data();
  for (size_t i = 0; i < rows.size(); ++i) {
    const size_t r = static_cast<size_t>(rows[i]);
    const double v = t[i];
    const size_t b = bin_of(v);
    add_to_bin(bins + b, grid_bits(g[r]), grid_bits(h[r]));
    // Sums from 0.0 are never -0.0, so the extremes do not depend on which zero came first.
    low[b] = v < low[b] ? v : low[b];
    high[b] = v > high[b] ? v : high[b];
  }
  hist.low.pop_back();
  hist.high.pop_back();
}

}  // namespace ardentree
