#include "tree/hist_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tree/bins.h"
#include "tree/histogram.h"

namespace ardentree {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// One row of a hand-made histogram: residual g (weight 1, hessian 1, grid exponent 0).
HistBin rows_of(int64_t count, int64_t g) {
  return HistBin{g > 0 ? g * count : 0, g < 0 ? -g * count : 0, count, count};
}

HistBin total_of(const HistBin* bins, size_t n) {
  HistBin t;
  for (size_t i = 0; i < n; ++i) t += bins[i];
  return t;
}

const HistScan kScan{/*reg_lambda=*/0.0, /*min_leaf=*/1, /*g_exp=*/0, /*h_exp=*/0};

TEST(ScanBins, SplitsWhereTheSignsChange) {
  // Residuals +1 in bins 0 and 1, -1 in bins 2 and 3: the threshold goes after bin 1.
  const std::vector<HistBin> bins = {rows_of(5, 1), rows_of(5, 1), rows_of(5, -1), rows_of(5, -1),
                                     HistBin{}};
  const HistBin total = total_of(bins.data(), bins.size());
  const BinSplit s = scan_bins(bins.data(), 4, total, kScan, -kInf, [](size_t) { return true; });
  EXPECT_EQ(s.last_left, 1);
  EXPECT_EQ(s.left, (HistBin{10, 0, 10, 10}));
  // The exact learner's gain: GL^2/HL + GR^2/HR - G^2/H with its guards.
  EXPECT_DOUBLE_EQ(s.gain, 100.0 / (10.0 + 1e-12) + 100.0 / ((20.0 + 1e-12 - 10.0) + 1e-12) - 0.0);
}

struct ScanCase {
  const char* name;
  std::vector<HistBin> bins;  // the value bins, then the missing bin
  int32_t min_leaf;
  int32_t expected;  // the last bin that goes left, -1 for none
};

class ScanRules : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanRules, PlaceThresholdsOnlyWhereAllowed) {
  const ScanCase& c = GetParam();
  const HistBin total = total_of(c.bins.data(), c.bins.size());
  HistScan scan = kScan;
  scan.min_leaf = c.min_leaf;
  const BinSplit s =
      scan_bins(c.bins.data(), c.bins.size() - 1, total, scan, -kInf, [](size_t) { return true; });
  EXPECT_EQ(s.last_left, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    HistSplit, ScanRules,
    ::testing::Values(
        // Rows of the missing bin never make a side of their own: no threshold after the last
        // value bin holding rows.
        ScanCase{"missing_alone", {rows_of(5, 1), HistBin{}, rows_of(5, -1)}, 1, -1},
        // An empty bin is never the last to go left: its threshold is its non-empty
        // predecessor's.
        ScanCase{"empty_bin", {rows_of(5, 1), HistBin{}, rows_of(5, -1), HistBin{}}, 1, 0},
        // Each side keeps min_leaf rows.
        ScanCase{"min_leaf", {rows_of(2, 1), rows_of(8, 1), rows_of(6, -1), HistBin{}}, 6, 1},
        ScanCase{"too_few", {rows_of(4, 1), rows_of(4, -1), HistBin{}}, 5, -1}),
    [](const ::testing::TestParamInfo<ScanCase>& p) { return std::string(p.param.name); });

TEST(AxisSplit, FirstFeatureWinsEqualGainsAndUsesTheBinsUpperCut) {
  BinCuts bins;
  bins.features.push_back(feature_bins({1.0, 2.0}, 255));
  bins.features.push_back(feature_bins({10.0, 20.0}, 255));
  const HistLayout layout = hist_layout(bins);
  // Both features separate the signs the same way.
  Histogram hist = {rows_of(5, 1), rows_of(5, -1), HistBin{},
                    rows_of(5, 1), rows_of(5, -1), HistBin{}};
  const HistBin total = total_of(hist.data(), 3);
  const AxisSplit a = best_axis_split(hist, layout, bins, total, kScan);
  EXPECT_EQ(a.feature, 0);
  EXPECT_EQ(a.bin, 0);
  EXPECT_EQ(a.threshold, 1.5);
  EXPECT_GT(a.gain, 0.0);
}

TEST(SefrDirection, WeighsEachFeatureByItsClassMeans) {
  // Feature 0: positive rows at its top bin, negative at its bottom: scaled means 1 and 0, so
  // u = 1 / (1 + 1e-7) and the weight is u / width. Feature 1 holds every row in one bin.
  BinCuts bins;
  bins.features.push_back(feature_bins({0.0, 4.0}, 255));
  bins.features.push_back(feature_bins({7.0}, 255));
  const HistLayout layout = hist_layout(bins);
  HistBin both = rows_of(3, -1);
  both += rows_of(3, 1);
  const Histogram hist = {rows_of(3, -1), rows_of(3, 1), HistBin{}, both, HistBin{}};
  const HistBin total = total_of(hist.data(), 3);
  const HistSefr s = sefr_direction(hist, layout, bins, total);
  ASSERT_TRUE(s.present);
  EXPECT_EQ(s.weights[0], (1.0 / (1.0 + 1e-7)) / 4.0);
  EXPECT_EQ(s.weights[1], 0.0);
  EXPECT_EQ(s.widths, (std::vector<double>{4.0, 1.0}));
}

TEST(ProjectionSplit, ThresholdLiesBetweenTheNeighbouringProjections) {
  ProjectionHistogram h(3);
  h.bins = {rows_of(4, 1), rows_of(4, -1), rows_of(4, -1), HistBin{}};
  h.low = {-3.0, 1.0, 2.5};
  h.high = {-1.0, 2.0, 3.0};
  const HistBin total = total_of(h.bins.data(), h.bins.size());
  const ProjectionSplit s = best_projection_split(h, total, kScan);
  EXPECT_EQ(s.bin, 0);
  EXPECT_EQ(s.threshold, 0.0);  // halfway between -1 and 1
  // Next to an infinite projection no threshold is placed.
  h.high[0] = -kInf;
  h.low[0] = -kInf;
  const ProjectionSplit t = best_projection_split(h, total, kScan);
  EXPECT_NE(t.bin, 0);
}

TEST(LeafValue, IsTheNewtonStepLimitedAsAsked) {
  const HistBin sums{6, 2, 8, 8};  // sum g*w = 4, sum w*h = 8
  EXPECT_EQ(hist_leaf_value(sums, kScan, std::nullopt), 4.0 / ((8.0 + 0.0) + 1e-10));
  const HistScan coarse{0.0, 1, /*g_exp=*/-4, /*h_exp=*/0};  // each g unit is 16
  EXPECT_EQ(hist_leaf_value(sums, coarse, 2.0), 2.0);
}

}  // namespace
}  // namespace ardentree
