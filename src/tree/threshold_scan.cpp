#include "tree/threshold_scan.h"

#include <cmath>

#include "common/constants.h"
#include "tree/sorted_order.h"

namespace ardentree {

__attribute__((target_clones("avx2", "default"))) void block_gains(const double* GL,
                                                                   const double* HL, size_t m,
                                                                   double G, double D,
                                                                   double reg_lambda, double parent,
                                                                   double* gain) {
  for (size_t i = 0; i < m; ++i) {
    const double GR = G - GL[i];
    gain[i] = GL[i] * GL[i] / ((reg_lambda + HL[i]) + kGainEps) +
              GR * GR / ((D - HL[i]) + kGainEps) - parent;
  }
}

ThresholdScan scan_thresholds(std::span<const double> score, const NodeData& node,
                              double reg_lambda, int32_t min_leaf, double best_gain,
                              ScanScratch& scratch) {
  const size_t n = score.size();
  std::vector<uint64_t>& sorted = scratch.sort.entries;
  sorted.resize(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = i;
  const double* s = score.data();
  sort_by_order_key(scratch.sort, [s](uint32_t i) { return order_key(s[i]); });
  const auto at = [&sorted](size_t k) { return static_cast<uint32_t>(sorted[k]); };
  // Here the totals run in sorted order (the axis search forms its own in node order).
  const ScanPair* pairs = node.pairs.data();
  const auto pair_at = [pairs, at](size_t k) { return pairs[at(k)]; };
  double G = 0.0;
  double H = 0.0;
  for (size_t k = 0; k < n; ++k) {
    const ScanPair pair = pair_at(k);
    G += pair.gw;
    H += pair.wh;
  }
  const double D = (reg_lambda + kGainEps) + H;
  return scan_sorted(
      n, pair_at, G, D, reg_lambda, min_leaf, best_gain,
      // Strict: no threshold between equal scores (equal keys), and none next to a NaN.
      [s, at](size_t k) {
        const double next = s[at(k + 1)];
        return order_key(next) > order_key(s[at(k)]) && !std::isnan(next);
      },
      // A midpoint never lies between two zeros, so the sign of a zero score cannot show.
      [s, at](size_t k) { return 0.5 * (s[at(k)] + s[at(k + 1)]); });
}

}  // namespace ardentree
