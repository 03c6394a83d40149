/*
 * Wraps a base loss so that a callback supplies the gradients and hessians while the base answers
 * everything else. begin_iteration has the callback fill two buffers for all outputs at once, and
 * residuals then serves one output at a time from them. The buffers hold until the next
 * begin_iteration, so trees of one iteration share the same gradients.
 */
#include "boost/external_loss.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "boost/loss_terms.h"

namespace ardentree {

namespace {

class ExternalGradientLoss final : public Loss {
 public:
  ExternalGradientLoss(std::unique_ptr<Loss> base, int32_t n_rows, GradientFunction gradients)
      : base_(std::move(base)),
        n_(row_count(n_rows)),
        k_(static_cast<size_t>(base_->n_outputs())),
        gradients_(std::move(gradients)),
        grad_(n_ * k_),
        hess_(n_ * k_) {}

  std::string name() const override { return "custom"; }
  Link link() const override { return base_->link(); }
  int32_t n_outputs() const override { return base_->n_outputs(); }
  double tree_scale() const override { return base_->tree_scale(); }
  std::optional<double> leaf_limit() const override { return base_->leaf_limit(); }
  void check_targets(const TargetView& targets, const char* name) const override {
    base_->check_targets(targets, name);
  }
  std::vector<double> init_scores(const double* weight) const override {
    return base_->init_scores(weight);
  }

  void begin_iteration(const double* scores) override {
    gradients_(scores, grad_.data(), hess_.data());
  }

  // Picks one column out of the row-major buffers: with three outputs, row 2 and output 1 is entry
  // 7. Before the first begin_iteration the buffers are all zeros.
  void residuals(int32_t k, double* residual, double* hess) const override {
    const size_t output = static_cast<size_t>(k);
    for (size_t i = 0; i < n_; ++i) {
      residual[i] = -grad_[i * k_ + output];
      hess[i] = hess_[i * k_ + output];
    }
  }

  double mean_loss(const double* scores, const TargetView& targets) const override {
    return base_->mean_loss(scores, targets);
  }

 private:
  // Members are initialised in declaration order: k_ is read from base_, and both buffers are
  // sized from n_ and k_, so these must stay ahead of them.
  std::unique_ptr<Loss> base_;
  size_t n_;
  size_t k_;
  GradientFunction gradients_;
  std::vector<double> grad_;
  std::vector<double> hess_;
};

}  // namespace

std::unique_ptr<Loss> make_external_gradient_loss(std::unique_ptr<Loss> base, int32_t n_rows,
                                                  GradientFunction gradients) {
  return std::make_unique<ExternalGradientLoss>(std::move(base), n_rows, std::move(gradients));
}

}  // namespace ardentree
