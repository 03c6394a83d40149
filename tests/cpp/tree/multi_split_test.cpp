#include "tree/multi_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/mt19937.h"
#include "fixtures.h"
#include "model/tree.h"
#include "tree/sefr_split.h"

namespace ardentree {
namespace {

using fixtures::NodeRows;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// n rows of d standard-normal-ish features (from the fit generator, so the same everywhere)
// and residuals of the sign of x0 - 2 x1 + x2 with a little noise.
struct RandomNode {
  std::vector<double> x;
  NodeRows node;
};

RandomNode random_node(int32_t seed, int32_t n, int32_t d) {
  Mt19937 gen(seed);
  const auto unit = [&gen] { return static_cast<double>(gen.next32()) / 4294967296.0 - 0.5; };
  RandomNode data;
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t j = 0; j < d; ++j) data.x.push_back(unit() * (1.0 + j));
    const double* row = data.x.data() + static_cast<size_t>(i) * static_cast<size_t>(d);
    const double signal = row[0] - 2.0 * row[1 % d] + row[2 % d] + 0.3 * unit();
    data.node.rows.push_back(i);
    data.node.residual.push_back(signal > 0.0 ? 1.0 + unit() : -1.0 + unit());
  }
  data.node.hess.assign(static_cast<size_t>(n), 1.0);
  data.node.weight.assign(static_cast<size_t>(n), 1.0);
  return data;
}

SplitCandidate multi_once(const TrainingMatrix& X, const NodeData& node,
                          const std::vector<int32_t>& features, Mt19937& gen,
                          int32_t min_samples_leaf = 5) {
  MultiSearch search(X);
  return search.find(node, features, SearchContext{/*reg_lambda=*/0.0, min_samples_leaf, gen});
}

// Every winner is one of the two kinds the search documents: the full SEFR direction of the
// node masked to two or three features, or +-1 over the fit's range of each of its features;
// and its projection is the score prediction gives each row, bit for bit.
TEST(MultiSearchTest, EveryWinnerIsAMaskedSefrDirectionOrASparseProjection) {
  int32_t masked = 0;
  int32_t sparse = 0;
  for (int32_t seed = 0; seed < 40; ++seed) {
    const int32_t d = 9;
    const RandomNode data = random_node(seed, /*n=*/300, d);
    const TrainingMatrix X = fixtures::matrix_of(data.x, d);
    Mt19937 gen(seed);
    const SplitCandidate c = multi_once(X, data.node, fixtures::all_features(d), gen);
    ASSERT_TRUE(c.present());
    const SplitCandidate full = fixtures::sefr_split(X, data.node, 0.0, 5);
    int32_t support = 0;
    bool is_masked = true;
    bool is_sparse = true;
    for (int32_t j = 0; j < d; ++j) {
      const double w = c.weights[static_cast<size_t>(j)];
      if (w == 0.0) continue;
      ++support;
      is_masked = is_masked && w == full.weights[static_cast<size_t>(j)];
      double lo = data.x[static_cast<size_t>(j)];
      double hi = lo;
      for (int32_t i = 0; i < 300; ++i) {
        lo = std::min(lo, data.x[static_cast<size_t>(i * d + j)]);
        hi = std::max(hi, data.x[static_cast<size_t>(i * d + j)]);
      }
      is_sparse = is_sparse && std::fabs(w) == 1.0 / (hi - lo);
      // The importances weigh each weight by the feature's range in the node.
      EXPECT_EQ(c.widths[static_cast<size_t>(j)], hi - lo);
    }
    ASSERT_GE(support, 1);
    ASSERT_LE(support, MultiSearch::kMaxSupport);
    ASSERT_TRUE(is_masked || is_sparse) << "seed " << seed;
    masked += is_masked ? 1 : 0;
    sparse += is_sparse && !is_masked ? 1 : 0;

    TreeNode split;
    split.is_leaf = false;
    split.weights = c.weights;
    for (int32_t i = 0; i < 300; ++i) {
      const double* row = data.x.data() + static_cast<size_t>(i * d);
      EXPECT_EQ(c.projection[static_cast<size_t>(i)], split_score(split, row, d));
    }
  }
  // Both kinds win somewhere, so both were checked.
  EXPECT_GT(masked, 0);
  EXPECT_GT(sparse, 0);
}

// With one feature both candidates order the rows as the feature does (or reversed, which
// scores the same gains, summed in the other order), so whichever wins the screening, the
// exact scan gives the winner SEFR's gain and the same division of the rows (or its mirror).
TEST(MultiSearchTest, OneFeatureDividesAsSefrDoes) {
  const RandomNode data = random_node(/*seed=*/3, /*n=*/200, /*d=*/1);
  const TrainingMatrix X = fixtures::matrix_of(data.x, 1);
  Mt19937 gen(0);
  const SplitCandidate c = multi_once(X, data.node, {0}, gen);
  const SplitCandidate sefr = fixtures::sefr_split(X, data.node, 0.0, 5);
  ASSERT_TRUE(sefr.present());
  EXPECT_NEAR(c.gain, sefr.gain, 1e-12 * sefr.gain);
  int32_t same = 0;
  for (size_t i = 0; i < 200; ++i) {
    same += (c.projection[i] <= c.threshold) == (sefr.projection[i] <= sefr.threshold) ? 1 : 0;
  }
  EXPECT_TRUE(same == 200 || same == 0) << same;
}

// A row whose value is not finite in a feature outside the candidate's scores NaN, as
// prediction's sum (0 * inf, 0 * NaN) makes it, and so goes right; one inside it scores what
// its own terms give.
TEST(MultiSearchTest, NonFiniteValuesOutsideTheSupportMakeTheScoreNaN) {
  const int32_t d = 3;
  RandomNode data = random_node(/*seed=*/5, /*n=*/120, d);
  const double holes[] = {kNaN, std::numeric_limits<double>::infinity(), kNaN};
  for (int32_t i = 0; i < 120; i += 7) data.x[static_cast<size_t>(i * d + 2)] = holes[i % 3];
  data.x[static_cast<size_t>(3 * d)] = kNaN;  // row 3: a hole in feature 0 as well
  const TrainingMatrix X = fixtures::matrix_of(data.x, d);
  Mt19937 gen(1);
  // Only features 0 and 1 are listed, so feature 2 lies outside every candidate.
  const SplitCandidate c = multi_once(X, data.node, {0, 1}, gen);
  ASSERT_TRUE(c.present());
  ASSERT_EQ(c.weights[2], 0.0);
  TreeNode split;
  split.is_leaf = false;
  split.weights = c.weights;
  int32_t nan_rows = 0;
  for (int32_t i = 0; i < 120; ++i) {
    const double p = c.projection[static_cast<size_t>(i)];
    const double s = split_score(split, data.x.data() + static_cast<size_t>(i * d), d);
    if (std::isnan(s)) {
      EXPECT_TRUE(std::isnan(p)) << "row " << i;
      ++nan_rows;
    } else {
      EXPECT_EQ(p, s) << "row " << i;
    }
  }
  EXPECT_GE(nan_rows, 120 / 7);
}

// The draws depend on the feature list only: a node too small to split draws as much as a
// large one, and the same generator state gives the same candidate.
TEST(MultiSearchTest, DrawsTheSameWhateverTheNode) {
  const int32_t d = 16;
  const RandomNode data = random_node(/*seed=*/7, /*n=*/200, d);
  const TrainingMatrix X = fixtures::matrix_of(data.x, d);
  NodeRows tiny = data.node;
  tiny.rows.resize(6);
  tiny.residual.resize(6);
  tiny.hess.resize(6);
  tiny.weight.resize(6);
  Mt19937 a(11);
  Mt19937 b(11);
  Mt19937 c(11);
  const SplitCandidate large = multi_once(X, data.node, fixtures::all_features(d), a);
  const SplitCandidate small = multi_once(X, tiny, fixtures::all_features(d), b);
  EXPECT_TRUE(large.present());
  EXPECT_FALSE(small.present());  // 6 rows cannot keep 5 on each side
  EXPECT_EQ(a, b);
  const SplitCandidate again = multi_once(X, data.node, fixtures::all_features(d), c);
  EXPECT_EQ(again.weights, large.weights);
  EXPECT_EQ(again.threshold, large.threshold);
  EXPECT_EQ(a, c);
  Mt19937 untouched(11);
  EXPECT_FALSE(a == untouched);
}

// Nothing to combine: no listed feature inside [0, d), or features constant over the matrix.
TEST(MultiSearchTest, AbsentWithoutUsableFeatures) {
  const RandomNode data = random_node(/*seed=*/2, /*n=*/50, /*d=*/2);
  const TrainingMatrix X = fixtures::matrix_of(data.x, 2);
  Mt19937 gen(0);
  EXPECT_FALSE(multi_once(X, data.node, {-1, 2, 7}, gen).present());
  EXPECT_FALSE(multi_once(X, data.node, {}, gen).present());
  const std::vector<double> flat(100, 4.0);
  EXPECT_FALSE(multi_once(fixtures::matrix_of(flat, 2), data.node, {0, 1}, gen).present());
}

}  // namespace
}  // namespace ardentree
