/*
 * Builds the classifier and regressor estimators from their hyperparameters, installs learned
 * models in them and reports model sizes. Both constructors go through make_params, so the split
 * mode is parsed in one place. A model arrives by move, either through commit_fit, which marks the
 * estimator fitted, or through restore, which takes the flag from its caller. The size reports
 * depend on that flag.
 */
#include "model/estimators.h"

#include <utility>

namespace ardentree {
namespace {

// Reported figures, fixed whatever the in-memory record sizes are.
constexpr uint64_t kClassifierBase = 136;
constexpr uint64_t kRegressorBase = 80;
constexpr uint64_t kPerTree = 32;
constexpr uint64_t kPerNode = 56;
constexpr uint64_t kPerValue = 8;

// Weights are counted node by node, as their number can differ between nodes. One tree of 3 nodes,
// one of them holding 4 weights, gives 32 + 3 * 56 + 4 * 8 = 232.
uint64_t trees_size_bytes(const std::vector<Tree>& trees) {
  uint64_t total = 0;
  for (const Tree& tree : trees) {
    total += kPerTree + kPerNode * tree.nodes.size();
    for (const TreeNode& node : tree.nodes) total += kPerValue * node.weights.size();
  }
  return total;
}

// Stores the numeric hyperparameters, then parses the mode, as construction prescribes.
BoostParams make_params(int32_t n_estimators, double learning_rate, int32_t max_depth,
                        int32_t min_samples_leaf, int32_t min_samples_split, double subsample,
                        const std::string& split_mode, double reg_lambda, int32_t random_state) {
  BoostParams p;
  p.n_estimators = n_estimators;
  p.learning_rate = learning_rate;
  p.max_depth = max_depth;
  p.min_samples_leaf = min_samples_leaf;
  p.min_samples_split = min_samples_split;
  p.subsample = subsample;
  p.reg_lambda = reg_lambda;
  p.random_state = random_state;
  // The mode comes by name even when loading a stream, whose stored code is first turned into a
  // name.
  p.split_mode = parse_split_mode(split_mode);
  return p;
}

}  // namespace

ArdentreeClassifierCore::ArdentreeClassifierCore(int32_t n_estimators, double learning_rate,
                                                 int32_t max_depth, int32_t min_samples_leaf,
                                                 int32_t min_samples_split, double subsample,
                                                 const std::string& split_mode, double reg_lambda,
                                                 int32_t random_state)
    : params_(make_params(n_estimators, learning_rate, max_depth, min_samples_leaf,
                          min_samples_split, subsample, split_mode, reg_lambda, random_state)) {}

uint64_t ArdentreeClassifierCore::model_size_bytes() const {
  // A model restored with the flag clear also counts as 0, whatever it holds.
  if (!fitted_) return 0;
  // With 3 initial scores, no reserved values and no trees this is 136 + 3 * 8 = 160.
  return kClassifierBase + kPerValue * model_.init_scores.size() +
         kPerValue * model_.reserved_values.size() + trees_size_bytes(model_.trees);
}

void ArdentreeClassifierCore::commit_fit(int32_t n_features_in, int32_t n_classes,
                                         ClassifierModel&& model) noexcept {
  n_features_in_ = n_features_in;
  n_classes_ = n_classes;
  model_ = std::move(model);
  fitted_ = true;
}

// Checks nothing itself: classifier_from_bytes validates the model beforehand, and only when the
// flag is set.
void ArdentreeClassifierCore::restore(bool fitted, int32_t n_features_in, int32_t n_classes,
                                      ClassifierModel&& model) noexcept {
  fitted_ = fitted;
  n_features_in_ = n_features_in;
  n_classes_ = n_classes;
  model_ = std::move(model);
}

ArdentreeRegressorCore::ArdentreeRegressorCore(int32_t n_estimators, double learning_rate,
                                               int32_t max_depth, int32_t min_samples_leaf,
                                               int32_t min_samples_split, double subsample,
                                               const std::string& split_mode, double reg_lambda,
                                               int32_t random_state)
    : params_(make_params(n_estimators, learning_rate, max_depth, min_samples_leaf,
                          min_samples_split, subsample, split_mode, reg_lambda, random_state)) {}

uint64_t ArdentreeRegressorCore::model_size_bytes() const {
  if (!fitted_) return 0;
  // Only trees add to the base, so a fitted regressor without trees reports 80.
  return kRegressorBase + trees_size_bytes(model_.trees);
}

// Replaces any earlier model whole; the caller's model is moved from and must not be read
// afterwards.
void ArdentreeRegressorCore::commit_fit(int32_t n_features_in, RegressorModel&& model) noexcept {
  n_features_in_ = n_features_in;
  model_ = std::move(model);
  fitted_ = true;
}

void ArdentreeRegressorCore::restore(bool fitted, int32_t n_features_in,
                                     RegressorModel&& model) noexcept {
  fitted_ = fitted;
  n_features_in_ = n_features_in;
  model_ = std::move(model);
}

}  // namespace ardentree
