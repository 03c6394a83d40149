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

TEST_P(ImportanceTest, SharesEachNodesRowsByWeightTimesWidth) {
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
        // Rows (-1, 0), (1, 0), (-1, 4), (1, 4). The root 3 x0 + x1 - 2 sees widths (2, 4):
        // shares 6 and 4 of its 4 rows, 2.4 and 1.6. Rows 0 and 2 go left, to a split on x1
        // alone: 2 more to x1. Totals 2.4 and 3.6 of 6.
        ImportanceCase{"oblique_then_axis",
                       {tree_of({split({3.0, 1.0}, -2.0, 1, 2), split({0.0, 1.0}, -2.0, 3, 4),
                                 leaf(0.0), leaf(0.0), leaf(0.0)})},
                       2,
                       {-1.0, 0.0, 1.0, 0.0, -1.0, 4.0, 1.0, 4.0},
                       {0.4, 0.6}},
        // Rows (0, 0.5), (2, 5), (NaN, 1), (NaN, 3). The root 2 x0 + x1 - 1 measures x0's width
        // over its two finite values (2) and x1's over all four (4.5): shares 4 : 4.5 of its
        // 4 rows. Row 0 goes left, to an axis split that gives its one row to x0; rows 1 to 3
        // (the NaN rows, whose score is NaN, among them) go right, to a split on x1 alone.
        // Totals 16/8.5 + 1 and 18/8.5 + 3.
        ImportanceCase{
            "nan_goes_right_and_is_left_out_of_the_width",
            {tree_of({split({2.0, 1.0}, -1.0, 1, 2), split({1.0, 0.0}, 0.0, 3, 4),
                      split({0.0, 1.0}, -2.0, 5, 6), leaf(0.0), leaf(0.0), leaf(0.0), leaf(0.0)})},
            2,
            {0.0, 0.5, 2.0, 5.0, kNaN, 1.0, kNaN, 3.0},
            {(16.0 / 8.5 + 1.0) / 8.0, (18.0 / 8.5 + 3.0) / 8.0}},
        // a feature the split does not weigh takes nothing, even when its width overflows to
        // inf (where 0 * inf would be NaN and spoil the node)
        ImportanceCase{"unweighted_feature_whose_width_overflows",
                       {tree_of({split({1.0, 0.0, 1.0}, -1.0, 1, 2), leaf(0.0), leaf(0.0)})},
                       3,
                       {0.0, 1e308, 0.0, 2.0, -1e308, 3.0},
                       {0.4, 0.0, 0.6}},
        // an axis split gives its rows to its feature even where that feature is constant;
        // every weighted feature constant at an oblique node, or a NaN weight: nothing given
        ImportanceCase{"constant_features_and_nan_weight",
                       {tree_of({split({1.0, 0.0}, -1.0, 1, 2), leaf(0.0), leaf(0.0)}),
                        tree_of({split({1.0, 1.0}, -1.0, 1, 2), leaf(0.0), leaf(0.0)}),
                        tree_of({split({kNaN, 1.0}, -1.0, 1, 2), leaf(0.0), leaf(0.0)}),
                        tree_of({split({kNaN, 0.0}, -1.0, 1, 2), leaf(0.0), leaf(0.0)})},
                       2,
                       {5.0, 1.0, 5.0, 1.0},
                       {1.0, 0.0}},
        // a shared child counts the rows of both parents: rows 0 and 1 part at the root (2 to
        // x0), take one axis split on x0 each (1 and 1), and meet again at node 3, a split on
        // x1 (2): x1 owns 2 of the 6 given
        ImportanceCase{"child_of_two_parents",
                       {tree_of({split({1.0, 0.0}, -1.0, 1, 2), split({1.0, 0.0}, -1.0, 3, 4),
                                 split({1.0, 0.0}, -1.0, 4, 3), split({0.0, 1.0}, 0.0, 5, 6),
                                 leaf(0.0), leaf(0.0), leaf(0.0)})},
                       2,
                       {0.0, 0.0, 2.0, 4.0},
                       {4.0 / 6.0, 2.0 / 6.0}},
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
