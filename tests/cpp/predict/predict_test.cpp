/*
 * Builds tiny models by hand and checks the path from stored trees to labels: raw scores are the
 * starting score plus scaled leaf values, probabilities are clipped from those scores, and the
 * label is the most probable class. Scores are row-major, with one column per class for three or
 * more classes and a single column for two. Comparisons are exact rather than within a tolerance,
 * so the expected expressions repeat the order of multiplications and additions that prediction
 * uses; regrouping either side can change the last bit.
 */
#include "predict/predict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/link.h"

namespace ardentree {
namespace {

// The single node is never marked as a split, so it stays a leaf and every row gets `value`,
// whatever its features.
Tree leaf_tree(double value) {
  Tree t;
  t.root = 0;
  t.nodes.resize(1);
  t.nodes[0].value = value;
  return t;
}

// x0 <= 0 gets `left`, otherwise `right`.
Tree stump(double left, double right) {
  Tree t;
  t.root = 0;
  t.nodes.resize(3);
  // Only the root is turned into a split; nodes 1 and 2 stay leaves as constructed.
  t.nodes[0].is_leaf = false;
  t.nodes[0].weights = {1.0};
  t.nodes[0].left = 1;
  t.nodes[0].right = 2;
  t.nodes[1].value = left;
  t.nodes[2].value = right;
  return t;
}

TEST(RegressorScores, AddsEachTreeTimesTheModelsLearningRate) {
  RegressorModel m;
  m.n_features = 1;
  m.learning_rate = 0.5;
  m.base_score = 1.0;
  m.trees = {stump(-2.0, 4.0), leaf_tree(1.0)};
  const std::vector<double> x = {-1.0, 1.0};
  std::vector<double> out(2);
  regressor_scores(m, x.data(), 2, out.data());
  // Grouped as base score first, then trees in stored order. Row 0: 1 - 1 + 0.5 = 0.5; row 1: 1 +
  // 2 + 0.5 = 3.5.
  EXPECT_EQ(out[0], (1.0 * 0.5) + ((-2.0 * 0.5) + 1.0));
  EXPECT_EQ(out[1], (1.0 * 0.5) + ((4.0 * 0.5) + 1.0));
}

TEST(DecisionScores, MulticlassAppliesWholeRoundsOnlyAndScalesByLearningRateTimesTreeScale) {
  ClassifierModel m;
  m.n_features = 1;
  m.n_classes = 3;
  m.learning_rate = 0.3;
  m.tree_scale = 2.0 / 3.0;
  m.multiclass = true;
  m.n_outputs = 3;
  m.init_scores = {0.1, 0.2, 0.3};
  // one whole round and one trailing tree, which must be ignored
  m.trees = {leaf_tree(1.0), stump(-1.0, 2.0), leaf_tree(3.0), leaf_tree(100.0)};
  const std::vector<double> x = {5.0};
  std::vector<double> out(3);
  decision_scores(m, x.data(), 1, out.data());
  // The two factors are multiplied together before they meet a leaf value, as the exact
  // comparisons need. Tree k of the round feeds class k, and x0 = 5 takes the stump's right leaf,
  // 2.0.
  const double step = 0.3 * (2.0 / 3.0);
  EXPECT_EQ(out[0], step * 1.0 + 0.1);
  EXPECT_EQ(out[1], step * 2.0 + 0.2);
  EXPECT_EQ(out[2], step * 3.0 + 0.3);

  m.trees.resize(2);  // fewer trees than classes: none applied
  // `out` still holds the previous scores, so this also shows that the call overwrites its buffer
  // instead of adding to it.
  decision_scores(m, x.data(), 1, out.data());
  EXPECT_EQ(out, (std::vector<double>{0.1, 0.2, 0.3}));
}

TEST(ClassProbabilities, TwoClassesAreClippedAndComplementary) {
  ClassifierModel m;
  m.n_features = 1;
  m.init_scores = {0.0};
  m.trees = {stump(-1e6, 1e6)};
  m.learning_rate = 1.0;
  const std::vector<double> x = {-1.0, 1.0};
  std::vector<double> p(4);
  class_probabilities(m, x.data(), 2, p.data());
  EXPECT_EQ(p[1], 1e-10);
  EXPECT_EQ(p[0], 1.0 - 1e-10);
  // The upper clip bound. Its complement is written as a subtraction below because 1.0 -
  // 0.9999999999 is not exactly 1e-10 in doubles.
  EXPECT_EQ(p[3], 0.9999999999);
  EXPECT_EQ(p[2], 1.0 - 0.9999999999);

  std::vector<int64_t> labels(2);
  predict_labels(m, x.data(), 2, labels.data());
  EXPECT_EQ(labels, (std::vector<int64_t>{0, 1}));
}

TEST(ClassProbabilities, MulticlassRowsAreRenormalisedAfterClipping) {
  ClassifierModel m;
  m.n_features = 1;
  m.n_classes = 3;
  m.init_scores = {0.0, 500.0, 500.0};  // classes 1 and 2 tie, class 0 underflows
  m.multiclass = true;
  m.n_outputs = 3;
  const std::vector<double> x = {0.0};
  std::vector<double> q(3);
  class_probabilities(m, x.data(), 1, q.data());
  // With no trees the scores are the initial ones. Clipping lifts class 0 to 1e-10, which pushes
  // the row's sum just above 1, so each entry is divided by that sum.
  const double total = 1e-10 + 0.5 + 0.5;
  EXPECT_EQ(q[0], 1e-10 / total);
  EXPECT_EQ(q[1], 0.5 / total);
  EXPECT_EQ(q[1], q[2]);
  std::vector<int64_t> label(1);
  predict_labels(m, x.data(), 1, label.data());
  EXPECT_EQ(label[0], 1);  // the tie goes to the lower index
}

// Up to two classes share one initial score; more get one each. `multiclass` and `n_outputs` keep
// their defaults, so a test that needs them set must do it itself.
ClassifierModel classifier(int32_t n_classes, int32_t n_trees, double learning_rate,
                           double tree_scale) {
  ClassifierModel m;
  m.n_features = 1;
  m.n_classes = n_classes;
  m.learning_rate = learning_rate;
  m.tree_scale = tree_scale;
  m.init_scores.assign(static_cast<size_t>(n_classes > 2 ? n_classes : 1), 0.0);
  m.trees.assign(static_cast<size_t>(n_trees), leaf_tree(1.0));
  return m;
}

// `name` becomes the suffix of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct LayoutCase {
  std::string name;
  ClassifierModel model;
  ScoreLayout expected;
};

class ClassifierLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ClassifierLayoutTest, CountsWholeIterationsAndTheStepPredictionUses) {
  const LayoutCase& c = GetParam();
  const ScoreLayout got = score_layout(c.model);
  EXPECT_EQ(got.n_outputs, c.expected.n_outputs);
  EXPECT_EQ(got.n_iterations, c.expected.n_iterations);
  EXPECT_EQ(got.step, c.expected.step);
  // Three classes with 7 trees give 2 iterations, so 6 trees are used.
  EXPECT_EQ(used_tree_count(got),
            static_cast<size_t>(c.expected.n_iterations) * c.expected.n_outputs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifierLayoutTest,
    ::testing::Values(
        // two classes: one column, every tree, and tree_scale is not applied
        LayoutCase{"two_classes", classifier(2, 5, 0.3, 0.5), ScoreLayout{1, 5, 0.3}},
        // a trailing incomplete round is not an iteration
        LayoutCase{"three_classes", classifier(3, 7, 0.3, 2.0 / 3.0),
                   ScoreLayout{3, 2, 0.3 * (2.0 / 3.0)}},
        LayoutCase{"one_class", classifier(1, 4, 0.3, 0.5), ScoreLayout{1, 4, 0.3 * 0.5}},
        // no class at all: no scores, whatever trees are stored
        LayoutCase{"no_class", classifier(0, 4, 0.3, 1.0), ScoreLayout{0, 0, 0.3}}),
    [](const ::testing::TestParamInfo<LayoutCase>& p) { return p.param.name; });

TEST(AddIterations, AnyRangeAddsExactlyItsTreesInOrder) {
  // Three classes, three rounds; every tree is a stump on x0 with its own leaves, so a tree
  // added to the wrong column or iteration changes the result.
  ClassifierModel m = classifier(3, 9, 0.5, 2.0 / 3.0);
  m.multiclass = true;
  m.n_outputs = 3;
  m.init_scores = {0.25, -0.5, 1.0};
  // Tree t belongs to iteration t / 3 and class t % 3.
  for (size_t t = 0; t < 9; ++t) m.trees[t] = stump(-1.0 - t, 3.0 * t + 0.5);
  const std::vector<double> x = {-1.0, 2.0};  // row 0 goes left, row 1 right
  const double step = 0.5 * (2.0 / 3.0);

  std::vector<double> whole(6);
  decision_scores(m, x.data(), 2, whole.data());
  std::vector<double> pieces(6);
  initial_scores(m, 2, pieces.data());
  EXPECT_EQ(pieces, (std::vector<double>{0.25, -0.5, 1.0, 0.25, -0.5, 1.0}));
  // Ranges are half-open, and each call adds to what the buffer already holds, so the initial
  // scores must be written first.
  add_iterations(m, x.data(), 2, 0, 1, pieces.data());
  add_iterations(m, x.data(), 2, 1, 1, pieces.data());  // empty range: nothing
  add_iterations(m, x.data(), 2, 1, 3, pieces.data());
  EXPECT_EQ(pieces, whole);

  // Iterations 1 and 2 alone, from the initial scores.
  std::vector<double> middle(6);
  initial_scores(m, 2, middle.data());
  add_iterations(m, x.data(), 2, 1, 3, middle.data());
  for (size_t k = 0; k < 3; ++k) {
    double left = m.init_scores[k];
    double right = m.init_scores[k];
    for (size_t t = 1; t < 3; ++t) {
      // 3t + k is the tree's index. For class 0, trees 3 and 6 have left leaves -4 and -7, giving
      // about 0.25 - 11/3 = -3.417.
      left = step * (-1.0 - (3.0 * t + k)) + left;
      right = step * (3.0 * (3.0 * t + k) + 0.5) + right;
    }
    EXPECT_EQ(middle[k], left) << "class " << k;
    EXPECT_EQ(middle[3 + k], right) << "class " << k;
  }
}

TEST(LabelsFromScores, TwoClassScoresAreOneColumn) {
  ClassifierModel m = classifier(2, 0, 0.1, 1.0);
  const std::vector<double> scores = {-3.0, 0.0, 2.0};
  std::vector<double> p(6);
  probabilities_from_scores(m, scores.data(), 3, p.data());
  // The one score per row yields class 1's probability; class 0 gets the complement.
  EXPECT_EQ(p[1], sigmoid_clipped(-3.0));
  EXPECT_EQ(p[0], 1.0 - sigmoid_clipped(-3.0));
  std::vector<int64_t> labels(3);
  labels_from_scores(m, scores.data(), 3, labels.data());
  EXPECT_EQ(labels, (std::vector<int64_t>{0, 0, 1}));  // 0.5 against 0.5 goes to class 0
}

}  // namespace
}  // namespace ardentree
