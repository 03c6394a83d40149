#include "tree/split_strategy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "tree/grow_tree.h"
#include "tree/multi_split.h"

namespace ardentree {
namespace {

using fixtures::node_of;
using fixtures::NodeRows;

// A search as a contributor would add one: it proposes the axis split of the first listed
// feature at the midpoint of its range in the node, with a gain it is given.
class MidpointSearch final : public SplitSearch {
 public:
  MidpointSearch(const TrainingMatrix& X, double gain) : X_(X), gain_(gain) {}

  SplitCandidate find(const NodeData& node, std::span<const int32_t> features,
                      const SearchContext&) override {
    SplitCandidate c;
    if (features.empty()) return c;
    const int32_t f = features[0];
    double lo = kInf;
    double hi = -kInf;
    for (int32_t r : node.rows) {
      lo = std::min(lo, X_.axis_score(r, f));
      hi = std::max(hi, X_.axis_score(r, f));
    }
    if (!(hi > lo)) return c;
    c.gain = gain_;
    c.weights.assign(static_cast<size_t>(X_.n_features()), 0.0);
    c.weights[static_cast<size_t>(f)] = 1.0;
    c.threshold = 0.5 * (lo + hi);
    for (int32_t r : node.rows) c.projection.push_back(X_.axis_score(r, f));
    return c;
  }

 private:
  const TrainingMatrix& X_;
  double gain_;
};

std::unique_ptr<SplitSearch> make_midpoint_search(const TrainingMatrix& X) {
  return std::make_unique<MidpointSearch>(X, 1.0);
}
// Gains no real search reaches on the data below, so that it wins any contest.
std::unique_ptr<SplitSearch> make_winning_midpoint_search(const TrainingMatrix& X) {
  return std::make_unique<MidpointSearch>(X, 1e300);
}

// Eight rows, feature 0 from 0 to 7, feature 1 a distractor; residuals +1 on the first half.
struct EightRows {
  std::vector<double> x{0, 5, 1, 3, 2, 7, 3, 1, 4, 6, 5, 0, 6, 2, 7, 4};
  NodeRows node = node_of({1, 1, 1, 1, -1, -1, -1, -1});
};

Tree grow_with(const EightRows& data, SplitStrategy strategy) {
  TreeConfig config;
  config.max_depth = 1;
  config.min_samples_leaf = 1;
  config.strategy = std::move(strategy);
  Mt19937 gen(0);
  return grow_tree(TrainingMatrix(data.x.data(), 8, 2), data.node.residual.data(),
                   data.node.hess.data(), data.node.weight.data(), data.node.rows, config, gen);
}

// A new search needs nothing but its SplitSearch and a strategy that runs it.
TEST(SplitStrategyTest, ANewSearchSplitsTheTree) {
  const EightRows data;
  const Tree tree = grow_with(data, {{make_midpoint_search}});
  ASSERT_EQ(tree.nodes.size(), 3U);
  EXPECT_EQ(tree.nodes[0].weights, (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(tree.nodes[0].bias, -3.5);
  // each leaf holds exactly the rows the midpoint sends it: +1 left, -1 right
  EXPECT_EQ(tree.nodes[1].value, 4.0 / (4.0 + 1e-10));
  EXPECT_EQ(tree.nodes[2].value, -4.0 / (4.0 + 1e-10));
}

// Later steps compete by gain: a weaker search behind SEFR loses, a stronger one wins, and a
// step that runs only when nothing was found yet does not run behind a present candidate.
TEST(SplitStrategyTest, StepsCompeteByGainInOrder) {
  const EightRows data;
  const Tree sefr = grow_with(data, *split_strategy("sefr_only"));
  const Tree weaker = grow_with(data, {{make_sefr_search}, {make_midpoint_search}});
  const Tree stronger = grow_with(data, {{make_sefr_search}, {make_winning_midpoint_search}});
  const Tree fallback = grow_with(
      data,
      {{make_sefr_search}, {make_winning_midpoint_search, FeatureSet::kAll, RunWhen::kIfNoneYet}});
  ASSERT_EQ(sefr.nodes.size(), 3U);
  EXPECT_NE(sefr.nodes[0].weights, (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(weaker.nodes[0].weights, sefr.nodes[0].weights);
  EXPECT_EQ(stronger.nodes[0].weights, (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(fallback.nodes[0].weights, sefr.nodes[0].weights);
}

TEST(SplitStrategyTest, TheTableHoldsTheFourModesAndMulti) {
  for (const std::string name : {"sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"}) {
    const std::optional<SplitStrategy> strategy = split_strategy(name);
    ASSERT_TRUE(strategy.has_value()) << name;
    // every mode runs SEFR first, over every feature, always
    EXPECT_EQ((*strategy)[0].make, &make_sefr_search) << name;
    EXPECT_EQ((*strategy)[0].when, RunWhen::kAlways) << name;
  }
  EXPECT_EQ(split_strategy("sefr_only")->size(), 1U);
  EXPECT_EQ((*split_strategy("axis_fallback"))[1].when, RunWhen::kIfNoneYet);
  EXPECT_EQ((*split_strategy("hybrid_sampled"))[1].features, FeatureSet::kSqrtSample);
  EXPECT_EQ((*split_strategy("hybrid"))[1].features, FeatureSet::kAll);
  EXPECT_FALSE(split_strategy("Hybrid").has_value());
  // "multi": the axis search on a sample, then the several-direction search, no full SEFR
  const std::optional<SplitStrategy> multi = split_strategy("multi");
  ASSERT_TRUE(multi.has_value());
  ASSERT_EQ(multi->size(), 2U);
  EXPECT_EQ((*multi)[0].make, &make_axis_search);
  EXPECT_EQ((*multi)[0].features, FeatureSet::kSqrtSample);
  EXPECT_EQ((*multi)[1].make, &make_multi_search);
  EXPECT_EQ((*multi)[1].features, FeatureSet::kAll);
  EXPECT_EQ(split_strategy_names(),
            (std::vector<std::string_view>{"sefr_only", "axis_fallback", "hybrid_sampled", "hybrid",
                                           "multi"}));
  // a stored code outside the four modes reads as hybrid_sampled
  EXPECT_EQ(split_strategy(static_cast<SplitMode>(7)).size(), 2U);
  EXPECT_EQ(split_strategy(static_cast<SplitMode>(7))[1].features, FeatureSet::kSqrtSample);
}

}  // namespace
}  // namespace ardentree
