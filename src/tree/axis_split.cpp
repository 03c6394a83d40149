#include "tree/axis_split.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "common/constants.h"
#include "tree/sorted_order.h"
#include "tree/threshold_scan.h"

namespace ardentree {

AxisCandidate find_axis_split(const TrainingMatrix& X, const NodeData& node, double reg_lambda,
                              int32_t min_samples_leaf, std::span<const int32_t> features) {
  const int32_t d = X.n_features();
  AxisCandidate none{-kInf, -1, 0.0};
  const int32_t min_leaf = std::max<int32_t>(1, min_samples_leaf);
  const size_t n = node.rows.size();
  // 64-bit: min_samples_leaf may be as large as 2^31 - 1.
  if (static_cast<int64_t>(n) < 2 * static_cast<int64_t>(min_leaf) || features.empty() || d <= 0) {
    return none;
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

  // Reused for every feature: the node rows' axis scores on the feature, in node order.
  std::vector<double> column(n);
  std::vector<int32_t> order(n);
  SortScratch scratch;
  double best_gain = -kInf;
  int32_t best_feature = -1;
  double best_threshold = 0.0;
  for (int32_t f : features) {
    if (f < 0 || f >= d) continue;
    for (size_t i = 0; i < n; ++i) column[i] = X.axis_score(node.rows[i], f);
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
