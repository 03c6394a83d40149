/*
 * Checks how the classifier and regressor cores keep their parameters, model and fitted state.
 * Hand-built trees go into a model, commit_fit hands that model to a core, and the accessors are
 * read back. The expected sizes are exact byte sums, so a change to what a model, tree or node
 * stores changes them.
 */
#include "model/estimators.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

namespace ardentree {
namespace {

Tree leaf_tree() {
  Tree t;
  t.root = 0;
  // The default node is already a leaf without weights, so this tree adds just 32 + 56 bytes to a
  // model.
  t.nodes.resize(1);
  return t;
}

// A root split over `d` features and two leaves.
Tree stump_tree(int d) {
  Tree t;
  t.root = 0;
  t.nodes.resize(3);
  t.nodes[0].is_leaf = false;
  // Only the root carries weights, so d = 4 adds 4 * 8 = 32 bytes to the size.
  t.nodes[0].weights.assign(d, 0.5);
  t.nodes[0].left = 1;
  t.nodes[0].right = 2;
  return t;
}

TEST(Estimators, ConstructionStoresParamsAndInitialState) {
  ArdentreeClassifierCore c;
  EXPECT_FALSE(c.fitted());
  EXPECT_EQ(c.n_features_in(), 0);
  EXPECT_EQ(c.n_classes(), 0);
  EXPECT_EQ(c.best_iteration(), 0);
  EXPECT_TRUE(c.validation_loss().empty());
  EXPECT_EQ(c.model_size_bytes(), 0u);
  // The default model says 2 classes while the core reports 0 until a fit is committed: the two
  // counts are separate.
  EXPECT_EQ(c.model().n_classes, 2);
  EXPECT_EQ(c.model().learning_rate, 0.1);
  EXPECT_EQ(c.model().tree_scale, 1.0);
  EXPECT_EQ(c.model().n_outputs, 1);
  EXPECT_EQ(c.params().split_mode, SplitMode::hybrid_sampled);

  // Unusual values are stored as given; the model keeps its own initial learning rate.
  ArdentreeRegressorCore r(-1, 0.5, 0, 0, 1, 0.0, "hybrid", -1.0, -7);
  EXPECT_EQ(r.params().n_estimators, -1);
  EXPECT_EQ(r.params().learning_rate, 0.5);
  EXPECT_EQ(r.params().max_depth, 0);
  EXPECT_EQ(r.params().split_mode, SplitMode::hybrid);
  EXPECT_EQ(r.params().reg_lambda, -1.0);
  EXPECT_EQ(r.params().random_state, -7);
  EXPECT_EQ(r.model().learning_rate, 0.1);
  EXPECT_FALSE(r.fitted());

  // Mode names are case-sensitive, and a bad one throws from the constructor, unlike the odd
  // numbers above.
  EXPECT_THROW(ArdentreeRegressorCore(100, 0.1, 3, 10, 2, 1.0, "Hybrid", 0.0, 0),
               std::invalid_argument);
}

TEST(ModelSizeBytes, RegressorCountsTreesNodesAndWeights) {
  ArdentreeRegressorCore r;
  RegressorModel m;
  m.trees.push_back(stump_tree(4));
  // Passes a copy, because m is moved into commit_fit below.
  r.restore(/*fitted=*/false, 4, RegressorModel(m));
  EXPECT_EQ(r.model_size_bytes(), 0u);  // unfitted, whatever the model holds

  r.commit_fit(4, std::move(m));
  EXPECT_EQ(r.model_size_bytes(), 312u);  // 80 + 32 + 3 * 56 + 4 * 8

  r.commit_fit(4, RegressorModel{});
  EXPECT_EQ(r.model_size_bytes(), 80u);  // no trees
}

TEST(ModelSizeBytes, ClassifierCountsInitScoresAndReservedValues) {
  ArdentreeClassifierCore c;
  ClassifierModel none;
  none.init_scores = {0.0};
  c.commit_fit(3, 2, ClassifierModel(none));
  EXPECT_EQ(c.model_size_bytes(), 144u);  // 136 + 8

  ClassifierModel one_leaf = none;
  one_leaf.trees.push_back(leaf_tree());
  c.commit_fit(3, 2, std::move(one_leaf));
  EXPECT_EQ(c.model_size_bytes(), 232u);  // 136 + 8 + 32 + 56

  ClassifierModel reserved = none;
  // Two values add 16 bytes to the 144 of the model without trees.
  reserved.reserved_values = {1, 2};
  c.commit_fit(3, 2, std::move(reserved));
  EXPECT_EQ(c.model_size_bytes(), 160u);  // reserved values count too
}

TEST(Estimators, CommitReplacesEverythingAndCopiesAreIndependent) {
  ArdentreeClassifierCore c;
  ClassifierModel m;
  m.n_features = 2;
  m.n_classes = 3;
  m.init_scores = {0.1, 0.2, 0.3};
  m.trees = {stump_tree(2), leaf_tree(), leaf_tree()};
  m.validation_loss = {1.0, 0.5};
  m.best_iteration = 1;
  c.commit_fit(2, 3, std::move(m));
  EXPECT_TRUE(c.fitted());
  EXPECT_EQ(c.n_classes(), 3);
  EXPECT_EQ(c.best_iteration(), 1);

  // Copied before the second commit, so that the checks below can show the copy keeps its 3 trees
  // and 2 features when c is refitted.
  ArdentreeClassifierCore copy = c;
  ClassifierModel second;
  second.n_features = 5;
  second.init_scores = {0.0};
  c.commit_fit(5, 2, std::move(second));
  EXPECT_EQ(c.n_features_in(), 5);
  EXPECT_EQ(c.model().trees.size(), 0u);
  EXPECT_TRUE(c.validation_loss().empty());  // nothing of the earlier fit survives
  EXPECT_EQ(copy.n_features_in(), 2);
  EXPECT_EQ(copy.model().trees.size(), 3u);
  EXPECT_EQ(copy.model().trees[0].nodes[0].weights.size(), 2u);

  // From here only the target is read, as copy has been moved from.
  ArdentreeClassifierCore moved = std::move(copy);
  EXPECT_EQ(moved.model().trees.size(), 3u);
  EXPECT_EQ(moved.validation_loss(), (std::vector<double>{1.0, 0.5}));
}

}  // namespace
}  // namespace ardentree
