#pragma once

#include <cstdint>
#include <vector>

#include "boost/hist_protocol.h"
#include "boost/hist_shard.h"
#include "boost/train.h"
#include "model/estimators.h"
#include "model/params.h"

namespace ardentree {

// The binned learner's boosting loop. It runs in one process, the driver, and never sees a
// training row: the rows are held by shards (one in the same process, or one per worker of a
// cluster), spoken to one round at a time through a ShardLink. Everything the driver learns
// from them is an exact sum on the integer grid, a maximum or a merge, so the model is the
// same, bit for bit, whichever shards hold which rows; a fit over one shard is the same
// computation as a fit over many.
//
// Per fit: one round for the bin sample (the bins are cut from it here), one to code the rows
// and sum what the initial scores need. Per tree of depth D: 2 D rounds (the nodes of a level
// build their histograms, then project their rows on their SEFR directions); the first
// round of a tree also finishes the tree before it. The validation set stays with the driver.

// The shards of one fit.
class ShardLink {
 public:
  virtual ~ShardLink() = default;
  // Sends the request to every shard and returns every shard's reply (in any order).
  virtual std::vector<ShardReply> exchange(const ShardRequest& request) = 0;
};

// A single shard in this process, handed the requests as they are.
class LocalShardLink final : public ShardLink {
 public:
  explicit LocalShardLink(HistShard& shard) : shard_(shard) {}
  std::vector<ShardReply> exchange(const ShardRequest& request) override {
    std::vector<ShardReply> replies;
    replies.push_back(shard_.answer(request));
    return replies;
  }

 private:
  HistShard& shard_;
};

// What the binned fit takes besides the hyperparameters: the bins per feature, the value
// bins of a node's projection histogram, and the validation set (held by the driver; its
// targets one per row, a regressor's y or a classifier's labels).
struct HistFit {
  int32_t max_bins = kMaxBins;
  int32_t projection_bins = 64;
  int32_t n_features = 0;
  MatrixView X_val;
  const double* y_val = nullptr;
  const int64_t* y_val_idx = nullptr;
  int32_t early_stopping_rounds = 0;
  double time_limit = 0.0;
};

// Refuses max_bins outside [2, 255] (std::invalid_argument "max_bins must be in [2, 255]").
void check_max_bins(int32_t max_bins);

// The boosting loop over the shards, as train() runs it for the exact learner: the same
// monitor, reports and cut-back of the kept iterations. Throws what the shards throw, and
// std::logic_error when their replies disagree with each other or with the request.
TrainResult train_hist(const BoostParams& params, const HistTask& task, ShardLink& link,
                       const HistFit& fit, const TrainOptions& options = {});

// Train over the shards and, only when training succeeded, replace the estimator's fitted
// state in one step, as fit_regressor / fit_classifier do (importance as they give it).
void fit_regressor_hist(ArdentreeRegressorCore& estimator, ShardLink& link, const HistFit& fit,
                        const TrainOptions& options = {},
                        std::vector<double>* importance = nullptr);
void fit_classifier_hist(ArdentreeClassifierCore& estimator, ShardLink& link, int32_t n_classes,
                         const HistFit& fit, const TrainOptions& options = {},
                         std::vector<double>* importance = nullptr);

}  // namespace ardentree
