#include "tree/sefr_split.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "tree/sorted_order.h"

namespace ardentree {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMeanEps = 1e-7;         // keeps the SEFR normalisation finite
constexpr double kWeightLimit = 10000.0;  // largest raw-unit direction weight
constexpr double kGainEps = 1e-12;

SefrCandidate absent_candidate() { return SefrCandidate{-kInf, kNaN, {}, {}}; }

}  // namespace

ThresholdScan scan_sorted_positions(const std::vector<int32_t>& order, const double* value,
                                    const double* gw, const double* wh, double G, double D,
                                    double reg_lambda, int32_t min_leaf, double best_gain) {
  ThresholdScan result{false, best_gain, kNaN};
  const int64_t n = static_cast<int64_t>(order.size());
  const double parent = G * G / D;
  double GL = 0.0;
  double HL = 0.0;
  for (int64_t k = 0; k + 1 < n; ++k) {
    const int32_t here = order[static_cast<size_t>(k)];
    // The sums advance at every position, including the ones skipped below.
    GL += gw[here];
    HL += wh[here];
    const int64_t left_count = k + 1;
    const int64_t right_count = n - 1 - k;
    if (std::min(left_count, right_count) < min_leaf) continue;
    const double v_here = value[here];
    const double v_next = value[order[static_cast<size_t>(k + 1)]];
    // Strict: no threshold between equal scores, and none next to a NaN.
    if (!(v_next > v_here)) continue;
    const double GR = G - GL;
    const double gain =
        GL * GL / ((reg_lambda + HL) + kGainEps) + GR * GR / ((D - HL) + kGainEps) - parent;
    if (!std::isfinite(gain)) continue;
    if (gain > result.gain) {
      result.replaced = true;
      result.gain = gain;
      result.threshold = 0.5 * (v_here + v_next);
    }
  }
  return result;
}

ThresholdScan scan_thresholds(std::span<const double> score, const NodeData& node,
                              double reg_lambda, int32_t min_leaf, double best_gain) {
  const size_t n = score.size();
  std::vector<double> gw(n);
  std::vector<double> wh(n);
  for (size_t i = 0; i < n; ++i) {
    gw[i] = node.residual[i] * node.weight[i];
    wh[i] = node.weight[i] * node.hess[i];
  }
  std::vector<int32_t> order(n);
  SortScratch scratch;
  sort_positions(score.data(), order, scratch);
  // Here the totals run in sorted order (the axis search forms its own in node order).
  double G = 0.0;
  double H = 0.0;
  for (int32_t p : order) {
    G += gw[static_cast<size_t>(p)];
    H += wh[static_cast<size_t>(p)];
  }
  const double D = (reg_lambda + kGainEps) + H;
  return scan_sorted_positions(order, score.data(), gw.data(), wh.data(), G, D, reg_lambda,
                               min_leaf, best_gain);
}

SefrCandidate fit_sefr_split(const double* X, int32_t d, const NodeData& node, double reg_lambda,
                             int32_t min_samples_leaf) {
  if (d <= 0) return absent_candidate();
  const size_t n = node.rows.size();
  const size_t dd = static_cast<size_t>(d);

  // Row shares of the total residual mass; class 1 holds the rows with g > 0.
  std::vector<double> share(n);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    share[i] = std::fabs(node.residual[i]) * node.weight[i];
    total += share[i];
  }
  for (size_t i = 0; i < n; ++i) share[i] = share[i] / total;

  // Node-local ranges; a NaN fails both comparisons and never widens a range. Written as
  // selects (the same as "if (x < lo) lo = x") so that the loop over features vectorises.
  std::vector<double> lo(dd, kInf);
  std::vector<double> hi(dd, -kInf);
  for (size_t i = 0; i < n; ++i) {
    const double* x = X + static_cast<size_t>(node.rows[i]) * dd;
    for (size_t j = 0; j < dd; ++j) {
      const double v = x[j];
      lo[j] = v < lo[j] ? v : lo[j];
      hi[j] = v > hi[j] ? v : hi[j];
    }
  }
  // width is hi - lo for varying features and 1.0 for the others, whose scaled values are
  // replaced by 0.0 wherever they are used; the 1.0 only keeps the division harmless.
  // keep_bits is all ones for varying features and zero for the others: and-ing a scaled
  // value with it gives the value itself or +0.0, a select the compiler can vectorise.
  std::vector<double> width(dd, 1.0);
  std::vector<uint64_t> keep_bits(dd, 0);
  bool any_varying = false;
  for (size_t j = 0; j < dd; ++j) {
    if (hi[j] > lo[j]) {
      width[j] = hi[j] - lo[j];
      keep_bits[j] = ~uint64_t{0};
      any_varying = true;
    }
  }
  if (!any_varying) return absent_candidate();

  // From here on every failure, the class check included, only means "no SEFR split".
  try {
    // Class masses and class sums of the min-max scaled features. z_ij is formed as it is
    // needed rather than stored as an n x d matrix; the values and the order of the sums are
    // the same. Constant columns scale to 0.
    double P = 0.0;
    double Q = 0.0;
    std::vector<double> A(dd, 0.0);
    std::vector<double> B(dd, 0.0);
    for (size_t i = 0; i < n; ++i) {
      const double s = share[i];
      const double* x = X + static_cast<size_t>(node.rows[i]) * dd;
      const bool positive = node.residual[i] > 0.0;
      double* sums = positive ? A.data() : B.data();
      if (positive) {
        P += s;
      } else {
        Q += s;
      }
      for (size_t j = 0; j < dd; ++j) {
        const double scaled = (x[j] - lo[j]) / width[j];
        const double z = std::bit_cast<double>(std::bit_cast<uint64_t>(scaled) & keep_bits[j]);
        sums[j] += s * z;
      }
    }
    if (P <= 0.0) throw std::runtime_error("SEFR requires both classes present");
    if (Q <= 0.0) throw std::runtime_error("SEFR requires both classes present");

    SefrCandidate result{-kInf, kNaN, std::vector<double>(dd, 0.0), std::vector<double>(n)};
    for (size_t j = 0; j < dd; ++j) {
      const double mu_pos = A[j] / P;
      const double mu_neg = B[j] / Q;
      const double u = (mu_pos - mu_neg) / ((mu_neg + mu_pos) + kMeanEps);
      double v = keep_bits[j] != 0 ? u / width[j] : 0.0;
      // A weight that is NaN or overflowed is dropped rather than limited.
      if (!std::isfinite(v)) {
        v = 0.0;
      } else if (v > kWeightLimit) {
        v = kWeightLimit;
      } else if (v < -kWeightLimit) {
        v = -kWeightLimit;
      }
      result.weights[j] = v;
    }
    // Projection on the raw features, summed from 0.0 in feature order like evaluate_tree.
    // Four rows at a time: each row keeps its own accumulator and order of additions, and
    // the four independent chains keep the floating-point adder busy.
    const double* w = result.weights.data();
    double* t = result.projection.data();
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
