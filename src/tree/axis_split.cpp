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

namespace {

constexpr uint32_t kRises = TrainingMatrix::kRises;
constexpr uint32_t kPositionBits = ~kRises;
// Every NaN shares the largest order key, and no number has it.
constexpr uint64_t kNaNKey = ~uint64_t{0};
// A node picks its rows out of the fit-wide order when it holds at least 1/kPickFrom of the
// matrix's rows: the pass over the whole order then costs about what a node's own sort
// costs (several passes over the node, with scattered writes).
constexpr size_t kPickFrom = 8;

// Puts every run of equal scores in `order` (entries after the first without kRises) into
// ascending position order, keeping each run's kRises on its first entry. Picking a node's
// rows out of the fit-wide order leaves equal scores in row order, which is node order only
// when the node's rows ascend.
void order_ties_by_position(uint32_t* order, size_t n) {
  for (size_t begin = 0; begin < n;) {
    size_t end = begin + 1;
    while (end < n && (order[end] & kRises) == 0) ++end;
    if (end - begin > 1) {
      const uint32_t rises = order[begin] & kRises;
      order[begin] &= kPositionBits;
      // Positions are distinct, so any sort gives the one ascending order.
      std::sort(order + begin, order + end);
      order[begin] |= rises;
    }
    begin = end;
  }
}

// The node as a set of the matrix's rows (see AxisSearch).
struct NodeRowSet {
  const uint64_t* in_node;
  const uint32_t* rows_before;
  const uint32_t* position_of_row;  // null when the node's rows ascend
};

// Appends to out, from out[kept] on, the node's entries among fit_order[from, to), as node
// positions with kRises where the score rose since the previous entry kept (or since `from`);
// returns the new count. Compiled with and without the population-count instruction.
__attribute__((target_clones("popcnt", "default"))) size_t pick_node_rows(
    const uint32_t* fit_order, size_t from, size_t to, NodeRowSet set, uint32_t* out, size_t kept) {
  uint32_t rises = 0;
  for (size_t k = from; k < to; ++k) {
    const uint32_t entry = fit_order[k];
    const uint32_t row = entry & kPositionBits;
    rises |= entry & kRises;
    const uint64_t word = set.in_node[row >> 6];
    const uint32_t bit = row & 63;
    const uint32_t in_node = static_cast<uint32_t>(word >> bit) & 1U;
    // In a node whose rows ascend, a row's position is the number of node rows below it.
    const uint32_t p =
        set.position_of_row == nullptr
            ? set.rows_before[row >> 6] +
                  static_cast<uint32_t>(std::popcount(word & ((uint64_t{1} << bit) - 1)))
            : set.position_of_row[row];
    out[kept] = p | rises;
    kept += in_node;
    rises = in_node != 0 ? 0U : rises;
  }
  return kept;
}

}  // namespace

// Three sources, one order. kWholeMatrix: the node is every row of the matrix in row order,
// so the fit-wide order is the node's own. kPickedFromFitOrder: one pass over the fit-wide
// order keeps the entries whose row is in the node (in_node_), as node positions; kRises
// gathers every rise since the last kept entry, so it says whether a kept entry's score is
// greater than the previous kept one. kOwnSort: the node's axis scores sorted by their order
// keys, stably, so equal scores stay in node order.
uint32_t AxisSearch::sort_node(OrderSource source, bool node_ordered_ties, int32_t f,
                               const NodeData& node) {
  const size_t n = node.rows.size();
  if (source == OrderSource::kOwnSort) {
    order_.resize(n);
    std::vector<uint64_t>& sorted = sort_.entries;
    sorted.resize(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = i;
    keys_.resize(n);
    for (size_t i = 0; i < n; ++i) keys_[i] = order_key(X_.axis_score(node.rows[i], f));
    const uint64_t* keys = keys_.data();
    const auto key_of = [keys](uint32_t i) { return keys[i]; };
    sort_by_order_key(sort_, key_of);
    uint32_t finite = static_cast<uint32_t>(n);
    uint64_t previous = 0;
    for (size_t k = 0; k < n; ++k) {
      const uint32_t i = static_cast<uint32_t>(sorted[k]);
      const uint64_t key = key_of(i);
      const bool rises = k > 0 && key != previous;
      order_[k] = i | (rises ? kRises : 0U);
      if (key == kNaNKey && finite == n) finite = static_cast<uint32_t>(k);
      previous = key;
    }
    return finite;
  }
  const TrainingMatrix::SortedFeature& sorted = X_.sorted_feature(f);
  // One entry more than the node holds: the loop stores every entry and keeps only the
  // node's, so the last stores land past the node's last row.
  order_.resize(n + 1);
  const NodeRowSet set{in_node_.data(), rows_before_.data(),
                       node_ordered_ties ? nullptr : position_of_row_.data()};
  uint32_t* out = order_.data();
  const size_t finite = pick_node_rows(sorted.order.data(), 0, sorted.nan_begin, set, out, 0);
  pick_node_rows(sorted.order.data(), sorted.nan_begin, sorted.order.size(), set, out, finite);
  if (!node_ordered_ties) order_ties_by_position(out, n);
  return static_cast<uint32_t>(finite);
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
  double G = 0.0;
  double H = 0.0;
  for (const ScanPair& pair : node.pairs) {
    G += pair.gw;
    H += pair.wh;
  }
  const double D = (ctx.reg_lambda + kGainEps) + H;

  // Every feature's fit-wide order at once, for the first node the search is asked about
  // (the first tree's root, in the modes that always run it): before the buffers of deeper
  // nodes exist, so that the sorts' working room adds nothing to the fit's peak memory.
  if (!orders_ready_) {
    for (int32_t f = 0; f < d; ++f) X_.sorted_feature(f);
    orders_ready_ = true;
  }

  bool ascending = true;
  for (size_t i = 1; i < n; ++i) ascending = ascending && node.rows[i] > node.rows[i - 1];
  const size_t matrix_rows = static_cast<size_t>(X_.n_rows());
  // Ascending rows of the matrix, as many as it has: every row, in row order.
  OrderSource source = OrderSource::kOwnSort;
  if (ascending && n == matrix_rows) {
    source = OrderSource::kWholeMatrix;
  } else if (n * kPickFrom >= matrix_rows) {
    source = OrderSource::kPickedFromFitOrder;
    const size_t words = (matrix_rows + 63) / 64;
    // The learner's nodes hold every row once; a node that repeats one cannot be a set, and
    // sorts itself.
    if (!mark_rows(node.rows, matrix_rows, in_node_)) {
      source = OrderSource::kOwnSort;
    } else if (ascending) {
      rows_before_.resize(words);
      uint32_t count = 0;
      for (size_t w = 0; w < words; ++w) {
        rows_before_[w] = count;
        count += static_cast<uint32_t>(std::popcount(in_node_[w]));
      }
    } else {
      position_of_row_.resize(matrix_rows);
      for (size_t i = 0; i < n; ++i) {
        position_of_row_[static_cast<size_t>(node.rows[i])] = static_cast<uint32_t>(i);
      }
    }
  }

  const std::span<const ScanPair> pairs = node.pairs;
  double best_gain = -kInf;
  int32_t best_feature = -1;
  double best_threshold = 0.0;
  for (int32_t f : features) {
    if (f < 0 || f >= d) continue;
    const uint32_t* order = nullptr;
    uint32_t finite = 0;
    if (source == OrderSource::kWholeMatrix) {
      const TrainingMatrix::SortedFeature& sorted = X_.sorted_feature(f);
      order = sorted.order.data();
      finite = sorted.nan_begin;
    } else {
      finite = sort_node(source, ascending, f, node);
      order = order_.data();
    }
    const ThresholdScan scan = scan_sorted(
        n, [pairs, order](size_t k) { return pairs[order[k] & kPositionBits]; }, G, D,
        ctx.reg_lambda, min_leaf, best_gain,
        // No threshold between equal scores, and none next to a NaN.
        [order, finite](size_t k) { return (order[k + 1] & kRises) != 0 && k + 1 < finite; },
        [&](size_t k) {
          const double here = X_.axis_score(node.rows[order[k] & kPositionBits], f);
          const double next = X_.axis_score(node.rows[order[k + 1] & kPositionBits], f);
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
