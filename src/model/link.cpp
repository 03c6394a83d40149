#include "model/link.h"

#include <cmath>

namespace ardentree {

double sigmoid_clipped(double score) { return clip_probability(1.0 / (1.0 + std::exp(-score))); }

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

void softmax_renormalised(const double* s, int32_t K, double* out) {
  softmax_clipped(s, K, out);
  double clipped_total = 0.0;
  for (int32_t k = 0; k < K; ++k) clipped_total = clipped_total + out[k];
  for (int32_t k = 0; k < K; ++k) out[k] = out[k] / clipped_total;
}

}  // namespace ardentree
