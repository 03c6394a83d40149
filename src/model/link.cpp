/*
 * Converts raw scores to predictions and a mean back to a raw score. apply_inverse_link picks the
 * conversion for a whole block, and its softmax case goes row by row through softmax_renormalised,
 * which rescales what softmax_clipped leaves in out.
 */
#include "model/link.h"

#include <cmath>

namespace ardentree {

// For a score of -800 exp overflows to infinity, the quotient is 0 and the clip lifts it to 1e-10.
double sigmoid_clipped(double score) { return clip_probability(1.0 / (1.0 + std::exp(-score))); }

void softmax_clipped(const double* s, int32_t K, double* out) {
  // K must be at least 1, as s[0] is read unconditionally. With finite scores the shifted
  // exponents are at most 0, so exp cannot overflow and the total is at least 1.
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
  // Clipping can move the sum off 1: scores 0, -100, -100 clip to 0.9999999999, 1e-10 and 1e-10,
  // which add up to 1.0000000001.
  double clipped_total = 0.0;
  for (int32_t k = 0; k < K; ++k) clipped_total = clipped_total + out[k];
  for (int32_t k = 0; k < K; ++k) out[k] = out[k] / clipped_total;
}

const char* link_name(Link link) {
  switch (link) {
    case Link::kIdentity:
      return "identity";
    case Link::kLog:
      return "log";
    case Link::kLogit:
      return "logit";
    case Link::kSoftmax:
      return "softmax";
  }
  return "identity";
}

void apply_inverse_link(Link link, const double* raw, size_t n_rows, int32_t n_outputs,
                        double* out) {
  switch (link) {
    case Link::kIdentity:
      for (size_t i = 0; i < n_rows; ++i) out[i] = raw[i];
      return;
    case Link::kLog:
      for (size_t i = 0; i < n_rows; ++i) out[i] = std::exp(raw[i]);
      return;
    case Link::kLogit:
      for (size_t i = 0; i < n_rows; ++i) out[i] = sigmoid_clipped(raw[i]);
      return;
    case Link::kSoftmax: {
      const size_t k = n_outputs > 0 ? static_cast<size_t>(n_outputs) : 0;
      for (size_t i = 0; i < n_rows; ++i) softmax_renormalised(raw + i * k, n_outputs, out + i * k);
      return;
    }
  }
}

double link_of_mean(Link link, double mean) {
  switch (link) {
    case Link::kIdentity:
      return mean;
    case Link::kLog:
    case Link::kSoftmax:
      return std::log(mean);
    case Link::kLogit:
      // Finite only for a mean strictly between 0 and 1; 0.75 gives log(3), about 1.0986.
      return std::log(mean / (1.0 - mean));
  }
  return mean;
}

}  // namespace ardentree
