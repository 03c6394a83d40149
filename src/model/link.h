#pragma once

#include <cstdint>

namespace ardentree {

// How a classifier's raw scores become probabilities, shared by training (residuals and the
// validation loss) and prediction so that the two agree bit for bit.

// Probabilities are kept strictly inside (0, 1) so that logs and odds stay finite.
inline constexpr double kProbClipLow = 1e-10;
inline constexpr double kProbClipHigh = 0.9999999999;

// Limits p to [kProbClipLow, kProbClipHigh]. A NaN lands on the upper bound, as the
// two-class prediction and the initial score require; the same rule is used everywhere
// else a probability is clipped so that training and prediction agree.
inline double clip_probability(double p) {
  if (!(p < kProbClipHigh)) p = kProbClipHigh;
  if (p < kProbClipLow) p = kProbClipLow;
  return p;
}

// The clipped logistic function of one raw score.
double sigmoid_clipped(double score);

// Softmax of K scores shifted by their maximum, each value clipped and not renormalised:
// out[k] = clip(exp(s[k] - m) / sum). The sum runs in class order from 0.0. out may be s.
// This is what training fits the class trees to.
void softmax_clipped(const double* s, int32_t K, double* out);

// The clipped softmax divided by its own sum (in class order), so that a row sums to 1
// again: the probabilities a multi-class model reports and its validation loss scores.
// out may be s.
void softmax_renormalised(const double* s, int32_t K, double* out);

}  // namespace ardentree
