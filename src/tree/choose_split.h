#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/mt19937.h"
#include "model/params.h"
#include "tree/node_data.h"
#include "tree/split_workspace.h"
#include "tree/training_matrix.h"

namespace ardentree {

// The hyperplane a node receives. projection[i] is the score prediction gives node row i on
// `weights` before the bias (the same sum, in the same order), so the node's rows can be
// divided exactly as prediction will route them.
struct ChosenSplit {
  std::vector<double> weights;  // d raw-unit coefficients (one-hot for an axis split)
  double threshold;
  std::vector<double> projection;  // score of each node row on weights, in node order
};

// Runs the SEFR search and, by split mode, the axis search, and returns the split the node
// receives, or nothing. sefr_only: SEFR only. axis_fallback: SEFR, else the axis search over
// all features. hybrid: the axis search over all features, and the axis split wins only with
// a strictly greater gain. hybrid_sampled (also used for any unknown code): as hybrid, over
// the first floor(sqrt(d)) entries of a shuffled feature list; it shuffles exactly once per
// call, whatever the node, and it is the only mode that draws from `gen`. The projection's
// storage comes from ws; return_projection gives it back once the node is divided.
std::optional<ChosenSplit> choose_split(const TrainingMatrix& X, const NodeData& node,
                                        double reg_lambda, int32_t min_samples_leaf,
                                        SplitMode split_mode, Mt19937& gen, SplitWorkspace& ws);
std::optional<ChosenSplit> choose_split(const TrainingMatrix& X, const NodeData& node,
                                        double reg_lambda, int32_t min_samples_leaf,
                                        SplitMode split_mode, Mt19937& gen);

// Keeps a finished projection's storage for the next node.
void return_projection(std::vector<double>&& projection, SplitWorkspace& ws);

}  // namespace ardentree
