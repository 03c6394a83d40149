#pragma once

#include <cstdint>
#include <vector>

#include "tree/node_data.h"
#include "tree/split_workspace.h"

namespace ardentree {

// The oblique split of one node. Present exactly when `threshold` is not NaN, and then
// `gain` > 0. An absent candidate may carry a finite gain (its best scan, not positive).
struct SefrCandidate {
  double gain;                     // best scanned gain, -infinity when nothing was scored
  double threshold;                // NaN when absent
  std::vector<double> weights;     // d raw-unit coefficients; 0.0 for node-constant features
  std::vector<double> projection;  // one score per node row, in node order
};

// SEFR direction over all features (classes by residual sign, rows weighted by |g| * w),
// mapped to raw feature units, projected, and thresholded with scan_thresholds. Never throws
// for a bad node: the class check and any failure after the feature ranges are known give an
// absent candidate. Only failing to allocate the row shares or range arrays propagates.
// Expects node rows in [0, N) of the row-major N x d matrix X. The projection's storage is
// taken from ws.projection; hand it back there once it is no longer needed.
SefrCandidate fit_sefr_split(const double* X, int32_t d, const NodeData& node, double reg_lambda,
                             int32_t min_samples_leaf, SplitWorkspace& ws);
SefrCandidate fit_sefr_split(const double* X, int32_t d, const NodeData& node, double reg_lambda,
                             int32_t min_samples_leaf);

}  // namespace ardentree
