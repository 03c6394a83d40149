#include "model/tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"

namespace ardentree {
namespace {

using fixtures::leaf;
using fixtures::split;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A stump over `d` features: left leaf -1.0, right leaf +1.0.
Tree stump(std::vector<double> weights, double bias) {
  Tree t;
  t.root = 0;
  t.nodes = {split(std::move(weights), bias, 1, 2), leaf(-1.0), leaf(1.0)};
  return t;
}

struct EvalCase {
  std::string name;
  Tree tree;
  int32_t n_features;
  std::vector<double> x;  // row-major
  std::vector<double> expected;
};

class EvaluateTreeTest : public ::testing::TestWithParam<EvalCase> {};

TEST_P(EvaluateTreeTest, RoutesEveryRow) {
  const EvalCase& c = GetParam();
  const int32_t n_rows = c.n_features > 0 ? static_cast<int32_t>(c.x.size()) / c.n_features
                                          : static_cast<int32_t>(c.expected.size());
  std::vector<double> got = evaluate_tree(c.tree, c.x.data(), n_rows, c.n_features);
  ASSERT_EQ(got.size(), c.expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.expected[i]) << "row " << i;
  // One-hot nodes may score rows without NaN or infinities from their one feature; the
  // routing must not change, for the rows with holes least of all.
  const std::vector<uint8_t> finite = rows_all_finite(c.x.data(), n_rows, c.n_features);
  EXPECT_EQ(evaluate_tree(c.tree, c.x.data(), n_rows, c.n_features, finite.data()), got);

  // leaf_indices routes alike: the leaf it names holds the value, -1 on an empty tree.
  const bool empty = c.tree.root < 0 || c.tree.nodes.empty();
  std::vector<int32_t> leaves(got.size(), -2);
  leaf_indices(c.tree, c.x.data(), n_rows, c.n_features, leaves.data(), 1);
  for (size_t i = 0; i < got.size(); ++i) {
    if (empty) {
      EXPECT_EQ(leaves[i], -1) << "row " << i;
    } else {
      ASSERT_GE(leaves[i], 0);
      EXPECT_TRUE(c.tree.nodes[static_cast<size_t>(leaves[i])].is_leaf) << "row " << i;
      EXPECT_EQ(c.tree.nodes[static_cast<size_t>(leaves[i])].value, c.expected[i]) << "row " << i;
    }
  }
}

Tree empty_with_root_zero() {
  Tree t;
  t.root = 0;
  return t;
}

Tree single_leaf() {
  Tree t;
  t.root = 0;
  t.nodes = {leaf(2.5)};
  return t;
}

// Root split on x0 - 1 <= 0, then its left child splits on x1 <= 0.
Tree two_levels() {
  Tree t;
  t.root = 0;
  t.nodes = {split({1.0, 0.0}, -1.0, 1, 2), split({0.0, 1.0}, 0.0, 3, 4), leaf(30.0), leaf(10.0),
             leaf(20.0)};
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EvaluateTreeTest,
    ::testing::Values(
        // root -1 means empty, whatever the nodes and rows hold
        EvalCase{"root_minus_one", Tree{{leaf(5.0)}, -1}, 1, {1.0, kNaN}, {0.0, 0.0}},
        EvalCase{"no_nodes_root_zero", empty_with_root_zero(), 1, {1.0, 2.0}, {0.0, 0.0}},
        EvalCase{"single_leaf", single_leaf(), 2, {1.0, 2.0, kNaN, 4.0}, {2.5, 2.5}},
        EvalCase{"zero_rows", stump({1.0}, 0.0), 1, {}, {}},
        // score exactly 0.0 goes left; -0.0 too
        EvalCase{"zero_score_left", stump({1.0}, -2.0), 1, {2.0}, {-1.0}},
        EvalCase{"negative_zero_left", stump({1.0}, 0.0), 1, {-0.0}, {-1.0}},
        EvalCase{"positive_right", stump({1.0}, -2.0), 1, {2.5, 1.5}, {1.0, -1.0}},
        EvalCase{"nan_right", stump({1.0}, 0.0), 1, {kNaN}, {1.0}},
        // a NaN in a feature with weight 0 still poisons the sum
        EvalCase{"nan_zero_weight_right",
                 stump({1.0, 0.0, 0.0, 0.0}, 5.0),
                 4,
                 {-10.0, 0.0, 0.0, kNaN},
                 {1.0}},
        // inf * 0 is NaN: right, although the weighted feature says left
        EvalCase{"inf_times_zero_right", stump({1.0, 0.0}, 0.0), 2, {-1.0, kInf}, {1.0}},
        EvalCase{"inf_weighted_left", stump({1.0, 0.0}, 100.0), 2, {-kInf, 1.0}, {-1.0}},
        // one-hot hyperplanes that are not 1.0, beside signed zero weights: 2 * 0.5 - 1 is 0
        EvalCase{"one_hot_two",
                 stump({-0.0, 2.0, 0.0}, -1.0),
                 3,
                 {5.0, 0.5, -3.0, 7.0, 0.75, kNaN},
                 {-1.0, 1.0}},
        // a zero score in either sign with a zero bias of either sign goes left
        EvalCase{"one_hot_signed_zeros",
                 stump({0.0, 1.0}, -0.0),
                 2,
                 {-1.0, -0.0, 1.0, 0.0},
                 {-1.0, -1.0}},
        // with no features the score is the bias alone
        EvalCase{"zero_features_bias_positive", stump({}, 0.5), 0, {}, {1.0, 1.0}},
        EvalCase{"zero_features_bias_zero", stump({}, 0.0), 0, {}, {-1.0}},
        EvalCase{"two_levels",
                 two_levels(),
                 2,
                 {0.5, -1.0, 0.5, 1.0, 3.0, -7.0, 1.0, kNaN},
                 {10.0, 20.0, 30.0, 30.0}}),  // NaN in x1 poisons the root too
    [](const ::testing::TestParamInfo<EvalCase>& p) { return p.param.name; });

// The sum runs over features in increasing order from 0.0 and adds the bias last; with
// values that absorb each other, any other order routes the row differently.
TEST(EvaluateTree, SumsFeaturesInOrderThenBias) {
  // Five copies of each row: four take the blocked path, the fifth the single-row one.
  auto five_rows = [](std::vector<double> row) {
    std::vector<double> x;
    for (int i = 0; i < 5; ++i) x.insert(x.end(), row.begin(), row.end());
    return x;
  };
  // (1e16 + 1) + -1e16 is 0 (left); adding feature 2 before feature 1 would give 1 (right).
  Tree t = stump({1.0, 1.0, 1.0}, 0.0);
  std::vector<double> x = five_rows({1e16, 1.0, -1e16});
  EXPECT_EQ(evaluate_tree(t, x.data(), 5, 3), std::vector<double>(5, -1.0));
  // (1 + 1e16) + -1e16 is 0 (left); summing from the last feature back would give 1 (right).
  std::vector<double> x_reversed = five_rows({1.0, 1e16, -1e16});
  EXPECT_EQ(evaluate_tree(t, x_reversed.data(), 5, 3), std::vector<double>(5, -1.0));
  // (1e16 + 1) + bias -1e16 is 0 (left); the bias before feature 1 would give 1 (right).
  Tree t2 = stump({1.0, 1.0}, -1e16);
  std::vector<double> x2 = five_rows({1e16, 1.0});
  EXPECT_EQ(evaluate_tree(t2, x2.data(), 5, 2), std::vector<double>(5, -1.0));
}

// Rows are evaluated in blocks, the rows at one node eight at a time in vector lanes, the
// last few of a node in padded lanes; every row must be routed exactly as a one-row call
// routes it, also on an unbalanced tree where rows of one block reach leaves at different
// depths, and over more than one block.
TEST(EvaluateTree, BlocksOfRowsMatchSingleRows) {
  // Root splits on x0; its left child on x1 - x2; that node's right child on x2 + 0.5.
  Tree t;
  t.root = 0;
  t.nodes = {split({1.0, 0.0, 0.0}, 0.0, 1, 2),
             split({0.0, 1.0, -1.0}, 0.0, 3, 4),
             leaf(1.0),
             leaf(2.0),
             split({0.0, 0.0, 1.0}, 0.5, 5, 6),
             leaf(3.0),
             leaf(4.0)};
  std::vector<double> x;
  for (int i = 0; i < 1003; ++i) {
    x.push_back(((i * 37) % 11) - 5.0);
    x.push_back(((i * 53) % 7) - 3.0);
    x.push_back(i % 97 == 0 ? kNaN : (i % 89 == 0 ? kInf : ((i * 29) % 5) - 2.0));
  }
  const std::vector<double> all = evaluate_tree(t, x.data(), 1003, 3);
  // Leaf indices every second slot, so that a stride that is ignored shows.
  std::vector<int32_t> leaves(2 * 1003, -2);
  leaf_indices(t, x.data(), 1003, 3, leaves.data(), 2);
  for (int i = 0; i < 1003; ++i) {
    EXPECT_EQ(all[i], evaluate_tree(t, x.data() + 3 * i, 1, 3)[0]) << "row " << i;
    int32_t single = -2;
    leaf_indices(t, x.data() + 3 * i, 1, 3, &single, 1);
    EXPECT_EQ(leaves[2 * i], single) << "row " << i;
    EXPECT_EQ(leaves[2 * i + 1], -2) << "row " << i;
    EXPECT_EQ(t.nodes[static_cast<size_t>(single)].value, all[i]) << "row " << i;
  }
  EXPECT_EQ(std::set<double>(all.begin(), all.end()), (std::set<double>{1.0, 2.0, 3.0, 4.0}));
  // The same with the one-hot shortcut for the rows without NaN or infinities.
  const std::vector<uint8_t> finite = rows_all_finite(x.data(), 1003, 3);
  EXPECT_EQ(evaluate_tree(t, x.data(), 1003, 3, finite.data()), all);
}

}  // namespace
}  // namespace ardentree
