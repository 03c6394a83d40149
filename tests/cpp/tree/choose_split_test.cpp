#include "tree/choose_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fixtures.h"

namespace ardentree {
namespace {

using fixtures::node_of;
using fixtures::NodeRows;

// The positive rows carry weight 0, so SEFR fails its class check; the axis split at 1.5
// (gain 0.5) is positive.
struct NoSefrCase {
  SplitMode mode;
  bool axis_expected;
};

class ChooseWithoutSefrTest : public ::testing::TestWithParam<NoSefrCase> {};

TEST_P(ChooseWithoutSefrTest, AxisOnlyWhereTheModeAllows) {
  const std::vector<double> x{0.0, 1.0, 2.0, 3.0};
  const NodeRows node = node_of({1.0, -1.0, -2.0, 1.0}, {0.0, 1.0, 1.0, 0.0});
  ASSERT_FALSE(fixtures::sefr_split(fixtures::matrix_of(x, 1), node, 0.0, 1).present());

  Mt19937 gen(0);
  const std::optional<SplitCandidate> split =
      fixtures::choose(fixtures::matrix_of(x, 1), node, /*reg_lambda=*/0.0,
                       /*min_samples_leaf=*/1, GetParam().mode, gen);
  ASSERT_EQ(split.has_value(), GetParam().axis_expected);
  if (split) {
    EXPECT_EQ(split->weights, std::vector<double>{1.0});
    EXPECT_EQ(split->threshold, 1.5);
    EXPECT_EQ(split->projection, x);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ChooseWithoutSefrTest,
                         ::testing::Values(NoSefrCase{SplitMode::sefr_only, false},
                                           NoSefrCase{SplitMode::axis_fallback, true},
                                           NoSefrCase{SplitMode::hybrid, true},
                                           // d = 1: k = 1, the single feature is searched
                                           NoSefrCase{SplitMode::hybrid_sampled, true}),
                         [](const ::testing::TestParamInfo<NoSefrCase>& p) {
                           return split_mode_name(static_cast<int32_t>(p.param.mode));
                         });

// Values ascending in node order with the positive class on top: the SEFR weight is
// positive, its sorted order is the node order, and both searches reach the same gain bit
// for bit. Equal gains keep the SEFR split in every mode.
TEST(ChooseSplitTest, EqualGainsChooseSefr) {
  const std::vector<double> x{0.0, 1.0, 2.0, 3.0};
  const NodeRows node = node_of({-1.0, -1.0, 1.0, 1.0});
  const SplitCandidate s = fixtures::sefr_split(fixtures::matrix_of(x, 1), node, 0.0, 1);
  const std::vector<int32_t> features{0};
  const SplitCandidate a = fixtures::axis_split(fixtures::matrix_of(x, 1), node, 0.0, 1, features);
  ASSERT_GT(s.weights[0], 0.0);
  ASSERT_EQ(s.gain, a.gain);

  for (SplitMode mode : {SplitMode::sefr_only, SplitMode::axis_fallback, SplitMode::hybrid,
                         SplitMode::hybrid_sampled}) {
    Mt19937 gen(0);
    const std::optional<SplitCandidate> split =
        fixtures::choose(fixtures::matrix_of(x, 1), node, 0.0, 1, mode, gen);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->weights, s.weights);
    EXPECT_EQ(split->threshold, s.threshold);
    EXPECT_EQ(split->projection, s.projection);
  }
}

// Row 0 is a barely negative row with a large feature 1: it pulls the SEFR direction little
// but lands at the far right of its projection, so SEFR cannot separate the classes while
// feature 0 can.
struct AxisBetterFixture {
  std::vector<double> x{0, 10,  //
                        1, 0,   //
                        2, 0,   //
                        3, 1,   //
                        4, 1,   //
                        5, 1};
  NodeRows node = node_of({-0.01, -1.0, -1.0, 1.0, 1.0, 1.0});
};

TEST(ChooseSplitTest, StrictlyBetterAxisWinsInHybridModes) {
  const AxisBetterFixture f;
  const SplitCandidate s = fixtures::sefr_split(fixtures::matrix_of(f.x, 2), f.node, 0.0, 1);
  const std::vector<int32_t> both{0, 1};
  const SplitCandidate a = fixtures::axis_split(fixtures::matrix_of(f.x, 2), f.node, 0.0, 1, both);
  ASSERT_TRUE(s.present());
  ASSERT_EQ(fixtures::feature_of(a), 0);
  ASSERT_GT(a.gain, s.gain);

  Mt19937 gen(0);
  const std::optional<SplitCandidate> hybrid =
      fixtures::choose(fixtures::matrix_of(f.x, 2), f.node, 0.0, 1, SplitMode::hybrid, gen);
  ASSERT_TRUE(hybrid.has_value());
  EXPECT_EQ(hybrid->weights, (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(hybrid->threshold, 2.5);
  EXPECT_EQ(hybrid->projection, (std::vector<double>{0, 1, 2, 3, 4, 5}));

  // axis_fallback keeps a present SEFR split, however good the axis split would be.
  const std::optional<SplitCandidate> fallback =
      fixtures::choose(fixtures::matrix_of(f.x, 2), f.node, 0.0, 1, SplitMode::axis_fallback, gen);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->weights, s.weights);
  EXPECT_EQ(gen, Mt19937(0));  // neither mode draws
}

// hybrid_sampled searches the first floor(sqrt(d)) entries of the shuffled list: replay the
// shuffle on a twin and compare with a direct search over those entries.
TEST(ChooseSplitTest, SampledModeSearchesTheShuffledPrefix) {
  // Four features, each separating the classes at a different point; SEFR is disabled by
  // zero-weight positive rows so that the axis candidate is always the answer.
  const int32_t d = 4;
  std::vector<double> x;
  const int32_t n = 12;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < d; ++j) x.push_back(static_cast<double>((i * (j + 3)) % n));
  }
  std::vector<double> g;
  std::vector<double> w;
  for (int32_t i = 0; i < n; ++i) {
    g.push_back(i % 3 == 0 ? 1.0 : -1.0 - 0.1 * i);
    w.push_back(i % 3 == 0 ? 0.0 : 1.0);
  }
  const NodeRows node = node_of(g, w);

  for (int32_t seed = 0; seed < 8; ++seed) {
    Mt19937 gen(seed);
    const std::optional<SplitCandidate> split =
        fixtures::choose(fixtures::matrix_of(x, d), node, 0.0, 1, SplitMode::hybrid_sampled, gen);

    Mt19937 twin(seed);
    std::vector<int32_t> features{0, 1, 2, 3};
    shuffle_indices(twin, features);
    const SplitCandidate a = fixtures::axis_split(fixtures::matrix_of(x, d), node, 0.0, 1,
                                                  std::span<const int32_t>(features.data(), 2));
    EXPECT_EQ(gen, twin);
    ASSERT_GE(fixtures::feature_of(a), 0);
    ASSERT_TRUE(split.has_value());
    std::vector<double> one_hot(4, 0.0);
    one_hot[static_cast<size_t>(fixtures::feature_of(a))] = 1.0;
    EXPECT_EQ(split->weights, one_hot) << "seed " << seed;
    EXPECT_EQ(split->threshold, a.threshold) << "seed " << seed;
  }
}

struct DrawCase {
  std::string name;
  int32_t d;
  std::vector<double> x;  // row-major, n x d
  std::vector<double> residual;
  int32_t min_samples_leaf;
};

class ChooseSplitDrawTest : public ::testing::TestWithParam<DrawCase> {};

// Exactly one shuffle of d entries per call in hybrid_sampled, whatever the node; no draw in
// any other mode.
TEST_P(ChooseSplitDrawTest, OneShuffleInSampledModeOnly) {
  const DrawCase& c = GetParam();
  const NodeRows node = node_of(c.residual);
  for (SplitMode mode : {SplitMode::sefr_only, SplitMode::axis_fallback, SplitMode::hybrid,
                         SplitMode::hybrid_sampled}) {
    Mt19937 gen(4);
    fixtures::choose(fixtures::matrix_of(c.x, c.d, node.size()), node, 0.0, c.min_samples_leaf,
                     mode, gen);
    Mt19937 twin(4);
    if (mode == SplitMode::hybrid_sampled) {
      std::vector<int32_t> features(static_cast<size_t>(c.d));
      shuffle_indices(twin, features);
    }
    EXPECT_EQ(gen, twin) << static_cast<int32_t>(mode);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseSplitDrawTest,
    ::testing::Values(
        DrawCase{"Splittable", 3, {0, 1, 2, 1, 0, 2, 2, 2, 0, 3, 1, 1}, {1, -1, 1, -1}, 1},
        // Too few rows for any threshold.
        DrawCase{"TooFewRows", 3, {0, 1, 2, 1, 0, 2}, {1, -1}, 5},
        // No feature varies: the SEFR search stops early.
        DrawCase{"ConstantFeatures", 3, {1, 1, 1, 1, 1, 1}, {1, -1}, 1},
        // Even length: a leading draw and one pair.
        DrawCase{"FourFeatures", 4, {0, 1, 2, 3, 3, 2, 1, 0}, {1, -1}, 1},
        // An empty list is shuffled: nothing is drawn and nothing searched.
        DrawCase{"NoFeatures", 0, {}, {1, -1}, 1}),
    [](const ::testing::TestParamInfo<DrawCase>& p) { return p.param.name; });

}  // namespace
}  // namespace ardentree
