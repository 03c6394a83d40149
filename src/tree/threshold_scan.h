#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/constants.h"
#include "tree/node_data.h"
#include "tree/split_workspace.h"

namespace ardentree {

// Outcome of a threshold scan against the caller's running best gain.
struct ThresholdScan {
  bool replaced;     // a strictly greater finite gain was found
  double gain;       // the running best after the scan
  double threshold;  // midpoint of the best gain's neighbouring scores; NaN if not replaced
};

// The scan proper, shared by both searches, over n positions already in sorted order:
// sorted[k] holds g*w and w*h of the row at sorted position k. G and D are the node totals
// the caller formed (their summation order is the caller's): G = sum g*w, D = (lambda + 1e-12)
// + sum w*h. A threshold is placed between positions k and k+1 only where increases(k) holds:
// the score at k+1 is strictly greater than at k, which is never true next to a NaN. It is
// scored with the second-order gain
//   GL^2/((lambda+HL)+1e-12) + GR^2/((D-HL)+1e-12) - G^2/D,
// each side keeping at least min_leaf rows; only a strictly greater finite gain replaces
// best_gain, so among equal gains the lowest sorted position wins, and midpoint(k) gives that
// gain's threshold.
template <typename Increases, typename Midpoint>
ThresholdScan scan_sorted(size_t n, const GradPair* sorted, double G, double D, double reg_lambda,
                          int32_t min_leaf, double best_gain, Increases increases,
                          Midpoint midpoint) {
  ThresholdScan result{false, best_gain, kNaN};
  const int64_t count = static_cast<int64_t>(n);
  const double parent = G * G / D;
  double GL = 0.0;
  double HL = 0.0;
  for (int64_t k = 0; k + 1 < count; ++k) {
    // The sums advance at every position, including the ones skipped below.
    GL += sorted[k].gw;
    HL += sorted[k].wh;
    const int64_t left_count = k + 1;
    const int64_t right_count = count - 1 - k;
    if (std::min(left_count, right_count) < min_leaf) continue;
    if (!increases(static_cast<size_t>(k))) continue;
    const double GR = G - GL;
    const double gain =
        GL * GL / ((reg_lambda + HL) + kGainEps) + GR * GR / ((D - HL) + kGainEps) - parent;
    if (!std::isfinite(gain)) continue;
    if (gain > result.gain) {
      result.replaced = true;
      result.gain = gain;
      result.threshold = midpoint(static_cast<size_t>(k));
    }
  }
  return result;
}

// ws.pairs becomes g*w and w*h of every node row, in node order.
void node_pairs(const NodeData& node, SplitWorkspace& ws);

// Sorts the scores (score[i] belongs to node row i) and scans them, with the node totals
// summed in sorted order.
ThresholdScan scan_thresholds(std::span<const double> score, const NodeData& node,
                              double reg_lambda, int32_t min_leaf, double best_gain,
                              SplitWorkspace& ws);
ThresholdScan scan_thresholds(std::span<const double> score, const NodeData& node,
                              double reg_lambda, int32_t min_leaf, double best_gain);

}  // namespace ardentree
