#include "boost/monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace ardentree {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct LossCase {
  std::string name;
  int32_t rounds;
  std::vector<double> losses;  // one per iteration; the loop runs at most this many
  int32_t stop_after;          // iteration whose report_loss says stop; 0 for never
  int32_t keep;
  int32_t best_iteration;
};

class MonitorLossTest : public ::testing::TestWithParam<LossCase> {};

// Drives the monitor the way a boosting loop does, without a time budget.
TEST_P(MonitorLossTest, StopsAndCutsBack) {
  const LossCase& c = GetParam();
  BoostingMonitor monitor(c.rounds, /*time_limit=*/0.0);
  int32_t completed = 0;
  int32_t stopped_at = 0;
  for (size_t i = 0; i < c.losses.size(); ++i) {
    completed = static_cast<int32_t>(i) + 1;
    if (monitor.report_loss(completed, c.losses[i]) == MonitorDecision::kStop) {
      stopped_at = completed;
      break;
    }
    ASSERT_EQ(monitor.check_time(), MonitorDecision::kContinue);
  }
  EXPECT_EQ(stopped_at, c.stop_after);
  const BoostingMonitor::Outcome outcome = monitor.finish(completed);
  EXPECT_EQ(outcome.keep_iterations, c.keep);
  EXPECT_EQ(outcome.best_iteration, c.best_iteration);
  // The history keeps every reported loss, also those after the best.
  ASSERT_EQ(monitor.history().size(), static_cast<size_t>(completed));
  for (int32_t i = 0; i < completed; ++i) {
    const double expected = c.losses[static_cast<size_t>(i)];
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(monitor.history()[static_cast<size_t>(i)]));
    } else {
      EXPECT_EQ(monitor.history()[static_cast<size_t>(i)], expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, MonitorLossTest,
    ::testing::Values(
        // 3 - 2 = 1 < 2 continues; 4 - 2 = 2 stops.
        LossCase{"PatienceTwo", 2, {5.0, 4.0, 4.5, 4.2, 1.0}, 4, 2, 2},
        // An equal loss is no improvement.
        LossCase{"EqualLossIsNoImprovement", 1, {3.0, 3.0, 1.0}, 2, 1, 1},
        // best_iter stays 0: stop on patience, but nothing is cut back.
        LossCase{"NaNLossesNeverImprove", 3, {kNaN, kNaN, kNaN, kNaN}, 3, 3, 3},
        // Patience off: every loss recorded, all iterations kept.
        LossCase{"RoundsZero", 0, {5.0, 4.0, 6.0, 7.0, 8.0}, 0, 5, 5},
        LossCase{"StrictlyDecreasing", 2, {5.0, 4.0, 3.0, 2.0}, 0, 4, 4},
        // The loop ended for another reason (time, n_estimators) after 7: keep the best 5.
        LossCase{"CutBackWithoutPatienceStop", 10, {5.0, 4.0, 3.0, 2.0, 1.0, 1.5, 1.6}, 0, 5, 5}),
    [](const ::testing::TestParamInfo<LossCase>& p) { return p.param.name; });

TEST(MonitorTest, NoValidationKeepsEverything) {
  BoostingMonitor monitor(/*early_stopping_rounds=*/5, /*time_limit=*/0.0);
  const BoostingMonitor::Outcome outcome = monitor.finish(4);
  EXPECT_EQ(outcome.keep_iterations, 4);
  EXPECT_EQ(outcome.best_iteration, 4);
  EXPECT_TRUE(monitor.history().empty());
}

TEST(MonitorTest, TakeHistoryMovesTheLosses) {
  BoostingMonitor monitor(/*early_stopping_rounds=*/0, /*time_limit=*/0.0);
  monitor.report_loss(1, 2.5);
  monitor.report_loss(2, 1.5);
  EXPECT_EQ(monitor.take_history(), (std::vector<double>{2.5, 1.5}));
}

struct TimeCase {
  std::string name;
  double time_limit;
  MonitorDecision expected;
};

class MonitorTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(MonitorTimeTest, BudgetAfterSomeWork) {
  const TimeCase& c = GetParam();
  BoostingMonitor monitor(/*early_stopping_rounds=*/0, c.time_limit);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(monitor.check_time(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, MonitorTimeTest,
    ::testing::Values(TimeCase{"TinyPositiveStops", 1e-9, MonitorDecision::kStop},
                      TimeCase{"ZeroIsNoBudget", 0.0, MonitorDecision::kContinue},
                      TimeCase{"NegativeIsNoBudget", -1.0, MonitorDecision::kContinue},
                      TimeCase{"NaNIsNoBudget", kNaN, MonitorDecision::kContinue},
                      TimeCase{"LargeBudgetContinues", 1e6, MonitorDecision::kContinue}),
    [](const ::testing::TestParamInfo<TimeCase>& p) { return p.param.name; });

// A tiny budget with early stopping on: the loop stops after its first iteration and the
// one finite loss is kept.
TEST(MonitorTest, TinyBudgetKeepsFirstIteration) {
  BoostingMonitor monitor(/*early_stopping_rounds=*/3, /*time_limit=*/1e-9);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(monitor.report_loss(1, 0.7), MonitorDecision::kContinue);
  ASSERT_EQ(monitor.check_time(), MonitorDecision::kStop);
  const BoostingMonitor::Outcome outcome = monitor.finish(1);
  EXPECT_EQ(outcome.keep_iterations, 1);
  EXPECT_EQ(outcome.best_iteration, 1);
}

}  // namespace
}  // namespace ardentree
