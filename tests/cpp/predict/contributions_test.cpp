#include "predict/contributions.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.h"

namespace ardentree {
namespace {

using fixtures::leaf;
using fixtures::split;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Tree tree_of(std::vector<TreeNode> nodes, int32_t root = 0) {
  Tree t;
  t.root = root;
  t.nodes = std::move(nodes);
  return t;
}

// x0 <= 1 goes to a leaf of 2; otherwise x1 <= 0 to a leaf of -1, else to one of 5.
Tree axis_tree() {
  return tree_of({split({1.0, 0.0}, -1.0, 1, 2), leaf(2.0), split({0.0, 1.0}, 0.0, 3, 4),
                  leaf(-1.0), leaf(5.0)});
}

// x0 + x1 <= 2 goes to a leaf of 0, otherwise to one of 10; x2 has weight 0.
Tree oblique_tree() { return tree_of({split({1.0, 1.0, 0.0}, -2.0, 1, 2), leaf(0.0), leaf(10.0)}); }

// Two reference rows each side of oblique_tree's hyperplane: means (0.5, 0, 0) on the left,
// (2, 2, 0) on the right, covers 2 and 2, so the root's expected value is 5.
const std::vector<double> kObliqueReference = {0, 0, 0, 1, 0, 0, 3, 1, 0, 1, 3, 0};

// The contributions of rows x (d features each) to one output with step 1 and no initial
// score, the statistics those of the reference rows.
std::vector<double> explain(const Tree& tree, int32_t d, const std::vector<double>& reference,
                            const std::vector<double>& x) {
  const int32_t n_ref = static_cast<int32_t>(reference.size()) / d;
  const std::vector<double> statistics =
      leaf_statistics(&tree, 1, d, reference.data(), nullptr, n_ref);
  const int32_t n = static_cast<int32_t>(x.size()) / d;
  std::vector<double> out(static_cast<size_t>(n) * static_cast<size_t>(d + 1), -99.0);
  const double init = 0.0;
  tree_contributions(&tree, ScoreLayout{1, 1, 1.0}, &init, d, statistics.data(), x.data(), n,
                     out.data());
  return out;
}

TEST(LeafStatistics, CoversAndMeansOfTheRowsEachLeafReceives) {
  // Rows (0, 0), (0, 5) reach node 1; (2, -1) node 3; (2, 1), (3, 2) node 4. Row 4 weighs 3;
  // row 1 holds a NaN: it goes right, into node 4's cover, but not into any mean.
  const std::vector<double> X = {0, 0, 0, 5, 2, -1, 2, 1, 3, 2, kNaN, 0};
  const std::vector<double> w = {1, 1, 1, 1, 3, 2};
  const Tree tree = axis_tree();
  const std::vector<double> got = leaf_statistics(&tree, 1, 2, X.data(), w.data(), 6);
  const std::vector<double> expected = {
      2, 2, 0.0,        2.5,        // node 1
      1, 1, 2.0,        -1.0,       // node 3
      6, 4, 11.0 / 4.0, 7.0 / 4.0,  // node 4: (2, 1) once and (3, 2) three times
  };
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], expected[i]) << i;
  EXPECT_EQ(leaf_count(&tree, 1), 3U);
}

TEST(LeafStatistics, EmptyTreesHaveNoLeavesAndLeafOnlyTreesOne) {
  const std::vector<Tree> trees = {tree_of({}), tree_of({leaf(1.0)}, -1), tree_of({leaf(4.0)})};
  const std::vector<double> X = {1.0, 2.0};
  EXPECT_EQ(leaf_count(trees.data(), trees.size()), 1U);
  EXPECT_EQ(leaf_statistics(trees.data(), trees.size(), 1, X.data(), nullptr, 2),
            (std::vector<double>{2.0, 2.0, 1.5}));
}

struct ContributionCase {
  std::string name;
  Tree tree;
  int32_t d;
  std::vector<double> reference;
  std::vector<double> x;         // one row
  std::vector<double> expected;  // d contributions, then the bias
};

class ContributionTest : public ::testing::TestWithParam<ContributionCase> {};

TEST_P(ContributionTest, GivesEachNodesChangeToItsFeatures) {
  const ContributionCase& c = GetParam();
  const std::vector<double> got = explain(c.tree, c.d, c.reference, c.x);
  ASSERT_EQ(got.size(), c.expected.size());
  for (size_t j = 0; j < got.size(); ++j) EXPECT_DOUBLE_EQ(got[j], c.expected[j]) << "column " << j;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContributionTest,
    ::testing::Values(
        // The expected values are 3 at node 2 and 13/5 at the root: the row (2.5, -3) goes
        // right (+0.4, to x0) and then left (-4, to x1), the path attribution of axis trees.
        ContributionCase{"axis_splits_get_the_path_attribution",
                         axis_tree(),
                         2,
                         {0, 0, 0, 5, 2, -1, 2, 1, 3, 2},
                         {2.5, -3.0},
                         {0.4, -4.0, 2.6}},
        // (3, 0.5) goes right, +5 shared as its terms against the left mean (0.5, 0):
        // 2.5 and 0.5 of 3.
        ContributionCase{"oblique_shares_follow_the_terms",
                         oblique_tree(),
                         3,
                         kObliqueReference,
                         {3.0, 0.5, 7.0},
                         {25.0 / 6.0, 5.0 / 6.0, 0.0, 5.0}},
        // (-2, 3) goes left, -5, against the right mean (2, 2): terms -4 and +1 of -3. x1
        // pushed the row towards the right, so it takes a share of the other sign.
        ContributionCase{"a_term_against_the_side_taken_gets_the_other_sign",
                         oblique_tree(),
                         3,
                         kObliqueReference,
                         {-2.0, 3.0, -7.0},
                         {-20.0 / 3.0, 5.0 / 3.0, 0.0, 5.0}},
        // a NaN makes the score NaN and sends the row right: the feature that holds it
        // takes the change, even with weight 0
        ContributionCase{"a_nan_takes_the_change_it_caused",
                         oblique_tree(),
                         3,
                         kObliqueReference,
                         {3.0, 0.5, kNaN},
                         {0.0, 0.0, 5.0, 5.0}},
        ContributionCase{"an_infinite_value_takes_the_change_it_caused",
                         oblique_tree(),
                         3,
                         kObliqueReference,
                         {kInf, 0.5, 0.0},
                         {5.0, 0.0, 0.0, 5.0}},
        // No reference row reaches node 2: its expected value is the plain mean of its
        // leaves (4), and with no mean row on the other side its change (-3, the row
        // taking the leaf of 1) goes in equal parts to its two weighted features. The root
        // gives 4 - 0 (its expected value is its left leaf's, 0) to x0.
        ContributionCase{"a_node_no_reference_row_reached_shares_equally",
                         tree_of({split({1.0, 0.0, 0.0}, 0.0, 1, 2), leaf(0.0),
                                  split({1.0, 2.0, 0.0}, -10.0, 3, 4), leaf(1.0), leaf(7.0)}),
                         3,
                         {-1, 0, 0, -2, 5, 0},
                         {1.0, 1.0, 9.0},
                         {4.0 - 1.5, -1.5, 0.0, 0.0}},
        // ... and a hyperplane without a weighted feature gives its change to the bias
        ContributionCase{"a_hyperplane_of_no_weight_gives_to_the_bias",
                         tree_of({split({1.0, 0.0}, 0.0, 1, 2), leaf(0.0),
                                  split({0.0, 0.0}, -1.0, 3, 4), leaf(1.0), leaf(7.0)}),
                         2,
                         {-1, 0},
                         {1.0, 5.0},
                         {4.0, 0.0, -3.0}},
        // every reference row took the child this row takes: nothing to give
        ContributionCase{"the_child_every_reference_row_took_adds_nothing",
                         oblique_tree(),
                         3,
                         {0, 0, 0, 1, 0, 0},
                         {0.0, 0.5, 3.0},
                         {0.0, 0.0, 0.0, 0.0}},
        ContributionCase{"a_single_leaf_is_all_bias",
                         tree_of({leaf(3.5)}),
                         2,
                         {1, 2},
                         {5.0, 6.0},
                         {0.0, 0.0, 3.5}}),
    [](const ::testing::TestParamInfo<ContributionCase>& p) { return p.param.name; });

TEST(Contributions, AddUpToTheScoresOfEveryOutput) {
  // Three outputs of one iteration, step 0.5, initial scores 1, 2, 3: output k reads tree k.
  const std::vector<Tree> trees = {axis_tree(), tree_of({leaf(4.0)}), tree_of({})};
  const std::vector<double> reference = {0, 0, 0, 5, 2, -1, 2, 1, 3, 2};
  const std::vector<double> statistics =
      leaf_statistics(trees.data(), trees.size(), 2, reference.data(), nullptr, 5);
  const std::vector<double> init = {1.0, 2.0, 3.0};
  const std::vector<double> x = {2.5, -3.0, 0.0, 0.0};
  std::vector<double> out(2 * 3 * 3);
  tree_contributions(trees.data(), ScoreLayout{3, 1, 0.5}, init.data(), 2, statistics.data(),
                     x.data(), 2, out.data());
  const std::vector<double> expected = {
      0.2,  -2.0, 1.0 + 1.3, 0.0, 0.0, 2.0 + 2.0, 0.0, 0.0, 3.0,  // row (2.5, -3)
      -0.3, 0.0,  1.0 + 1.3, 0.0, 0.0, 2.0 + 2.0, 0.0, 0.0, 3.0,  // row (0, 0): leaf of 2
  };
  for (size_t i = 0; i < out.size(); ++i) EXPECT_DOUBLE_EQ(out[i], expected[i]) << i;
}

struct StatisticsCheckCase {
  std::string name;
  std::vector<double> statistics;  // for 2 leaves of a model of 1 feature
  std::string message;             // empty: accepted
};

class CheckLeafStatisticsTest : public ::testing::TestWithParam<StatisticsCheckCase> {};

TEST_P(CheckLeafStatisticsTest, RefusesWhatNoReferenceRowsGive) {
  const StatisticsCheckCase& c = GetParam();
  const auto check = [&c] {
    check_leaf_statistics(2, 1, c.statistics.data(), c.statistics.size());
  };
  if (c.message.empty()) {
    EXPECT_NO_THROW(check());
    return;
  }
  try {
    check();
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), c.message);
  }
}

const std::string kSize = "leaf_statistics must hold 3 values for each of the model's 2 leaves";
const std::string kCover = "leaf_statistics must have finite, non-negative covers";

INSTANTIATE_TEST_SUITE_P(
    Cases, CheckLeafStatisticsTest,
    ::testing::Values(StatisticsCheckCase{"valid", {1, 1, 0.5, 0, 0, 0}, ""},
                      // a mean whose weighted sum overflowed is what such rows give
                      StatisticsCheckCase{"infinite_mean", {1, 1, kInf, 2, 1, -kInf}, ""},
                      StatisticsCheckCase{"one_value_short", {1, 1, 0.5, 0, 0}, kSize},
                      StatisticsCheckCase{"a_leaf_too_many", {1, 1, 0, 1, 1, 0, 1, 1, 0}, kSize},
                      StatisticsCheckCase{"negative_cover", {-1, 0, 0, 0, 0, 0}, kCover},
                      StatisticsCheckCase{"nan_finite_cover", {1, kNaN, 0, 0, 0, 0}, kCover},
                      StatisticsCheckCase{"infinite_cover", {1, 1, 0, kInf, 0, 0}, kCover},
                      StatisticsCheckCase{"nan_mean",
                                          {1, 1, 0, 1, 1, kNaN},
                                          "leaf_statistics must not hold a NaN mean"}),
    [](const ::testing::TestParamInfo<StatisticsCheckCase>& p) { return p.param.name; });

}  // namespace
}  // namespace ardentree
