#include "tree/axis_split.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <vector>

#include "common/constants.h"
#include "tree/sorted_order.h"
#include "tree/threshold_scan.h"

namespace ardentree {

namespace {

// ws.order[0..n) becomes the node's positions sorted stably by their axis score on the
// feature (that is, by rank), ws.sorted_rank their ranks and ws.sorted_pairs their g*w and w*h
// in that order. The ranks are small integers: when there are no more of them than the node
// has rows, a counting sort does it in two passes, writing each row's values straight to its
// sorted place; otherwise (rank, position) pairs are radix sorted by rank and the values
// gathered after.
void sort_by_rank(const TrainingMatrix::Ranks& ranks, const NodeData& node, SplitWorkspace& ws) {
  const size_t n = node.rows.size();
  ws.order.resize(n);
  ws.sorted_rank.resize(n);
  ws.sorted_pairs.resize(n);
  ws.node_rank.resize(n);
  for (size_t i = 0; i < n; ++i) {
    ws.node_rank[i] = ranks.of_row[static_cast<size_t>(node.rows[i])];
  }
  if (ranks.count <= n) {
    std::vector<uint32_t>& start = ws.rank_counts;
    start.assign(static_cast<size_t>(ranks.count) + 1, 0);
    for (size_t i = 0; i < n; ++i) ++start[ws.node_rank[i] + 1];
    for (size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
    for (size_t i = 0; i < n; ++i) {
      const uint32_t rank = ws.node_rank[i];
      const uint32_t k = start[rank]++;
      ws.order[k] = static_cast<int32_t>(i);
      ws.sorted_rank[k] = rank;
      ws.sorted_pairs[k] = ws.pairs[i];
    }
    return;
  }
  // Rank above, node position below: one 8-byte key per row, sorted by its rank half.
  ws.packed.resize(n);
  for (size_t i = 0; i < n; ++i) ws.packed[i] = (uint64_t{ws.node_rank[i]} << 32) | i;
  sort_by_upper_half(ws.packed, ws.packed_spare, ws.rank_counts,
                     static_cast<int>(std::bit_width(ranks.count > 0 ? ranks.count - 1 : 0U)));
  for (size_t k = 0; k < n; ++k) {
    const uint32_t i = static_cast<uint32_t>(ws.packed[k]);
    ws.order[k] = static_cast<int32_t>(i);
    ws.sorted_rank[k] = static_cast<uint32_t>(ws.packed[k] >> 32);
    ws.sorted_pairs[k] = ws.pairs[i];
  }
}

}  // namespace

AxisCandidate find_axis_split(const TrainingMatrix& X, const NodeData& node, double reg_lambda,
                              int32_t min_samples_leaf, std::span<const int32_t> features,
                              SplitWorkspace& ws) {
  const int32_t d = X.n_features();
  AxisCandidate none{-kInf, -1, 0.0};
  const int32_t min_leaf = std::max<int32_t>(1, min_samples_leaf);
  const size_t n = node.rows.size();
  // 64-bit: min_samples_leaf may be as large as 2^31 - 1.
  if (static_cast<int64_t>(n) < 2 * static_cast<int64_t>(min_leaf) || features.empty() || d <= 0) {
    return none;
  }

  // Node totals in node order, once for every feature.
  node_pairs(node, ws);
  double G = 0.0;
  double H = 0.0;
  for (const ScanPair& pair : ws.pairs) {
    G += pair.gw;
    H += pair.wh;
  }
  const double D = (reg_lambda + kGainEps) + H;

  double best_gain = -kInf;
  int32_t best_feature = -1;
  double best_threshold = 0.0;
  for (int32_t f : features) {
    if (f < 0 || f >= d) continue;
    const TrainingMatrix::Ranks& ranks = X.ranks(f, ws.sort);
    sort_by_rank(ranks, node, ws);
    const uint32_t* r = ws.sorted_rank.data();
    const uint32_t nan_rank = ranks.nan_rank;
    const ThresholdScan scan = scan_sorted(
        n, ws.sorted_pairs.data(), G, D, reg_lambda, min_leaf, best_gain,
        // A greater rank is a greater score; the NaN rank is greater than every other, but no
        // threshold goes next to a NaN.
        [r, nan_rank](size_t k) { return r[k + 1] > r[k] && r[k + 1] != nan_rank; },
        [&](size_t k) {
          const double here = X.axis_score(node.rows[static_cast<size_t>(ws.order[k])], f);
          const double next = X.axis_score(node.rows[static_cast<size_t>(ws.order[k + 1])], f);
          return 0.5 * (here + next);
        });
    if (scan.replaced) {
      best_gain = scan.gain;
      best_feature = f;
      best_threshold = scan.threshold;
    }
  }
  if (best_feature < 0 || !(best_gain > 0.0)) return AxisCandidate{best_gain, -1, 0.0};
  return AxisCandidate{best_gain, best_feature, best_threshold};
}

AxisCandidate find_axis_split(const TrainingMatrix& X, const NodeData& node, double reg_lambda,
                              int32_t min_samples_leaf, std::span<const int32_t> features) {
  SplitWorkspace ws;
  return find_axis_split(X, node, reg_lambda, min_samples_leaf, features, ws);
}

}  // namespace ardentree
