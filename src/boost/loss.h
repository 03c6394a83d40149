#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ardentree {

// Which row set a loss is asked about.
enum class RowSet { kTraining, kValidation };

// A training objective: the initial scores, what each tree is fitted to, how its leaves are
// limited and how a row set is scored. The boosting loop never asks which task it runs.
// Scores are row-major, n_outputs values per row. A loss reads its targets (training and,
// when validation is active, validation) but does not own them; they must outlive it.
class Loss {
 public:
  virtual ~Loss() = default;

  // Raw scores per row and trees per iteration.
  virtual int32_t n_outputs() const = 0;
  // Multiplier on every tree output besides the learning rate.
  virtual double tree_scale() const { return 1.0; }
  // Bound on leaf values (a NaN leaf lands on the upper bound), or none.
  virtual std::optional<double> leaf_limit() const = 0;
  // The initial raw score of each output, from the training targets and the sample weights;
  // every weighted mean divides by (sum of weights + 1e-15), summed in row order.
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
  // The unweighted mean loss of the row set at the given scores, terms added in row order.
  virtual double mean_loss(const double* scores, RowSet set) const = 0;
};

// Least squares: g = y - F, h = 1, the initial score the weighted mean of y, scored by the
// mean squared error.
std::unique_ptr<Loss> make_squared_error(const double* y, int32_t n, const double* y_val,
                                         int32_t n_val);

// The logistic loss of labels 0 and 1 with a sigmoid link (K <= 2). Leaves within +-20.
std::unique_ptr<Loss> make_binary_logistic(const int64_t* y, int32_t n, const int64_t* y_val,
                                           int32_t n_val);

// The multinomial logistic loss of K >= 3 classes with a softmax link, one output per class
// and tree outputs scaled by (K - 1) / K. Leaves within +-20. Labels must lie in [0, K)
// (negative validation labels are left out of the loss).
std::unique_ptr<Loss> make_softmax(int32_t n_classes, const int64_t* y, int32_t n,
                                   const int64_t* y_val, int32_t n_val);

}  // namespace ardentree
