#include "model/tile_routing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/mt19937.h"
#include "fixtures.h"

namespace ardentree {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double unit(Mt19937& gen) { return static_cast<double>(gen.next32()) / 4294967296.0; }

// A random tree of at most `depth` levels, built as the learner appends nodes (children in
// pairs, after their parent): leaves at any depth, each leaf's value its own index, and
// hyperplanes with zero weights, one-hot and sparse ones among them, and zero biases of
// either sign.
Tree random_tree(Mt19937& gen, size_t d, int32_t depth) {
  Tree tree;
  tree.root = 0;
  tree.nodes.emplace_back();
  std::vector<std::pair<int32_t, int32_t>> open{{0, 0}};  // (node, its depth)
  for (size_t k = 0; k < open.size(); ++k) {
    const auto [index, at] = open[k];
    if (at == depth || gen.next32() % 5 == 0) {
      tree.nodes[static_cast<size_t>(index)].value = index;
      continue;
    }
    std::vector<double> weights(d, 0.0);
    // One-hot, sparse (up to three features, as the multi search grows them; whole columns
    // of a level then have no weight) or dense with some zeros.
    const uint32_t shape = gen.next32() % 4;
    const bool one_hot = shape == 0;
    const bool sparse = shape == 1;
    for (size_t j = 0; j < d; ++j) {
      if (one_hot || sparse || gen.next32() % 3 == 0) continue;
      weights[j] = 4.0 * unit(gen) - 2.0;
    }
    if (one_hot && d > 0) weights[gen.next32() % d] = unit(gen) + 0.5;
    const uint32_t support = sparse && d > 0 ? 1 + gen.next32() % 3 : 0;
    for (uint32_t drawn = 0; drawn < support; ++drawn) {
      weights[gen.next32() % d] = 4.0 * unit(gen) - 2.0;
    }
    const uint32_t kind = gen.next32() % 4;
    const double bias = kind == 0 ? 0.0 : kind == 1 ? -0.0 : 2.0 * unit(gen) - 1.0;
    const int32_t left = static_cast<int32_t>(tree.nodes.size());
    tree.nodes[static_cast<size_t>(index)] = fixtures::split(weights, bias, left, left + 1);
    tree.nodes.emplace_back();
    tree.nodes.emplace_back();
    open.push_back({left, at + 1});
    open.push_back({left + 1, at + 1});
  }
  return tree;
}

// Rows drawn from plain values on the thresholds' scale, zeros of either sign and, with
// holes, NaN and infinities, so that rows go both ways at every node, some by a zero score.
// Without holes, levels of one-hot nodes score rows from their one feature.
std::vector<double> awkward_rows(Mt19937& gen, size_t n, size_t d, bool holes) {
  std::vector<double> x(n * d);
  for (double& v : x) {
    const uint32_t kind = holes ? gen.next32() % 30 : 3 + gen.next32() % 27;
    v = kind == 0   ? kNaN
        : kind == 1 ? kInf
        : kind == 2 ? -kInf
        : kind == 3 ? -0.0
        : kind == 4 ? 0.0
                    : 2.0 * unit(gen) - 1.0;
  }
  return x;
}

// Whether row x reaches node `target` of the tree, walked as evaluate_tree walks it.
bool reaches(const Tree& tree, const double* x, size_t d, size_t target) {
  size_t at = static_cast<size_t>(tree.root);
  while (!tree.nodes[at].is_leaf) {
    if (at == target) return true;
    const TreeNode& node = tree.nodes[at];
    at = static_cast<size_t>(goes_left(split_score(node, x, d)) ? node.left : node.right);
  }
  return false;
}

// Sets the bias of each internal node to minus the sum of terms of one finite row that
// reaches it, so that the row scores exactly 0.0 there and goes left. Its terms added in
// another order would now and then round to another sum and, about half of those times, send
// the row right instead.
void put_rows_on_boundaries(Tree& tree, const std::vector<double>& x, size_t n, size_t d,
                            Mt19937& gen) {
  const std::vector<uint8_t> finite =
      rows_all_finite(x.data(), static_cast<int32_t>(n), static_cast<int32_t>(d));
  for (size_t v = 0; v < tree.nodes.size(); ++v) {
    if (tree.nodes[v].is_leaf) continue;
    // Nodes follow their parents, whose biases are already set, so the rows found here reach
    // the node in the final tree too.
    std::vector<size_t> reaching;
    for (size_t i = 0; i < n; ++i) {
      if (finite[i] != 0 && reaches(tree, x.data() + i * d, d, v)) reaching.push_back(i);
    }
    if (reaching.empty()) continue;
    const size_t row = reaching[gen.next32() % reaching.size()];
    tree.nodes[v].bias = 0.0;
    tree.nodes[v].bias = -split_score(tree.nodes[v], x.data() + row * d, d);
  }
}

// The tile routing and the node-by-node walk (which scores finite rows at one-hot and sparse
// nodes from the features they weigh) against evaluate_tree, row by row and bit for bit.
void expect_leaves_of_evaluate_tree(const Tree& tree, const std::vector<double>& x, size_t n,
                                    size_t d, const std::string& label) {
  const LevelPlan plan = level_plan(tree, d);
  ASSERT_GT(plan.levels, 0U);
  const std::vector<double> expected =
      evaluate_tree(tree, x.data(), static_cast<int32_t>(n), static_cast<int32_t>(d));
  std::vector<double> got(n, -1.0);
  ColumnTile tile;
  const size_t block = tile_rows(d);
  for (size_t first = 0; first < n; first += block) {
    const size_t count = std::min(block, n - first);
    fill_column_tile(x.data(), d, first, count, tile);
    evaluate_tile(plan, tile, got.data() + first);
  }
  const std::vector<uint8_t> finite =
      rows_all_finite(x.data(), static_cast<int32_t>(n), static_cast<int32_t>(d));
  const std::vector<double> walked = evaluate_tree(tree, x.data(), static_cast<int32_t>(n),
                                                   static_cast<int32_t>(d), finite.data());
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(expected[i]))
        << label << " row " << i;
    ASSERT_EQ(std::bit_cast<uint64_t>(walked[i]), std::bit_cast<uint64_t>(expected[i]))
        << "walk, " << label << " row " << i;
  }
}

// Over trees of up to three levels and matrices of every shape that changes the tiles: no
// features, a few, more than the lanes of a batch, and row counts that leave a block
// part-filled. A row with a hole meets every term (zero times it is NaN), so routing it from
// the features a level weighs alone would send it elsewhere.
TEST(TileRoutingTest, ReachesTheLeavesEvaluateTreeReaches) {
  Mt19937 gen(31);
  for (const size_t d : {0U, 1U, 3U, 20U, 45U}) {
    for (int trial = 0; trial < 40; ++trial) {
      const Tree tree = random_tree(gen, d, /*depth=*/1 + trial % 3);
      if (tree.nodes[0].is_leaf) {
        EXPECT_EQ(level_plan(tree, d).levels, 0U);
        continue;
      }
      const size_t n = 1 + gen.next32() % 300;
      const std::vector<double> x = awkward_rows(gen, n, d, /*holes=*/trial % 2 == 0);
      expect_leaves_of_evaluate_tree(tree, x, n, d,
                                     "d " + std::to_string(d) + " trial " + std::to_string(trial));
    }
  }
}

// Rows that score exactly 0.0 at their nodes go left only when every path adds their terms
// in split_score's order: a sum formed in another order differs in its last bits now and
// then (this fails when the level path adds a level's features in descending order).
TEST(TileRoutingTest, RowsOnTheBoundaryGoWhereEvaluateTreeSendsThem) {
  Mt19937 gen(47);
  for (const size_t d : {3U, 20U, 45U}) {
    for (int trial = 0; trial < 60; ++trial) {
      Tree tree = random_tree(gen, d, /*depth=*/3);
      if (tree.nodes[0].is_leaf) continue;
      const size_t n = 64 + gen.next32() % 200;
      const std::vector<double> x = awkward_rows(gen, n, d, /*holes=*/trial % 2 == 0);
      put_rows_on_boundaries(tree, x, n, d, gen);
      expect_leaves_of_evaluate_tree(tree, x, n, d,
                                     "d " + std::to_string(d) + " trial " + std::to_string(trial));
    }
  }
}

// A tree with a level of more internal nodes than a level plan holds is left to
// evaluate_rows: its plan is empty, as is the plan of a tree that is one leaf.
TEST(TileRoutingTest, PlansOnlyNarrowLevels) {
  Tree full;  // every node internal down to depth 3: eight internal nodes at depth 3
  full.root = 0;
  full.nodes.emplace_back();
  for (size_t v = 0; full.nodes.size() < 31; ++v) {
    const int32_t left = static_cast<int32_t>(full.nodes.size());
    full.nodes[v] = fixtures::split({1.0}, 0.5, left, left + 1);
    full.nodes.emplace_back();
    full.nodes.emplace_back();
  }
  EXPECT_EQ(level_plan(full, 1).levels, 0U);
  full.nodes.resize(15);  // depths 0-2 internal, depth 3 leaves: four internal nodes at most
  for (size_t v = 7; v < 15; ++v) full.nodes[v] = fixtures::leaf(static_cast<double>(v));
  EXPECT_EQ(level_plan(full, 1).levels, 3U);
  Tree single;
  single.root = 0;
  single.nodes = {fixtures::leaf(2.0)};
  EXPECT_EQ(level_plan(single, 1).levels, 0U);
}

}  // namespace
}  // namespace ardentree
