#pragma once

#include <cstddef>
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

// How a loss's raw scores F become what it predicts, the mean of the target: F itself, exp(F),
// the clipped sigmoid of F, or the renormalised softmax of a row of K scores. A loss names its
// link; prediction applies it through apply_inverse_link, so that every path from raw scores
// to predictions is this one.
enum class Link : int32_t { kIdentity = 0, kLog = 1, kLogit = 2, kSoftmax = 3 };

// "identity", "log", "logit", "softmax".
const char* link_name(Link link);

// Predictions from n_rows rows of raw scores, row-major with n_outputs values per row (1 for
// every link but softmax). out may be raw.
void apply_inverse_link(Link link, const double* raw, size_t n_rows, int32_t n_outputs,
                        double* out);

// The raw score whose prediction is `mean` under a one-output link: mean, log(mean) or
// log(mean / (1 - mean)). For softmax, whose scores are defined only up to a shift, the log.
double link_of_mean(Link link, double mean);

}  // namespace ardentree
