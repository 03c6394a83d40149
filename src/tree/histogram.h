#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/constants.h"
#include "model/tree.h"

namespace ardentree {

// The binned learner adds up its per-row quantities on an integer grid: a value v is held as
// round(v * 2^exponent), an int64, with the exponent chosen per tree so that no sum over the
// tree's rows can leave 2^62. Integer sums are exact in any order, so a histogram is the same
// whichever process holds which rows and however its rows are grouped, and the larger child's
// histogram is exactly its parent's minus the smaller child's.

// The exponent for per-row values of magnitude at most `bound`, summed over at most n_rows
// rows: |round(v * 2^e)| <= 2^(61 - bit_width(n_rows)) for every such v. A bound of 0 gives
// 0. Throws std::invalid_argument for a bound that is negative, NaN or infinite.
int32_t grid_exponent(double bound, uint64_t n_rows);

// The largest |round(v * 2^e)| grid_exponent allows for n_rows rows.
int64_t grid_limit(uint64_t n_rows);

// v * 2^e, exactly as std::ldexp gives it: one multiplication by the power of two where that
// is a normal double (a product by an exact power of two is rounded once either way).
inline double times_pow2(double v, int32_t e) {
  if (e < -1022 || e > 1023) return std::ldexp(v, e);
  return v * std::bit_cast<double>(static_cast<uint64_t>(e + 1023) << 52);
}

// x rounded to an integer, half to even, as std::nearbyint rounds by default: adding and
// taking away 2^52 leaves the integer part (a value of 2^52 or more already is one).
inline double round_half_even(double x) {
  constexpr double kTwo52 = 4503599627370496.0;
  if (!(std::fabs(x) < kTwo52)) return x;
  return x >= 0.0 ? (x + kTwo52) - kTwo52 : (x - kTwo52) + kTwo52;
}

// v on the grid (round half to even); |v| * 2^exponent must not exceed grid_limit.
inline int64_t to_grid(double v, int32_t exponent) {
  return static_cast<int64_t>(round_half_even(times_pow2(v, exponent)));
}
// A grid sum back as a double (rounded to 53 bits when it holds more).
inline double from_grid(int64_t q, int32_t exponent) {
  return times_pow2(static_cast<double>(q), -exponent);
}

// What a histogram bin (and a node's total) adds up over its rows: the residual mass of the
// rows of positive residual, sum g*w over g > 0, and of the others, sum -g*w over g < 0 (so
// that sum g*w is pos - neg), the second-order weight sum w*h, and the row count. The
// masses are kept apart, not only their difference, because SEFR weighs the two classes.
struct HistBin {
  int64_t pos = 0;
  int64_t neg = 0;
  int64_t wh = 0;
  int64_t count = 0;

  HistBin& operator+=(const HistBin& o) {
    pos += o.pos;
    neg += o.neg;
    wh += o.wh;
    count += o.count;
    return *this;
  }
  HistBin& operator-=(const HistBin& o) {
    pos -= o.pos;
    neg -= o.neg;
    wh -= o.wh;
    count -= o.count;
    return *this;
  }
  friend HistBin operator-(HistBin a, const HistBin& b) { return a -= b; }
  friend bool operator==(const HistBin&, const HistBin&) = default;
};

// A node's histogram: per feature and bin (hist_layout), its rows' sums.
using Histogram = std::vector<HistBin>;

// Per-row grid values are handed over as the bits of an int64 in a double's storage (the
// shard keeps them where the row's residual and hessian were): grid_bits reads one back.
inline int64_t grid_bits(double stored) { return std::bit_cast<int64_t>(stored); }
inline double as_grid_bits(int64_t q) { return std::bit_cast<double>(q); }

// Adds the listed rows to hist. codes is row-major with d codes a row; row r's bins are
// hist[offset[j] + codes[r * d + j]]. g[r] and h[r] hold row r's g*w and w*h on the grid
// (grid_bits).
void add_rows(const uint8_t* codes, size_t d, const uint32_t* offset, std::span<const int32_t> rows,
              const double* g, const double* h, HistBin* hist);

// a -= b, bin by bin (a and b of one length).
void subtract(Histogram& a, const Histogram& b);

// The histogram of a node's projections: bin k (of edges.size() + 1 bins) holds the rows
// whose projection t has edges[k - 1] < t <= edges[k], the last bin before the NaN bin all
// t > edges.back(); NaN projections take the bin after those. Besides the sums, each bin
// keeps the smallest and largest projection in it, which the threshold lies between.
struct ProjectionHistogram {
  std::vector<HistBin> bins;  // edges.size() + 2: the value bins, then the NaN bin
  std::vector<double> low;    // per value bin: the smallest projection in it (+inf if empty)
  std::vector<double> high;   // per value bin: the largest (-inf if empty)

  explicit ProjectionHistogram(size_t n_value_bins = 0)
      : bins(n_value_bins + 1), low(n_value_bins, kInf), high(n_value_bins, -kInf) {}
  // Adds another process's histogram of the same node and edges: sums add, extremes merge.
  void merge(const ProjectionHistogram& o);
};

// The bin of a projection among strictly ascending edges (NaN: edges.size() + 1).
size_t projection_bin(double t, std::span<const double> edges);

// projection_bin for many projections against one set of edges: a table over equal cells
// between the first and the last edge gives each cell's first candidate bin, so that a
// projection is binned with a multiplication and a step or two along the edges instead of
// a search. Gives exactly what projection_bin gives.
class ProjectionBinner {
 public:
  explicit ProjectionBinner(std::span<const double> edges);
  size_t operator()(double t) const {
    if (!(t > lo_)) return std::isnan(t) ? edges_.size() + 1 : 0;
    if (t > hi_) return edges_.size();
    // t in (lo, hi]: its cell's candidate, then back past edges not below t and forward past
    // edges below it, so that the count is exact whatever the rounding of the cell.
    double c = (t - lo_) * scale_;
    if (!(c < static_cast<double>(cells_))) c = static_cast<double>(cells_ - 1);
    size_t k = first_[static_cast<size_t>(c)];
    while (k > 0 && !(edges_[k - 1] < t)) --k;
    while (edges_[k] < t) ++k;
    return k;
  }

 private:
  std::span<const double> edges_;
  double lo_ = 0.0;
  double hi_ = 0.0;
  double scale_ = 0.0;
  size_t cells_ = 1;
  std::vector<uint32_t> first_;  // per cell: the number of edges below its lower bound
};

// bin += (max(q, 0), max(-q, 0), h, 1) as one vector addition.
inline void add_to_bin(HistBin* bin, int64_t q, int64_t h) {
  using Lanes = int64_t __attribute__((vector_size(32)));
  static_assert(sizeof(Lanes) == sizeof(HistBin));
  const Lanes add = {q > 0 ? q : 0, q < 0 ? -q : 0, h, 1};
  Lanes v;
  __builtin_memcpy(&v, static_cast<const void*>(bin), sizeof(v));
  v += add;
  __builtin_memcpy(static_cast<void*>(bin), &v, sizeof(v));
}

// Adds the listed rows, whose projections are t[i] for rows[i], to hist by their bins among
// the edges (g and h as for add_rows).
void add_projections(std::span<const int32_t> rows, const double* t, std::span<const double> edges,
                     const double* g, const double* h, ProjectionHistogram& hist);

// The projection of each listed row on w, t = 0.0 + x[0] w[0] + x[1] w[1] + ... in feature
// order, the sum prediction forms before the bias, into t[i] for rows[i]; row r of X at
// row_of(r), called in the order of rows. Adds every row to hist by its bin among the edges
// (g and h as for add_rows).
template <typename RowOf>
void project_rows(RowOf& row_of, size_t d, std::span<const int32_t> rows, const double* w,
                  std::span<const double> edges, const double* g, const double* h, double* t,
                  ProjectionHistogram& hist) {
  const size_t n = rows.size();
  // First every projection, then the histogram in a second pass over them: the passes keep
  // apart the matrix's reads and the histogram's scattered updates.
  const double* x[8];
  for (size_t i = 0; i < n; i += 8) {
    const size_t lanes = n - i < 8 ? n - i : 8;
    // A last group of fewer rows repeats its last row in the empty lanes.
    for (size_t l = 0; l < 8; ++l) x[l] = row_of(rows[i + (l < lanes ? l : lanes - 1)]);
    double out[8];
    dot_eight_rows(x, w, d, out);
    for (size_t l = 0; l < lanes; ++l) t[i + l] = out[l];
  }
  add_projections(rows, t, edges, g, h, hist);
}

}  // namespace ardentree
