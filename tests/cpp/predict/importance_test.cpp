#include "predict/importance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

struct ImportanceCase {
  std::string name;
  std::vector<Tree> trees;
  int32_t n_features;
  std::vector<double> x;  // row-major
  std::vector<double> expected;
};

class ImportanceTest : public ::testing::TestWithParam<ImportanceCase> {};

TEST_P(ImportanceTest, SharesEachNodesRowsByWeightTimesDeviation) {
  const ImportanceCase& c = GetParam();
  const int32_t n_rows = static_cast<int32_t>(c.x.size()) / c.n_features;
  const std::vector<double> got =
      feature_importances(c.trees.data(), c.trees.size(), c.n_features, c.x.data(), n_rows);
  ASSERT_EQ(got.size(), c.expected.size());
  for (size_t j = 0; j < got.size(); ++j)
    EXPECT_DOUBLE_EQ(got[j], c.expected[j]) << "feature " << j;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImportanceTest,
    ::testing::Values(
        // Rows (-1, 0), (1, 0), (-1, 4), (1, 4). The root 3 x0 + x1 - 2 sees s = (1, 2): shares
        // 3 and 2 of its 4 rows, 2.4 and 1.6. Rows 0 and 2 go left, to a split on x1 alone
        // (s1 = 2 there): 2 more to x1. Totals 2.4 and 3.6 of 6.
        ImportanceCase{"oblique_then_axis",
                       {tree_of({split({3.0, 1.0}, -2.0, 1, 2), split({0.0, 1.0}, -2.0, 3, 4),
                                 leaf(0.0), leaf(0.0), leaf(0.0)})},
                       2,
                       {-1.0, 0.0, 1.0, 0.0, -1.0, 4.0, 1.0, 4.0},
                       {0.4, 0.6}},
        // Rows (0, 0), (2, 5), (NaN, 1), (NaN, 3). The root on x0 - 1 measures s0 over the two
        // finite values (1) and gives its 4 rows to x0; the NaN rows go right with row 1, where
        // a split on x1 (values 5, 1, 3) gives 3 rows to x1. The left child holds one row:
        // no deviation, nothing given.
        ImportanceCase{
            "nan_goes_right_and_is_left_out_of_the_deviation",
            {tree_of({split({1.0, 0.0}, -1.0, 1, 2), split({1.0, 0.0}, 0.0, 3, 4),
                      split({0.0, 1.0}, -2.0, 5, 6), leaf(0.0), leaf(0.0), leaf(0.0), leaf(0.0)})},
            2,
            {0.0, 0.0, 2.0, 5.0, kNaN, 1.0, kNaN, 3.0},
            {4.0 / 7.0, 3.0 / 7.0}},
        // a feature the split does not weigh takes nothing, even when its deviation overflows
        // to inf (where 0 * inf would be NaN and spoil the node)
        ImportanceCase{"unweighted_feature_whose_deviation_overflows",
                       {tree_of({split({1.0, 0.0}, -1.0, 1, 2), leaf(0.0), leaf(0.0)})},
                       2,
                       {0.0, 1e308, 2.0, -1e308},
                       {1.0, 0.0}},
        // every weighted feature constant at the node, a NaN weight: the node gives nothing
        ImportanceCase{"constant_feature_and_nan_weight",
                       {tree_of({split({1.0, 0.0}, -1.0, 1, 2), leaf(0.0), leaf(0.0)}),
                        tree_of({split({kNaN, 1.0}, -1.0, 1, 2), leaf(0.0), leaf(0.0)})},
                       2,
                       {5.0, 0.0, 5.0, 1.0},
                       {0.0, 0.0}},
        // a shared child counts the rows of both parents: rows 0 and 1 part at the root, and
        // both meet again at node 3, a split on x1 that then owns 2 of the 4 given
        ImportanceCase{"child_of_two_parents",
                       {tree_of({split({1.0, 0.0}, -1.0, 1, 2), split({1.0, 0.0}, -1.0, 3, 4),
                                 split({1.0, 0.0}, -1.0, 4, 3), split({0.0, 1.0}, 0.0, 5, 6),
                                 leaf(0.0), leaf(0.0), leaf(0.0)})},
                       2,
                       {0.0, 0.0, 2.0, 4.0},
                       {0.5, 0.5}},
        // leaves, empty trees and an unreachable split below a negative root give nothing
        ImportanceCase{"no_split",
                       {tree_of({leaf(1.0)}), tree_of({}),
                        tree_of({split({1.0, 1.0}, 0.0, 1, 2), leaf(0.0), leaf(0.0)}, -1)},
                       2,
                       {0.0, 1.0, 2.0, 3.0},
                       {0.0, 0.0}}),
    [](const ::testing::TestParamInfo<ImportanceCase>& p) { return p.param.name; });

TEST(Importance, NoRowsGiveZeros) {
  const std::vector<Tree> trees = {tree_of({split({1.0, 0.0}, 0.0, 1, 2), leaf(0.0), leaf(0.0)})};
  EXPECT_EQ(feature_importances(trees.data(), 1, 2, nullptr, 0), (std::vector<double>{0.0, 0.0}));
}

}  // namespace
}  // namespace ardentree
