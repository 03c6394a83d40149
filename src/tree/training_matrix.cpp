#include "tree/training_matrix.h"

#include <cmath>

namespace ardentree {

TrainingMatrix::TrainingMatrix(const double* X, int32_t n_rows, int32_t n_features)
    : X_(X),
      n_rows_(n_rows),
      n_features_(n_features),
      stride_(n_features > 0 ? static_cast<size_t>(n_features) : 0),
      nonfinite_(n_rows > 0 ? static_cast<size_t>(n_rows) : 0, 0) {
  for (size_t r = 0; r < nonfinite_.size(); ++r) {
    const double* x = X + r * stride_;
    unsigned count = 0;
    for (size_t j = 0; j < stride_; ++j) count += std::isfinite(x[j]) ? 0 : 1;
    nonfinite_[r] = static_cast<uint8_t>(count < 2 ? count : 2);
  }
}

}  // namespace ardentree
