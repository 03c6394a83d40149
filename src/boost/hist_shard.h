#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "boost/hist_protocol.h"
#include "boost/loss.h"
#include "common/mt19937.h"
#include "tree/bins.h"

namespace ardentree {

// The training task of a binned fit, as the driver and every shard know it.
struct HistTask {
  enum class Kind : int32_t { kRegression, kBinary, kSoftmax };
  Kind kind = Kind::kRegression;
  int32_t n_classes = 0;  // a classifier's K (labels 0 .. K-1 for K >= 3)

  int32_t n_outputs() const { return kind == Kind::kSoftmax ? n_classes : 1; }
  bool regression() const { return kind == Kind::kRegression; }
};

// The task of a classifier with K classes: a sigmoid for K <= 2, a softmax above.
HistTask classifier_task(int32_t n_classes);

// One block of a shard's rows: row-major, n_rows x n_features, rows first .. first + n_rows - 1
// of the whole training set.
struct ShardBlock {
  const double* X = nullptr;
  int64_t n_rows = 0;
  int64_t first = 0;
};

// What a shard trains on; the arrays are not owned and must outlive it. Targets and weights
// have one entry per shard row, in block order.
struct ShardData {
  std::vector<ShardBlock> blocks;
  int32_t n_features = 0;
  int64_t n_total = 0;              // rows of the whole training set, every shard's together
  const double* y = nullptr;        // a regressor's targets
  const int64_t* labels = nullptr;  // a classifier's class indices
  const double* weights = nullptr;  // sample weights; null for 1.0 everywhere
};

// The hyperparameters a shard reads: its draw of each iteration's rows replays the fit's.
struct ShardParams {
  double subsample = 1.0;
  int32_t random_state = 0;
};

// The training rows one process holds, answering the binned fit's requests
// (hist_protocol.h). Its rows are kept in node order in one array whose ranges are the nodes
// of the tree being grown, each range ascending, divided in place at every split. Per row it
// holds the codes, the scores, the residual and hessian (replaced by their grid values once a
// tree starts) and the projection of the last probe of its node; the matrix itself is read
// where it lies.
class HistShard {
 public:
  // Throws std::invalid_argument for blocks whose rows do not fit 32-bit counts, rows outside
  // the whole set, non-finite targets or weights, negative weights, and labels outside
  // [0, K) for K >= 3.
  HistShard(ShardData data, HistTask task, ShardParams params);
  ~HistShard();
  HistShard(const HistShard&) = delete;
  HistShard& operator=(const HistShard&) = delete;

  // Runs the request's parts in order. Throws std::invalid_argument for a request that does
  // not fit this shard's state (a node it does not hold, a probe or division of the wrong
  // shape) and std::logic_error when a division's row count differs from the one the
  // histograms promised; the shard is then unusable for the rest of the fit.
  ShardReply answer(const ShardRequest& request);

 private:
  struct Range {
    int32_t begin = 0;
    int32_t end = 0;
  };

  void sample(ShardReply& reply) const;
  void setup(const ShardSetup& setup, ShardReply& reply);
  void finish(const ShardFinish& finish, ShardReply& reply);
  void begin_iteration();
  void begin_tree(const ShardBeginTree& begin, ShardReply& reply);
  // Returns how many of the node's rows went left.
  int64_t divide(const HistDivision& division);
  NodeHistogram histogram(int32_t node) const;
  ProjectionHistogram project(const HistProbe& probe);
  Range range_of(int32_t node) const;
  double weight(size_t r) const { return data_.weights != nullptr ? data_.weights[r] : 1.0; }

  ShardData data_;
  HistTask task_;
  ShardParams params_;
  int32_t n_ = 0;                     // rows of this shard
  std::vector<int64_t> block_start_;  // each block's first shard row, and n_ at the end
  std::unique_ptr<Loss> loss_;
  Mt19937 gen_;
  bool coded_ = false;
  BinCuts bins_;
  HistLayout layout_;
  std::vector<uint8_t> codes_;  // n_ x d, row-major
  std::vector<double> scores_;  // n_ x n_outputs
  // The loss's residual and hessian of every row; once a tree starts, the tree's rows hold
  // their g*w and w*h on the grid here instead, as the bits of an int64 (bit_cast), which
  // saves two arrays of n_ values.
  std::vector<double> residual_;
  std::vector<double> hess_;
  std::vector<int32_t> drawn_;  // the iteration's rows, ascending
  std::vector<int32_t> rows_;   // the tree's rows in node order
  std::vector<int32_t> spare_;
  std::vector<uint8_t> marks_;
  std::vector<double> projection_;  // by position in rows_
  std::vector<Range> nodes_;        // by work id
  std::vector<uint8_t> probed_;     // by work id: projection_ holds the node's probe
  int32_t output_ = -1;             // the output of the tree being grown
  bool tree_open_ = false;
};

}  // namespace ardentree
