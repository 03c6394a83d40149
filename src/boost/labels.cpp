#include "boost/labels.h"

#include <stdexcept>

namespace ardentree {
namespace {

// Multi-class training holds several n x K score matrices; beyond this many entries one of
// them would need more than 2 GiB, which only a label far above the real class count asks for.
constexpr int64_t kMaxScoreEntries = int64_t{1} << 28;

}  // namespace

int32_t count_classes(const int64_t* y_idx, int32_t n) {
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Low 32 bits plus one, wrapping in unsigned arithmetic so that 2^31 - 1 cannot overflow.
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(y_idx[i]));
    const int32_t candidate = static_cast<int32_t>(low + 1u);
    if (candidate > k) k = candidate;
  }
  return k;
}

void check_training_labels(const int64_t* y_idx, int32_t n, int32_t n_classes) {
  if (n_classes < 3) return;
  for (int32_t i = 0; i < n; ++i) {
    if (y_idx[i] < 0 || y_idx[i] >= n_classes) {
      throw std::invalid_argument("y_idx must hold class indices between 0 and 2147483646");
    }
  }
  if (static_cast<int64_t>(n) * n_classes > kMaxScoreEntries) {
    throw std::invalid_argument(
        "y_idx implies too many classes for the number of rows (rows times classes must not "
        "exceed 268435456)");
  }
}

void check_validation_labels(const int64_t* y_val_idx, int32_t n_val, int32_t n_classes) {
  if (n_val <= 0) return;
  bool any_counted = false;
  for (int32_t j = 0; j < n_val; ++j) {
    if (y_val_idx[j] >= n_classes) {
      throw std::invalid_argument("validation labels must be less than the number of classes");
    }
    if (y_val_idx[j] >= 0) any_counted = true;
  }
  if (!any_counted) {
    throw std::invalid_argument("validation set has no rows with a class seen in training");
  }
}

}  // namespace ardentree
