#include "tree/axis_split.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.h"

namespace ardentree {
namespace {

using fixtures::node_of;
using fixtures::NodeRows;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Values 1..20, residual +1 up to 10 and -1 above.
struct TwentyRows {
  std::vector<double> x;
  NodeRows node;
  TwentyRows() {
    std::vector<double> g;
    for (int32_t v = 1; v <= 20; ++v) {
      x.push_back(v);
      g.push_back(v <= 10 ? 1.0 : -1.0);
    }
    node = node_of(g);
  }
};

TEST(AxisSplitTest, TwentyValuesSplitAtTenAndAHalf) {
  const TwentyRows data;
  const std::vector<int32_t> features{0};
  const SplitCandidate a =
      fixtures::axis_split(fixtures::matrix_of(data.x, 1), data.node, /*reg_lambda=*/0.0,
                           /*min_samples_leaf=*/1, features);
  EXPECT_EQ(fixtures::feature_of(a), 0);
  EXPECT_EQ(a.threshold, 10.5);
  EXPECT_NEAR(a.gain, 100.0 / 10.0 + 100.0 / 10.0, 1e-9);
}

// 20 < 2 * 11: nothing is scanned.
TEST(AxisSplitTest, MinLeafElevenHasNoCandidate) {
  const TwentyRows data;
  const std::vector<int32_t> features{0};
  const SplitCandidate a = fixtures::axis_split(fixtures::matrix_of(data.x, 1), data.node, 0.0,
                                                /*min_samples_leaf=*/11, features);
  EXPECT_FALSE(a.present());
  EXPECT_TRUE(std::isnan(a.threshold));
  EXPECT_EQ(a.gain, -kInf);
}

// The node holds rows in a shuffled order; values are read through the row list.
TEST(AxisSplitTest, ReadsRowsThroughTheRowList) {
  TwentyRows data;
  std::vector<double> x(40, -7.0);  // every other row of the matrix is outside the node
  NodeRows node = data.node;
  for (int32_t i = 0; i < 20; ++i) {
    const int32_t row = (i * 7) % 20;
    node.rows[static_cast<size_t>(i)] = 2 * row + 1;
    node.residual[static_cast<size_t>(i)] = row < 10 ? 1.0 : -1.0;
    x[static_cast<size_t>(2 * row + 1)] = row + 1;
  }
  const std::vector<int32_t> features{0};
  const SplitCandidate a = fixtures::axis_split(fixtures::matrix_of(x, 1), node, 0.0, 1, features);
  EXPECT_EQ(fixtures::feature_of(a), 0);
  EXPECT_EQ(a.threshold, 10.5);
}

struct AxisCase {
  std::string name;
  std::vector<double> x;  // row-major, d = 2
  std::vector<double> residual;
  int32_t min_samples_leaf;
  std::vector<int32_t> features;
  int32_t feature;
  double threshold;
  double gain;  // for an absent candidate, exactly; else within 1e-9
};

class AxisCaseTest : public ::testing::TestWithParam<AxisCase> {};

TEST_P(AxisCaseTest, Candidate) {
  const AxisCase& c = GetParam();
  const NodeRows node = node_of(c.residual);
  const SplitCandidate a =
      fixtures::axis_split(fixtures::matrix_of(c.x, 2), node, 0.0, c.min_samples_leaf, c.features);
  EXPECT_EQ(fixtures::feature_of(a), c.feature);
  if (c.feature < 0) {
    EXPECT_TRUE(std::isnan(a.threshold));
    EXPECT_EQ(a.gain, c.gain);
  } else {
    EXPECT_EQ(a.threshold, c.threshold);
    EXPECT_NEAR(a.gain, c.gain, 1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AxisCaseTest,
    ::testing::Values(
        // Feature 0 is constant, feature 1 separates.
        AxisCase{"ConstantFeatureNeverSplits",
                 {4, 0, 4, 1, 4, 2, 4, 3},
                 {1, 1, -1, -1},
                 1,
                 {0},
                 -1,
                 0.0,
                 -kInf},
        AxisCase{"ConstantFeatureSkipped",
                 {4, 0, 4, 1, 4, 2, 4, 3},
                 {1, 1, -1, -1},
                 1,
                 {0, 1},
                 1,
                 1.5,
                 4.0},
        // Identical columns: the first listed feature wins the tie.
        AxisCase{
            "TieFirstListed", {0, 0, 1, 1, 2, 2, 3, 3}, {1, 1, -1, -1}, 1, {1, 0}, 1, 1.5, 4.0},
        AxisCase{"TieFirstListedOther",
                 {0, 0, 1, 1, 2, 2, 3, 3},
                 {1, 1, -1, -1},
                 1,
                 {0, 1},
                 0,
                 1.5,
                 4.0},
        // A later feature with a strictly greater gain replaces the running best.
        AxisCase{
            "LaterFeatureBetter", {0, 0, 2, 1, 1, 2, 3, 3}, {1, 1, -1, -1}, 1, {0, 1}, 1, 1.5, 4.0},
        // Duplicates: thresholds only between distinct values (1 | 2 here), at the midpoint.
        AxisCase{"DuplicateValues",
                 {1, 0, 1, 0, 1, 0, 2, 0},
                 {1, 1, -1, -1},
                 1,
                 {0},
                 0,
                 1.5,
                 1.0 / 3.0 + 1.0 - 0.0},
        // NaN values sort after every number and never get a threshold next to them.
        AxisCase{"NaNSortsLast",
                 {1, 0, kNaN, 0, 0, 0},
                 {-1, 5, 1},
                 1,
                 {0},
                 0,
                 0.5,
                 1.0 + 8.0 - 25.0 / 3.0},
        AxisCase{"EmptyList", {0, 0, 1, 1}, {1, -1}, 1, {}, -1, 0.0, -kInf},
        // The only admissible threshold has gain exactly 0.
        AxisCase{"GainZero", {0, 0, 1, 0, 2, 0, 3, 0}, {1, -1, 1, -1}, 2, {0}, -1, 0.0, 0.0},
        // A feature index outside [0, d) is ignored rather than read.
        AxisCase{"OutOfRangeFeatureIgnored", {0, 0, 1, 1}, {1, -1}, 1, {5, -1}, -1, 0.0, -kInf}),
    [](const ::testing::TestParamInfo<AxisCase>& p) { return p.param.name; });

}  // namespace
}  // namespace ardentree
