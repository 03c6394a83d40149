#include "boost/monitor.h"

#include <chrono>
#include <limits>

namespace ardentree {

namespace {

// Monotonic nanoseconds: wall-clock adjustments cannot shorten or extend a budget.
int64_t steady_now_ns() {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace

BoostingMonitor::BoostingMonitor(int32_t early_stopping_rounds, double time_limit)
    : rounds_(early_stopping_rounds),
      time_limit_(time_limit),
      start_ns_(steady_now_ns()),
      best_loss_(std::numeric_limits<double>::infinity()) {}

MonitorDecision BoostingMonitor::report_loss(int32_t iteration, double loss) {
  history_.push_back(loss);
  // Strict: a loss equal to the best is no improvement, and a NaN loss never improves.
  if (loss < best_loss_) {
    best_loss_ = loss;
    best_iter_ = iteration;
    return MonitorDecision::kContinue;
  }
  // 64-bit difference: iteration - best_iter_ cannot wrap whatever the caller passes.
  if (rounds_ > 0 &&
      static_cast<int64_t>(iteration) - static_cast<int64_t>(best_iter_) >= rounds_) {
    return MonitorDecision::kStop;
  }
  return MonitorDecision::kContinue;
}

double BoostingMonitor::elapsed_seconds() const {
  return static_cast<double>(steady_now_ns() - start_ns_) / 1e9;
}

MonitorDecision BoostingMonitor::check_time() {
  // "time_limit > 0" is false for NaN: no budget, and the clock is not read.
  if (time_limit_ > 0.0 && elapsed_seconds() >= time_limit_) return MonitorDecision::kStop;
  return MonitorDecision::kContinue;
}

BoostingMonitor::Outcome BoostingMonitor::finish(int32_t completed) const {
  if (rounds_ > 0 && best_iter_ > 0) return Outcome{best_iter_, best_iter_};
  return Outcome{completed, completed};
}

}  // namespace ardentree
