#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tree/split_search.h"
#include "tree/threshold_scan.h"
#include "tree/training_matrix.h"

namespace ardentree {

// The oblique split of a node: the SEFR direction over every feature (rows of positive
// residual against the others, each row weighted by its share |g| * w / residual_mass of the
// node's residual mass, features min-max scaled within the node), mapped back to raw feature
// units, projected, and thresholded with scan_thresholds. The direction always spans every
// feature, so the feature list is not read. Never throws for a bad node: the class check and
// any failure after the feature ranges are known give an absent candidate; only failing to
// allocate the range arrays or the block propagates. Draws nothing. The candidate carries its
// projection and the feature widths it scaled by.
class SefrSearch final : public SplitSearch {
 public:
  explicit SefrSearch(const TrainingMatrix& X);

  SplitCandidate find(const NodeData& node, std::span<const int32_t> features,
                      const SearchContext& ctx) override;
  void recycle(SplitCandidate&& candidate) override;

 private:
  const TrainingMatrix& X_;
  // The rows of a node that is not one run of the matrix, copied into one contiguous
  // row-major block (when it may be that large), and the most doubles it may hold: larger
  // nodes are read from the matrix in place.
  std::vector<double> block_;
  size_t block_limit_;
  // The feature ranges of the first first_rows_ rows of the matrix, in order: the root of
  // every tree grown on all rows, worked out once per fit.
  size_t first_rows_ = 0;
  std::vector<double> first_rows_lo_;
  std::vector<double> first_rows_hi_;
  // A node read in place as a set of the matrix's rows (bit r for row r), for reading its
  // feature ranges off the fit-wide orders.
  std::vector<uint64_t> in_node_;
  // Buffers handed back by recycle, for the next candidate.
  std::vector<double> spare_projection_;
  std::vector<double> spare_widths_;
  ScanScratch scan_;
};

std::unique_ptr<SplitSearch> make_sefr_search(const TrainingMatrix& X);

}  // namespace ardentree
