#pragma once

#include <cstdint>
#include <vector>

#include "tree/sorted_order.h"

namespace ardentree {

// What the threshold scan adds up for one row: g*w and w*h.
struct ScanPair {
  double gw;
  double wh;
};

// Buffers of the split searches, kept by the learner for a whole fit and reused by every node:
// after the first nodes they stop growing, so a node allocates nothing but its result.
struct SplitWorkspace {
  // SEFR: the node's rows copied into one contiguous row-major block (when it is allowed to
  // be that large), the rows' shares of the residual mass, and the projection of each row.
  std::vector<double> block;
  std::vector<double> share;
  std::vector<double> projection;
  // The width (largest minus smallest value) of each feature over the node's rows that the
  // last SEFR search scaled by; 1.0 for a feature constant there. The feature importances
  // weigh a split's weights by it.
  std::vector<double> widths;
  // The feature ranges of the first first_rows rows of the matrix at
  // first_rows_of, in order: the root of every tree grown on all rows.
  const double* first_rows_of = nullptr;
  size_t first_rows = 0;
  std::vector<double> first_rows_lo;
  std::vector<double> first_rows_hi;
  // The threshold scan: g*w and w*h of the node rows in node order, the node's positions in
  // sorted order, and the pairs gathered in that order, so that the scan itself reads memory
  // in sequence.
  std::vector<ScanPair> pairs;
  std::vector<int32_t> order;
  std::vector<ScanPair> sorted_pairs;
  SortScratch sort;
  // The axis search: each node row's rank on the feature being scanned, in node order and in
  // sorted order, and the counts of the counting sort.
  std::vector<uint32_t> node_rank;
  std::vector<uint32_t> sorted_rank;
  std::vector<uint32_t> rank_counts;
  std::vector<uint64_t> packed;
  std::vector<uint64_t> packed_spare;
  // The axis projection of a chosen axis split.
  std::vector<double> axis_projection;
  // Most doubles the block may hold; larger nodes are read from the training matrix in place.
  size_t block_limit = 0;
};

}  // namespace ardentree
