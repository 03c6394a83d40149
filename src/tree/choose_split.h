#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/mt19937.h"
#include "tree/node_data.h"
#include "tree/split_search.h"
#include "tree/split_strategy.h"
#include "tree/training_matrix.h"

namespace ardentree {

// Runs a split strategy for the nodes of one fit: it makes each step's search once, over X
// (which must outlive it), and for every node runs the steps in order and keeps the best
// present candidate (SplitCandidate::beats).
class SplitChooser {
 public:
  SplitChooser(const TrainingMatrix& X, SplitStrategy strategy);

  // The split the node receives, with its projection filled, or nothing when no step found a
  // present candidate. Draws from gen only in steps over a feature sample (and in searches
  // that draw). A failed allocation propagates.
  std::optional<SplitCandidate> choose_split(const NodeData& node, double reg_lambda,
                                             int32_t min_samples_leaf, Mt19937& gen);

  // Gives a finished candidate's buffers back to the search that made it.
  void recycle(SplitCandidate&& candidate);

 private:
  // The features of a step for this node; draws for a sample.
  std::span<const int32_t> step_features(FeatureSet set, Mt19937& gen);

  const TrainingMatrix& X_;
  SplitStrategy strategy_;
  std::vector<std::unique_ptr<SplitSearch>> searches_;
  std::vector<int32_t> features_;
};

}  // namespace ardentree
