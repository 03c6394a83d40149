#include "tree/bins.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "tree/histogram.h"
#include "tree/sorted_order.h"

namespace ardentree {

namespace {

// A fixed 64-bit mix of the row index (the finaliser of SplitMix64): rows are kept by index,
// never by an order or a generator that depends on who holds them.
uint64_t row_hash(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A cut between two neighbouring distinct values a < b: halfway, or a itself where the
// midpoint rounds onto b, so that a always lies in the lower bin and b in the upper one.
double cut_between(double a, double b) {
  const double mid = 0.5 * a + 0.5 * b;
  return mid < b && mid >= a ? mid : a;
}

// The finite value of an order key (order_key's inverse; both zeros come back as +0.0).
double value_of_key(uint64_t key) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  return std::bit_cast<double>((key & kSign) != 0 ? key & ~kSign : ~key);
}

// A bin's representative: the mean of its sample values, kept inside [lo, hi] against
// rounding; the midpoint where the sum overflowed.
double representative(double sum, size_t count, double lo, double hi) {
  const double mean = sum / static_cast<double>(count);
  if (!std::isfinite(mean)) return 0.5 * lo + 0.5 * hi;
  return std::clamp(mean, lo, hi);
}

}  // namespace

uint8_t FeatureBins::code_of(double v) const {
  // The first cut at or above v; past the last cut, the last bin.
  const auto it = std::lower_bound(cuts.begin(), cuts.end(), v);
  return static_cast<uint8_t>(it - cuts.begin());
}

namespace {

// Keeps about `wanted` of n_rows rows: row_hash is uniform over 64 bits, so a row is kept
// when its hash lies in the lowest wanted / n_rows of the range. A smaller `wanted` keeps a
// subset of the rows a larger one keeps.
bool kept(uint64_t row, uint64_t n_rows, uint64_t wanted) {
  if (n_rows <= wanted) return true;
  return row_hash(row) < (~uint64_t{0} / n_rows) * wanted;
}

}  // namespace

bool in_bin_sample(uint64_t row, uint64_t n_rows) { return kept(row, n_rows, kBinSampleRows); }

bool in_projection_sample(uint64_t row, uint64_t n_rows) {
  return kept(row, n_rows, kProjectionSampleRows);
}

FeatureBins feature_bins(std::vector<double> values, int32_t max_bins) {
  if (max_bins < 2 || max_bins > kMaxBins) {
    throw std::invalid_argument("max_bins must be in [2, 255]");
  }
  // Sorted by their order keys, in which -0.0 is 0.0, so that a cut or representative never
  // depends on which zero came first; the radix sort takes a sample of 200000 values in a
  // few passes.
  std::vector<uint64_t> keys;
  keys.reserve(values.size());
  for (const double v : values) {
    if (std::isfinite(v)) keys.push_back(order_key(v));
  }
  SortScratch scratch;
  scratch.entries.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) scratch.entries[i] = i;
  sort_by_order_key(scratch, [&keys](uint32_t position) { return keys[position]; });
  values.resize(keys.size());
  for (size_t i = 0; i < values.size(); ++i) {
    values[i] = value_of_key(keys[static_cast<uint32_t>(scratch.entries[i])]);
  }
  FeatureBins bins;
  if (values.empty()) {
    bins.reps.push_back(0.0);
    return bins;
  }
  // Distinct values and how often each occurs, ascending.
  std::vector<double> distinct;
  std::vector<size_t> count;
  for (double v : values) {
    if (distinct.empty() || v != distinct.back()) {
      distinct.push_back(v);
      count.push_back(0);
    }
    ++count.back();
  }
  const size_t k = distinct.size();
  if (k <= static_cast<size_t>(max_bins)) {
    bins.reps = distinct;
    for (size_t i = 0; i + 1 < k; ++i)
      bins.cuts.push_back(cut_between(distinct[i], distinct[i + 1]));
    return bins;
  }
  // Greedy equal-count bins: a bin closes after the distinct value that brings the count seen
  // so far to its share, (closed + 1) * m / max_bins; its representative is the mean of the
  // sample values in it, summed in ascending order.
  const double m = static_cast<double>(values.size());
  size_t seen = 0;
  size_t first = 0;  // the first distinct value of the open bin
  double sum = 0.0;
  size_t in_bin = 0;
  for (size_t i = 0; i < k; ++i) {
    seen += count[i];
    in_bin += count[i];
    sum += distinct[i] * static_cast<double>(count[i]);
    const double share =
        static_cast<double>(bins.reps.size() + 1) * m / static_cast<double>(max_bins);
    const bool last_bin = bins.reps.size() + 1 == static_cast<size_t>(max_bins);
    if (i + 1 < k && !last_bin && static_cast<double>(seen) >= share) {
      bins.reps.push_back(representative(sum, in_bin, distinct[first], distinct[i]));
      bins.cuts.push_back(cut_between(distinct[i], distinct[i + 1]));
      first = i + 1;
      sum = 0.0;
      in_bin = 0;
    }
  }
  bins.reps.push_back(representative(sum, in_bin, distinct[first], distinct[k - 1]));
  return bins;
}

void encode_rows(const BinCuts& bins, const double* X, size_t n_rows, uint8_t* codes) {
  const size_t d = bins.features.size();
  // code_of is the count of cuts below the value, which is what ProjectionBinner gives.
  std::vector<ProjectionBinner> binners;
  binners.reserve(d);
  for (const FeatureBins& f : bins.features) binners.emplace_back(f.cuts);
  for (size_t r = 0; r < n_rows; ++r) {
    const double* x = X + r * d;
    uint8_t* c = codes + r * d;
    unsigned nonfinite = 0;
    for (size_t j = 0; j < d; ++j) nonfinite += std::isfinite(x[j]) ? 0U : 1U;
    for (size_t j = 0; j < d; ++j) {
      const FeatureBins& f = bins.features[j];
      // The axis score is x_j when every other feature is finite (TrainingMatrix::axis_score).
      const bool own = nonfinite == 0 || (nonfinite == 1 && !std::isfinite(x[j]));
      c[j] = own && !std::isnan(x[j]) ? static_cast<uint8_t>(binners[j](x[j])) : f.missing_code();
    }
  }
}

HistLayout hist_layout(const BinCuts& bins) {
  HistLayout layout;
  layout.offset.reserve(bins.features.size());
  for (const FeatureBins& f : bins.features) {
    layout.offset.push_back(layout.size);
    layout.size += static_cast<uint32_t>(f.n_bins()) + 1;
  }
  return layout;
}

}  // namespace ardentree
