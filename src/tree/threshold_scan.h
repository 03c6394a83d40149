#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/constants.h"
#include "tree/node_data.h"
#include "tree/sorted_order.h"

namespace ardentree {

// Working storage of the scans of one search, kept between nodes: the sort's buffers.
struct ScanScratch {
  SortScratch sort;
};

// Outcome of a threshold scan against the caller's running best gain.
struct ThresholdScan {
  bool replaced;     // a strictly greater finite gain was found
  double gain;       // the running best after the scan
  double threshold;  // midpoint of the best gain's neighbouring scores; NaN if not replaced
};

// gain[i] = GL[i]^2/((lambda+HL[i])+1e-12) + GR^2/((D-HL[i])+1e-12) - parent, GR = G - GL[i],
// for i < m: each its own rounded expression, formed several at a time (and with AVX2 where
// the processor has it, the same bits either way).
void block_gains(const double* GL, const double* HL, size_t m, double G, double D,
                 double reg_lambda, double parent, double* gain);

// The scan proper, shared by both searches, over n positions already in sorted order:
// pair_at(k) gives g*w and w*h of the row at sorted position k. G and D are the node totals
// the caller formed (their summation order is the caller's): G = sum g*w, D = (lambda + 1e-12)
// + sum w*h. A threshold is placed between positions k and k+1 only where increases(k) holds:
// the score at k+1 is strictly greater than at k, which is never true next to a NaN. It is
// scored with the second-order gain
//   GL^2/((lambda+HL)+1e-12) + GR^2/((D-HL)+1e-12) - G^2/D,
// each side keeping at least min_leaf rows; only a strictly greater finite gain replaces
// best_gain, so among equal gains the lowest sorted position wins, and midpoint(k) gives that
// gain's threshold.
//
// The positions are taken in blocks small enough to stay in the first-level cache: for each
// block, the running sums (one chain of additions, in order, as ever), then the gains (each
// its own rounded expression, so they can be formed side by side), then the choice.
template <typename PairAt, typename Increases, typename Midpoint>
ThresholdScan scan_sorted(size_t n, PairAt pair_at, double G, double D, double reg_lambda,
                          int32_t min_leaf, double best_gain, Increases increases,
                          Midpoint midpoint) {
  constexpr size_t kBlock = 256;
  ThresholdScan result{false, best_gain, kNaN};
  // Positions k with at least min_leaf rows on both sides: min_leaf - 1 <= k <= n - 1 - min_leaf.
  // Every side holds a row at least, so a min_leaf below 1 means 1.
  const int64_t first = static_cast<int64_t>(std::max<int32_t>(min_leaf, 1)) - 1;
  const int64_t last = static_cast<int64_t>(n) - 2 - first;
  if (first > last) return result;
  const size_t k0 = static_cast<size_t>(first);
  const size_t k1 = static_cast<size_t>(last) + 1;
  const double parent = G * G / D;
  double GL[kBlock];
  double HL[kBlock];
  double gain[kBlock];
  // The sums advance at every position, including the ones skipped below.
  double g = 0.0;
  double h = 0.0;
  size_t best = 0;
  for (size_t k = 0; k < k0; ++k) {
    const ScanPair pair = pair_at(k);
    g += pair.gw;
    h += pair.wh;
  }
  for (size_t begin = k0; begin < k1; begin += kBlock) {
    const size_t m = std::min(kBlock, k1 - begin);
    for (size_t i = 0; i < m; ++i) {
      const ScanPair pair = pair_at(begin + i);
      g += pair.gw;
      h += pair.wh;
      GL[i] = g;
      HL[i] = h;
    }
    block_gains(GL, HL, m, G, D, reg_lambda, parent, gain);
    for (size_t i = 0; i < m; ++i) {
      if (!(gain[i] > result.gain) || !std::isfinite(gain[i]) || !increases(begin + i)) continue;
      result.replaced = true;
      result.gain = gain[i];
      best = begin + i;
    }
  }
  // Only the winner's midpoint: it reads the scores at two sorted positions, far apart in
  // memory, and the running best is replaced many times early in a scan.
  if (result.replaced) result.threshold = midpoint(best);
  return result;
}

// Sorts the scores (score[i] belongs to node row i) and scans them, with the node totals
// summed in sorted order.
ThresholdScan scan_thresholds(std::span<const double> score, const NodeData& node,
                              double reg_lambda, int32_t min_leaf, double best_gain,
                              ScanScratch& scratch);

}  // namespace ardentree
