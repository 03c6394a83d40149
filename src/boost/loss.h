#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "model/link.h"

namespace ardentree {

// The targets of one row set as a loss reads them: a regression loss reads y, a classification
// loss labels (class indices). weight, when not null, weighs each row's term of the mean loss
// (and, for the training rows, whatever the loss measures on them, such as a quantile of the
// residuals); null weighs every row 1. The arrays belong to the caller and must outlive every
// loss that reads them.
struct TargetView {
  const double* y = nullptr;
  const int64_t* labels = nullptr;
  const double* weight = nullptr;
  int32_t n = 0;
};

// A parameter of a loss by name, as it describes itself.
using NamedValue = std::pair<std::string, double>;

// A training objective that describes itself: its name and parameters, the targets it takes,
// its initial scores, what each tree is fitted to, how its leaves are limited or renewed, how
// its raw scores become predictions and how a row set is scored. The boosting loop never asks
// which task it runs. Scores are row-major, n_outputs values per row. A loss reads its
// training targets but does not own them; they must outlive it.
class Loss {
 public:
  virtual ~Loss() = default;

  // The name the loss table knows it by ("squared_error", "log_loss", ...).
  virtual std::string name() const = 0;
  // Its parameters in the order the table declares them, with the values in use (a value
  // chosen from the data shows as the value chosen).
  virtual std::vector<NamedValue> parameters() const { return {}; }
  // How its raw scores become predictions.
  virtual Link link() const = 0;

  // Raw scores per row and trees per iteration.
  virtual int32_t n_outputs() const = 0;
  // Multiplier on every tree output besides the learning rate.
  virtual double tree_scale() const { return 1.0; }
  // Bound on leaf values (a NaN leaf lands on the upper bound), or none.
  virtual std::optional<double> leaf_limit() const = 0;

  // Throws std::invalid_argument when a target lies outside the loss's domain (a count below
  // 0 for Poisson, say); the message names the argument `name`. Classification labels are
  // checked by labels.h instead.
  virtual void check_targets(const TargetView& targets, const char* name) const {
    (void)targets;
    (void)name;
  }
  // The initial raw score of each output, from the training targets and the sample weights;
  // every weighted mean divides by (sum of weights + 1e-15), summed in row order. A loss whose
  // best constant is undefined for these weights (a log of a zero mean) throws
  // std::invalid_argument.
  virtual std::vector<double> init_scores(const double* weight) const = 0;
  // Called at the start of every iteration with the training scores as they stand; the
  // residuals of all outputs of the iteration are taken from these scores.
  virtual void begin_iteration(const double* scores) = 0;
  // The residual r (what the tree of output k is fitted to) and the hessian h of output k,
  // one value per training row. r is minus the gradient of the loss in the raw score F,
  // r = -dL/dF, the negative of what most boosting codebases call the gradient: squared
  // error gives y - F, the logistic losses indicator - probability. A loss ported from
  // elsewhere negates its gradient here; h = d2L/dF2 keeps its sign.
  virtual void residuals(int32_t k, double* residual, double* hess) const = 0;

  // Whether every leaf of every tree is given a new value by renew_leaf once the tree is
  // grown (the tree is then grown on the residuals' signs, and its leaves set to the value
  // that minimises the loss over their rows, which a Newton step does not for a loss
  // without curvature).
  virtual bool renews_leaves() const { return false; }
  // The renewed value of a leaf of output k's tree, unscaled like every leaf value, from the
  // training rows the tree was grown on that reached the leaf (as they stood at
  // begin_iteration); `grown` is the value it was grown with. Called only when
  // renews_leaves().
  virtual double renew_leaf(int32_t k, std::span<const int32_t> rows, double grown) {
    (void)k;
    (void)rows;
    return grown;
  }

  // The mean loss of a row set at the given raw scores, its terms added in row order: their
  // sum over the row count without weights, sum(w * term) / sum(w) with them. Classification
  // losses leave out rows with a negative label.
  virtual double mean_loss(const double* scores, const TargetView& targets) const = 0;
};

// Least squares: r = y - F, h = 1, the initial score the weighted mean of y, scored by the
// mean squared error.
std::unique_ptr<Loss> make_squared_error(const TargetView& y);

// The mean absolute error: r = sign(y - F), h = 1, the leaves renewed to the weighted median
// of their residuals y - F; the initial score the weighted median of y.
std::unique_ptr<Loss> make_absolute_error(const TargetView& y);

// The pinball loss of level alpha in (0, 1): r = alpha where y > F, alpha - 1 elsewhere,
// h = 1, the leaves renewed to the weighted alpha-quantile of their residuals; the initial
// score the weighted alpha-quantile of y.
std::unique_ptr<Loss> make_quantile(const TargetView& y, double alpha);

// The Huber loss: squared within delta of the target, absolute beyond it. r is y - F clipped
// to [-delta, delta], h = 1. A delta that is NaN is chosen once from the training targets:
// 1.345 times their robust spread, 1.4826 times their weighted median absolute deviation
// (their weighted mean absolute deviation from the median when that is 0). The initial score
// minimises the weighted loss.
std::unique_ptr<Loss> make_huber(const TargetView& y, double delta);

// The Poisson deviance with a log link (y >= 0 with a positive weighted mean): r = y - exp(F),
// h = exp(F), the initial score log of the weighted mean.
std::unique_ptr<Loss> make_poisson(const TargetView& y);

// The gamma deviance with a log link (y > 0): r = y exp(-F) - 1, h = y exp(-F).
std::unique_ptr<Loss> make_gamma(const TargetView& y);

// The Tweedie deviance of power p in (1, 2) with a log link (y >= 0 with a positive weighted
// mean): r = y exp((1 - p) F) - exp((2 - p) F), h = (p - 1) y exp((1 - p) F) + (2 - p)
// exp((2 - p) F).
std::unique_ptr<Loss> make_tweedie(const TargetView& y, double power);

// The logistic loss of labels 0 and 1 with a sigmoid link (K <= 2). Leaves within +-20.
std::unique_ptr<Loss> make_binary_logistic(const TargetView& labels);

// The multinomial logistic loss of K >= 3 classes with a softmax link, one output per class
// and tree outputs scaled by (K - 1) / K. Leaves within +-20. Labels must lie in [0, K)
// (negative validation labels are left out of the loss).
std::unique_ptr<Loss> make_softmax(int32_t n_classes, const TargetView& labels);

// Classification leaves are Newton steps on clipped probabilities; without a bound a leaf of
// nearly pure rows could reach any size.
inline constexpr double kClassLeafLimit = 20.0;

}  // namespace ardentree
