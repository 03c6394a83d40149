#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tree/split_search.h"
#include "tree/threshold_scan.h"
#include "tree/training_matrix.h"

namespace ardentree {

// The best single-feature split of a node: every listed feature is scanned, in list order,
// with the gain of scan_thresholds, carrying one running best across features; the node
// totals G and H are summed once, in node order. A feature's rows are ordered by their axis
// score (TrainingMatrix::axis_score), the score prediction will give them. Among equal gains
// the first listed feature wins, within a feature the lowest sorted position. Features
// outside [0, d) are ignored. The candidate is the one-hot hyperplane of its feature; its
// projection (each node row's axis score) is formed only for the winner, by project. Draws
// nothing; a failed allocation propagates.
class AxisSearch final : public SplitSearch {
 public:
  explicit AxisSearch(const TrainingMatrix& X) : X_(X) {}

  SplitCandidate find(const NodeData& node, std::span<const int32_t> features,
                      const SearchContext& ctx) override;
  void project(SplitCandidate& candidate, const NodeData& node) override;
  void recycle(SplitCandidate&& candidate) override;

 private:
  // Orders the node's positions by their rank on one feature (see axis_split.cpp).
  void sort_by_rank(const TrainingMatrix::Ranks& ranks, const NodeData& node);

  const TrainingMatrix& X_;
  // The node's positions in sorted order, their ranks in node order and in sorted order, the
  // counts of the counting sort, and the packed (rank, position) keys of the radix sort.
  std::vector<int32_t> order_;
  std::vector<uint32_t> node_rank_;
  std::vector<uint32_t> sorted_rank_;
  std::vector<uint32_t> rank_counts_;
  std::vector<uint64_t> packed_;
  std::vector<uint64_t> packed_spare_;
  std::vector<double> spare_projection_;
  ScanScratch scan_;
};

std::unique_ptr<SplitSearch> make_axis_search(const TrainingMatrix& X);

}  // namespace ardentree
