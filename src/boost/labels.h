#pragma once

#include <cstdint>

namespace ardentree {

// K: one more than the largest label, formed from each label's low 32 bits as a signed
// integer (wrapping as two's complement), and 0 when there is no row or every label is
// negative. Cannot fail.
int32_t count_classes(const int64_t* y_idx, int32_t n);

// Multi-class training indexes the class totals by label, so with K >= 3 every label must
// lie in [0, K); labels that only look small through their low 32 bits are refused too, as
// are class counts whose score matrices could not be held. Binary mode (K <= 2) takes any
// label as a number. Throws std::invalid_argument naming y_idx.
void check_training_labels(const int64_t* y_idx, int32_t n, int32_t n_classes);

// With at least one validation row: throws std::invalid_argument when a label is >= K, or
// when no label is 0 or greater.
void check_validation_labels(const int64_t* y_val_idx, int32_t n_val, int32_t n_classes);

}  // namespace ardentree
