#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "model/params.h"
#include "model/tree.h"
#include "tree/bins.h"
#include "tree/hist_split.h"
#include "tree/histogram.h"

namespace ardentree {

// The binned learner grows a tree level by level from histograms, without seeing a row: the
// rows live with whoever holds them (one process, or many), and every sum it reads is on the
// integer grid, so the tree is the same however the rows are spread. Nodes are known by work
// ids (the root 0, children numbered as they are made); the tree it returns is numbered as
// the exact learner numbers its nodes (depth first, left before right).

// A split applied to the rows of one node.
struct HistDivision {
  int32_t node = 0;  // work id of the node divided
  int32_t left = 0;  // work ids of its children
  int32_t right = 0;
  // An axis split: the rows whose code on `feature` is at most `bin` go left. -1: a projection
  // split, whose rows go left when their stored projection t has t + bias <= 0, the rule of
  // prediction.
  int32_t feature = -1;
  int32_t bin = 0;
  double bias = 0.0;
  // How many rows the histograms say go left; whoever divides the rows checks it.
  int64_t left_count = 0;
};

// A leaf of a grown tree by work id, with its value.
struct HistLeaf {
  int32_t node = 0;
  double value = 0.0;
};

// A direction to project a node's rows on, with the edges of their projection histogram.
struct HistProbe {
  int32_t node = 0;
  std::vector<double> weights;
  std::vector<double> edges;
};

// A node's histogram with its total sums (the total also for a node of no features).
struct NodeHistogram {
  HistBin total;
  Histogram bins;
};

// Whoever holds the rows. histograms applies the divisions, in order, and then returns the
// histograms of the listed nodes, in order; project projects each probed node's rows (and
// keeps the projections, for a later division of that node) and returns their histograms.
class HistRowSource {
 public:
  virtual ~HistRowSource() = default;
  virtual std::vector<NodeHistogram> histograms(const std::vector<HistDivision>& divisions,
                                                const std::vector<int32_t>& build) = 0;
  virtual std::vector<ProjectionHistogram> project(const std::vector<HistProbe>& probes) = 0;
};

// The rows of the bin sample, row-major, as the grower holds them: it routes them down the
// tree it grows and takes each node's projection edges from its sample rows.
struct BinSample {
  std::vector<double> X;
  int32_t n_features = 0;

  int32_t n_rows() const {
    return n_features > 0 ? static_cast<int32_t>(X.size() / static_cast<size_t>(n_features)) : 0;
  }
};

struct HistTreeConfig {
  double reg_lambda = 0.0;
  int32_t max_depth = 3;
  int32_t min_samples_leaf = 10;
  int32_t min_samples_split = 2;
  // Which searches run: SEFR always; the axis search over every feature's histogram never
  // (sefr_only), where SEFR found nothing (axis_fallback), or always (the two hybrid modes:
  // with histograms every feature costs the same O(bins), so nothing is sampled).
  SplitMode split_mode = SplitMode::hybrid_sampled;
  std::optional<double> leaf_limit;
  // Value bins of a node's projection histogram.
  int32_t projection_bins = 64;
};

struct HistTree {
  Tree tree;
  // The last level's divisions, not yet applied to the rows.
  std::vector<HistDivision> pending;
  // Every leaf by work id, with its value.
  std::vector<HistLeaf> leaves;
  // Per feature, the tree's importance, as the exact learner measures it (empty unless asked).
  std::vector<double> importance;
};

// Grows one tree on the rows of `source` (whose first histograms call builds the root, work
// id 0) with the grid exponents of the tree's g*w and w*h. Makes no random choice. Throws
// whatever the source throws (a source checks that its divisions send left the rows the
// histograms counted there).
HistTree grow_hist_tree(HistRowSource& source, const BinCuts& bins, const HistLayout& layout,
                        const BinSample& sample, int32_t g_exp, int32_t h_exp,
                        const HistTreeConfig& config, bool measure_importance);

}  // namespace ardentree
