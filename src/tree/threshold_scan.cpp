#include "tree/threshold_scan.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "common/constants.h"
#include "tree/sorted_order.h"

namespace ardentree {

GradientProducts gradient_products(const NodeData& node) {
  const size_t n = node.rows.size();
  GradientProducts products{std::vector<double>(n), std::vector<double>(n)};
  for (size_t i = 0; i < n; ++i) {
    products.gw[i] = node.grad[i] * node.weight[i];
    products.wh[i] = node.weight[i] * node.hess[i];
  }
  return products;
}

ThresholdScan scan_sorted_positions(const std::vector<int32_t>& order, const double* value,
                                    const GradientProducts& products, double G, double D,
                                    double reg_lambda, int32_t min_leaf, double best_gain) {
  ThresholdScan result{false, best_gain, kNaN};
  const double* gw = products.gw.data();
  const double* wh = products.wh.data();
  const int64_t n = static_cast<int64_t>(order.size());
  const double parent = G * G / D;
  double GL = 0.0;
  double HL = 0.0;
  for (int64_t k = 0; k + 1 < n; ++k) {
    const int32_t here = order[static_cast<size_t>(k)];
    // The sums advance at every position, including the ones skipped below.
    GL += gw[here];
    HL += wh[here];
    const int64_t left_count = k + 1;
    const int64_t right_count = n - 1 - k;
    if (std::min(left_count, right_count) < min_leaf) continue;
    const double v_here = value[here];
    const double v_next = value[order[static_cast<size_t>(k + 1)]];
    // Strict: no threshold between equal scores, and none next to a NaN.
    if (!(v_next > v_here)) continue;
    const double GR = G - GL;
    const double gain =
        GL * GL / ((reg_lambda + HL) + kGainEps) + GR * GR / ((D - HL) + kGainEps) - parent;
    if (!std::isfinite(gain)) continue;
    if (gain > result.gain) {
      result.replaced = true;
      result.gain = gain;
      result.threshold = 0.5 * (v_here + v_next);
    }
  }
  return result;
}

ThresholdScan scan_thresholds(std::span<const double> score, const NodeData& node,
                              double reg_lambda, int32_t min_leaf, double best_gain) {
  const GradientProducts products = gradient_products(node);
  std::vector<int32_t> order(score.size());
  SortScratch scratch;
  sort_positions(score.data(), order, scratch);
  // Here the totals run in sorted order (the axis search forms its own in node order).
  double G = 0.0;
  double H = 0.0;
  for (int32_t p : order) {
    G += products.gw[static_cast<size_t>(p)];
    H += products.wh[static_cast<size_t>(p)];
  }
  const double D = (reg_lambda + kGainEps) + H;
  return scan_sorted_positions(order, score.data(), products, G, D, reg_lambda, min_leaf,
                               best_gain);
}

}  // namespace ardentree
