#include "boost/loss.h"

#include <cmath>
#include <cstddef>

#include "common/constants.h"
#include "model/link.h"

namespace ardentree {

namespace {

// Classification leaves are Newton steps on clipped probabilities; without a bound a leaf of
// nearly pure rows could reach any size.
constexpr double kClassLeafLimit = 20.0;

// p * (1 - p), floored; written so that a NaN product takes the floor.
double logistic_hess(double p) {
  double h = (1.0 - p) * p;
  if (!(h > kHessFloor)) h = kHessFloor;
  return h;
}

// The targets of both row sets, by value type.
template <typename Target>
struct Targets {
  const Target* train;
  size_t n;
  const Target* val;
  size_t n_val;

  const Target* of(RowSet set) const { return set == RowSet::kTraining ? train : val; }
  size_t size(RowSet set) const { return set == RowSet::kTraining ? n : n_val; }
};

size_t count(int32_t n) { return n > 0 ? static_cast<size_t>(n) : 0; }

// The mean of term(j, label) over the rows whose label is 0 or greater, added in row order:
// rows with a negative label take no part in a classification loss.
template <typename Term>
double mean_over_labelled_rows(const int64_t* y, size_t n, Term term) {
  double sum = 0.0;
  int32_t counted = 0;
  for (size_t j = 0; j < n; ++j) {
    if (y[j] < 0) continue;
    ++counted;
    sum = sum + term(j, y[j]);
  }
  return sum / counted;
}

class SquaredError final : public Loss {
 public:
  explicit SquaredError(Targets<double> y) : y_(y) {}

  int32_t n_outputs() const override { return 1; }
  std::optional<double> leaf_limit() const override { return std::nullopt; }

  std::vector<double> init_scores(const double* w) const override {
    double sum_wy = 0.0;
    double sum_w = 0.0;
    for (size_t i = 0; i < y_.n; ++i) {
      sum_wy = sum_wy + w[i] * y_.train[i];
      sum_w = sum_w + w[i];
    }
    return {sum_wy / (sum_w + kMassEps)};
  }

  void begin_iteration(const double* scores) override { scores_ = scores; }

  void residuals(int32_t, double* residual, double* hess) const override {
    for (size_t i = 0; i < y_.n; ++i) {
      residual[i] = y_.train[i] - scores_[i];
      hess[i] = 1.0;
    }
  }

  double mean_loss(const double* scores, RowSet set) const override {
    const double* y = y_.of(set);
    const size_t n = y_.size(set);
    double sum = 0.0;
    for (size_t j = 0; j < n; ++j) {
      const double e = y[j] - scores[j];
      sum = sum + e * e;
    }
    return sum / static_cast<double>(n);
  }

 private:
  Targets<double> y_;
  const double* scores_ = nullptr;
};

class BinaryLogistic final : public Loss {
 public:
  explicit BinaryLogistic(Targets<int64_t> y) : y_(y), prob_(y.n) {}

  int32_t n_outputs() const override { return 1; }
  std::optional<double> leaf_limit() const override { return kClassLeafLimit; }

  // The log-odds of the weighted share of positive labels, its share clipped first.
  std::vector<double> init_scores(const double* w) const override {
    double sum_yw = 0.0;
    double sum_w = 0.0;
    for (size_t i = 0; i < y_.n; ++i) {
      sum_yw = sum_yw + static_cast<double>(y_.train[i]) * w[i];
      sum_w = sum_w + w[i];
    }
    const double c = clip_probability(sum_yw / (sum_w + kMassEps));
    return {std::log(c / (1.0 - c))};
  }

  void begin_iteration(const double* scores) override {
    for (size_t i = 0; i < y_.n; ++i) prob_[i] = sigmoid_clipped(scores[i]);
  }

  void residuals(int32_t, double* residual, double* hess) const override {
    for (size_t i = 0; i < y_.n; ++i) {
      residual[i] = static_cast<double>(y_.train[i]) - prob_[i];
      hess[i] = logistic_hess(prob_[i]);
    }
  }

  double mean_loss(const double* scores, RowSet set) const override {
    return mean_over_labelled_rows(y_.of(set), y_.size(set), [&](size_t j, int64_t label) {
      const double p = sigmoid_clipped(scores[j]);
      return label == 1 ? -std::log(p) : -std::log(1.0 - p);
    });
  }

 private:
  Targets<int64_t> y_;
  std::vector<double> prob_;
};

class Softmax final : public Loss {
 public:
  Softmax(int32_t n_classes, Targets<int64_t> y)
      : k_(n_classes), y_(y), prob_(y.n * static_cast<size_t>(n_classes)) {}

  int32_t n_outputs() const override { return k_; }
  double tree_scale() const override {
    return static_cast<double>(k_ - 1) / static_cast<double>(k_);
  }
  std::optional<double> leaf_limit() const override { return kClassLeafLimit; }

  // The log of each class's weighted prior, clipped; the scores are not centred.
  std::vector<double> init_scores(const double* w) const override {
    std::vector<double> prior(static_cast<size_t>(k_), 0.0);
    double total = 0.0;
    for (size_t i = 0; i < y_.n; ++i) {
      const size_t label = static_cast<size_t>(y_.train[i]);
      prior[label] = prior[label] + w[i];
      total = total + w[i];
    }
    total = total + kMassEps;
    for (double& score : prior) score = std::log(clip_probability(score / total));
    return prior;
  }

  // The clipped values are not renormalised: the class trees are fitted to them as they are.
  void begin_iteration(const double* scores) override {
    const size_t kk = static_cast<size_t>(k_);
    for (size_t i = 0; i < y_.n; ++i) softmax_clipped(&scores[i * kk], k_, &prob_[i * kk]);
  }

  void residuals(int32_t k, double* residual, double* hess) const override {
    const size_t kk = static_cast<size_t>(k_);
    for (size_t i = 0; i < y_.n; ++i) {
      const double p = prob_[i * kk + static_cast<size_t>(k)];
      const double indicator = y_.train[i] == k ? 1.0 : 0.0;
      residual[i] = indicator - p;
      hess[i] = logistic_hess(p);
    }
  }

  double mean_loss(const double* scores, RowSet set) const override {
    const size_t kk = static_cast<size_t>(k_);
    std::vector<double> q(kk);
    return mean_over_labelled_rows(y_.of(set), y_.size(set), [&](size_t j, int64_t label) {
      softmax_renormalised(&scores[j * kk], k_, q.data());
      return -std::log(q[static_cast<size_t>(label)]);
    });
  }

 private:
  int32_t k_;
  Targets<int64_t> y_;
  std::vector<double> prob_;
};

}  // namespace

std::unique_ptr<Loss> make_squared_error(const double* y, int32_t n, const double* y_val,
                                         int32_t n_val) {
  return std::make_unique<SquaredError>(Targets<double>{y, count(n), y_val, count(n_val)});
}

std::unique_ptr<Loss> make_binary_logistic(const int64_t* y, int32_t n, const int64_t* y_val,
                                           int32_t n_val) {
  return std::make_unique<BinaryLogistic>(Targets<int64_t>{y, count(n), y_val, count(n_val)});
}

std::unique_ptr<Loss> make_softmax(int32_t n_classes, const int64_t* y, int32_t n,
                                   const int64_t* y_val, int32_t n_val) {
  return std::make_unique<Softmax>(n_classes, Targets<int64_t>{y, count(n), y_val, count(n_val)});
}

}  // namespace ardentree
