#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/tree.h"
#include "tree/bins.h"
#include "tree/hist_grower.h"
#include "tree/histogram.h"

namespace ardentree {

// What the binned fit asks of every process that holds training rows (a shard), one message
// a round. A request's parts run in the order they are declared; the reply holds the answer
// of each part that asks for one. A fit in one process hands the messages over as they are;
// a fit over many processes sends them as bytes (encode / decode below).

// What the setup round needs: the bins every value is coded with and the grid exponents of
// the sums the initial scores come from.
struct ShardSetup {
  BinCuts bins;
  int32_t weight_exp = 0;  // of w
  int32_t target_exp = 0;  // of w * y (regression and two classes)
};

// The end of a tree: its last divisions, every leaf's value, and the step its values are
// added to the scores of output `output` with; `tree` routes the rows a subsampled tree did
// not see.
struct ShardFinish {
  std::vector<HistDivision> divisions;
  std::vector<HistLeaf> leaves;
  Tree tree;
  double step = 0.0;
  int32_t output = 0;
};

struct ShardBeginTree {
  int32_t output = 0;
  int32_t g_exp = 0;  // grid exponent of g*w
  int32_t h_exp = 0;  // of w*h
};

struct ShardRequest {
  // 1. The shard's rows of the bin sample, its row count and the largest w, |y| and |w * y|.
  bool sample = false;
  // 2. Code the rows with these bins; reply the grid sums of the initial scores.
  std::optional<ShardSetup> setup;
  // 3. Every row's scores start from these.
  std::vector<double> init_scores;
  // 4. Finish the previous tree.
  std::optional<ShardFinish> finish;
  // 5. Start an iteration: draw its rows (replaying the fit's draw from its seed) and hand
  //    the scores to the loss.
  bool begin_iteration = false;
  // 6. Start a tree: the residuals of one output on the iteration's rows, on the grid; the
  //    root (work id 0) holds those rows. Replies the largest |g * w|.
  std::optional<ShardBeginTree> begin_tree;
  // 7. Apply the divisions, then build the listed nodes' histograms.
  std::vector<HistDivision> divisions;
  std::vector<int32_t> build;
  // 8. Project the probed nodes' rows.
  std::vector<HistProbe> probes;
  // 9. The mean training loss at the scores as they stand.
  bool training_loss = false;
};

struct ShardReply {
  // sample: the sample rows' global indices (ascending) and values (row-major).
  std::vector<int64_t> sample_rows;
  std::vector<double> sample_values;
  int64_t n_rows = 0;
  double max_weight = 0.0;
  double max_target = 0.0;           // |y| (a label as a number for a classifier)
  double max_weighted_target = 0.0;  // |w * y|
  // setup, on the grid: (sum w*y, sum w) for a regressor and for two classes; for three or
  // more, sum w of each class, then sum w.
  std::vector<int64_t> init_sums;
  // The rows each division (of finish, then the others) sent left.
  std::vector<int64_t> left_counts;
  // begin_tree: the largest |g * w| of the tree's rows.
  double max_gw = 0.0;
  std::vector<NodeHistogram> histograms;
  std::vector<ProjectionHistogram> projections;
  // training_loss: the mean over the shard's rows and their count.
  double loss_mean = 0.0;
  int64_t loss_rows = 0;
};

// The bytes of a message, little-endian, and back. decode refuses anything that is not
// exactly what encode writes (std::invalid_argument "binned fit message is corrupt"), so
// that bytes from elsewhere can never make a shard read outside them.
std::string encode_request(const ShardRequest& request);
ShardRequest decode_request(std::string_view bytes);
std::string encode_reply(const ShardReply& reply);
ShardReply decode_reply(std::string_view bytes);

}  // namespace ardentree
