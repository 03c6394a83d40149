#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tree/node_data.h"

namespace ardentree {

// The oblique split of one node. Present exactly when `threshold` is not NaN, and then
// `gain` > 0. An absent candidate may carry a finite gain (its best scan, not positive).
struct SefrCandidate {
  double gain;                     // best scanned gain, -infinity when nothing was scored
  double threshold;                // NaN when absent
  std::vector<double> weights;     // d raw-unit coefficients; 0.0 for node-constant features
  std::vector<double> projection;  // one score per node row, in node order
};

// Outcome of a threshold scan against the caller's running best gain.
struct ThresholdScan {
  bool replaced;     // a strictly greater finite gain was found
  double gain;       // the running best after the scan
  double threshold;  // midpoint of the best gain's neighbouring scores; NaN if not replaced
};

// Scores every threshold between neighbouring distinct scores with the second-order gain
// GL^2/((lambda+HL)+1e-12) + GR^2/((D-HL)+1e-12) - G^2/D, D = (lambda+1e-12)+H, where G and H
// are summed in sorted order. score[i] belongs to node row i. Each side keeps at least
// min_leaf rows; only a strictly greater finite gain replaces best_gain, so among equal gains
// the lowest sorted position wins.
ThresholdScan scan_thresholds(std::span<const double> score, const NodeData& node,
                              double reg_lambda, int32_t min_leaf, double best_gain);

// SEFR direction over all features (classes by residual sign, rows weighted by |g| * w),
// mapped to raw feature units, projected, and thresholded with scan_thresholds. Never throws
// for a bad node: the class check and any failure after the feature ranges are known give an
// absent candidate. Only failing to allocate the row shares or range arrays propagates.
// Expects node rows in [0, N) of the row-major N x d matrix X.
SefrCandidate fit_sefr_split(const double* X, int32_t d, const NodeData& node, double reg_lambda,
                             int32_t min_samples_leaf);

// The scan proper, shared with the axis search, over positions already in sort_positions
// order of `value`. gw[i] = g*w and wh[i] = w*h of
// node row i; G and D are the node totals the caller formed (their summation order is the
// caller's). Replaces best_gain only with a strictly greater finite gain.
ThresholdScan scan_sorted_positions(const std::vector<int32_t>& order, const double* value,
                                    const double* gw, const double* wh, double G, double D,
                                    double reg_lambda, int32_t min_leaf, double best_gain);

}  // namespace ardentree
