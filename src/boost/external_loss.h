#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "boost/loss.h"

namespace ardentree {

// Fills n_rows * n_outputs gradients dL/dF and hessians d2L/dF2, laid out as the scores
// (row-major, n_outputs per row), from the training scores as they stand. May throw; the
// fit then ends with that exception.
using GradientFunction = std::function<void(const double* scores, double* grad, double* hess)>;

// A loss whose gradients come from outside the core (a user's objective), called once at the
// start of every iteration. Each tree is fitted to the residual r = -gradient, negated
// exactly: -(a - b) is (b - a) bit for bit, so an objective that returns a built-in loss's
// gradient F - y (or p - y) grows that loss's trees. Everything else is the base loss's: the
// outputs, tree scale, leaf limit, initial scores, link and mean loss. Its name is "custom".
std::unique_ptr<Loss> make_external_gradient_loss(std::unique_ptr<Loss> base, int32_t n_rows,
                                                  GradientFunction gradients);

}  // namespace ardentree
