#include "tree/grow_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "common/mt19937.h"
#include "fixtures.h"
#include "tree/tree_learner.h"

namespace ardentree {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Training data of one tree; every per-row array has one entry per matrix row.
struct Data {
  std::vector<double> x;  // row-major, n x d
  int32_t d = 1;
  std::vector<double> residual;
  std::vector<double> prob;
  std::vector<double> weight;

  int32_t n() const { return static_cast<int32_t>(residual.size()); }
  std::vector<int32_t> all_rows() const {
    std::vector<int32_t> rows(static_cast<size_t>(n()));
    std::iota(rows.begin(), rows.end(), 0);
    return rows;
  }
};

// One feature, values as given; unit weights and probabilities 0.5.
Data one_feature(std::vector<double> values, std::vector<double> residual) {
  Data data;
  data.x = std::move(values);
  data.residual = std::move(residual);
  data.prob.assign(data.residual.size(), 0.5);
  data.weight.assign(data.residual.size(), 1.0);
  return data;
}

struct GrowOptions {
  int32_t max_depth = 3;
  int32_t min_samples_leaf = 10;
  int32_t min_samples_split = 2;
  double reg_lambda = 0.0;
  bool is_regression = true;
  SplitMode split_mode = SplitMode::hybrid_sampled;
};

// The second-order weights and leaf limit the two losses give: h = 1 and no limit for squared
// error; h = max(1e-10, p * (1 - p)) and leaves within +-20 for the logistic losses.
Tree grow(const Data& data, const std::vector<int32_t>& rows, const GrowOptions& o, Mt19937& gen) {
  std::vector<double> hess(data.prob.size(), 1.0);
  if (!o.is_regression) {
    for (size_t i = 0; i < hess.size(); ++i) {
      hess[i] = std::max(1e-10, (1.0 - data.prob[i]) * data.prob[i]);
    }
  }
  const TreeConfig config{o.reg_lambda,
                          o.max_depth,
                          o.min_samples_leaf,
                          o.min_samples_split,
                          split_strategy(o.split_mode),
                          o.is_regression ? std::nullopt : std::optional<double>(20.0)};
  return grow_tree(TrainingMatrix(data.x.data(), data.n(), data.d), data.residual.data(),
                   hess.data(), data.weight.data(), rows, config, gen);
}

Tree grow(const Data& data, const GrowOptions& o) {
  Mt19937 gen(0);
  return grow(data, data.all_rows(), o, gen);
}

bool same_bits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

void expect_identical(const Tree& a, const Tree& b) {
  ASSERT_EQ(a.root, b.root);
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const TreeNode& p = a.nodes[i];
    const TreeNode& q = b.nodes[i];
    EXPECT_EQ(p.is_leaf, q.is_leaf) << "node " << i;
    EXPECT_TRUE(same_bits(p.value, q.value)) << "node " << i;
    EXPECT_TRUE(same_bits(p.bias, q.bias)) << "node " << i;
    EXPECT_EQ(p.left, q.left) << "node " << i;
    EXPECT_EQ(p.right, q.right) << "node " << i;
    ASSERT_EQ(p.weights.size(), q.weights.size()) << "node " << i;
    for (size_t j = 0; j < p.weights.size(); ++j) {
      EXPECT_TRUE(same_bits(p.weights[j], q.weights[j])) << "node " << i << " weight " << j;
    }
  }
}

// Checks the learner's invariants and returns the number of splits. Nodes are visited
// depth-first, left before right, which is the order they were processed in; the k-th
// internal node in that order must own the k-th appended pair (2k + 1, 2k + 2).
int32_t check_invariants(const Tree& tree, int32_t d, int32_t max_depth) {
  EXPECT_EQ(tree.root, 0);
  EXPECT_EQ(tree.nodes.size() % 2, 1U);
  struct Visit {
    int32_t node;
    int32_t depth;
  };
  std::vector<Visit> stack{{0, 0}};
  int32_t splits = 0;
  size_t visited = 0;
  while (!stack.empty()) {
    const Visit v = stack.back();
    stack.pop_back();
    ++visited;
    const TreeNode& node = tree.nodes.at(static_cast<size_t>(v.node));
    if (node.is_leaf) {
      EXPECT_LE(v.depth, max_depth);
      EXPECT_TRUE(node.weights.empty());
      EXPECT_EQ(node.bias, 0.0);
      EXPECT_EQ(node.left, -1);
      EXPECT_EQ(node.right, -1);
      continue;
    }
    EXPECT_LT(v.depth, max_depth);
    EXPECT_EQ(node.left, 2 * splits + 1) << "node " << v.node;
    EXPECT_EQ(node.right, 2 * splits + 2) << "node " << v.node;
    EXPECT_EQ(node.value, 0.0);
    EXPECT_EQ(node.weights.size(), static_cast<size_t>(d));
    for (double w : node.weights) EXPECT_TRUE(std::isfinite(w));
    EXPECT_TRUE(std::isfinite(node.bias));
    ++splits;
    stack.push_back({node.right, v.depth + 1});
    stack.push_back({node.left, v.depth + 1});
  }
  EXPECT_EQ(visited, tree.nodes.size());
  return splits;
}

// n rows x d features from a fixed generator, a few NaN cells, residuals driven by a mix of
// features so that both oblique and axis splits have work; classification residuals are
// indicator minus probability.
Data noisy_data(int32_t n, int32_t d, bool classification) {
  Mt19937 source(123);
  auto unit = [&source] { return static_cast<double>(source.next32()) / 4294967296.0; };
  Data data;
  data.d = d;
  data.x.resize(static_cast<size_t>(n) * static_cast<size_t>(d));
  for (double& v : data.x) v = 4.0 * unit() - 2.0;
  // NaN cells in features the residuals do not depend on.
  data.x[static_cast<size_t>(d) * 1 + 4] = kNaN;
  data.x[static_cast<size_t>(d) * 11 + 5] = kNaN;
  for (int32_t i = 0; i < n; ++i) {
    const double* x = data.x.data() + static_cast<size_t>(i) * static_cast<size_t>(d);
    const double signal = x[0] - 0.5 * x[1] + (x[2] > 0.3 ? 1.0 : -0.7) + 0.3 * unit();
    if (classification) {
      const double p = 0.2 + 0.6 * unit();
      data.prob.push_back(p);
      data.residual.push_back((signal > 0.0 ? 1.0 : 0.0) - p);
    } else {
      data.prob.push_back(1.0);
      data.residual.push_back(signal);
    }
    data.weight.push_back(0.5 + unit());
  }
  return data;
}

TEST(GrowTreeTest, EmptyRowListGivesSingleZeroLeaf) {
  const Data data = one_feature({1.0, 2.0}, {1.0, -1.0});
  Mt19937 gen(0);
  const Tree tree = grow(data, /*rows=*/{}, GrowOptions{}, gen);
  ASSERT_EQ(tree.nodes.size(), 1U);
  EXPECT_EQ(tree.root, 0);
  EXPECT_TRUE(tree.nodes[0].is_leaf);
  EXPECT_EQ(tree.nodes[0].value, 0.0);
  EXPECT_EQ(gen, Mt19937(0));
}

// Twenty rows with values 0..19: residual -1 below 10 and +2 from 10 on, one clean split
// at 9.5 that the default min_samples_leaf of 10 just allows.
Data twenty_rows() {
  Data data = one_feature({}, {});
  for (int32_t i = 0; i < 20; ++i) {
    data.x.push_back(i);
    data.residual.push_back(i < 10 ? -1.0 : 2.0);
  }
  data.prob.assign(20, 0.5);
  data.weight.assign(20, 1.0);
  return data;
}

struct StopCase {
  std::string name;
  GrowOptions options;
  int32_t rows;           // the first `rows` rows of twenty_rows()
  double zero_negatives;  // 1: residuals below zero become 0
  bool zero_weights;
  size_t nodes;
  double root_value;  // checked when the root stays a leaf
};

class GrowTreeStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(GrowTreeStopTest, RootLeafOrSplit) {
  const StopCase& c = GetParam();
  Data data = twenty_rows();
  for (double& g : data.residual) {
    if (c.zero_negatives != 0.0 && g < 0.0) g = 0.0;
  }
  if (c.zero_weights) data.weight.assign(20, 0.0);
  std::vector<int32_t> rows(static_cast<size_t>(c.rows));
  std::iota(rows.begin(), rows.end(), 0);
  for (SplitMode mode : {SplitMode::sefr_only, SplitMode::axis_fallback, SplitMode::hybrid,
                         SplitMode::hybrid_sampled}) {
    GrowOptions options = c.options;
    options.split_mode = mode;
    Mt19937 gen(0);
    const Tree tree = grow(data, rows, options, gen);
    ASSERT_EQ(tree.nodes.size(), c.nodes) << static_cast<int32_t>(mode);
    // The root exists at depth 0 even when max_depth is negative.
    check_invariants(tree, data.d, std::max(0, options.max_depth));
    if (c.nodes == 1) {
      EXPECT_EQ(tree.nodes[0].value, c.root_value);
    }
  }
}

GrowOptions with_depth(int32_t depth) {
  GrowOptions o;
  o.max_depth = depth;
  return o;
}
GrowOptions with_min_split(int32_t min_split) {
  GrowOptions o;
  o.min_samples_split = min_split;
  return o;
}
GrowOptions with_min_leaf(int32_t min_leaf) {
  GrowOptions o;
  o.min_samples_leaf = min_leaf;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrowTreeStopTest,
    ::testing::Values(
        // Splits once; both children are sign-pure and stay leaves.
        StopCase{"Splits", GrowOptions{}, 20, 0.0, false, 3, 0.0},
        // The leaf value is the Newton step over all listed rows: 10 / (20 + 1e-10).
        StopCase{"DepthZero", with_depth(0), 20, 0.0, false, 1, 10.0 / (20.0 + 1e-10)},
        StopCase{"DepthNegative", with_depth(-3), 20, 0.0, false, 1, 10.0 / (20.0 + 1e-10)},
        StopCase{"FewerThanMinSplit", with_min_split(21), 20, 0.0, false, 1, 10.0 / (20.0 + 1e-10)},
        // min_samples_leaf 10 needs 20 rows whatever min_samples_split says.
        StopCase{"NineteenRowsMinLeafTen", with_min_split(0), 19, 0.0, false, 1,
                 8.0 / (19.0 + 1e-10)},
        StopCase{"MinLeafHuge", with_min_leaf(std::numeric_limits<int32_t>::max()), 20, 0.0, false,
                 1, 10.0 / (20.0 + 1e-10)},
        // No negative residual: pure node.
        StopCase{"NoNegativeResidual", GrowOptions{}, 20, 1.0, false, 1, 20.0 / (20.0 + 1e-10)},
        // All weights zero: no residual mass; 0 / (0 + 1e-10).
        StopCase{"ZeroWeights", GrowOptions{}, 20, 0.0, true, 1, 0.0}),
    [](const ::testing::TestParamInfo<StopCase>& p) { return p.param.name; });

struct LeafCase {
  std::string name;
  bool is_regression;
  double residual;
  double prob;
  double reg_lambda;
  double expected;
};

class MakeLeafTest : public ::testing::TestWithParam<LeafCase> {};

// Two identical rows; max_depth 0 makes the root a leaf.
TEST_P(MakeLeafTest, LeafValue) {
  const LeafCase& c = GetParam();
  Data data = one_feature({0.0, 1.0}, {c.residual, c.residual});
  data.prob.assign(2, c.prob);
  GrowOptions o;
  o.max_depth = 0;
  o.is_regression = c.is_regression;
  o.reg_lambda = c.reg_lambda;
  const Tree tree = grow(data, o);
  ASSERT_EQ(tree.nodes.size(), 1U);
  EXPECT_TRUE(same_bits(tree.nodes[0].value, c.expected)) << tree.nodes[0].value;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeLeafTest,
    ::testing::Values(
        LeafCase{"Regression", true, 0.5, 0.3, 1.0, 1.0 / ((2.0 + 1.0) + 1e-10)},
        // Regression is never limited, even when lambda nearly cancels the weights.
        LeafCase{"RegressionUnlimited", true, 1.0, 0.5, -2.0, 2.0 / 1e-10},
        // h = (1 - 0.5) * 0.5 = 0.25 per row.
        LeafCase{"Classification", false, 0.5, 0.5, 0.0, 1.0 / (0.5 + 1e-10)},
        // p = 0 floors h at 1e-10: 2 / 3e-10 is limited to 20.
        LeafCase{"ClassificationUpperLimit", false, 1.0, 0.0, 0.0, 20.0},
        LeafCase{"ClassificationLowerLimit", false, -1.0, 0.0, 0.0, -20.0},
        // A NaN value lands on +20, not -20.
        LeafCase{"ClassificationNaNToUpper", false, kNaN, 0.5, 0.0, 20.0},
        // A NaN probability takes the hessian floor (it must not make the value NaN -> +20).
        LeafCase{"NaNProbabilityFloorsHessian", false, -1.0, kNaN, 0.0, -20.0},
        // lambda -0.5 zeroes (0.5 + lambda), leaving 1e-10: limited.
        LeafCase{"ClassificationZeroDenominator", false, 0.5, 0.5, -0.5, 20.0}),
    [](const ::testing::TestParamInfo<LeafCase>& p) { return p.param.name; });

// u = (mu+ - mu-) / (mu+ + mu- + 1e-7) for two rows one unit apart: mu+ = 0, mu- = 1 when the
// positive row is the lower one, and the other way round.
const double kUnitDirection = 1.0 / (1.0 + 1e-7);

struct BiasCase {
  std::string name;
  std::vector<double> values;
  std::vector<double> residual;
  SplitMode mode;
  double bias;
};

class GrowTreeBiasTest : public ::testing::TestWithParam<BiasCase> {};

// Two rows, one stump. Whatever the scale, the stored bias routes each training row to the
// leaf that was fitted to it: prediction and training divide the rows the same way.
TEST_P(GrowTreeBiasTest, StoredBiasRoutesTheTrainingRows) {
  const BiasCase& c = GetParam();
  const Data data = one_feature(c.values, c.residual);
  GrowOptions o;
  o.max_depth = 1;
  o.min_samples_leaf = 1;
  o.split_mode = c.mode;
  const Tree tree = grow(data, o);
  ASSERT_EQ(tree.nodes.size(), 3U);
  EXPECT_TRUE(same_bits(tree.nodes[0].bias, c.bias)) << tree.nodes[0].bias;
  const std::vector<double> leaf = evaluate_tree(tree, data.x.data(), 2, 1);
  EXPECT_EQ(leaf[0], c.residual[0] / (1.0 + 1e-10));
  EXPECT_EQ(leaf[1], c.residual[1] / (1.0 + 1e-10));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrowTreeBiasTest,
    ::testing::Values(
        // Projections near -1e12 (a negative direction): the threshold is their midpoint and
        // is stored exactly, not limited to 1e6.
        BiasCase{"LargeNegativeThresholdKept",
                 {1e12, 1e12 + 1.0},
                 {1.0, -1.0},
                 SplitMode::sefr_only,
                 -(0.5 * ((1e12 + 1.0) * -kUnitDirection + 1e12 * -kUnitDirection))},
        BiasCase{"LargePositiveThresholdKept",
                 {1e12, 1e12 + 1.0},
                 {-1.0, 1.0},
                 SplitMode::sefr_only,
                 -(0.5 * (1e12 * kUnitDirection + (1e12 + 1.0) * kUnitDirection))},
        // An axis split between 1 and +infinity: the midpoint is infinite, so the stored bias
        // is the finite bound -1e6, and the infinite row still goes right.
        BiasCase{"InfiniteThresholdBounded",
                 {1.0, std::numeric_limits<double>::infinity()},
                 {-1.0, 1.0},
                 SplitMode::axis_fallback,
                 -1000000.0},
        // Projections +v and -v: the threshold is +0.0 and the bias -0.0.
        BiasCase{"ZeroThresholdKeepsSign", {-1.0, 1.0}, {1.0, -1.0}, SplitMode::sefr_only, -0.0}),
    [](const ::testing::TestParamInfo<BiasCase>& p) { return p.param.name; });

// SEFR sees the NaN row and drops the feature; the axis fallback places NaN values after every
// number, and the partition must send that row right, as evaluation does.
TEST(GrowTreeTest, NaNValueGoesRight) {
  const Data data = one_feature({0.0, 1.0, kNaN, 2.0, 3.0}, {-1.0, -1.0, 1.0, 1.0, 1.0});
  GrowOptions o;
  o.max_depth = 1;
  o.min_samples_leaf = 1;
  o.split_mode = SplitMode::axis_fallback;
  const Tree tree = grow(data, o);
  ASSERT_EQ(tree.nodes.size(), 3U);
  EXPECT_EQ(tree.nodes[0].weights, std::vector<double>{1.0});
  EXPECT_EQ(tree.nodes[0].bias, -1.5);
  EXPECT_EQ(tree.nodes[1].value, -2.0 / (2.0 + 1e-10));
  EXPECT_EQ(tree.nodes[2].value, 3.0 / (3.0 + 1e-10));
}

struct ModeCase {
  SplitMode mode;
  bool is_regression;
};

class GrowTreeModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(GrowTreeModeTest, InvariantsAndDeterminism) {
  const ModeCase c = GetParam();
  const Data data = noisy_data(/*n=*/400, /*d=*/6, !c.is_regression);
  GrowOptions o;
  o.max_depth = 4;
  o.min_samples_leaf = 3;
  o.is_regression = c.is_regression;
  o.split_mode = c.mode;
  o.reg_lambda = 0.5;

  // A generator that has already been used, as in a later iteration of a fit.
  Mt19937 first(9);
  for (int32_t i = 0; i < 1000; ++i) first.next32();
  Mt19937 second = first;
  const Mt19937 before = first;

  // Subsampled, shuffled row order, as the boosting loops pass it.
  std::vector<int32_t> rows = sample_rows(first, data.n(), 0.8);
  second = first;
  const Mt19937 after_rows = first;

  const Tree a = grow(data, rows, o, first);
  const Tree b = grow(data, rows, o, second);
  expect_identical(a, b);
  EXPECT_EQ(first, second);
  // Only hybrid_sampled draws.
  if (c.mode == SplitMode::hybrid_sampled) {
    EXPECT_NE(first, after_rows);
  } else {
    EXPECT_EQ(first, after_rows);
  }
  EXPECT_NE(before, after_rows);

  const int32_t splits = check_invariants(a, data.d, o.max_depth);
  EXPECT_GE(splits, 7);  // the data supports a well-grown tree
  EXPECT_EQ(a.nodes.size(), static_cast<size_t>(2 * splits + 1));
  for (const TreeNode& node : a.nodes) {
    if (node.is_leaf && !c.is_regression) {
      EXPECT_LE(std::fabs(node.value), 20.0);
    }
  }
}

// A learner grows the same tree on every row whether it is handed the rows' values or has
// them written into its own arrays, tree after tree (the second tree reuses arrays the first
// divided).
TEST_P(GrowTreeModeTest, EveryRowFromTheLearnersOwnArraysIsTheSameTree) {
  const ModeCase c = GetParam();
  const Data data = noisy_data(/*n=*/400, /*d=*/6, !c.is_regression);
  const TrainingMatrix X(data.x.data(), data.n(), data.d);
  const TreeConfig config{0.5, 4, 3, 2, split_strategy(c.mode), std::nullopt};
  const std::vector<double> hess(data.prob.size(), 1.0);
  TreeLearner given(X, config);
  TreeLearner own(X, config);
  Mt19937 first(4);
  Mt19937 second(4);
  for (int tree = 0; tree < 2; ++tree) {
    const Tree a =
        given.grow(data.residual.data(), hess.data(), data.weight.data(), data.all_rows(), first);
    const TreeLearner::Inputs inputs = own.inputs_for_every_row();
    std::copy(data.residual.begin(), data.residual.end(), inputs.residual);
    std::copy(hess.begin(), hess.end(), inputs.hess);
    const Tree b = own.grow_on_every_row(data.weight.data(), second);
    expect_identical(a, b);
    EXPECT_GE(check_invariants(b, data.d, 4), 1);
  }
  EXPECT_EQ(first, second);
}

// The leaves divide the listed rows among themselves exactly as prediction routes them, and
// each leaf's value is make_leaf over exactly its rows, in the order they were listed: a
// learner that fitted a leaf to rows prediction sends elsewhere fails here.
TEST_P(GrowTreeModeTest, LeavesAreFittedToTheRowsPredictionSendsThem) {
  const ModeCase c = GetParam();
  Data data = noisy_data(/*n=*/400, /*d=*/6, !c.is_regression);
  // Holes and infinities in unused features: their rows score NaN on every axis split.
  for (size_t r = 0; r < 400; r += 13) data.x[r * 6 + 5] = r % 2 == 0 ? kNaN : kInf;
  GrowOptions o;
  o.max_depth = 4;
  o.min_samples_leaf = 3;
  o.is_regression = c.is_regression;
  o.split_mode = c.mode;
  Mt19937 gen(5);
  const std::vector<int32_t> rows = sample_rows(gen, data.n(), 0.7);
  const Tree tree = grow(data, rows, o, gen);

  std::vector<int32_t> leaf_of(static_cast<size_t>(data.n()), -1);
  leaf_indices(tree, data.x.data(), data.n(), data.d, leaf_of.data(), 1);
  std::vector<std::vector<int32_t>> rows_of_leaf(tree.nodes.size());
  for (int32_t r : rows)
    rows_of_leaf[static_cast<size_t>(leaf_of[static_cast<size_t>(r)])].push_back(r);
  size_t covered = 0;
  for (size_t v = 0; v < tree.nodes.size(); ++v) {
    if (!tree.nodes[v].is_leaf) {
      EXPECT_TRUE(rows_of_leaf[v].empty()) << "rows routed to internal node " << v;
      continue;
    }
    fixtures::NodeRows leaf_rows;
    for (int32_t r : rows_of_leaf[v]) {
      const size_t i = static_cast<size_t>(r);
      leaf_rows.rows.push_back(r);
      leaf_rows.residual.push_back(data.residual[i]);
      leaf_rows.hess.push_back(
          c.is_regression ? 1.0 : std::max(1e-10, (1.0 - data.prob[i]) * data.prob[i]));
      leaf_rows.weight.push_back(data.weight[i]);
    }
    TreeNode expected;
    make_leaf(expected, leaf_rows, o.reg_lambda,
              c.is_regression ? std::nullopt : std::optional<double>(20.0));
    EXPECT_TRUE(same_bits(tree.nodes[v].value, expected.value)) << "leaf " << v;
    covered += rows_of_leaf[v].size();
  }
  EXPECT_EQ(covered, rows.size());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GrowTreeModeTest,
    ::testing::Values(ModeCase{SplitMode::sefr_only, true}, ModeCase{SplitMode::sefr_only, false},
                      ModeCase{SplitMode::axis_fallback, true},
                      ModeCase{SplitMode::axis_fallback, false}, ModeCase{SplitMode::hybrid, true},
                      ModeCase{SplitMode::hybrid, false}, ModeCase{SplitMode::hybrid_sampled, true},
                      ModeCase{SplitMode::hybrid_sampled, false}),
    [](const ::testing::TestParamInfo<ModeCase>& p) {
      return split_mode_name(static_cast<int32_t>(p.param.mode)) +
             (p.param.is_regression ? "_regression" : "_classification");
    });

}  // namespace
}  // namespace ardentree
