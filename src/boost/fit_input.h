#pragma once

#include <cstdint>
#include <vector>

namespace ardentree {

// Read-only row-major matrix: row r starts at data + r * n_cols. data may be null when the
// matrix has no elements.
struct MatrixView {
  const double* data = nullptr;
  int32_t n_rows = 0;
  int32_t n_cols = 0;
};

// Everything a regressor fit reads besides the hyperparameters, already converted and
// checked. Validation is active when X_val has at least one row; y_val then has
// X_val.n_rows entries.
struct RegressorFitInput {
  MatrixView X;
  const double* y = nullptr;    // X.n_rows targets
  std::vector<double> weights;  // X.n_rows sample weights (the fit's own copy)
  MatrixView X_val;
  const double* y_val = nullptr;
  int32_t early_stopping_rounds = 0;
  double time_limit = 0.0;
};

struct ClassifierFitInput {
  MatrixView X;
  const int64_t* y_idx = nullptr;  // X.n_rows class indices
  std::vector<double> weights;
  int32_t n_classes = 0;  // K, from count_classes
  MatrixView X_val;
  const int64_t* y_val_idx = nullptr;
  int32_t early_stopping_rounds = 0;
  double time_limit = 0.0;
};

}  // namespace ardentree
