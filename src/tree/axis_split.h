#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tree/sorted_order.h"
#include "tree/split_search.h"
#include "tree/training_matrix.h"

namespace ardentree {

// The best single-feature split of a node: every listed feature is scanned, in list order,
// with the gain of scan_thresholds, carrying one running best across features; the node
// totals G and H are summed once, in node order. A feature's rows are ordered by their axis
// score (TrainingMatrix::axis_score), the score prediction will give them, and among equal
// scores by node order. Among equal gains the first listed feature wins, within a feature the
// lowest sorted position. Features outside [0, d) are ignored. The candidate is the one-hot
// hyperplane of its feature; its projection (each node row's axis score) is formed only for
// the winner, by project. Draws nothing; a failed allocation propagates.
//
// A node's sorted order on a feature is taken from the feature's fit-wide order
// (TrainingMatrix::sorted_feature): the node's rows are picked out of it in one pass, which
// costs the matrix's row count whatever the node's size. A node far smaller than the matrix
// sorts its own axis scores instead.
class AxisSearch final : public SplitSearch {
 public:
  explicit AxisSearch(const TrainingMatrix& X) : X_(X) {}

  SplitCandidate find(const NodeData& node, std::span<const int32_t> features,
                      const SearchContext& ctx) override;
  void project(SplitCandidate& candidate, const NodeData& node) override;
  void recycle(SplitCandidate&& candidate) override;

 private:
  // How the node's sorted order is formed (see axis_split.cpp).
  enum class OrderSource { kWholeMatrix, kPickedFromFitOrder, kOwnSort };
  // order_ becomes the node's positions sorted on feature f, each with
  // TrainingMatrix::kRises where its score is greater than the one before; returns how many
  // of them have a score that is not NaN (those come first).
  uint32_t sort_node(OrderSource source, bool node_ordered_ties, int32_t f, const NodeData& node);

  const TrainingMatrix& X_;
  bool orders_ready_ = false;
  // The node being searched, as a set of the matrix's rows: bit r of in_node_ is set for its
  // rows, and rows_before_[w] counts its rows below row 64 * w, so that a row's position in a
  // node whose rows ascend is a count of bits. A node whose rows do not ascend writes every
  // row's position into position_of_row_ instead.
  std::vector<uint64_t> in_node_;
  std::vector<uint32_t> rows_before_;
  std::vector<uint32_t> position_of_row_;
  std::vector<uint32_t> order_;
  // The own sort's order keys and buffers.
  std::vector<uint64_t> keys_;
  SortScratch sort_;
  std::vector<double> spare_projection_;
};

std::unique_ptr<SplitSearch> make_axis_search(const TrainingMatrix& X);

}  // namespace ardentree
