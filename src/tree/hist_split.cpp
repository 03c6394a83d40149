/*
 * Finds splits and leaf values from binned sums alone. An axis split comes straight from the
 * node's histogram. An oblique one takes several steps: sefr_direction gives the weights,
 * projection_edges bins the projections of sample rows on them, and best_projection_split scans
 * the histogram the row source builds with those edges. Both kinds of split go through scan_bins.
 */
#include "tree/hist_split.h"

#include <algorithm>
#include <cmath>

namespace ardentree {

namespace {

constexpr double kWeightLimit = 10000.0;  // largest raw-unit direction weight, as in SEFR

}  // namespace

// D is the node's hessian sum with reg_lambda already in it, so D - HL is the right side's
// regularized denominator. With GL 3, HL 2, G 1, D 5 and reg_lambda 1 the gain is about 9/3 + 4/3
// - 1/5 = 4.13.
double split_gain(double GL, double HL, double G, double D, double reg_lambda) {
  const double GR = G - GL;
  return GL * GL / ((reg_lambda + HL) + kGainEps) + GR * GR / ((D - HL) + kGainEps) - G * G / D;
}

AxisSplit best_axis_split(const Histogram& hist, const HistLayout& layout, const BinCuts& bins,
                          const HistBin& total, const HistScan& scan) {
  AxisSplit best;
  for (int32_t f = 0; f < bins.n_features(); ++f) {
    const FeatureBins& fb = bins.features[static_cast<size_t>(f)];
    const HistBin* b = hist.data() + layout.offset[static_cast<size_t>(f)];
    // The best gain so far goes in as the bar to beat, so any split returned replaces best. The
    // missing bin lies beyond n_bins() and is not scanned, so its rows are not counted on the
    // left.
    const BinSplit s = scan_bins(b, static_cast<size_t>(fb.n_bins()), total, scan, best.gain,
                                 [](size_t) { return true; });
    if (s.last_left < 0) continue;
    best.gain = s.gain;
    best.feature = f;
    best.bin = s.last_left;
    best.threshold = fb.cuts[static_cast<size_t>(s.last_left)];
    best.left = s.left;
  }
  return best;
}

HistSefr sefr_direction(const Histogram& hist, const HistLayout& layout, const BinCuts& bins,
                        const HistBin& total) {
  HistSefr result;
  const size_t d = bins.features.size();
  if (d == 0 || total.pos <= 0 || total.neg <= 0) return result;
  result.weights.assign(d, 0.0);
  result.widths.assign(d, 1.0);
  bool any_varying = false;
  for (size_t j = 0; j < d; ++j) {
    const FeatureBins& fb = bins.features[j];
    const HistBin* b = hist.data() + layout.offset[j];
    const size_t n = static_cast<size_t>(fb.n_bins());
    size_t first = n;
    size_t last = 0;
    int64_t P = 0;
    int64_t Q = 0;
    for (size_t k = 0; k < n; ++k) {
      if (b[k].count == 0) continue;
      first = std::min(first, k);
      last = k;
      P += b[k].pos;
      Q += b[k].neg;
    }
    if (first == n) continue;
    const double lo = fb.reps[first];
    const double hi = fb.reps[last];
    // A feature whose rows share one bin cannot separate them and keeps weight 0 and width 1.
    if (!(hi > lo)) continue;
    any_varying = true;
    const double width = hi - lo;
    result.widths[j] = width;
    // The node has both classes, but one may have no mass in this feature's value bins, for
    // instance when its rows are all in the missing bin. The feature still counts as varying.
    if (P <= 0 || Q <= 0) continue;
    // Class sums of the scaled representatives, bins in ascending order.
    double A = 0.0;
    double B = 0.0;
    for (size_t k = first; k <= last; ++k) {
      // Scales the occupied range to [0, 1]: representatives 2, 4 and 10 become 0, 0.25 and 1.
      const double z = (fb.reps[k] - lo) / width;
      A += static_cast<double>(b[k].pos) * z;
      B += static_cast<double>(b[k].neg) * z;
    }
    const double mu_pos = A / static_cast<double>(P);
    const double mu_neg = B / static_cast<double>(Q);
    const double u = (mu_pos - mu_neg) / ((mu_neg + mu_pos) + kMeanEps);
    // Dividing by the width turns the weight for scaled values into one for raw values. A tiny
    // width can make it huge: u 0.5 over width 0.00001 is 50000, cut to 10000, while an overflow
    // to infinity becomes 0.
    double v = u / width;
    if (!std::isfinite(v)) {
      v = 0.0;
    } else if (v > kWeightLimit) {
      v = kWeightLimit;
    } else if (v < -kWeightLimit) {
      v = -kWeightLimit;
    }
    result.weights[j] = v;
  }
  result.present = any_varying;
  if (!any_varying) {
    result.weights.clear();
    result.widths.clear();
  }
  return result;
}

std::vector<double> projection_edges(std::vector<double> t, int32_t n_bins) {
  std::erase_if(t, [](double v) { return !std::isfinite(v); });
  std::sort(t.begin(), t.end());
  std::vector<double> distinct;
  for (double v : t) {
    if (distinct.empty() || v != distinct.back()) distinct.push_back(v);
  }
  std::vector<double> edges;
  if (distinct.size() < 2 || n_bins < 2) return edges;
  if (distinct.size() <= static_cast<size_t>(n_bins)) {
    // Bin k holds exactly the k-th distinct value (the last bin everything above).
    edges.assign(distinct.begin(), distinct.end() - 1);
    return edges;
  }
  // Edge k at the sample value with about k / n_bins of the sample at or below it.
  const size_t m = t.size();
  const size_t bins = static_cast<size_t>(n_bins);
  for (size_t k = 1; k < bins; ++k) {
    // This is k * m / bins rounded up, less one for the 0-based index. Ten values in 4 bins give
    // indices 2, 4 and 7. Repeated values can yield the same edge twice, and the check below drops
    // it, so fewer edges may result.
    const size_t at = (k * m + bins - 1) / bins - 1;
    const double e = t[at];
    if (edges.empty() || e > edges.back()) edges.push_back(e);
  }
  // The largest value needs a bin above the last edge to hold it.
  if (!edges.empty() && edges.back() >= t.back()) edges.pop_back();
  return edges;
}

ProjectionSplit best_projection_split(const ProjectionHistogram& hist, const HistBin& total,
                                      const HistScan& scan) {
  ProjectionSplit result;
  const size_t n_value = hist.low.size();
  // The threshold after bin k: between its largest projection and the smallest of the next
  // bin holding rows (there is one: scan_bins places no threshold after the last).
  const auto threshold = [&hist, n_value](size_t k) {
    size_t j = k + 1;
    while (j < n_value && hist.bins[j].count == 0) ++j;
    const double a = hist.high[k];
    const double b = hist.low[j];
    // Halving before adding keeps two large values from overflowing.
    double mid = 0.5 * a + 0.5 * b;
    // The threshold must stay below b, or rows at b would go left against the histogram's count.
    // Between neighbouring doubles the midpoint can round up to b, so a is used instead.
    if (!(mid >= a && mid < b) || !std::isfinite(mid)) mid = a;
    return mid;
  };
  // A boundary whose largest left projection is minus infinity has no finite threshold and is
  // refused, since the stored bias is the threshold negated.
  const BinSplit s = scan_bins(hist.bins.data(), n_value, total, scan, -kInf,
                               [&](size_t k) { return std::isfinite(threshold(k)); });
  result.gain = s.gain;
  if (s.last_left < 0) return result;
  result.bin = s.last_left;
  result.threshold = threshold(static_cast<size_t>(s.last_left));
  result.left = s.left;
  return result;
}

double hist_leaf_value(const HistBin& sums, const HistScan& scan, std::optional<double> limit) {
  // Both masses are integers on the same grid, so their difference is exact before it becomes a
  // double.
  const double G = from_grid(sums.pos - sums.neg, scan.g_exp);
  const double H = from_grid(sums.wh, scan.h_exp);
  double value = G / ((H + scan.reg_lambda) + kLeafEps);
  if (limit) {
    // Written so that a NaN lands on the upper bound.
    if (!(value < *limit)) value = *limit;
    if (!(value > -*limit)) value = -*limit;
  }
  return value;
}

}  // namespace ardentree
