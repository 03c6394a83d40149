/*
 * Computes a clipped softmax that may overwrite its input: the maximum is taken first, and each
 * score is read before its slot is written.
 */
#include "model/probability.h"

#include <cmath>

namespace ardentree {

void softmax_clipped(const double* s, int32_t K, double* out) {
  double m = s[0];
  for (int32_t k = 1; k < K; ++k) {
    if (s[k] > m) m = s[k];
  }
  double total = 0.0;
  for (int32_t k = 0; k < K; ++k) {
    out[k] = std::exp(s[k] - m);
    total = total + out[k];
  }
  for (int32_t k = 0; k < K; ++k) out[k] = clip_probability(out[k] / total);
}

}  // namespace ardentree
