#include "boost/hist_train.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "boost/hist_protocol.h"
#include "boost/hist_shard.h"
#include "model/params.h"

namespace ardentree {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A regression set with a linear and a non-linear part, some NaN, and weights.
struct Data {
  int32_t n = 0;
  int32_t d = 0;
  std::vector<double> X;
  std::vector<double> y;
  std::vector<double> w;
};

Data make_data(int32_t n, int32_t d, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  Data data{n, d, {}, {}, {}};
  for (int32_t i = 0; i < n; ++i) {
    double y = 0.0;
    for (int32_t j = 0; j < d; ++j) {
      const double x = normal(gen);
      data.X.push_back(i % 37 == 5 && j == 1 ? kNaN : x);
      y += (j % 3 == 0 ? 1.0 : -0.5) * x;
    }
    data.y.push_back(y + std::sin(3.0 * data.X[static_cast<size_t>(i) * d]));
    data.w.push_back(0.5 + static_cast<double>(i % 5) * 0.25);
  }
  return data;
}

// The rows of `data` cut into shards at the given row boundaries, each shard holding its
// rows as blocks of at most `block` rows (handed over last block first), and the link that
// asks every shard in turn.
class Shards final : public ShardLink {
 public:
  Shards(const Data& data, const std::vector<int32_t>& bounds, int32_t block,
         const ShardParams& params) {
    for (size_t s = 0; s + 1 < bounds.size(); ++s) {
      ShardData sd;
      sd.n_features = data.d;
      sd.n_total = data.n;
      // Blocks in reverse order: a shard's rows need not come in the set's order. The targets
      // and weights follow the blocks.
      std::vector<double>& y = ys_.emplace_back();
      std::vector<double>& w = ws_.emplace_back();
      for (int32_t end = bounds[s + 1]; end > bounds[s]; end -= block) {
        const int32_t begin = std::max(bounds[s], end - block);
        sd.blocks.push_back(
            ShardBlock{data.X.data() + static_cast<size_t>(begin) * data.d, end - begin, begin});
        y.insert(y.end(), data.y.begin() + begin, data.y.begin() + end);
        w.insert(w.end(), data.w.begin() + begin, data.w.begin() + end);
      }
      y.shrink_to_fit();
      w.shrink_to_fit();
      sd.y = y.data();
      sd.weights = w.data();
      shards_.push_back(std::make_unique<HistShard>(
          std::move(sd), HistTask{HistTask::Kind::kRegression, 0}, params));
    }
  }
  std::vector<ShardReply> exchange(const ShardRequest& request) override {
    // Through the bytes, as a fit over many processes sends them.
    const std::string bytes = encode_request(request);
    std::vector<ShardReply> replies;
    for (auto& shard : shards_) {
      replies.push_back(decode_reply(encode_reply(shard->answer(decode_request(bytes)))));
    }
    return replies;
  }

 private:
  std::vector<std::vector<double>> ys_;
  std::vector<std::vector<double>> ws_;
  std::vector<std::unique_ptr<HistShard>> shards_;
};

RegressorModel fit_over(const Data& data, const std::vector<int32_t>& bounds, int32_t block,
                        const BoostParams& params) {
  Shards shards(data, bounds, block, ShardParams{params.subsample, params.random_state});
  ArdentreeRegressorCore est(params.n_estimators, params.learning_rate, params.max_depth,
                             params.min_samples_leaf, params.min_samples_split, params.subsample,
                             split_mode_name(static_cast<int32_t>(params.split_mode)),
                             params.reg_lambda, params.random_state);
  HistFit fit;
  fit.n_features = data.d;
  fit.max_bins = 16;
  fit_regressor_hist(est, shards, fit);
  return est.model();
}

bool same(const RegressorModel& a, const RegressorModel& b) {
  if (std::bit_cast<uint64_t>(a.base_score) != std::bit_cast<uint64_t>(b.base_score)) return false;
  if (a.trees.size() != b.trees.size()) return false;
  for (size_t t = 0; t < a.trees.size(); ++t) {
    const auto& p = a.trees[t].nodes;
    const auto& q = b.trees[t].nodes;
    if (p.size() != q.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (p[i].is_leaf != q[i].is_leaf || p[i].left != q[i].left || p[i].right != q[i].right ||
          std::bit_cast<uint64_t>(p[i].value) != std::bit_cast<uint64_t>(q[i].value) ||
          std::bit_cast<uint64_t>(p[i].bias) != std::bit_cast<uint64_t>(q[i].bias) ||
          p[i].weights.size() != q[i].weights.size()) {
        return false;
      }
      for (size_t j = 0; j < p[i].weights.size(); ++j) {
        if (std::bit_cast<uint64_t>(p[i].weights[j]) != std::bit_cast<uint64_t>(q[i].weights[j])) {
          return false;
        }
      }
    }
  }
  return true;
}

TEST(HistTrain, SameModelForEveryPartitionOfTheRows) {
  const Data data = make_data(600, 5, 3);
  for (const double subsample : {1.0, 0.7}) {
    for (const SplitMode mode : {SplitMode::sefr_only, SplitMode::hybrid}) {
      BoostParams params;
      params.n_estimators = 8;
      params.subsample = subsample;
      params.split_mode = mode;
      params.random_state = 11;
      const RegressorModel one = fit_over(data, {0, 600}, 600, params);
      EXPECT_GT(one.trees[0].nodes.size(), 1U);
      EXPECT_TRUE(same(one, fit_over(data, {0, 600}, 64, params)));
      EXPECT_TRUE(same(one, fit_over(data, {0, 1, 250, 251, 600}, 100, params)));
      EXPECT_TRUE(
          same(one, fit_over(data, {0, 75, 150, 225, 300, 375, 450, 525, 600}, 30, params)));
    }
  }
}

TEST(HistProtocol, RefusesBytesItDidNotWrite) {
  ShardRequest q;
  q.begin_tree = ShardBeginTree{0, 3, 4};
  q.build = {0};
  q.probes.push_back(HistProbe{0, {1.0, 2.0}, {0.5}});
  const std::string bytes = encode_request(q);
  const ShardRequest back = decode_request(bytes);
  EXPECT_EQ(back.build, q.build);
  EXPECT_EQ(back.probes[0].weights, q.probes[0].weights);
  EXPECT_EQ(back.begin_tree->h_exp, 4);
  // Every cut of the bytes, and bytes beyond them, are refused without reading past them.
  for (size_t n = 0; n < bytes.size(); ++n) {
    EXPECT_THROW(decode_request(bytes.substr(0, n)), std::invalid_argument) << n;
  }
  EXPECT_THROW(decode_request(bytes + "x"), std::invalid_argument);
  // A count far beyond the bytes (the initial scores' count follows two flags) is refused
  // before anything is allocated; any byte changed decodes or is refused, never read past.
  std::string huge = bytes;
  huge[9] = '\x10';
  EXPECT_THROW(decode_request(huge), std::invalid_argument);
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    changed[i] = static_cast<char>(changed[i] ^ 0xa5);
    try {
      decode_request(changed);
    } catch (const std::invalid_argument&) {
    }
  }
}

TEST(HistShard, RefusesRequestsThatDoNotFitItsState) {
  const Data data = make_data(50, 2, 1);
  ShardData sd;
  sd.blocks.push_back(ShardBlock{data.X.data(), 50, 0});
  sd.n_features = 2;
  sd.n_total = 50;
  sd.y = data.y.data();
  HistShard shard(sd, HistTask{HistTask::Kind::kRegression, 0}, ShardParams{});
  ShardRequest tree;
  tree.begin_tree = ShardBeginTree{0, 0, 0};
  EXPECT_THROW(shard.answer(tree), std::invalid_argument);  // not coded yet
  ShardRequest build;
  build.build = {0};
  EXPECT_THROW(shard.answer(build), std::invalid_argument);  // no tree open
  // A block beyond the set, and targets that are not finite.
  ShardData outside = sd;
  outside.blocks[0].first = 1;
  EXPECT_THROW(HistShard(outside, HistTask{}, ShardParams{}), std::invalid_argument);
  std::vector<double> y = data.y;
  y[3] = kNaN;
  ShardData bad_y = sd;
  bad_y.y = y.data();
  EXPECT_THROW(HistShard(bad_y, HistTask{}, ShardParams{}), std::invalid_argument);
}

}  // namespace
}  // namespace ardentree
