// The regression losses besides squared error: absolute error, quantile, Huber, and the
// log-link deviances Poisson, gamma and Tweedie.

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "boost/loss.h"
#include "boost/loss_terms.h"
#include "boost/weighted_quantile.h"
#include "common/constants.h"

namespace ardentree {

namespace {

// Huber's delta, when chosen from the data: kHuberTuning times the targets' spread, the
// median absolute deviation scaled by kMadToSigma to a standard deviation under normality.
constexpr double kHuberTuning = 1.345;
constexpr double kMadToSigma = 1.4826;
// Bisection steps of Huber's initial score: each halves the interval, so 200 take any
// interval of doubles down to adjacent values.
constexpr int kBisectionSteps = 200;

// What every one-output regression loss keeps: its training targets and weights, and the
// scores of the current iteration.
class RegressionLoss : public Loss {
 public:
  explicit RegressionLoss(const TargetView& y) : y_(y.y), weight_(y.weight), n_(row_count(y.n)) {}

  int32_t n_outputs() const override { return 1; }
  std::optional<double> leaf_limit() const override { return std::nullopt; }
  void begin_iteration(const double* scores) override { scores_ = scores; }

 protected:
  double weight_of(size_t i) const { return weight_ == nullptr ? 1.0 : weight_[i]; }

  // The weighted alpha-quantile of value(i) over the listed training rows, or all of them.
  template <typename Value>
  double quantile_over(std::span<const int32_t> rows, double alpha, Value value) const {
    pairs_.clear();
    for (const int32_t r : rows) {
      const size_t i = static_cast<size_t>(r);
      pairs_.push_back(WeightedValue{value(i), weight_of(i)});
    }
    return weighted_quantile(pairs_, alpha);
  }
  // The same over every training row, weighted by w (the targets' own weights when null).
  template <typename Value>
  double quantile_over_all(double alpha, const double* w, Value value) const {
    pairs_.clear();
    for (size_t i = 0; i < n_; ++i) {
      pairs_.push_back(WeightedValue{value(i), w == nullptr ? weight_of(i) : w[i]});
    }
    return weighted_quantile(pairs_, alpha);
  }

  const double* y_;
  const double* weight_;
  size_t n_;
  const double* scores_ = nullptr;
  // Scratch of the quantiles, kept from leaf to leaf; no part of the loss's state.
  mutable std::vector<WeightedValue> pairs_;
};

// The pinball loss of level alpha; alpha 0.5 is half the absolute error, and the absolute
// error is this loss under its own name, metric and initial score.
class Quantile final : public RegressionLoss {
 public:
  Quantile(const TargetView& y, double alpha, bool absolute)
      : RegressionLoss(y), alpha_(alpha), absolute_(absolute) {}

  std::string name() const override { return absolute_ ? "absolute_error" : "quantile"; }
  std::vector<NamedValue> parameters() const override {
    if (absolute_) return {};
    return {{"quantile", alpha_}};
  }
  Link link() const override { return Link::kIdentity; }

  std::vector<double> init_scores(const double* w) const override {
    return {quantile_over_all(alpha_, w, [&](size_t i) { return y_[i]; })};
  }

  void residuals(int32_t, double* residual, double* hess) const override {
    for (size_t i = 0; i < n_; ++i) {
      const double d = y_[i] - scores_[i];
      if (absolute_) {
        residual[i] = d > 0.0 ? 1.0 : (d < 0.0 ? -1.0 : 0.0);
      } else {
        residual[i] = d > 0.0 ? alpha_ : alpha_ - 1.0;
      }
      hess[i] = 1.0;
    }
  }

  bool renews_leaves() const override { return true; }
  double renew_leaf(int32_t, std::span<const int32_t> rows, double grown) override {
    const double q = quantile_over(rows, alpha_, [&](size_t i) { return y_[i] - scores_[i]; });
    return std::isnan(q) ? grown : q;
  }

  double mean_loss(const double* scores, const TargetView& t) const override {
    return mean_of_terms(t, [&](size_t j) {
      const double d = t.y[j] - scores[j];
      if (absolute_) return std::fabs(d);
      return d > 0.0 ? alpha_ * d : (alpha_ - 1.0) * d;
    });
  }

 private:
  double alpha_;
  bool absolute_;
};

class Huber final : public RegressionLoss {
 public:
  Huber(const TargetView& y, double delta) : RegressionLoss(y), delta_(delta) {
    if (std::isnan(delta_)) delta_ = chosen_delta();
  }

  std::string name() const override { return "huber"; }
  std::vector<NamedValue> parameters() const override { return {{"huber_delta", delta_}}; }
  Link link() const override { return Link::kIdentity; }

  // The minimiser of the weighted Huber loss: the root of the non-increasing sum of the
  // clipped residuals sum(w * clip(y - c, -delta, delta)), found by bisection between the
  // smallest and the largest target of positive weight.
  std::vector<double> init_scores(const double* w) const override {
    double lo = kNaN;
    double hi = kNaN;
    for (size_t i = 0; i < n_; ++i) {
      if (!(w[i] > 0.0)) continue;
      if (!(y_[i] >= lo)) lo = y_[i];
      if (!(y_[i] <= hi)) hi = y_[i];
    }
    for (int step = 0; step < kBisectionSteps; ++step) {
      const double mid = lo + (hi - lo) / 2.0;
      if (!(mid > lo && mid < hi)) break;
      if (clipped_sum(mid, w) > 0.0) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return {lo + (hi - lo) / 2.0};
  }

  void residuals(int32_t, double* residual, double* hess) const override {
    for (size_t i = 0; i < n_; ++i) {
      residual[i] = clipped(y_[i] - scores_[i]);
      hess[i] = 1.0;
    }
  }

  double mean_loss(const double* scores, const TargetView& t) const override {
    return mean_of_terms(t, [&](size_t j) {
      const double d = std::fabs(t.y[j] - scores[j]);
      return d <= delta_ ? 0.5 * d * d : delta_ * (d - 0.5 * delta_);
    });
  }

 private:
  // Huber's delta for noise of scale sigma is 1.345 sigma (95 % of the efficiency of least
  // squares under Gaussian noise); sigma is estimated robustly from the targets, as 1.4826
  // times their weighted median absolute deviation. When more than half the targets are equal
  // that is 0, and their weighted mean absolute deviation from the median stands in; constant
  // targets leave nothing to fit, and take a delta of 1.
  double chosen_delta() const {
    const double median = quantile_over_all(0.5, nullptr, [&](size_t i) { return y_[i]; });
    double sigma = kMadToSigma * quantile_over_all(0.5, nullptr, [&](size_t i) {
                     return std::fabs(y_[i] - median);
                   });
    if (!(sigma > 0.0)) {
      double sum = 0.0;
      double total = 0.0;
      for (size_t i = 0; i < n_; ++i) {
        sum = sum + weight_of(i) * std::fabs(y_[i] - median);
        total = total + weight_of(i);
      }
      sigma = sum / total;
    }
    const double delta = kHuberTuning * sigma;
    return delta > 0.0 && std::isfinite(delta) ? delta : 1.0;
  }

  double clipped(double d) const {
    if (d > delta_) return delta_;
    if (d < -delta_) return -delta_;
    return d;
  }

  double clipped_sum(double c, const double* w) const {
    double sum = 0.0;
    for (size_t i = 0; i < n_; ++i) sum = sum + w[i] * clipped(y_[i] - c);
    return sum;
  }

  double delta_;
};

// The log-link deviances share their initial score, log of the weighted mean of y, and
// their target checks.
class LogLinkLoss : public RegressionLoss {
 public:
  LogLinkLoss(const TargetView& y, const char* loss_name, bool positive)
      : RegressionLoss(y), loss_name_(loss_name), positive_(positive) {}

  std::string name() const override { return loss_name_; }
  Link link() const override { return Link::kLog; }

  void check_targets(const TargetView& t, const char* name) const override {
    for (size_t j = 0; j < row_count(t.n); ++j) {
      const bool ok = positive_ ? t.y[j] > 0.0 : t.y[j] >= 0.0;
      if (!ok) {
        throw std::invalid_argument(std::string(name) + " must be " +
                                    (positive_ ? "positive" : "non-negative") + " for the " +
                                    loss_name_ + " loss");
      }
    }
  }

  std::vector<double> init_scores(const double* w) const override {
    double sum_wy = 0.0;
    double sum_w = 0.0;
    for (size_t i = 0; i < n_; ++i) {
      sum_wy = sum_wy + w[i] * y_[i];
      sum_w = sum_w + w[i];
    }
    const double mean = sum_wy / (sum_w + kMassEps);
    if (!(mean > 0.0)) {
      throw std::invalid_argument(std::string("y must have a positive weighted mean for the ") +
                                  loss_name_ + " loss");
    }
    return {std::log(mean)};
  }

 private:
  const char* loss_name_;
  bool positive_;
};

class Poisson final : public LogLinkLoss {
 public:
  explicit Poisson(const TargetView& y) : LogLinkLoss(y, "poisson", false) {}

  void residuals(int32_t, double* residual, double* hess) const override {
    for (size_t i = 0; i < n_; ++i) {
      const double mu = std::exp(scores_[i]);
      residual[i] = y_[i] - mu;
      hess[i] = mu;
    }
  }

  // The Poisson deviance 2 (y log(y / mu) - y + mu), y log(y / mu) being 0 for y = 0.
  double mean_loss(const double* scores, const TargetView& t) const override {
    return mean_of_terms(t, [&](size_t j) {
      const double y = t.y[j];
      const double ylog = y > 0.0 ? y * (std::log(y) - scores[j]) : 0.0;
      return 2.0 * (ylog - y + std::exp(scores[j]));
    });
  }
};

class Gamma final : public LogLinkLoss {
 public:
  explicit Gamma(const TargetView& y) : LogLinkLoss(y, "gamma", true) {}

  void residuals(int32_t, double* residual, double* hess) const override {
    for (size_t i = 0; i < n_; ++i) {
      const double ratio = y_[i] * std::exp(-scores_[i]);
      residual[i] = ratio - 1.0;
      hess[i] = ratio;
    }
  }

  // The gamma deviance 2 (log(mu / y) + y / mu - 1).
  double mean_loss(const double* scores, const TargetView& t) const override {
    return mean_of_terms(t, [&](size_t j) {
      const double y = t.y[j];
      return 2.0 * ((scores[j] - std::log(y)) + y * std::exp(-scores[j]) - 1.0);
    });
  }
};

class Tweedie final : public LogLinkLoss {
 public:
  Tweedie(const TargetView& y, double power)
      : LogLinkLoss(y, "tweedie", false),
        p_(power),
        one_minus_p_(1.0 - power),
        two_minus_p_(2.0 - power) {}

  std::vector<NamedValue> parameters() const override { return {{"tweedie_power", p_}}; }

  void residuals(int32_t, double* residual, double* hess) const override {
    for (size_t i = 0; i < n_; ++i) {
      const double a = std::exp(one_minus_p_ * scores_[i]);
      const double b = std::exp(two_minus_p_ * scores_[i]);
      residual[i] = y_[i] * a - b;
      hess[i] = (p_ - 1.0) * y_[i] * a + two_minus_p_ * b;
    }
  }

  // The Tweedie deviance 2 (y^(2-p) / ((1-p)(2-p)) - y mu^(1-p) / (1-p) + mu^(2-p) / (2-p)).
  double mean_loss(const double* scores, const TargetView& t) const override {
    return mean_of_terms(t, [&](size_t j) {
      const double y = t.y[j];
      const double a = std::exp(one_minus_p_ * scores[j]);
      const double b = std::exp(two_minus_p_ * scores[j]);
      return 2.0 * (std::pow(y, two_minus_p_) / (one_minus_p_ * two_minus_p_) -
                    y * a / one_minus_p_ + b / two_minus_p_);
    });
  }

 private:
  double p_;
  double one_minus_p_;
  double two_minus_p_;
};

}  // namespace

std::unique_ptr<Loss> make_absolute_error(const TargetView& y) {
  return std::make_unique<Quantile>(y, 0.5, /*absolute=*/true);
}

std::unique_ptr<Loss> make_quantile(const TargetView& y, double alpha) {
  return std::make_unique<Quantile>(y, alpha, /*absolute=*/false);
}

std::unique_ptr<Loss> make_huber(const TargetView& y, double delta) {
  return std::make_unique<Huber>(y, delta);
}

std::unique_ptr<Loss> make_poisson(const TargetView& y) { return std::make_unique<Poisson>(y); }

std::unique_ptr<Loss> make_gamma(const TargetView& y) { return std::make_unique<Gamma>(y); }

std::unique_ptr<Loss> make_tweedie(const TargetView& y, double power) {
  return std::make_unique<Tweedie>(y, power);
}

}  // namespace ardentree
