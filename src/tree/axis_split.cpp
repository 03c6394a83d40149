#include "tree/axis_split.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "common/constants.h"
#include "tree/sorted_order.h"
#include "tree/threshold_scan.h"

namespace ardentree {

AxisCandidate find_axis_split(const double* X, int32_t d, const NodeData& node, double reg_lambda,
                              int32_t min_samples_leaf, std::span<const int32_t> features) {
  AxisCandidate none{-kInf, -1, 0.0};
  const int32_t min_leaf = std::max<int32_t>(1, min_samples_leaf);
  const size_t n = node.rows.size();
  // 64-bit: min_samples_leaf may be as large as 2^31 - 1.
  if (static_cast<int64_t>(n) < 2 * static_cast<int64_t>(min_leaf) || features.empty() || d <= 0) {
    return none;
  }
  const size_t dd = static_cast<size_t>(d);

  // The node's rows copied once into a contiguous n x d block, in node order. Every element
  // is overwritten, so the block is not zero-filled first.
  const std::unique_ptr<double[]> block(new double[n * dd]);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(block.get() + i * dd, X + static_cast<size_t>(node.rows[i]) * dd,
                dd * sizeof(double));
  }

  // Node totals in node order, once for every feature.
  const GradientProducts products = gradient_products(node);
  double G = 0.0;
  double H = 0.0;
  for (size_t i = 0; i < n; ++i) {
    G += products.gw[i];
    H += products.wh[i];
  }
  const double D = (reg_lambda + kGainEps) + H;

  // Reused for every feature. The feature's column is gathered from the block first so that
  // the sort compares contiguous values; the order and the sums are the same either way.
  std::vector<double> column(n);
  std::vector<int32_t> order(n);
  SortScratch scratch;
  double best_gain = -kInf;
  int32_t best_feature = -1;
  double best_threshold = 0.0;
  for (int32_t f : features) {
    if (f < 0 || f >= d) continue;
    const size_t ff = static_cast<size_t>(f);
    for (size_t i = 0; i < n; ++i) column[i] = block[i * dd + ff];
    sort_positions(column.data(), order, scratch);
    const ThresholdScan scan = scan_sorted_positions(order, column.data(), products, G, D,
                                                     reg_lambda, min_leaf, best_gain);
    if (scan.replaced) {
      best_gain = scan.gain;
      best_feature = f;
      best_threshold = scan.threshold;
    }
  }
  if (best_feature < 0 || !(best_gain > 0.0)) return AxisCandidate{best_gain, -1, 0.0};
  return AxisCandidate{best_gain, best_feature, best_threshold};
}

}  // namespace ardentree
