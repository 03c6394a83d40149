#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/learned_model.h"
#include "model/params.h"

namespace ardentree {

// Both estimators are plain value types: copyable, movable, no virtual operations. The
// hyperparameters are fixed at construction. The learned state is replaced only as a whole,
// by commit_fit at the end of a successful fit or by restore when a stream is loaded, so a
// fit that throws leaves the estimator as it was.
class ArdentreeClassifierCore {
 public:
  // Throws std::invalid_argument when split_mode is not one of the four names.
  ArdentreeClassifierCore(int32_t n_estimators, double learning_rate, int32_t max_depth,
                          int32_t min_samples_leaf, int32_t min_samples_split, double subsample,
                          const std::string& split_mode, double reg_lambda, int32_t random_state);
  // The defaults of BoostParams: the one place where they are written.
  ArdentreeClassifierCore() = default;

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
  ArdentreeRegressorCore(int32_t n_estimators, double learning_rate, int32_t max_depth,
                         int32_t min_samples_leaf, int32_t min_samples_split, double subsample,
                         const std::string& split_mode, double reg_lambda, int32_t random_state);
  // The defaults of BoostParams: the one place where they are written.
  ArdentreeRegressorCore() = default;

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
