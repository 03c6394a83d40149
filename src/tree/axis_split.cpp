#include "tree/axis_split.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <vector>

#include "common/constants.h"
#include "model/tree.h"
#include "tree/sorted_order.h"
#include "tree/threshold_scan.h"

namespace ardentree {

// order_ becomes the node's positions sorted stably by their axis score on the feature
// (that is, by rank), sorted_rank_ their ranks and scan_.sorted_pairs their g*w and w*h in
// that order. The ranks are small integers: when there are no more of them than the node has
// rows, a counting sort does it in two passes, writing each row's values straight to its
// sorted place; otherwise (rank, position) pairs are radix sorted by rank and the values
// gathered after.
void AxisSearch::sort_by_rank(const TrainingMatrix::Ranks& ranks, const NodeData& node) {
  const size_t n = node.rows.size();
  order_.resize(n);
  sorted_rank_.resize(n);
  scan_.sorted_pairs.resize(n);
  node_rank_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    node_rank_[i] = ranks.of_row[static_cast<size_t>(node.rows[i])];
  }
  const std::vector<ScanPair>& pairs = scan_.pairs;
  if (ranks.count <= n) {
    std::vector<uint32_t>& start = rank_counts_;
    start.assign(static_cast<size_t>(ranks.count) + 1, 0);
    for (size_t i = 0; i < n; ++i) ++start[node_rank_[i] + 1];
    for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
    for (size_t i = 0; i < n; ++i) {
      const uint32_t rank = node_rank_[i];
      const uint32_t k = start[rank]++;
      order_[k] = static_cast<int32_t>(i);
      sorted_rank_[k] = rank;
      scan_.sorted_pairs[k] = pairs[i];
    }
    return;
  }
  // Rank above, node position below: one 8-byte key per row, sorted by its rank half.
  packed_.resize(n);
  for (size_t i = 0; i < n; ++i) packed_[i] = (uint64_t{node_rank_[i]} << 32) | i;
  sort_by_upper_half(packed_, packed_spare_, rank_counts_,
                     static_cast<int>(std::bit_width(ranks.count > 0 ? ranks.count - 1 : 0U)));
  for (size_t k = 0; k < n; ++k) {
    const uint32_t i = static_cast<uint32_t>(packed_[k]);
    order_[k] = static_cast<int32_t>(i);
    sorted_rank_[k] = static_cast<uint32_t>(packed_[k] >> 32);
    scan_.sorted_pairs[k] = pairs[i];
  }
}

SplitCandidate AxisSearch::find(const NodeData& node, std::span<const int32_t> features,
                                const SearchContext& ctx) {
  const int32_t d = X_.n_features();
  const int32_t min_leaf = std::max<int32_t>(1, ctx.min_samples_leaf);
  const size_t n = node.rows.size();
  // 64-bit: min_samples_leaf may be as large as 2^31 - 1.
  if (static_cast<int64_t>(n) < 2 * static_cast<int64_t>(min_leaf) || features.empty() || d <= 0) {
    return SplitCandidate{};
  }

  // Node totals in node order, once for every feature.
  node_pairs(node, scan_.pairs);
  double G = 0.0;
  double H = 0.0;
  for (const ScanPair& pair : scan_.pairs) {
    G += pair.gw;
    H += pair.wh;
  }
  const double D = (ctx.reg_lambda + kGainEps) + H;

  double best_gain = -kInf;
  int32_t best_feature = -1;
  double best_threshold = 0.0;
  for (int32_t f : features) {
    if (f < 0 || f >= d) continue;
    const TrainingMatrix::Ranks& ranks = X_.ranks(f, scan_.sort);
    sort_by_rank(ranks, node);
    const uint32_t* r = sorted_rank_.data();
    const uint32_t nan_rank = ranks.nan_rank;
    const ThresholdScan scan = scan_sorted(
        n, scan_.sorted_pairs.data(), G, D, ctx.reg_lambda, min_leaf, best_gain,
        // A greater rank is a greater score; the NaN rank is greater than every other, but no
        // threshold goes next to a NaN.
        [r, nan_rank](size_t k) { return r[k + 1] > r[k] && r[k + 1] != nan_rank; },
        [&](size_t k) {
          const double here = X_.axis_score(node.rows[static_cast<size_t>(order_[k])], f);
          const double next = X_.axis_score(node.rows[static_cast<size_t>(order_[k + 1])], f);
          return 0.5 * (here + next);
        });
    if (scan.replaced) {
      best_gain = scan.gain;
      best_feature = f;
      best_threshold = scan.threshold;
    }
  }
  SplitCandidate result;
  result.gain = best_gain;
  if (best_feature < 0 || !(best_gain > 0.0)) return result;
  result.weights.assign(static_cast<size_t>(d), 0.0);
  result.weights[static_cast<size_t>(best_feature)] = 1.0;
  result.threshold = best_threshold;
  return result;
}

// The one-hot hyperplane scores each row by its axis score on the feature.
void AxisSearch::project(SplitCandidate& candidate, const NodeData& node) {
  const int32_t f = single_weighted_feature(candidate.weights);
  candidate.projection = std::move(spare_projection_);
  candidate.projection.resize(node.rows.size());
  for (size_t i = 0; i < node.rows.size(); ++i) {
    candidate.projection[i] = X_.axis_score(node.rows[i], f);
  }
}

void AxisSearch::recycle(SplitCandidate&& candidate) {
  if (candidate.projection.capacity() > spare_projection_.capacity()) {
    spare_projection_ = std::move(candidate.projection);
  }
}

std::unique_ptr<SplitSearch> make_axis_search(const TrainingMatrix& X) {
  return std::make_unique<AxisSearch>(X);
}

}  // namespace ardentree
