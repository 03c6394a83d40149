#include "tree/axis_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/mt19937.h"
#include "fixtures.h"
#include "tree/sorted_order.h"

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

// The best split by brute force: every feature's node positions sorted stably by
// nan_last_less on the axis score, node totals in node order, each admissible threshold
// scored with its sides summed from scratch in sorted order.
struct BruteForceSplit {
  int32_t feature = -1;
  double gain = -kInf;
  double threshold = 0.0;
};

BruteForceSplit brute_force_axis_split(const TrainingMatrix& X, const NodeRows& node, double lambda,
                                       int32_t min_leaf) {
  const size_t n = node.rows.size();
  auto gw = [&](size_t i) { return node.residual[i] * node.weight[i]; };
  auto wh = [&](size_t i) { return node.weight[i] * node.hess[i]; };
  double G = 0.0;
  double H = 0.0;
  for (size_t i = 0; i < n; ++i) {
    G += gw(i);
    H += wh(i);
  }
  const double D = (lambda + 1e-12) + H;
  BruteForceSplit best;
  for (int32_t f = 0; f < X.n_features(); ++f) {
    std::vector<double> score(n);
    for (size_t i = 0; i < n; ++i) score[i] = X.axis_score(node.rows[i], f);
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return nan_last_less(score[a], score[b]); });
    for (size_t k = 0; k + 1 < n; ++k) {
      const int64_t left = static_cast<int64_t>(k) + 1;
      const int64_t right = static_cast<int64_t>(n) - left;
      const double here = score[order[k]];
      const double next = score[order[k + 1]];
      if (std::min(left, right) < min_leaf || !nan_last_less(here, next) || std::isnan(next)) {
        continue;
      }
      double GL = 0.0;
      double HL = 0.0;
      for (size_t i = 0; i <= k; ++i) {
        GL += gw(order[i]);
        HL += wh(order[i]);
      }
      const double GR = G - GL;
      const double gain =
          GL * GL / ((lambda + HL) + 1e-12) + GR * GR / ((D - HL) + 1e-12) - G * G / D;
      if (std::isfinite(gain) && gain > best.gain) best = {f, gain, 0.5 * (here + next)};
    }
  }
  return best;
}

// A node's sorted order comes from the whole matrix's order, from the rows picked out of
// the fit-wide order (node rows ascending or shuffled) or from the node's own sort: on
// random matrices with many ties, signed zeros, NaN and infinities, every source must give
// the brute force's split, bit for bit.
TEST(AxisSplitTest, EveryOrderSourceMatchesBruteForce) {
  Mt19937 gen(23);
  for (int trial = 0; trial < 60; ++trial) {
    const int32_t n_rows = 40 + static_cast<int32_t>(gen.next32() % 200);
    const int32_t d = 1 + static_cast<int32_t>(gen.next32() % 3);
    std::vector<double> x(static_cast<size_t>(n_rows) * static_cast<size_t>(d));
    for (double& v : x) {
      const uint32_t kind = gen.next32() % 40;
      v = kind == 0 ? kNaN : kind == 1 ? kInf : kind == 2 ? -0.0 : (gen.next32() % 7) - 3.0;
    }
    const TrainingMatrix X = fixtures::matrix_of(x, d);
    // One search for the whole trial, so that the fit-wide orders and the node set are reused.
    AxisSearch search(X);
    for (int node_kind = 0; node_kind < 5; ++node_kind) {
      std::vector<int32_t> rows(static_cast<size_t>(n_rows));
      for (int32_t r = 0; r < n_rows; ++r) rows[static_cast<size_t>(r)] = r;
      shuffle_indices(gen, rows);
      // 0: every row in order; 1: a large ascending subset; 2: a large shuffled subset;
      // 3: a subset far smaller than the matrix, which sorts itself; 4: a large subset that
      // repeats rows, which no set of rows can stand for.
      const size_t keep = node_kind == 0   ? rows.size()
                          : node_kind == 3 ? 2 + gen.next32() % 3
                                           : rows.size() / 2 + gen.next32() % (rows.size() / 3);
      rows.resize(keep);
      if (node_kind <= 1 || node_kind == 3) std::sort(rows.begin(), rows.end());
      if (node_kind == 4) {
        for (size_t i = 0; i < keep; i += 5) rows[i] = rows[keep - 1 - i];
      }
      NodeRows node;
      for (const int32_t r : rows) {
        node.rows.push_back(r);
        // Values whose sums round, so that a change in the order of additions shows.
        node.residual.push_back(static_cast<double>(gen.next32()) / 4294967296.0 - 0.5);
        node.hess.push_back(0.1 + static_cast<double>(gen.next32()) / 4294967296.0);
        node.weight.push_back(gen.next32() % 6 == 0 ? 0.0 : 1.0);
      }
      const int32_t min_leaf = 1 + static_cast<int32_t>(gen.next32() % 3);
      const double lambda = 0.5;
      Mt19937 unused(0);
      SplitCandidate c =
          search.find(node, fixtures::all_features(d), SearchContext{lambda, min_leaf, unused});
      const BruteForceSplit expected = brute_force_axis_split(X, node, lambda, min_leaf);
      const std::string where =
          "trial " + std::to_string(trial) + " node " + std::to_string(node_kind);
      EXPECT_EQ(std::bit_cast<uint64_t>(c.gain), std::bit_cast<uint64_t>(expected.gain)) << where;
      if (expected.gain > 0.0) {
        EXPECT_EQ(fixtures::feature_of(c), expected.feature) << where;
        EXPECT_EQ(c.threshold, expected.threshold) << where;
      }
      search.recycle(std::move(c));
    }
  }
}

}  // namespace
}  // namespace ardentree
