#include "tree/sefr_split.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "common/constants.h"
#include "tree/threshold_scan.h"

namespace ardentree {

namespace {

constexpr double kWeightLimit = 10000.0;  // largest raw-unit direction weight

SefrCandidate absent_candidate() { return SefrCandidate{-kInf, kNaN, {}, {}}; }

// Node-local min-max scaling of every feature. width is hi - lo for varying features and 1.0
// for the others, whose scaled values are replaced by 0.0 wherever they are used; the 1.0
// only keeps the division harmless. keep_bits is all ones for varying features and zero for
// the others: and-ing a scaled value with it gives the value itself or +0.0, a select the
// compiler can vectorise.
struct FeatureScaling {
  std::vector<double> lo;
  std::vector<double> width;
  std::vector<uint64_t> keep_bits;
  bool any_varying = false;
};

FeatureScaling feature_scaling(const double* X, size_t dd, const NodeData& node) {
  FeatureScaling scaling{std::vector<double>(dd, kInf), std::vector<double>(dd, 1.0),
                         std::vector<uint64_t>(dd, 0), false};
  // A NaN fails both comparisons and never widens a range. Written as selects (the same as
  // "if (x < lo) lo = x") so that the loop over features vectorises.
  std::vector<double> hi(dd, -kInf);
  std::vector<double>& lo = scaling.lo;
  for (int32_t row : node.rows) {
    const double* x = X + static_cast<size_t>(row) * dd;
    for (size_t j = 0; j < dd; ++j) {
      const double v = x[j];
      lo[j] = v < lo[j] ? v : lo[j];
      hi[j] = v > hi[j] ? v : hi[j];
    }
  }
  for (size_t j = 0; j < dd; ++j) {
    if (hi[j] > lo[j]) {
      scaling.width[j] = hi[j] - lo[j];
      scaling.keep_bits[j] = ~uint64_t{0};
      scaling.any_varying = true;
    }
  }
  return scaling;
}

// Class masses P, Q and class sums A, B of the scaled features, rows weighted by their share
// of the residual mass. z_ij is formed as it is needed rather than stored as an n x d matrix;
// the values and the order of the sums are the same. Constant columns scale to 0. Throws
// when either class carries no mass.
struct ClassSums {
  std::vector<double> A;
  std::vector<double> B;
  double P = 0.0;
  double Q = 0.0;
};

ClassSums class_sums(const double* X, size_t dd, const NodeData& node,
                     const std::vector<double>& share, const FeatureScaling& scaling) {
  ClassSums sums{std::vector<double>(dd, 0.0), std::vector<double>(dd, 0.0), 0.0, 0.0};
  for (size_t i = 0; i < node.rows.size(); ++i) {
    const double s = share[i];
    const double* x = X + static_cast<size_t>(node.rows[i]) * dd;
    const bool positive = node.grad[i] > 0.0;
    double* acc = positive ? sums.A.data() : sums.B.data();
    if (positive) {
      sums.P += s;
    } else {
      sums.Q += s;
    }
    for (size_t j = 0; j < dd; ++j) {
      const double scaled = (x[j] - scaling.lo[j]) / scaling.width[j];
      const double z = std::bit_cast<double>(std::bit_cast<uint64_t>(scaled) & scaling.keep_bits[j]);
      acc[j] += s * z;
    }
  }
  if (sums.P <= 0.0) throw std::runtime_error("SEFR requires both classes present");
  if (sums.Q <= 0.0) throw std::runtime_error("SEFR requires both classes present");
  return sums;
}

// The SEFR direction mapped back to raw feature units. A weight that is NaN or overflowed is
// dropped rather than limited; the others are limited to +-10000.
std::vector<double> raw_unit_weights(const ClassSums& sums, const FeatureScaling& scaling) {
  const size_t dd = sums.A.size();
  std::vector<double> weights(dd, 0.0);
  for (size_t j = 0; j < dd; ++j) {
    const double mu_pos = sums.A[j] / sums.P;
    const double mu_neg = sums.B[j] / sums.Q;
    const double u = (mu_pos - mu_neg) / ((mu_neg + mu_pos) + kMeanEps);
    double v = scaling.keep_bits[j] != 0 ? u / scaling.width[j] : 0.0;
    if (!std::isfinite(v)) {
      v = 0.0;
    } else if (v > kWeightLimit) {
      v = kWeightLimit;
    } else if (v < -kWeightLimit) {
      v = -kWeightLimit;
    }
    weights[j] = v;
  }
  return weights;
}

// Projection on the raw features, summed from 0.0 in feature order like evaluate_tree.
// Four rows at a time: each row keeps its own accumulator and order of additions, and the
// four independent chains keep the floating-point adder busy.
void project_rows(const double* X, size_t dd, const NodeData& node, const double* w, double* t) {
  const size_t n = node.rows.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* x0 = X + static_cast<size_t>(node.rows[i]) * dd;
    const double* x1 = X + static_cast<size_t>(node.rows[i + 1]) * dd;
    const double* x2 = X + static_cast<size_t>(node.rows[i + 2]) * dd;
    const double* x3 = X + static_cast<size_t>(node.rows[i + 3]) * dd;
    double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
    for (size_t j = 0; j < dd; ++j) {
      t0 = t0 + x0[j] * w[j];
      t1 = t1 + x1[j] * w[j];
      t2 = t2 + x2[j] * w[j];
      t3 = t3 + x3[j] * w[j];
    }
    t[i] = t0;
    t[i + 1] = t1;
    t[i + 2] = t2;
    t[i + 3] = t3;
  }
  for (; i < n; ++i) {
    const double* x = X + static_cast<size_t>(node.rows[i]) * dd;
    double ti = 0.0;
    for (size_t j = 0; j < dd; ++j) ti = ti + x[j] * w[j];
    t[i] = ti;
  }
}

}  // namespace

SefrCandidate fit_sefr_split(const double* X, int32_t d, const NodeData& node, double reg_lambda,
                             int32_t min_samples_leaf) {
  if (d <= 0) return absent_candidate();
  const size_t n = node.rows.size();
  const size_t dd = static_cast<size_t>(d);

  // Row shares of the total residual mass; class 1 holds the rows with g > 0.
  std::vector<double> share(n);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    share[i] = std::fabs(node.grad[i]) * node.weight[i];
    total += share[i];
  }
  for (size_t i = 0; i < n; ++i) share[i] = share[i] / total;

  const FeatureScaling scaling = feature_scaling(X, dd, node);
  if (!scaling.any_varying) return absent_candidate();

  // From here on every failure, the class check included, only means "no SEFR split".
  try {
    const ClassSums sums = class_sums(X, dd, node, share, scaling);
    SefrCandidate result{-kInf, kNaN, raw_unit_weights(sums, scaling), std::vector<double>(n)};
    project_rows(X, dd, node, result.weights.data(), result.projection.data());

    const int32_t min_leaf = std::max<int32_t>(1, min_samples_leaf);
    // 64-bit: min_samples_leaf may be as large as 2^31 - 1.
    if (static_cast<int64_t>(n) < 2 * static_cast<int64_t>(min_leaf)) return result;
    const ThresholdScan scan =
        scan_thresholds(result.projection, node, reg_lambda, min_leaf, -kInf);
    if (!scan.replaced) return result;
    result.gain = scan.gain;
    if (scan.gain > 0.0) result.threshold = scan.threshold;
    return result;
  } catch (...) {
    return absent_candidate();
  }
}

}  // namespace ardentree
