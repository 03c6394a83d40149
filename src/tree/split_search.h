#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/constants.h"
#include "common/mt19937.h"
#include "tree/node_data.h"
#include "tree/training_matrix.h"

namespace ardentree {

// What a split search proposes for one node: a hyperplane in raw feature units and the
// threshold on its score, with the score of every node row that the node's rows are divided
// by. Every search (oblique or axis-aligned) returns this one type, and the contest between
// searches compares candidates by gain alone.
struct SplitCandidate {
  // The best gain the search scored; -infinity when it scored nothing. A candidate is
  // present exactly when its gain is above 0; an absent one may carry its best gain <= 0.
  double gain = -kInf;
  // One raw-unit coefficient per feature (one-hot for an axis split); filled when present.
  std::vector<double> weights;
  // Rows whose projection is at most the threshold go left.
  double threshold = kNaN;
  // Per node row, in node order: the score prediction gives the row on `weights` before the
  // bias (the same sum in the same order), so that the learner divides the rows exactly as
  // prediction will route them. Filled for the winner by SplitSearch::project.
  std::vector<double> projection;
  // What the feature importances weigh |weights[j]| by: the width each feature was scaled by
  // (1.0 for a feature constant in the node); empty means 1.0 for every feature.
  std::vector<double> widths;
  // Which search of the chooser made it, so that its buffers go back to that search.
  int32_t search = -1;

  bool present() const { return gain > 0.0; }
  // The contest's one rule: a present candidate beats an absent one, and another present
  // candidate only with a strictly greater gain, so equal gains keep the earlier search's.
  bool beats(const SplitCandidate& best) const {
    return present() && (!best.present() || gain > best.gain);
  }
};

// What every search of one node is given besides the node's rows.
struct SearchContext {
  double reg_lambda;         // L2 term of leaf values and gains
  int32_t min_samples_leaf;  // rows each side of a threshold must keep (below 1 means 1)
  Mt19937& gen;              // the fit's generator: a search that draws must draw from it only
};

// A split search over the training matrix of one fit. It is made once per fit (so it may
// work out per-fit facts of the matrix once) and asked once per node; it keeps its own
// scratch between nodes, so that after the first nodes it allocates nothing but its result.
class SplitSearch {
 public:
  virtual ~SplitSearch() = default;

  // The search's best split of the node over the listed features (in list order; a search
  // documents what it does with the list), or an absent candidate. A bad node never throws;
  // a failed allocation may propagate. Draws from ctx.gen only if the search is random.
  virtual SplitCandidate find(const NodeData& node, std::span<const int32_t> features,
                              const SearchContext& ctx) = 0;

  // Fills the projection of a present candidate this search made, for the node it was made
  // for, if find left it empty (a search whose losing candidates need no projection forms it
  // only for the winner).
  virtual void project(SplitCandidate& candidate, const NodeData& node) {
    (void)candidate;
    (void)node;
  }

  // Takes back the buffers of a candidate this search made, once nobody needs them.
  virtual void recycle(SplitCandidate&& candidate) { (void)candidate; }
};

// Makes a search for the fit over X (which outlives it).
using SplitSearchFactory = std::unique_ptr<SplitSearch> (*)(const TrainingMatrix& X);

}  // namespace ardentree
