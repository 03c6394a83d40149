#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/constants.h"
#include "tree/bins.h"
#include "tree/histogram.h"

namespace ardentree {

// The split searches of the binned learner, over a node's histograms (summed over every
// process that holds some of the node's rows). Each works on the grid sums alone, so it finds
// the same split wherever the rows are.

// What every scan needs: the L2 term, the rows each side must keep (at least 1), and the grid
// exponents of g*w and of w*h.
struct HistScan {
  double reg_lambda = 0.0;
  int32_t min_leaf = 1;
  int32_t g_exp = 0;
  int32_t h_exp = 0;
};

// A threshold on a sequence of bins: bins 0..last_left go left, the others (and the missing
// or NaN bin after them) right.
struct BinSplit {
  double gain = -kInf;     // the best gain scored; -infinity when none was
  int32_t last_left = -1;  // -1 when no threshold beat the starting best
  HistBin left;            // the sums of the bins that go left
};

// The best threshold among bins[0 .. n_value): a threshold is placed after a bin k that holds
// rows, when a later value bin holds rows too (never between the last rows and the missing
// bin), each side keeps min_leaf rows and allowed(k) holds.
// It is scored with the second-order gain of the exact learner's scan,
//   GL^2/((lambda+HL)+1e-12) + GR^2/((D-HL)+1e-12) - G^2/D,  D = (lambda + 1e-12) + H,
// on the sums as doubles, and replaces the running best only when strictly greater and
// finite, so the lowest threshold wins among equal gains. total is the node's sums (missing
// rows included).
template <typename Allowed>
BinSplit scan_bins(const HistBin* bins, size_t n_value, const HistBin& total, const HistScan& scan,
                   double best_gain, Allowed allowed);

// The best axis-aligned split over every feature: each feature's value bins are scanned in
// order, features in ascending order, with one running best (the first feature wins among
// equal gains). Rows of the missing bin go right, as a NaN axis score does.
struct AxisSplit {
  double gain = -kInf;
  int32_t feature = -1;    // -1: none
  int32_t bin = -1;        // the last bin that goes left
  double threshold = 0.0;  // the bin's upper cut: x <= threshold goes left
  HistBin left;
};
AxisSplit best_axis_split(const Histogram& hist, const HistLayout& layout, const BinCuts& bins,
                          const HistBin& total, const HistScan& scan);

// The SEFR direction of a node from its histogram: per feature, the class means of the bins'
// representatives, each class weighted by its residual mass in the bin, with the feature
// min-max scaled between the representatives of its lowest and highest bins that hold rows
// (rows of the missing bin take no part). Then the exact learner's formulas: u_j = (mu+ -
// mu-) / ((mu- + mu+) + 1e-7), weights v_j = u_j / width_j, dropped when not finite and
// limited to +-10000. A feature whose rows all share one bin, or whose observed rows lack a
// class, gets weight 0. Absent when no feature varies or a class has no mass in the node.
struct HistSefr {
  bool present = false;
  std::vector<double> weights;
  std::vector<double> widths;  // hi - lo of the representatives (1.0 for a constant feature)
};
HistSefr sefr_direction(const Histogram& hist, const HistLayout& layout, const BinCuts& bins,
                        const HistBin& total);

// Edges for the histogram of a node's projections, from the projections of the node's rows
// in the bin sample (any order; NaN and infinite ones take no part): every distinct value
// when there are at most n_bins of them (the scan is then exact on the sample), otherwise
// n_bins - 1 quantiles, strictly ascending. Empty when fewer than two distinct values remain.
std::vector<double> projection_edges(std::vector<double> t, int32_t n_bins);

// The best threshold on a node's projection histogram: between the largest projection of
// the last bin that goes left and the smallest of the next bin holding rows, halfway (or at
// the former where the midpoint rounds onto the latter), so that the rows whose projection
// is at most the threshold are exactly those of the bins that go left. Thresholds next to an
// infinite projection are not placed.
struct ProjectionSplit {
  double gain = -kInf;
  int32_t bin = -1;  // -1: none
  double threshold = kNaN;
  HistBin left;
};
ProjectionSplit best_projection_split(const ProjectionHistogram& hist, const HistBin& total,
                                      const HistScan& scan);

// The Newton step of a leaf, sum g*w / ((sum w*h + lambda) + 1e-10) on the grid sums,
// limited to [-limit, limit] (a NaN landing on +limit) when a limit is given.
double hist_leaf_value(const HistBin& sums, const HistScan& scan, std::optional<double> limit);

// The split gain of the sums on each side as doubles (GL, HL of the left side; G, H of the
// node), shared by every scan.
double split_gain(double GL, double HL, double G, double D, double reg_lambda);

template <typename Allowed>
BinSplit scan_bins(const HistBin* bins, size_t n_value, const HistBin& total, const HistScan& scan,
                   double best_gain, Allowed allowed) {
  BinSplit result;
  result.gain = best_gain;
  const double G = from_grid(total.pos - total.neg, scan.g_exp);
  const double H = from_grid(total.wh, scan.h_exp);
  const double D = (scan.reg_lambda + kGainEps) + H;
  // No threshold after the last value bin holding rows: the right side would hold missing
  // rows alone.
  size_t last = 0;
  for (size_t k = n_value; k-- > 0;) {
    if (bins[k].count > 0) {
      last = k;
      break;
    }
  }
  HistBin left;
  for (size_t k = 0; k < last; ++k) {
    left += bins[k];
    if (bins[k].count == 0) continue;
    const int64_t right = total.count - left.count;
    if (left.count < scan.min_leaf || right < scan.min_leaf) continue;
    const double GL = from_grid(left.pos - left.neg, scan.g_exp);
    const double HL = from_grid(left.wh, scan.h_exp);
    const double gain = split_gain(GL, HL, G, D, scan.reg_lambda);
    if (!(gain > result.gain) || !std::isfinite(gain) || !allowed(k)) continue;
    result.gain = gain;
    result.last_left = static_cast<int32_t>(k);
    result.left = left;
  }
  return result;
}

}  // namespace ardentree
