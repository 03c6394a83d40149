#pragma once

#include <cstdint>
#include <span>

#include "tree/node_data.h"
#include "tree/split_workspace.h"
#include "tree/training_matrix.h"

namespace ardentree {

// The best single-feature split of one node. Present exactly when feature >= 0, and then
// gain > 0.
struct AxisCandidate {
  double gain;       // running best over all listed features, -infinity when nothing scored
  int32_t feature;   // -1 when absent
  double threshold;  // rows with x[feature] <= threshold go left; 0.0 when absent
};

// Scans every listed feature, in list order, with the gain of scan_thresholds, carrying one
// running best across features; node totals G and H are summed once in node order. A
// feature's rows are ordered by their axis score (TrainingMatrix::axis_score), the score
// prediction will give them. Among equal gains the first listed feature wins, within a
// feature the lowest sorted position. Features outside [0, d) are ignored. A failed
// allocation propagates.
AxisCandidate find_axis_split(const TrainingMatrix& X, const NodeData& node, double reg_lambda,
                              int32_t min_samples_leaf, std::span<const int32_t> features,
                              SplitWorkspace& ws);
AxisCandidate find_axis_split(const TrainingMatrix& X, const NodeData& node, double reg_lambda,
                              int32_t min_samples_leaf, std::span<const int32_t> features);

}  // namespace ardentree
