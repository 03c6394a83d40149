#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/node_data.h"

namespace ardentree {

// Outcome of a threshold scan against the caller's running best gain.
struct ThresholdScan {
  bool replaced;     // a strictly greater finite gain was found
  double gain;       // the running best after the scan
  double threshold;  // midpoint of the best gain's neighbouring scores; NaN if not replaced
};

// The per-row products both split searches scan: gw[i] = g*w and wh[i] = w*h of node row i.
struct GradientProducts {
  std::vector<double> gw;
  std::vector<double> wh;
};
GradientProducts gradient_products(const NodeData& node);

// The scan proper, over positions already sorted by sort_positions on `value`. G and D are
// the node totals the caller formed (their summation order is the caller's): G = sum g*w and
// D = (lambda + 1e-12) + sum w*h. Every threshold between neighbouring distinct values is
// scored with the second-order gain
//   GL^2/((lambda+HL)+1e-12) + GR^2/((D-HL)+1e-12) - G^2/D,
// each side keeping at least min_leaf rows. Only a strictly greater finite gain replaces
// best_gain, so among equal gains the lowest sorted position wins.
ThresholdScan scan_sorted_positions(const std::vector<int32_t>& order, const double* value,
                                    const GradientProducts& products, double G, double D,
                                    double reg_lambda, int32_t min_leaf, double best_gain);

// Sorts the scores (score[i] belongs to node row i) and scans them, with the node totals
// summed in sorted order.
ThresholdScan scan_thresholds(std::span<const double> score, const NodeData& node,
                              double reg_lambda, int32_t min_leaf, double best_gain);

}  // namespace ardentree
