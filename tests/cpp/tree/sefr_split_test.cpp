#include "tree/sefr_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/mt19937.h"
#include "fixtures.h"
#include "tree/sorted_order.h"
#include "tree/threshold_scan.h"

namespace ardentree {
namespace {

using fixtures::node_of;
using fixtures::NodeRows;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class SefrTwoRowsTest : public ::testing::TestWithParam<int32_t> {};

// One positive and one negative row: the direction points from the positive row (x = 0)
// to the negative one, and the threshold lies halfway between the two projections.
TEST_P(SefrTwoRowsTest, ThresholdHalfway) {
  const std::vector<double> x{0.0, 1.0};
  const NodeRows node = node_of({1.0, -1.0});
  const SplitCandidate c =
      fixtures::sefr_split(fixtures::matrix_of(x, /*d=*/1), node,
                           /*reg_lambda=*/0.0, /*min_samples_leaf=*/GetParam());
  // mu+ = 0, mu- = 1: u = -1 / ((1 + 0) + 1e-7), range 1.
  const double v = -1.0 / (1.0 + 1e-7);
  ASSERT_EQ(c.weights, std::vector<double>{v});
  ASSERT_EQ(c.projection, (std::vector<double>{0.0, v}));
  EXPECT_EQ(c.threshold, 0.5 * (v + 0.0));
  EXPECT_NEAR(c.gain, 2.0, 1e-9);
}

// min_samples_leaf of 0 or less behaves as 1.
INSTANTIATE_TEST_SUITE_P(MinLeaf, SefrTwoRowsTest, ::testing::Values(1, 0, -5));

struct AbsentCase {
  std::string name;
  std::vector<double> x;
  int32_t d;
  std::vector<double> residual;
  std::vector<double> weight;
  int32_t min_samples_leaf;
  double gain;
};

class SefrAbsentTest : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(SefrAbsentTest, NoCandidateAndNoError) {
  const AbsentCase& c = GetParam();
  const NodeRows node = node_of(c.residual, c.weight);
  const SplitCandidate s = fixtures::sefr_split(fixtures::matrix_of(c.x, c.d, node.size()), node,
                                                /*reg_lambda=*/0.0, c.min_samples_leaf);
  EXPECT_TRUE(std::isnan(s.threshold));
  EXPECT_EQ(s.gain, c.gain);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SefrAbsentTest,
    ::testing::Values(
        AbsentCase{"ConstantFeatures", {3, 7, 3, 7, 3, 7}, 2, {1, -1, 1}, {}, 1, -kInf},
        AbsentCase{"NoFeatures", {}, 0, {1, -1}, {}, 1, -kInf},
        // Both classes have the same mean: u = 0, every projection 0.
        AbsentCase{"AllProjectionsEqual", {0, 1, 0, 1}, 1, {1, 1, -1, -1}, {}, 1, -kInf},
        // The class check fails inside the guard; nothing escapes.
        AbsentCase{"ZeroWeightPositiveClass", {0, 1, 2}, 1, {1, -1, -1}, {0, 1, 1}, 1, -kInf},
        AbsentCase{"ZeroWeightNegativeClass", {0, 1, 2}, 1, {1, -1, -1}, {1, 0, 0}, 1, -kInf},
        // n = 2 * min_leaf - 1: no scan.
        AbsentCase{"TooFewRows", {0, 1, 2}, 1, {-1, 1, 1}, {}, 2, -kInf},
        // Only the middle threshold is admissible and its gain is exactly 0.
        AbsentCase{"BestGainExactlyZero", {0, 1, 2, 3}, 1, {1, -1, 1, -1}, {}, 2, 0.0}),
    [](const ::testing::TestParamInfo<AbsentCase>& p) { return p.param.name; });

// Feature 1 varies in the matrix but not among the node's rows: its weight is exactly 0.
TEST(SefrSplitTest, NodeConstantFeatureGetsZeroWeight) {
  const std::vector<double> x{0.0, 5.0,   // row 0
                              1.0, 5.0,   // row 1
                              0.0, 9.0};  // row 2, not in the node
  const NodeRows node = node_of({1.0, -1.0});
  const SplitCandidate c = fixtures::sefr_split(fixtures::matrix_of(x, /*d=*/2), node, 0.0, 1);
  ASSERT_FALSE(std::isnan(c.threshold));
  EXPECT_EQ(c.weights, (std::vector<double>{-1.0 / (1.0 + 1e-7), 0.0}));
}

// u is about 1 on both features. Feature 0 spans the smallest subnormal, so its weight
// overflows and is dropped; feature 1 spans 1e-5, so its weight (about 1e5) is limited.
TEST(SefrSplitTest, WeightClamps) {
  const std::vector<double> x{0.0, 0.0,       // row 0, negative
                              5e-324, 1e-5};  // row 1, positive
  const NodeRows node = node_of({-1.0, 1.0});
  const SplitCandidate c = fixtures::sefr_split(fixtures::matrix_of(x, /*d=*/2), node, 0.0, 1);
  ASSERT_FALSE(std::isnan(c.threshold));
  EXPECT_EQ(c.weights, (std::vector<double>{0.0, 10000.0}));
  EXPECT_EQ(c.projection, (std::vector<double>{0.0, 1e-5 * 10000.0}));
}

// Only rows in the node's list are read, through their row indices.
TEST(SefrSplitTest, ReadsRowsThroughTheRowList) {
  const std::vector<double> x{100.0, 1.0, -50.0, 0.0};
  NodeRows node = node_of({-1.0, 1.0});
  node.rows = {1, 3};
  const SplitCandidate c = fixtures::sefr_split(fixtures::matrix_of(x, /*d=*/1), node, 0.0, 1);
  ASSERT_FALSE(std::isnan(c.threshold));
  EXPECT_EQ(c.weights, std::vector<double>{-1.0 / (1.0 + 1e-7)});
  EXPECT_EQ(c.projection, (std::vector<double>{c.weights[0], 0.0}));
}

// A node of most of the matrix's rows is read in place, and once the matrix's fit-wide
// orders exist its feature ranges are read off them: the candidate must be the one the pass
// over its rows gives, bit for bit, with ties, zeros of both signs and long runs of equal
// values (which make the walks give up) in the data.
TEST(SefrSplitTest, RangesFromSortedOrdersMatchThePass) {
  constexpr int32_t kRows = 96;
  constexpr int32_t kFeatures = 5;
  Mt19937 gen(7);
  for (int trial = 0; trial < 6; ++trial) {
    std::vector<double> x(static_cast<size_t>(kRows) * kFeatures);
    for (int32_t r = 0; r < kRows; ++r) {
      const auto u = [&gen] { return static_cast<double>(gen.next32() % 1000) / 100.0 - 5.0; };
      double* row = x.data() + static_cast<size_t>(r) * kFeatures;
      row[0] = u();                                    // continuous
      row[1] = static_cast<double>(gen.next32() % 3);  // three values
      row[2] =
          gen.next32() % 2 == 0 ? ((gen.next32() & 1) != 0 ? -0.0 : 0.0) : -u() * u();  // zeros
      row[3] = gen.next32() % 4 == 0 ? u() - 6.0 : (r % 2 == 0 ? -0.0 : 0.0);  // a run at the top
      row[4] = trial % 2 == 0 ? u() : 1.0;  // constant in odd trials
    }
    NodeRows node;
    for (int32_t r = 0; r < kRows; ++r) {
      if ((gen.next32() % 5) == 0) continue;  // about 80% of the rows, ascending
      node.rows.push_back(r);
      node.residual.push_back(x[static_cast<size_t>(r) * kFeatures] > 0.0 ? 1.0 : -1.0);
    }
    node.hess.assign(node.rows.size(), 1.0);
    node.weight.assign(node.rows.size(), 1.0);

    const TrainingMatrix plain = fixtures::matrix_of(x, kFeatures);
    const TrainingMatrix sorted = fixtures::matrix_of(x, kFeatures);
    for (int32_t f = 0; f < kFeatures; ++f) sorted.sorted_feature(f);
    ASSERT_TRUE(sorted.every_feature_sorted());
    ASSERT_FALSE(plain.every_feature_sorted());
    const SplitCandidate want = fixtures::sefr_split(plain, node, 1.0, 1);
    const SplitCandidate got = fixtures::sefr_split(sorted, node, 1.0, 1);
    ASSERT_TRUE(want.present()) << "trial " << trial;
    const auto bits = [](const std::vector<double>& v) {
      std::vector<uint64_t> out;
      for (double d : v) out.push_back(std::bit_cast<uint64_t>(d));
      return out;
    };
    EXPECT_EQ(bits(got.widths), bits(want.widths)) << "trial " << trial;
    EXPECT_EQ(bits(got.weights), bits(want.weights)) << "trial " << trial;
    EXPECT_EQ(bits(got.projection), bits(want.projection)) << "trial " << trial;
    EXPECT_EQ(std::bit_cast<uint64_t>(got.threshold), std::bit_cast<uint64_t>(want.threshold));
  }
}

struct ScanCase {
  std::string name;
  std::vector<double> score;
  std::vector<double> residual;
  std::vector<double> weight;
  int32_t min_leaf;
  double best_in;
  bool replaced;
  double threshold;  // when replaced
  double gain;       // expected within 1e-9; -infinity or the running best exactly
};

class ScanThresholdsTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanThresholdsTest, BestThreshold) {
  const ScanCase& c = GetParam();
  const NodeRows node = node_of(c.residual, c.weight);
  ScanScratch scratch;
  const ThresholdScan scan =
      scan_thresholds(c.score, node, /*reg_lambda=*/0.0, c.min_leaf, c.best_in, scratch);
  EXPECT_EQ(scan.replaced, c.replaced);
  if (c.replaced) {
    EXPECT_EQ(scan.threshold, c.threshold);
    EXPECT_NEAR(scan.gain, c.gain, 1e-9);
  } else {
    EXPECT_TRUE(std::isnan(scan.threshold));
    EXPECT_EQ(scan.gain, c.best_in);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanThresholdsTest,
    ::testing::Values(
        // Sorted: 0.0 (g 1), 1.0 (g -1), NaN (g 5) last. A NaN placed first would put its 5
        // into GL and give gain 32/3 at the same threshold.
        ScanCase{"NaNSortsLast",
                 {1.0, kNaN, 0.0},
                 {-1, 5, 1},
                 {},
                 1,
                 -kInf,
                 true,
                 0.5,
                 1.0 + 8.0 - 25.0 / 3.0},
        // -0.0 and 0.0 are equal scores: no threshold between them.
        ScanCase{"NegativeZeroEqualsZero", {0.0, -0.0}, {1, -1}, {}, 1, -kInf, false, 0, 0},
        // The zero-weight middle row leaves GL and HL unchanged: equal gains at positions
        // 0 and 1, and the lower one wins.
        ScanCase{
            "TieKeepsLowerPosition", {0, 1, 2}, {1, 1, -1}, {1, 0, 1}, 1, -kInf, true, 0.5, 2.0},
        // The best cut (after the first row) leaves one row; min_leaf 2 forbids it.
        ScanCase{"MinLeafBothSides",
                 {0, 1, 2, 3},
                 {1, -1, -1, -1},
                 {},
                 2,
                 -kInf,
                 true,
                 1.5,
                 0.0 + 4.0 / 2.0 - 4.0 / 4.0},
        // GL^2 overflows: every gain is NaN or infinite and none is taken.
        ScanCase{"NonFiniteGainsSkipped", {0, 1, 2}, {1e200, -1, -1}, {}, 1, -kInf, false, 0, 0},
        // The caller's running best is replaced only by a strictly greater gain.
        ScanCase{"RunningBestKept", {0, 1}, {1, -1}, {}, 1, 100.0, false, 0, 0},
        ScanCase{"RunningBestBeaten", {0, 1}, {1, -1}, {}, 1, 1.0, true, 0.5, 2.0},
        // Scores in node order need not be sorted.
        ScanCase{"UnsortedInput", {3, 1, 2, 0}, {-1, 1, -1, 1}, {}, 1, -kInf, true, 1.5, 4.0}),
    [](const ::testing::TestParamInfo<ScanCase>& p) { return p.param.name; });

// The gain is parenthesised as GL^2/((lambda+HL)+1e-12) + GR^2/((D-HL)+1e-12) - G^2/D.
TEST(ScanThresholdsTest, GainFormulaWithLambda) {
  const NodeRows node = node_of({2.0, -1.0, -3.0});
  const std::vector<double> score{0.0, 1.0, 2.0};
  const double lambda = 0.75;
  ScanScratch scratch;
  const ThresholdScan scan = scan_thresholds(score, node, lambda, /*min_leaf=*/1, -kInf, scratch);
  const double G = (2.0 + -1.0) + -3.0;
  const double D = (lambda + 1e-12) + 3.0;
  const double expected = 2.0 * 2.0 / ((lambda + 1.0) + 1e-12) +
                          (G - 2.0) * (G - 2.0) / ((D - 1.0) + 1e-12) - G * G / D;
  ASSERT_TRUE(scan.replaced);
  EXPECT_EQ(scan.threshold, 0.5);
  EXPECT_EQ(scan.gain, expected);
}

}  // namespace
}  // namespace ardentree

namespace ardentree {
namespace {

// The scan against a brute force that scores every admissible threshold on its own, summing
// each side from scratch in sorted order: on small random inputs with ties, NaN scores,
// zero weights and a negative lambda, both must pick the same position with the same bits.
TEST(ScanThresholdsTest, MatchesBruteForceOverEveryThreshold) {
  Mt19937 gen(17);
  auto unit = [&gen] { return static_cast<double>(gen.next32()) / 4294967296.0; };
  for (int trial = 0; trial < 400; ++trial) {
    const size_t n = 2 + gen.next32() % 40;
    fixtures::NodeRows node;
    std::vector<double> score(n);
    for (size_t i = 0; i < n; ++i) {
      node.rows.push_back(static_cast<int32_t>(i));
      node.residual.push_back(2.0 * unit() - 1.0);
      node.hess.push_back(0.1 + unit());
      node.weight.push_back(gen.next32() % 7 == 0 ? 0.0 : unit());
      // Few distinct values, so that ties are common; now and then a NaN.
      score[i] = gen.next32() % 11 == 0 ? std::numeric_limits<double>::quiet_NaN()
                                        : static_cast<double>(gen.next32() % 9) - 4.0;
    }
    const double lambda = trial % 5 == 0 ? -0.05 : unit();
    const int32_t min_leaf = 1 + static_cast<int32_t>(gen.next32() % 4);
    ScanScratch scratch;
    const ThresholdScan scan = scan_thresholds(score, node, lambda, min_leaf, -kInf, scratch);

    std::vector<int32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](int32_t a, int32_t b) { return nan_last_less(score[a], score[b]); });
    auto gw = [&](size_t k) { return node.residual[order[k]] * node.weight[order[k]]; };
    auto wh = [&](size_t k) { return node.weight[order[k]] * node.hess[order[k]]; };
    double G = 0.0;
    double H = 0.0;
    for (size_t k = 0; k < n; ++k) {
      G += gw(k);
      H += wh(k);
    }
    const double D = (lambda + 1e-12) + H;
    bool found = false;
    double best = -kInf;
    double threshold = 0.0;
    for (size_t k = 0; k + 1 < n; ++k) {
      const int64_t left = static_cast<int64_t>(k) + 1;
      const int64_t right = static_cast<int64_t>(n) - left;
      const double here = score[order[k]];
      const double next = score[order[k + 1]];
      if (std::min(left, right) < min_leaf || !(next > here)) continue;
      double GL = 0.0;
      double HL = 0.0;
      for (size_t i = 0; i <= k; ++i) {
        GL += gw(i);
        HL += wh(i);
      }
      const double GR = G - GL;
      const double gain =
          GL * GL / ((lambda + HL) + 1e-12) + GR * GR / ((D - HL) + 1e-12) - G * G / D;
      if (std::isfinite(gain) && gain > best) {
        found = true;
        best = gain;
        threshold = 0.5 * (here + next);
      }
    }
    ASSERT_EQ(scan.replaced, found) << "trial " << trial;
    if (found) {
      EXPECT_EQ(std::bit_cast<uint64_t>(scan.gain), std::bit_cast<uint64_t>(best))
          << "trial " << trial;
      EXPECT_EQ(scan.threshold, threshold) << "trial " << trial;
    }
  }
}

}  // namespace
}  // namespace ardentree
