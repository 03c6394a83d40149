/*
 * Implements least squares and the binary and multi-class logistic losses behind the Loss
 * interface, with the factories that build them. An iteration starts with begin_iteration, which
 * records the current raw scores or turns them into stored probabilities; residuals then reads
 * that state, so calling it first would use the previous iteration's values. mean_loss works from
 * the scores and targets it is handed and leaves the iteration state alone, so it can score a
 * validation set at any point.
 */
#include "boost/loss.h"

#include <cmath>
#include <cstddef>

#include "boost/loss_terms.h"
#include "common/constants.h"
#include "model/link.h"

namespace ardentree {

namespace {

// p * (1 - p), floored; written so that a NaN product takes the floor.
double logistic_hess(double p) {
  double h = (1.0 - p) * p;
  if (!(h > kHessFloor)) h = kHessFloor;
  return h;
}

// The mean of term(j, label) over the rows whose label is 0 or greater, added in row order:
// rows with a negative label take no part in a classification loss. With weights, the
// weighted mean over the same rows.
template <typename Term>
double mean_over_labelled_rows(const TargetView& t, Term term) {
  const size_t n = row_count(t.n);
  double sum = 0.0;
  if (t.weight == nullptr) {
    int32_t counted = 0;
    for (size_t j = 0; j < n; ++j) {
      if (t.labels[j] < 0) continue;
      ++counted;
      sum = sum + term(j, t.labels[j]);
    }
    // With no labelled row this is 0.0 / 0, a NaN; check_validation_labels refuses a non-empty
    // validation set of that kind.
    return sum / counted;
  }
  double total = 0.0;
  for (size_t j = 0; j < n; ++j) {
    if (t.labels[j] < 0) continue;
    sum = sum + t.weight[j] * term(j, t.labels[j]);
    // The total covers the counted rows alone, so a left-out row cannot dilute the mean: labels 1,
    // -1, 0 with weights 2, 5, 1 divide by 3, not 8.
    total = total + t.weight[j];
  }
  return sum / total;
}

class SquaredError final : public Loss {
 public:
  explicit SquaredError(const TargetView& y) : y_(y.y), n_(row_count(y.n)) {}

  std::string name() const override { return "squared_error"; }
  Link link() const override { return Link::kIdentity; }
  int32_t n_outputs() const override { return 1; }
  std::optional<double> leaf_limit() const override { return std::nullopt; }

  std::vector<double> init_scores(const double* w) const override {
    double sum_wy = 0.0;
    double sum_w = 0.0;
    for (size_t i = 0; i < n_; ++i) {
      sum_wy = sum_wy + w[i] * y_[i];
      sum_w = sum_w + w[i];
    }
    // The added constant turns a zero total weight into a score of 0 instead of 0 / 0. Targets 1
    // and 3 with weights 1 and 3 give 10 / 4 = 2.5.
    return {sum_wy / (sum_w + kMassEps)};
  }

  // Keeps the pointer without copying, so the score array must stay alive and unchanged until the
  // iteration's residuals have been taken.
  void begin_iteration(const double* scores) override { scores_ = scores; }

  void residuals(int32_t, double* residual, double* hess) const override {
    for (size_t i = 0; i < n_; ++i) {
      residual[i] = y_[i] - scores_[i];
      hess[i] = 1.0;
    }
  }

  double mean_loss(const double* scores, const TargetView& t) const override {
    return mean_of_terms(t, [&](size_t j) {
      const double e = t.y[j] - scores[j];
      return e * e;
    });
  }

 private:
  const double* y_;
  size_t n_;
  const double* scores_ = nullptr;
};

class BinaryLogistic final : public Loss {
 public:
  explicit BinaryLogistic(const TargetView& y) : y_(y.labels), n_(row_count(y.n)), prob_(n_) {}

  std::string name() const override { return "log_loss"; }
  Link link() const override { return Link::kLogit; }
  int32_t n_outputs() const override { return 1; }
  std::optional<double> leaf_limit() const override { return kClassLeafLimit; }

  // The log-odds of the weighted share of positive labels, its share clipped first.
  std::vector<double> init_scores(const double* w) const override {
    double sum_yw = 0.0;
    double sum_w = 0.0;
    for (size_t i = 0; i < n_; ++i) {
      sum_yw = sum_yw + static_cast<double>(y_[i]) * w[i];
      sum_w = sum_w + w[i];
    }
    // A share of exactly 0 or 1 would make the log-odds infinite, hence the clip before the log.
    // Labels 1, 1, 1, 0 with unit weights give a share of 0.75 and a score of log(3), about 1.10.
    const double c = clip_probability(sum_yw / (sum_w + kMassEps));
    return {std::log(c / (1.0 - c))};
  }

  void begin_iteration(const double* scores) override {
    for (size_t i = 0; i < n_; ++i) prob_[i] = sigmoid_clipped(scores[i]);
  }

  void residuals(int32_t, double* residual, double* hess) const override {
    for (size_t i = 0; i < n_; ++i) {
      residual[i] = static_cast<double>(y_[i]) - prob_[i];
      hess[i] = logistic_hess(prob_[i]);
    }
  }

  double mean_loss(const double* scores, const TargetView& t) const override {
    return mean_over_labelled_rows(t, [&](size_t j, int64_t label) {
      const double p = sigmoid_clipped(scores[j]);
      // At p = 0.8 a row of label 1 costs about 0.22 and a row of label 0 about 1.61.
      return label == 1 ? -std::log(p) : -std::log(1.0 - p);
    });
  }

 private:
  const int64_t* y_;
  // Must stay declared before prob_: members are initialised in declaration order, and the
  // constructor sizes prob_ from n_.
  size_t n_;
  std::vector<double> prob_;
};

class Softmax final : public Loss {
 public:
  Softmax(int32_t n_classes, const TargetView& y)
      : k_(n_classes),
        y_(y.labels),
        n_(row_count(y.n)),
        prob_(n_ * static_cast<size_t>(n_classes)) {}

  std::string name() const override { return "log_loss"; }
  Link link() const override { return Link::kSoftmax; }
  int32_t n_outputs() const override { return k_; }
  double tree_scale() const override {
    // For three classes each tree output is multiplied by 2/3, on top of the learning rate.
    return static_cast<double>(k_ - 1) / static_cast<double>(k_);
  }
  std::optional<double> leaf_limit() const override { return kClassLeafLimit; }

  // The log of each class's weighted prior, clipped; the scores are not centred.
  std::vector<double> init_scores(const double* w) const override {
    std::vector<double> prior(static_cast<size_t>(k_), 0.0);
    double total = 0.0;
    for (size_t i = 0; i < n_; ++i) {
      const size_t label = static_cast<size_t>(y_[i]);
      // The label is used directly as an index, which relies on it lying in [0, K);
      // check_training_labels enforces that for three or more classes.
      prior[label] = prior[label] + w[i];
      total = total + w[i];
    }
    total = total + kMassEps;
    // A class without training weight has a share of 0, and the clip keeps its log finite.
    for (double& score : prior) score = std::log(clip_probability(score / total));
    return prior;
  }

  // The clipped values are not renormalised: the class trees are fitted to them as they are.
  void begin_iteration(const double* scores) override {
    const size_t kk = static_cast<size_t>(k_);
    // Scores and probabilities share one row-major layout: with three classes, row 2 occupies
    // entries 6 to 8 of both.
    for (size_t i = 0; i < n_; ++i) softmax_clipped(&scores[i * kk], k_, &prob_[i * kk]);
  }

  void residuals(int32_t k, double* residual, double* hess) const override {
    const size_t kk = static_cast<size_t>(k_);
    for (size_t i = 0; i < n_; ++i) {
      const double p = prob_[i * kk + static_cast<size_t>(k)];
      const double indicator = y_[i] == k ? 1.0 : 0.0;
      // For a row of class 2 with probabilities 0.2, 0.3 and 0.5, the residuals of outputs 0, 1
      // and 2 are -0.2, -0.3 and 0.5.
      residual[i] = indicator - p;
      hess[i] = logistic_hess(p);
    }
  }

  double mean_loss(const double* scores, const TargetView& t) const override {
    const size_t kk = static_cast<size_t>(k_);
    std::vector<double> q(kk);
    return mean_over_labelled_rows(t, [&](size_t j, int64_t label) {
      // Unlike the training probabilities, these are renormalised, so the reported loss is taken
      // from a distribution over the classes. The buffer q is overwritten for each row, which
      // saves an allocation per row.
      softmax_renormalised(&scores[j * kk], k_, q.data());
      // Negative labels were skipped before this call, so the cast cannot wrap; a label of K or
      // more would read past q and has to be refused beforehand.
      return -std::log(q[static_cast<size_t>(label)]);
    });
  }

 private:
  int32_t k_;
  const int64_t* y_;
  size_t n_;
  std::vector<double> prob_;
};

}  // namespace

// The loss copies the pointers out of the view, so the view itself may be a temporary, but the
// arrays behind it may not.
std::unique_ptr<Loss> make_squared_error(const TargetView& y) {
  return std::make_unique<SquaredError>(y);
}

std::unique_ptr<Loss> make_binary_logistic(const TargetView& labels) {
  return std::make_unique<BinaryLogistic>(labels);
}

std::unique_ptr<Loss> make_softmax(int32_t n_classes, const TargetView& labels) {
  return std::make_unique<Softmax>(n_classes, labels);
}

}  // namespace ardentree
