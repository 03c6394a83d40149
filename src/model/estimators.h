#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/params.h"
#include "model/tree.h"

namespace ardentree {

// Learned state of the classifier. Initial values do not depend on the hyperparameters.
struct ClassifierModel {
  int32_t n_features = 0;                // row length with which every tree is evaluated
  int32_t n_classes = 2;                 // K
  double learning_rate = 0.1;            // prediction uses this copy, not the hyperparameter
  double tree_scale = 1.0;               // (K - 1) / K in multi-class scoring, else 1.0
  std::vector<double> init_scores;       // one value for K <= 2, K values otherwise
  std::vector<int64_t> reserved_values;  // never filled; kept, stored and counted
  std::vector<Tree> trees;               // n_outputs trees per kept iteration, unscaled
  bool multiclass = false;               // K > 2
  int32_t n_outputs = 1;                 // K when K > 2, else 1
  std::vector<double> validation_loss;   // one loss per completed iteration
  int32_t best_iteration = 0;            // iterations kept
};

// Learned state of the regressor.
struct RegressorModel {
  int32_t n_features = 0;
  double learning_rate = 0.1;
  double base_score = 0.0;
  std::vector<Tree> trees;
  std::vector<double> validation_loss;
  int32_t best_iteration = 0;
};

// Both estimators are plain value types: copyable, movable, no virtual operations. The
// hyperparameters are fixed at construction. The learned state is replaced only as a whole,
// by commit_fit at the end of a successful fit or by restore when a stream is loaded, so a
// fit that throws leaves the estimator as it was.
class ArdentreeClassifierCore {
 public:
  // Throws std::invalid_argument when split_mode is not one of the four names.
  ArdentreeClassifierCore(int32_t n_estimators = 100, double learning_rate = 0.1,
                          int32_t max_depth = 3, int32_t min_samples_leaf = 10,
                          int32_t min_samples_split = 2, double subsample = 1.0,
                          std::string split_mode = "hybrid_sampled", double reg_lambda = 0.0,
                          int32_t random_state = 0);

  const BoostParams& params() const { return params_; }
  bool fitted() const { return fitted_; }
  int32_t n_features_in() const { return n_features_in_; }
  int32_t n_classes() const { return n_classes_; }
  const ClassifierModel& model() const { return model_; }
  int32_t best_iteration() const { return model_.best_iteration; }
  std::vector<double> validation_loss() const { return model_.validation_loss; }

  // Estimated footprint of the learned model in bytes; 0 while unfitted.
  uint64_t model_size_bytes() const;

  // Replaces the whole fitted state in one step. Cannot fail.
  void commit_fit(int32_t n_features_in, int32_t n_classes, ClassifierModel&& model) noexcept;
  // Sets the state read from a stream, fitted flag included. Cannot fail.
  void restore(bool fitted, int32_t n_features_in, int32_t n_classes,
               ClassifierModel&& model) noexcept;

 private:
  BoostParams params_;
  bool fitted_ = false;
  int32_t n_features_in_ = 0;
  int32_t n_classes_ = 0;
  ClassifierModel model_;
};

class ArdentreeRegressorCore {
 public:
  // Throws std::invalid_argument when split_mode is not one of the four names.
  ArdentreeRegressorCore(int32_t n_estimators = 100, double learning_rate = 0.1,
                         int32_t max_depth = 3, int32_t min_samples_leaf = 10,
                         int32_t min_samples_split = 2, double subsample = 1.0,
                         std::string split_mode = "hybrid_sampled", double reg_lambda = 0.0,
                         int32_t random_state = 0);

  const BoostParams& params() const { return params_; }
  bool fitted() const { return fitted_; }
  int32_t n_features_in() const { return n_features_in_; }
  const RegressorModel& model() const { return model_; }
  int32_t best_iteration() const { return model_.best_iteration; }
  std::vector<double> validation_loss() const { return model_.validation_loss; }

  uint64_t model_size_bytes() const;

  void commit_fit(int32_t n_features_in, RegressorModel&& model) noexcept;
  void restore(bool fitted, int32_t n_features_in, RegressorModel&& model) noexcept;

 private:
  BoostParams params_;
  bool fitted_ = false;
  int32_t n_features_in_ = 0;
  RegressorModel model_;
};

}  // namespace ardentree
