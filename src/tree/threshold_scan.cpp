#include "tree/threshold_scan.h"

#include <bit>

#include "tree/sorted_order.h"

namespace ardentree {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;
constexpr uint64_t kNaNKey = ~uint64_t{0};

// The score of an order key: order_key's inverse, but for -0.0, which comes back as +0.0 (a
// sign no midpoint can see, since a threshold never lies between two zeros).
double score_of_key(uint64_t key) {
  return std::bit_cast<double>((key & kSignBit) != 0 ? (key & ~kSignBit) : ~key);
}

}  // namespace

void node_pairs(const NodeData& node, std::vector<ScanPair>& pairs) {
  const size_t n = node.rows.size();
  pairs.resize(n);
  for (size_t i = 0; i < n; ++i) {
    pairs[i] = ScanPair{node.residual[i] * node.weight[i], node.weight[i] * node.hess[i]};
  }
}

ThresholdScan scan_thresholds(std::span<const double> score, const NodeData& node,
                              double reg_lambda, int32_t min_leaf, double best_gain,
                              ScanScratch& scratch) {
  const size_t n = score.size();
  node_pairs(node, scratch.pairs);
  std::vector<SortScratch::KeyedPosition>& keyed = scratch.sort.keyed;
  keyed.resize(n);
  for (size_t i = 0; i < n; ++i) {
    keyed[i] = SortScratch::KeyedPosition{order_key(score[i]), static_cast<int32_t>(i)};
  }
  sort_keyed(keyed, scratch.sort);
  // Here the totals run in sorted order (the axis search forms its own in node order).
  scratch.sorted_pairs.resize(n);
  double G = 0.0;
  double H = 0.0;
  for (size_t k = 0; k < n; ++k) {
    const ScanPair pair = scratch.pairs[static_cast<size_t>(keyed[k].position)];
    scratch.sorted_pairs[k] = pair;
    G += pair.gw;
    H += pair.wh;
  }
  const double D = (reg_lambda + kGainEps) + H;
  const SortScratch::KeyedPosition* sorted = keyed.data();
  return scan_sorted(
      n, scratch.sorted_pairs.data(), G, D, reg_lambda, min_leaf, best_gain,
      // Strict: no threshold between equal scores (equal keys), and none next to a NaN.
      [sorted](size_t k) {
        return sorted[k + 1].key > sorted[k].key && sorted[k + 1].key != kNaNKey;
      },
      [sorted](size_t k) {
        return 0.5 * (score_of_key(sorted[k].key) + score_of_key(sorted[k + 1].key));
      });
}

}  // namespace ardentree
