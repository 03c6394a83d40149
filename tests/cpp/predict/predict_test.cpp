#include "predict/predict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace ardentree {
namespace {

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
  const double step = 0.3 * (2.0 / 3.0);
  EXPECT_EQ(out[0], step * 1.0 + 0.1);
  EXPECT_EQ(out[1], step * 2.0 + 0.2);
  EXPECT_EQ(out[2], step * 3.0 + 0.3);

  m.trees.resize(2);  // fewer trees than classes: none applied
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
  const double total = 1e-10 + 0.5 + 0.5;
  EXPECT_EQ(q[0], 1e-10 / total);
  EXPECT_EQ(q[1], 0.5 / total);
  EXPECT_EQ(q[1], q[2]);
  std::vector<int64_t> label(1);
  predict_labels(m, x.data(), 1, label.data());
  EXPECT_EQ(label[0], 1);  // the tie goes to the lower index
}

}  // namespace
}  // namespace ardentree
