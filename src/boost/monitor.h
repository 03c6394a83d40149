#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace ardentree {

enum class MonitorDecision { kContinue, kStop };

// Validation-loss history, best iteration, patience and wall-clock budget of one fit.
class BoostingMonitor {
 public:
  // Reads the monotonic clock once: the budget runs from here.
  BoostingMonitor(int32_t early_stopping_rounds, double time_limit);

  // After all trees of iteration i (1-based) have been applied to the validation scores.
  MonitorDecision report_loss(int32_t iteration, double loss);
  // Once per iteration when report_loss said continue, or when validation is not active.
  MonitorDecision check_time();

  struct Outcome {
    int32_t keep_iterations;
    int32_t best_iteration;
  };
  // completed: iterations that ran.
  Outcome finish(int32_t completed) const;

  const std::vector<double>& history() const { return history_; }
  // The best validation iteration so far (1-based), 0 while there is none.
  int32_t best_iteration() const { return best_iter_; }
  // Seconds since the monitor was created; reads the clock.
  double elapsed_seconds() const;
  std::vector<double> take_history() { return std::move(history_); }

 private:
  int32_t rounds_;
  double time_limit_;
  int64_t start_ns_;
  double best_loss_;
  int32_t best_iter_ = 0;
  std::vector<double> history_;
};

}  // namespace ardentree
