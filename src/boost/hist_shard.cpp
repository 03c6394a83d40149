/*
 * Holds one shard's training rows and carries out the rounds of the binned fit on them. The rows
 * are coded into bins once at setup; each iteration then draws its rows, and each tree starts with
 * them all in node 0. Nodes are ranges of one row array: a division reorders a range and splits it
 * in two, and histograms and projections read the rows of a range. Residuals are turned into
 * integers on a shared grid, so sums from different shards add up exactly in any order. Finishing
 * a tree updates the scores and closes it, which must happen before the next tree begins.
 */
#include "boost/hist_shard.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "model/tree.h"
#include "tree/histogram.h"
#include "tree/stable_divide.h"

namespace ardentree {

namespace {

[[noreturn]] void bad_request() {
  throw std::invalid_argument("binned fit request does not fit this shard");
}

// The shard's targets as its loss reads them; the training loss it reports is unweighted.
TargetView training_targets(const ShardData& data, int32_t n) {
  return TargetView{data.y, data.labels, nullptr, n};
}

std::unique_ptr<Loss> shard_loss(const HistTask& task, const ShardData& data, int32_t n) {
  switch (task.kind) {
    case HistTask::Kind::kRegression:
      return make_squared_error(training_targets(data, n));
    case HistTask::Kind::kBinary:
      return make_binary_logistic(training_targets(data, n));
    case HistTask::Kind::kSoftmax:
      return make_softmax(task.n_classes, training_targets(data, n));
  }
  // Reached only when kind holds a value outside the three enumerators.
  bad_request();
}

// Row pointers of a shard's blocks for rows asked in ascending order (any order works; a
// step back starts the search again from the first block).
class BlockCursor {
 public:
  // Keeps references, so both vectors must outlive the cursor. start has one entry more than
  // blocks, and a requested row must lie below its last entry or the forward search runs off the
  // end.
  BlockCursor(const std::vector<ShardBlock>& blocks, const std::vector<int64_t>& start, size_t d)
      : blocks_(blocks), start_(start), d_(d) {}
  const double* operator()(int32_t r) {
    if (r < start_[block_]) block_ = 0;
    while (r >= start_[block_ + 1]) ++block_;
    // Row numbers count through all blocks of the shard, so the block's start is subtracted: with
    // starts 0, 5 and 8, row 6 is the second row of the second block.
    return blocks_[block_].X + static_cast<size_t>(r - start_[block_]) * d_;
  }

 private:
  const std::vector<ShardBlock>& blocks_;
  const std::vector<int64_t>& start_;
  size_t d_;
  size_t block_ = 0;
};

// A tree from a request is routed only if it holds the learner's invariants: every child
// after its parent and inside the node array, a full weight vector on every internal node.
void check_tree(const Tree& tree, int32_t d) {
  const size_t n = tree.nodes.size();
  if (tree.root != 0 || n == 0) bad_request();
  for (size_t i = 0; i < n; ++i) {
    const TreeNode& node = tree.nodes[i];
    if (node.is_leaf) continue;
    const auto inside = [i, n](int32_t child) {
      return child > 0 && static_cast<size_t>(child) > i && static_cast<size_t>(child) < n;
    };
    if (!inside(node.left) || !inside(node.right) ||
        node.weights.size() != static_cast<size_t>(d)) {
      bad_request();
    }
  }
}

}  // namespace

HistTask classifier_task(int32_t n_classes) {
  return HistTask{n_classes > 2 ? HistTask::Kind::kSoftmax : HistTask::Kind::kBinary, n_classes};
}

// Checks everything the later rounds rely on before it allocates per-row state. block_start_
// becomes the running sum of block sizes, with one extra entry at the end: blocks of 5, 0 and 3
// rows give 0, 5, 5, 8.
HistShard::HistShard(ShardData data, HistTask task, ShardParams params)
    : data_(std::move(data)), task_(task), params_(params), gen_(params.random_state) {
  if (data_.n_features < 0) bad_request();
  int64_t n = 0;
  block_start_.push_back(0);
  for (const ShardBlock& b : data_.blocks) {
    // The block size is subtracted from the total instead of added to first, so a large first
    // cannot overflow the comparison.
    if (b.n_rows < 0 || b.first < 0 || b.first > data_.n_total - b.n_rows) {
      throw std::invalid_argument("a block of training rows lies outside the training set");
    }
    n += b.n_rows;
    if (n > std::numeric_limits<int32_t>::max()) {
      throw std::invalid_argument("a shard must hold fewer than 2**31 rows");
    }
    block_start_.push_back(n);
  }
  if (data_.n_total > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("the training set must have fewer than 2**31 rows");
  }
  n_ = static_cast<int32_t>(n);
  const size_t rows = static_cast<size_t>(n_);
  for (size_t r = 0; data_.weights != nullptr && r < rows; ++r) {
    // Written as a negated comparison so that NaN, for which every ordering test is false, is
    // rejected as well.
    if (!(data_.weights[r] >= 0.0) || !std::isfinite(data_.weights[r])) {
      throw std::invalid_argument("sample_weight must be finite and non-negative");
    }
  }
  if (task_.regression()) {
    for (size_t r = 0; r < rows; ++r) {
      if (!std::isfinite(data_.y[r])) throw std::invalid_argument("y must be finite");
    }
  } else if (task_.kind == HistTask::Kind::kSoftmax) {
    // setup uses these labels as indices into its class sums, so the range must hold before any
    // request is answered.
    for (size_t r = 0; r < rows; ++r) {
      if (data_.labels[r] < 0 || data_.labels[r] >= task_.n_classes) {
        throw std::invalid_argument("y_idx must hold class indices between 0 and n_classes - 1");
      }
    }
  }
  loss_ = shard_loss(task_, data_, n_);
  scores_.assign(rows * static_cast<size_t>(task_.n_outputs()), 0.0);
  residual_.assign(rows, 0.0);
  hess_.assign(rows, 0.0);
}

HistShard::~HistShard() = default;

// Runs the parts of a request in a fixed order that later parts depend on: initial scores must be
// in place before an iteration hands them to the loss, the previous tree must be finished before
// the next begins, and divisions must create nodes before they are built or probed.
ShardReply HistShard::answer(const ShardRequest& q) {
  ShardReply reply;
  if (q.sample) sample(reply);
  if (q.setup) setup(*q.setup, reply);
  if (!q.init_scores.empty()) {
    if (q.init_scores.size() != static_cast<size_t>(task_.n_outputs())) bad_request();
    const size_t k = q.init_scores.size();
    for (size_t i = 0; i < static_cast<size_t>(n_); ++i) {
      std::copy(q.init_scores.begin(), q.init_scores.end(), scores_.data() + i * k);
    }
  }
  if (q.finish) finish(*q.finish, reply);
  if (q.begin_iteration) begin_iteration();
  if (q.begin_tree) begin_tree(*q.begin_tree, reply);
  for (const HistDivision& division : q.divisions) reply.left_counts.push_back(divide(division));
  for (const int32_t node : q.build) reply.histograms.push_back(histogram(node));
  for (const HistProbe& probe : q.probes) reply.projections.push_back(project(probe));
  if (q.training_loss) {
    reply.loss_mean = loss_->mean_loss(scores_.data(), training_targets(data_, n_));
    int64_t counted = n_;
    // A classifier's loss leaves out rows of negative label.
    for (size_t r = 0; !task_.regression() && r < static_cast<size_t>(n_); ++r) {
      counted -= data_.labels[r] < 0 ? 1 : 0;
    }
    reply.loss_rows = counted;
  }
  return reply;
}

void HistShard::sample(ShardReply& reply) const {
  const size_t d = static_cast<size_t>(data_.n_features);
  reply.n_rows = n_;
  for (size_t b = 0; b < data_.blocks.size(); ++b) {
    const ShardBlock& block = data_.blocks[b];
    for (int64_t i = 0; i < block.n_rows; ++i) {
      const uint64_t global = static_cast<uint64_t>(block.first + i);
      // Membership depends on the row's global index and the size of the whole set, so it does not
      // matter how the rows are spread over shards.
      if (!in_bin_sample(global, static_cast<uint64_t>(data_.n_total))) continue;
      reply.sample_rows.push_back(static_cast<int64_t>(global));
      const double* x = block.X + static_cast<size_t>(i) * d;
      reply.sample_values.insert(reply.sample_values.end(), x, x + d);
    }
  }
  // The maxima cover every row of the shard, not just the sampled ones, because the grid exponents
  // must fit each term that is summed later. With no rows they stay at 0.
  for (size_t r = 0; r < static_cast<size_t>(n_); ++r) {
    const double w = weight(r);
    const double y = task_.regression() ? data_.y[r] : static_cast<double>(data_.labels[r]);
    reply.max_weight = std::max(reply.max_weight, w);
    reply.max_target = std::max(reply.max_target, std::fabs(y));
    reply.max_weighted_target = std::max(reply.max_weighted_target, std::fabs(w * y));
  }
}

void HistShard::setup(const ShardSetup& setup, ShardReply& reply) {
  if (setup.bins.n_features() != data_.n_features) bad_request();
  bins_ = setup.bins;
  layout_ = hist_layout(bins_);
  const size_t d = static_cast<size_t>(data_.n_features);
  codes_.assign(static_cast<size_t>(n_) * d, 0);
  for (size_t b = 0; b < data_.blocks.size(); ++b) {
    // Blocks are coded one after another into a single array, so from here on codes are addressed
    // by the shard's own row number, without a block lookup.
    encode_rows(bins_, data_.blocks[b].X, static_cast<size_t>(data_.blocks[b].n_rows),
                codes_.data() + static_cast<size_t>(block_start_[b]) * d);
  }
  coded_ = true;
  // The sums the initial scores come from, on the grid: the driver chose the exponents from
  // the largest w and |w * y| over every shard, so none can overflow.
  const uint64_t n_total = static_cast<uint64_t>(data_.n_total);
  const int64_t limit = grid_limit(n_total);
  const auto on_grid = [limit](double v, int32_t e) {
    const int64_t q = to_grid(v, e);
    // The exponents arrive in a request, so each value is still compared with the limit; one past
    // it is refused before it enters a sum.
    if (q > limit || q < -limit) bad_request();
    return q;
  };
  if (task_.kind == HistTask::Kind::kSoftmax) {
    // One slot per class plus the overall weight in the last: three classes give four sums.
    reply.init_sums.assign(static_cast<size_t>(task_.n_classes) + 1, 0);
    for (size_t r = 0; r < static_cast<size_t>(n_); ++r) {
      const int64_t q = on_grid(weight(r), setup.weight_exp);
      reply.init_sums[static_cast<size_t>(data_.labels[r])] += q;
      reply.init_sums.back() += q;
    }
    return;
  }
  reply.init_sums.assign(2, 0);
  for (size_t r = 0; r < static_cast<size_t>(n_); ++r) {
    const double w = weight(r);
    const double y = task_.regression() ? data_.y[r] : static_cast<double>(data_.labels[r]);
    reply.init_sums[0] += on_grid(w * y, setup.target_exp);
    reply.init_sums[1] += on_grid(w, setup.weight_exp);
  }
}

void HistShard::finish(const ShardFinish& finish, ShardReply& reply) {
  // A tree must be open and be the one for this output; otherwise its values would be added to the
  // wrong column of scores.
  if (!tree_open_ || finish.output != output_) bad_request();
  if (params_.subsample < 1.0) check_tree(finish.tree, data_.n_features);
  // Applied before the leaf values, since a leaf may be a node that one of these last divisions
  // creates.
  for (const HistDivision& division : finish.divisions) {
    reply.left_counts.push_back(divide(division));
  }
  const size_t k = static_cast<size_t>(task_.n_outputs());
  const size_t out = static_cast<size_t>(finish.output);
  if (params_.subsample < 1.0) {
    // The rows the tree did not see are routed through it, as prediction routes them; the
    // others reach the same leaves that way, so every row is taken alike.
    const int32_t d = data_.n_features;
    for (size_t b = 0; b < data_.blocks.size(); ++b) {
      const std::vector<double> leaf = evaluate_tree(
          finish.tree, data_.blocks[b].X, static_cast<int32_t>(data_.blocks[b].n_rows), d);
      double* s = scores_.data() + static_cast<size_t>(block_start_[b]) * k + out;
      // Scores are row-major, so stepping by k from offset out touches only this output: with
      // three outputs and out 1, entries 1, 4, 7 and so on.
      for (size_t i = 0; i < leaf.size(); ++i) s[i * k] = s[i * k] + finish.step * leaf[i];
    }
  } else {
    // Without subsampling rows_ holds every row of the shard, so adding the value over each leaf's
    // range updates the scores without evaluating the tree.
    for (const HistLeaf& leaf : finish.leaves) {
      const Range range = range_of(leaf.node);
      for (int32_t i = range.begin; i < range.end; ++i) {
        double& s = scores_[static_cast<size_t>(rows_[static_cast<size_t>(i)]) * k + out];
        s = s + finish.step * leaf.value;
      }
    }
  }
  tree_open_ = false;
}

void HistShard::begin_iteration() {
  drawn_.clear();
  if (params_.subsample < 1.0) {
    // The fit's draw over the whole set, replayed; this shard keeps the rows it holds.
    const std::vector<int32_t> global =
        sample_rows(gen_, static_cast<int32_t>(data_.n_total), params_.subsample);
    // A bitmap over the whole training set, so each local row is tested in constant time. 130 rows
    // take 3 words, and row 70 is bit 6 of word 1.
    std::vector<uint64_t> drawn_bits((static_cast<size_t>(data_.n_total) + 63) / 64, 0);
    for (const int32_t g : global) {
      drawn_bits[static_cast<size_t>(g) / 64] |= uint64_t{1} << (static_cast<size_t>(g) % 64);
    }
    for (size_t b = 0; b < data_.blocks.size(); ++b) {
      const ShardBlock& block = data_.blocks[b];
      for (int64_t i = 0; i < block.n_rows; ++i) {
        const size_t g = static_cast<size_t>(block.first + i);
        if ((drawn_bits[g / 64] >> (g % 64)) & 1U) {
          // Converts back to the shard's numbering: for a block that starts at global row 1000 and
          // local row 50, global row 1003 becomes 53. Rows are appended in ascending order.
          drawn_.push_back(static_cast<int32_t>(block_start_[b] + i));
        }
      }
    }
  } else {
    drawn_.resize(static_cast<size_t>(n_));
    std::iota(drawn_.begin(), drawn_.end(), 0);
  }
  // Gets the scores of all rows, drawn or not, and must come after the previous tree was finished
  // so that they include it.
  loss_->begin_iteration(scores_.data());
}

void HistShard::begin_tree(const ShardBeginTree& begin, ShardReply& reply) {
  // Needs the codes from setup and no tree still open, because the node ranges below are
  // overwritten.
  if (!coded_ || tree_open_ || begin.output < 0 || begin.output >= task_.n_outputs()) {
    bad_request();
  }
  output_ = begin.output;
  loss_->residuals(begin.output, residual_.data(), hess_.data());
  // Over every row, drawn or not: the driver bounds the next tree's residuals from it.
  for (size_t r = 0; r < static_cast<size_t>(n_); ++r) {
    reply.max_gw = std::max(reply.max_gw, std::fabs(residual_[r] * weight(r)));
  }
  const int64_t limit = grid_limit(static_cast<uint64_t>(data_.n_total));
  // A copy, because divisions reorder rows_ while the other trees of the same iteration start
  // again from drawn_.
  rows_ = drawn_;
  for (const int32_t row : rows_) {
    const size_t r = static_cast<size_t>(row);
    const double w = weight(r);
    const double gw = residual_[r] * w;
    const double wh = w * hess_[r];
    const double gq = times_pow2(gw, begin.g_exp);
    const double hq = times_pow2(wh, begin.h_exp);
    // The driver bounds |g * w| and w * h from what it knows; a residual beyond the bound
    // (a fit that diverged) must not overflow the sums.
    if (!(std::fabs(gq) <= static_cast<double>(limit)) ||
        !(std::fabs(hq) <= static_cast<double>(limit))) {
      throw std::invalid_argument(
          "the binned learner's residuals grew beyond the range of its sums (the fit "
          "diverged); check y, sample_weight and reg_lambda");
    }
    // From here on the entries of drawn rows hold grid integers in the storage of a double and
    // must be read through grid_bits. The next tree's call to residuals writes plain values again.
    residual_[r] = as_grid_bits(static_cast<int64_t>(round_half_even(gq)));
    hess_[r] = as_grid_bits(static_cast<int64_t>(round_half_even(hq)));
  }
  spare_.resize(rows_.size());
  marks_.resize(rows_.size());
  projection_.resize(rows_.size());
  // The root covers all drawn rows and has not been probed; further nodes appear only through
  // divide.
  nodes_.assign(1, Range{0, static_cast<int32_t>(rows_.size())});
  probed_.assign(1, 0);
  tree_open_ = true;
}

// The common gate for node numbers from a request: each use of a node passes here, so an unknown
// node or a closed tree is refused before any row is touched.
HistShard::Range HistShard::range_of(int32_t node) const {
  if (!tree_open_ || node < 0 || static_cast<size_t>(node) >= nodes_.size()) bad_request();
  return nodes_[static_cast<size_t>(node)];
}

// Splits a node's range in place and returns how many rows went left. A range of 10 to 18 with 3
// rows going left becomes 10 to 13 and 13 to 18; one side may be empty.
int64_t HistShard::divide(const HistDivision& division) {
  const Range range = range_of(division.node);
  const size_t d = static_cast<size_t>(data_.n_features);
  const size_t b = static_cast<size_t>(range.begin);
  const size_t n = static_cast<size_t>(range.end - range.begin);
  const bool axis = division.feature >= 0;
  // A split on a projection needs the values a probe of this same node left behind. New nodes must
  // take the next two free numbers, which keeps the numbering equal on every shard.
  if ((axis && division.feature >= data_.n_features) ||
      (!axis && !probed_[static_cast<size_t>(division.node)]) ||
      static_cast<size_t>(division.left) != nodes_.size() || division.right != division.left + 1) {
    bad_request();
  }
  int64_t left = 0;
  for (size_t i = 0; i < n; ++i) {
    bool l;
    if (axis) {
      const size_t r = static_cast<size_t>(rows_[b + i]);
      // Bin codes up to and including division.bin go left, so this is the split at the cut
      // between that bin and the next.
      l = codes_[r * d + static_cast<size_t>(division.feature)] <= division.bin;
    } else {
      // Prediction's rule on the raw projection: a NaN goes right.
      l = goes_left(projection_[b + i] + division.bias);
    }
    marks_[i] = l ? 1 : 0;
    left += l ? 1 : 0;
  }
  // The division keeps the order within each side, so rows stay ascending in every node.
  // projection_ is not reordered along with them, so children start out unprobed and need a probe
  // of their own before a projection split.
  stable_divide(rows_.data() + b, marks_.data(), n, spare_.data());
  const int32_t middle = range.begin + static_cast<int32_t>(left);
  // Enlarging nodes_ may move its storage; range was taken by value, so it stays usable below.
  nodes_.resize(static_cast<size_t>(division.left) + 2, Range{0, 0});
  probed_.resize(nodes_.size(), 0);
  nodes_[static_cast<size_t>(division.left)] = Range{range.begin, middle};
  nodes_[static_cast<size_t>(division.right)] = Range{middle, range.end};
  return left;
}

// Sums the node's rows into the bins of all features and, separately, into one total for the node.
// An empty node gives all zeros.
NodeHistogram HistShard::histogram(int32_t node) const {
  const Range range = range_of(node);
  const std::span<const int32_t> rows(rows_.data() + range.begin,
                                      static_cast<size_t>(range.end - range.begin));
  NodeHistogram h;
  h.bins.assign(layout_.size, HistBin{});
  add_rows(codes_.data(), static_cast<size_t>(data_.n_features), layout_.offset.data(), rows,
           residual_.data(), hess_.data(), h.bins.data());
  for (const int32_t row : rows) {
    const int64_t q = grid_bits(residual_[static_cast<size_t>(row)]);
    // Positive and negative parts are summed apart, the latter as a magnitude: grid values 5, -3
    // and 2 give pos 7 and neg 3.
    h.total.pos += q > 0 ? q : 0;
    h.total.neg += q < 0 ? -q : 0;
    h.total.wh += grid_bits(hess_[static_cast<size_t>(row)]);
    h.total.count += 1;
  }
  return h;
}

// Projects the node's rows on the probe's weights, using raw values rather than bin codes, and
// counts them into the bins between the edges. The projections stay in projection_ at the
// positions of the node's rows, where a later divide reads them.
ProjectionHistogram HistShard::project(const HistProbe& probe) {
  const Range range = range_of(probe.node);
  if (probe.weights.size() != static_cast<size_t>(data_.n_features)) bad_request();
  // Edges must be strictly increasing; the negated test also refuses NaN. No edges at all is valid
  // and gives a single bin.
  for (size_t k = 1; k < probe.edges.size(); ++k) {
    if (!(probe.edges[k - 1] < probe.edges[k])) bad_request();
  }
  ProjectionHistogram h(probe.edges.size() + 1);
  const std::span<const int32_t> rows(rows_.data() + range.begin,
                                      static_cast<size_t>(range.end - range.begin));
  // Rows ascend within a node, so the cursor moves forward through the blocks instead of searching
  // again for each row.
  BlockCursor cursor(data_.blocks, block_start_, static_cast<size_t>(data_.n_features));
  project_rows(cursor, static_cast<size_t>(data_.n_features), rows, probe.weights.data(),
               probe.edges, residual_.data(), hess_.data(), projection_.data() + range.begin, h);
  // Marked only after the projections are written. A second probe of the node overwrites them, so
  // a division uses those of the latest probe.
  probed_[static_cast<size_t>(probe.node)] = 1;
  return h;
}

}  // namespace ardentree
