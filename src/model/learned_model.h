#pragma once

#include <cstdint>
#include <vector>

#include "model/tree.h"

namespace ardentree {

// What a classifier fit learns. Initial values do not depend on the hyperparameters.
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

// What a regressor fit learns.
struct RegressorModel {
  int32_t n_features = 0;
  double learning_rate = 0.1;
  double base_score = 0.0;
  std::vector<Tree> trees;
  std::vector<double> validation_loss;
  int32_t best_iteration = 0;
};

}  // namespace ardentree
