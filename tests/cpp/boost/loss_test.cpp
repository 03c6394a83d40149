// Every loss of the table against its contract: residuals and hessians are the derivatives of
// its mean loss, its initial score minimises that loss, its link inverts, and it describes
// itself as the table lists it.

#include "boost/loss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "boost/loss_registry.h"
#include "model/link.h"

namespace ardentree {
namespace {

// One row of a derivative table: target, raw score and weight.
struct Point {
  double y;
  double F;
  double w;
};

// One loss of the table, with the parameters it is tested at.
struct LossCase {
  std::string name;
  std::vector<NamedValue> params;
  // The mean loss is this many times the loss whose negative derivative is the residual
  // (squared error reports e^2 for the loss e^2 / 2, a deviance twice the log-likelihood).
  double scale;
  // Whether the hessian is the loss's second derivative; absolute error and quantile grow
  // their trees with h = 1 and renew the leaves instead.
  bool exact_hessian;
  // (y, F, weight) away from kinks and clips, where both derivatives exist.
  std::vector<Point> points;
};

std::string case_name(const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; }
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

const std::vector<LossCase>& regression_cases() {
  static const std::vector<LossCase> cases = {
      {"squared_error", {}, 2.0, true, {{1.0, 0.5, 1.0}, {-3.0, 2.0, 0.25}, {10.0, 9.0, 3.0}}},
      {"absolute_error", {}, 1.0, false, {{1.0, 0.5, 1.0}, {-3.0, 2.0, 0.25}, {10.0, 9.5, 3.0}}},
      {"quantile",
       {{"quantile", 0.8}},
       1.0,
       false,
       {{1.0, 0.5, 1.0}, {-3.0, 2.0, 0.25}, {10.0, 11.0, 3.0}}},
      // Inside the delta the loss is quadratic with h = 1; beyond it h = 1 is a choice (below).
      {"huber",
       {{"huber_delta", 2.0}},
       1.0,
       true,
       {{1.0, 0.5, 1.0}, {-3.0, -2.0, 0.25}, {10.0, 11.5, 3.0}}},
      {"poisson", {}, 2.0, true, {{0.0, 0.3, 1.0}, {3.0, 1.0, 0.25}, {12.0, 2.0, 3.0}}},
      {"gamma", {}, 2.0, true, {{0.5, 0.3, 1.0}, {3.0, 1.0, 0.25}, {12.0, -1.0, 3.0}}},
      {"tweedie",
       {{"tweedie_power", 1.3}},
       2.0,
       true,
       {{0.0, 0.3, 1.0}, {3.0, 1.0, 0.25}, {12.0, 2.5, 3.0}}},
  };
  return cases;
}

std::unique_ptr<Loss> regression_loss(const LossCase& c, const double* y, int32_t n,
                                      const double* w = nullptr) {
  return make_loss(c.name, Task::kRegression, TargetView{y, nullptr, w, n}, 0, c.params);
}

// A point beside a second row of weight 1 that every loss takes, (y, F) = (1, 0.2): the
// weighted mean loss of the two rows, with the point's raw score moved to F.
double mean_loss_at(const LossCase& c, const Point& p, double F) {
  const double y[2] = {p.y, 1.0};
  const double w[2] = {p.w, 1.0};
  const double scores[2] = {F, 0.2};
  const std::unique_ptr<Loss> loss = regression_loss(c, y, 2, w);
  return loss->mean_loss(scores, TargetView{y, nullptr, w, 2});
}

struct Derivatives {
  double residual;
  double hess;
};
Derivatives derivatives(const LossCase& c, double y, double F) {
  const std::unique_ptr<Loss> loss = regression_loss(c, &y, 1);
  loss->begin_iteration(&F);
  Derivatives d{};
  loss->residuals(0, &d.residual, &d.hess);
  return d;
}

class RegressionLossTest : public ::testing::TestWithParam<LossCase> {};

// The residual is per row and unweighted: the derivative of the weighted mean loss in the
// row's raw score is its weight's share times the row's own derivative.
TEST_P(RegressionLossTest, ResidualIsMinusTheDerivative) {
  const LossCase& c = GetParam();
  const double step = 1e-5;
  for (const Point& p : c.points) {
    const double slope =
        (mean_loss_at(c, p, p.F + step) - mean_loss_at(c, p, p.F - step)) / (2 * step);
    const double row_slope = slope * (p.w + 1.0) / p.w;
    const Derivatives d = derivatives(c, p.y, p.F);
    EXPECT_NEAR(d.residual, -row_slope / c.scale, 1e-6 * (1 + std::fabs(row_slope)))
        << p.y << ", " << p.F;
    if (c.exact_hessian) {
      const double curvature =
          -(derivatives(c, p.y, p.F + step).residual - derivatives(c, p.y, p.F - step).residual) /
          (2 * step);
      EXPECT_NEAR(d.hess, curvature, 1e-6 * (1 + std::fabs(curvature))) << p.y << ", " << p.F;
    } else {
      EXPECT_EQ(d.hess, 1.0);
    }
  }
}

// Weighted targets with an outlier and a zero weight, so that weighted and plain statistics
// differ.
const std::vector<double> kY = {0.5, 2.0, 3.0, 3.5, 7.0, 40.0};
const std::vector<double> kW = {1.0, 0.5, 2.0, 1.0, 0.0, 1.5};

TEST_P(RegressionLossTest, InitialScoreMinimisesTheWeightedLoss) {
  const LossCase& c = GetParam();
  const int32_t n = static_cast<int32_t>(kY.size());
  const std::unique_ptr<Loss> loss = regression_loss(c, kY.data(), n, kW.data());
  const double init = loss->init_scores(kW.data())[0];
  const TargetView weighted{kY.data(), nullptr, kW.data(), n};
  auto at = [&](double F) {
    const std::vector<double> scores(kY.size(), F);
    return loss->mean_loss(scores.data(), weighted);
  };
  const double best = at(init);
  for (double delta : {1e-3, 1e-2, 0.1, 1.0}) {
    const double away = delta * (1.0 + std::fabs(init));
    EXPECT_LE(best, at(init + away) + 1e-12) << delta;
    EXPECT_LE(best, at(init - away) + 1e-12) << delta;
  }
}

TEST_P(RegressionLossTest, DescribesItselfAsTheTableLists) {
  const LossCase& c = GetParam();
  const LossEntry entry = find_loss(c.name, Task::kRegression);
  const double y = 1.0;
  const std::unique_ptr<Loss> loss = regression_loss(c, &y, 1);
  EXPECT_EQ(loss->name(), entry.name);
  EXPECT_EQ(loss->link(), entry.link);
  EXPECT_EQ(loss->n_outputs(), 1);
  const std::vector<NamedValue> described = loss->parameters();
  ASSERT_EQ(described.size(), entry.parameters.size());
  for (size_t k = 0; k < described.size(); ++k) {
    EXPECT_EQ(described[k].first, entry.parameters[k].name);
    EXPECT_EQ(described[k].second, c.params[k].second);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RegressionLossTest, ::testing::ValuesIn(regression_cases()),
                         case_name);

TEST(LossTable, EveryRegressionLossIsTested) {
  size_t regression = 0;
  for (const LossEntry& entry : loss_table()) {
    if (entry.task != Task::kRegression) continue;
    ++regression;
    bool found = false;
    for (const LossCase& c : regression_cases()) found = found || c.name == entry.name;
    EXPECT_TRUE(found) << entry.name;
  }
  EXPECT_EQ(regression, regression_cases().size());
}

TEST(LossTable, LogLinkLossesStartAtTheLinkOfTheWeightedMean) {
  double sum_wy = 0.0;
  double sum_w = 0.0;
  for (size_t i = 0; i < kY.size(); ++i) {
    sum_wy += kW[i] * kY[i];
    sum_w += kW[i];
  }
  for (const char* name : {"poisson", "gamma", "tweedie"}) {
    const std::unique_ptr<Loss> loss =
        make_loss(name, Task::kRegression,
                  TargetView{kY.data(), nullptr, kW.data(), static_cast<int32_t>(kY.size())}, 0);
    EXPECT_DOUBLE_EQ(loss->init_scores(kW.data())[0],
                     link_of_mean(Link::kLog, sum_wy / (sum_w + 1e-15)))
        << name;
  }
}

TEST(LossTable, InverseLinkInvertsTheLink) {
  for (Link link : {Link::kIdentity, Link::kLog, Link::kLogit}) {
    for (double F : {-4.0, -0.5, 0.0, 0.25, 3.0}) {
      double mean = 0.0;
      apply_inverse_link(link, &F, 1, 1, &mean);
      EXPECT_NEAR(link_of_mean(link, mean), F, 1e-12) << link_name(link);
    }
  }
  // Softmax scores are defined up to a shift: the link gives them back up to a constant.
  const std::vector<double> scores = {0.5, -1.0, 2.0};
  std::vector<double> p(3);
  apply_inverse_link(Link::kSoftmax, scores.data(), 1, 3, p.data());
  EXPECT_NEAR(p[0] + p[1] + p[2], 1.0, 1e-15);
  for (size_t k = 1; k < 3; ++k) {
    EXPECT_NEAR(link_of_mean(Link::kSoftmax, p[k]) - link_of_mean(Link::kSoftmax, p[0]),
                scores[k] - scores[0], 1e-12);
  }
}

TEST(LossTable, ClassificationLossesAreTheirDerivatives) {
  // Binary: one row of label 1 and one of label 0, both away from the probability clips.
  for (int64_t label : {0, 1}) {
    const auto loss_at = [&](double F) {
      const std::unique_ptr<Loss> loss =
          make_loss("log_loss", Task::kClassification, TargetView{nullptr, &label, nullptr, 1}, 2);
      return loss->mean_loss(&F, TargetView{nullptr, &label, nullptr, 1});
    };
    const std::unique_ptr<Loss> loss =
        make_loss("log_loss", Task::kClassification, TargetView{nullptr, &label, nullptr, 1}, 2);
    EXPECT_EQ(loss->link(), Link::kLogit);
    const double F = 0.7;
    loss->begin_iteration(&F);
    double r = 0.0;
    double h = 0.0;
    loss->residuals(0, &r, &h);
    const double step = 1e-5;
    EXPECT_NEAR(r, -(loss_at(F + step) - loss_at(F - step)) / (2 * step), 1e-7);
    const double p = 1.0 / (1.0 + std::exp(-F));
    EXPECT_NEAR(h, p * (1.0 - p), 1e-15);
  }
  // Softmax: the residual of class k is minus the derivative in that class's score.
  const int64_t label = 2;
  const TargetView one{nullptr, &label, nullptr, 1};
  const std::unique_ptr<Loss> softmax = make_loss("log_loss", Task::kClassification, one, 3);
  EXPECT_EQ(softmax->link(), Link::kSoftmax);
  EXPECT_EQ(softmax->n_outputs(), 3);
  const std::vector<double> scores = {0.2, -0.4, 0.9};
  softmax->begin_iteration(scores.data());
  for (int32_t k = 0; k < 3; ++k) {
    double r = 0.0;
    double h = 0.0;
    softmax->residuals(k, &r, &h);
    std::vector<double> up = scores;
    std::vector<double> down = scores;
    up[static_cast<size_t>(k)] += 1e-5;
    down[static_cast<size_t>(k)] -= 1e-5;
    const double slope =
        (softmax->mean_loss(up.data(), one) - softmax->mean_loss(down.data(), one)) / 2e-5;
    EXPECT_NEAR(r, -slope, 1e-7) << k;
  }
}

TEST(LossTable, ClassificationInitialScoresMinimiseTheWeightedLoss) {
  const std::vector<int64_t> labels = {0, 1, 1, 2, 0, 2, 2};
  const std::vector<double> w = {1.0, 2.0, 0.5, 1.0, 0.0, 1.5, 1.0};
  for (int32_t K : {2, 3}) {
    std::vector<int64_t> y = labels;
    if (K == 2) {
      for (int64_t& v : y) v = v == 2 ? 1 : v;
    }
    const TargetView t{nullptr, y.data(), w.data(), static_cast<int32_t>(y.size())};
    const std::unique_ptr<Loss> loss = make_loss("log_loss", Task::kClassification, t, K);
    const std::vector<double> init = loss->init_scores(w.data());
    const size_t k_count = init.size();
    auto at = [&](const std::vector<double>& row) {
      std::vector<double> scores;
      for (size_t i = 0; i < y.size(); ++i) scores.insert(scores.end(), row.begin(), row.end());
      return loss->mean_loss(scores.data(), t);
    };
    const double best = at(init);
    for (size_t k = 0; k < k_count; ++k) {
      for (double delta : {-0.1, -1e-3, 1e-3, 0.1}) {
        std::vector<double> moved = init;
        moved[k] += delta;
        EXPECT_LE(best, at(moved) + 1e-12) << K << " " << k << " " << delta;
      }
    }
  }
}

// Parameters and names ------------------------------------------------------------------

struct RefusedCase {
  std::string name;
  std::string loss;
  std::vector<NamedValue> params;
  std::string message;
};

class RefusedLossTest : public ::testing::TestWithParam<RefusedCase> {};

std::string refused_name(const ::testing::TestParamInfo<RefusedCase>& param) {
  return param.param.name;
}

TEST_P(RefusedLossTest, SaysWhy) {
  const RefusedCase& c = GetParam();
  const double y = 1.0;
  try {
    make_loss(c.loss, Task::kRegression, TargetView{&y, nullptr, nullptr, 1}, 0, c.params);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLossTest,
    ::testing::Values(
        RefusedCase{"UnknownName",
                    "hinge",
                    {},
                    "loss must be one of squared_error, absolute_error, quantile, huber, "
                    "poisson, gamma, tweedie, got 'hinge'"},
        // a classification loss is not a regression loss
        RefusedCase{"OtherTask",
                    "log_loss",
                    {},
                    "loss must be one of squared_error, absolute_error, quantile, huber, "
                    "poisson, gamma, tweedie, got 'log_loss'"},
        RefusedCase{"UnknownParameter",
                    "poisson",
                    {{"quantile", 0.5}},
                    "quantile is not a parameter of the poisson loss"},
        RefusedCase{
            "LevelOfOne", "quantile", {{"quantile", 1.0}}, "quantile must be in (0, 1), got 1"},
        RefusedCase{"NaNLevel",
                    "quantile",
                    {{"quantile", std::nan("")}},
                    "quantile must be in (0, 1), got nan"},
        RefusedCase{"PowerTwo",
                    "tweedie",
                    {{"tweedie_power", 2.0}},
                    "tweedie_power must be in (1, 2), got 2"},
        RefusedCase{"InfiniteDelta",
                    "huber",
                    {{"huber_delta", HUGE_VAL}},
                    "huber_delta must be in (0, inf), got inf"},
        RefusedCase{"NegativeDelta",
                    "huber",
                    {{"huber_delta", -0.5}},
                    "huber_delta must be in (0, inf), got -0.5"}),
    refused_name);

struct DeltaCase {
  std::string name;
  std::vector<double> y;
  double delta;
};

class HuberDeltaTest : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(HuberDeltaTest, NaNChoosesItFromTheTargetsSpread) {
  const DeltaCase& c = GetParam();
  const int32_t n = static_cast<int32_t>(c.y.size());
  const std::unique_ptr<Loss> loss =
      make_loss("huber", Task::kRegression, TargetView{c.y.data(), nullptr, nullptr, n}, 0,
                {{"huber_delta", std::nan("")}});
  const double delta = loss->parameters()[0].second;
  EXPECT_DOUBLE_EQ(delta, c.delta);
  // The delta clips the residuals: from F = 0, the largest target is cut to delta.
  const std::vector<double> F(c.y.size(), 0.0);
  loss->begin_iteration(F.data());
  std::vector<double> r(c.y.size());
  std::vector<double> h(c.y.size());
  loss->residuals(0, r.data(), h.data());
  EXPECT_EQ(*std::max_element(r.begin(), r.end()), std::min(delta, c.y.back()));
}

std::string delta_name(const ::testing::TestParamInfo<DeltaCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HuberDeltaTest,
    ::testing::Values(
        // 1..10: median 5.5, absolute deviations 0.5 .. 4.5 with median 2.5
        DeltaCase{"Spread", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1.345 * (1.4826 * 2.5)},
        // most targets equal: the median deviation is 0, the mean deviation 7 / 7 stands in
        DeltaCase{"MostlyEqual", {3, 3, 3, 3, 3, 3, 10}, 1.345 * 1.0},
        // nothing to fit
        DeltaCase{"Constant", {2, 2, 2}, 1.0}),
    delta_name);

struct TargetCase {
  std::string loss;
  double y;
  std::string message;  // empty: accepted
};

class TargetCheckTest : public ::testing::TestWithParam<TargetCase> {};

std::string target_name(const ::testing::TestParamInfo<TargetCase>& param) {
  return param.param.loss + std::to_string(param.index);
}

TEST_P(TargetCheckTest, RefusesTargetsOutsideTheDomain) {
  const TargetCase& c = GetParam();
  const double ok = 1.0;
  const std::unique_ptr<Loss> loss =
      make_loss(c.loss, Task::kRegression, TargetView{&ok, nullptr, nullptr, 1}, 0);
  const std::vector<double> y = {2.0, c.y};
  const TargetView t{y.data(), nullptr, nullptr, 2};
  if (c.message.empty()) {
    EXPECT_NO_THROW(loss->check_targets(t, "y_val"));
    return;
  }
  try {
    loss->check_targets(t, "y_val");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TargetCheckTest,
    ::testing::Values(
        TargetCase{"poisson", 0.0, ""},
        TargetCase{"poisson", -1.0, "y_val must be non-negative for the poisson loss"},
        // a NaN target is no count either
        TargetCase{"poisson", std::nan(""), "y_val must be non-negative for the poisson loss"},
        TargetCase{"tweedie", 0.0, ""},
        TargetCase{"tweedie", -0.5, "y_val must be non-negative for the tweedie loss"},
        TargetCase{"gamma", 0.0, "y_val must be positive for the gamma loss"},
        TargetCase{"gamma", 1e-300, ""}, TargetCase{"squared_error", -1e9, ""}),
    target_name);

TEST(LossTable, LogLinkLossesRefuseAZeroWeightedMean) {
  const std::vector<double> y = {0.0, 3.0};
  const std::vector<double> w = {1.0, 0.0};
  const std::unique_ptr<Loss> loss =
      make_loss("poisson", Task::kRegression, TargetView{y.data(), nullptr, w.data(), 2}, 0);
  try {
    loss->init_scores(w.data());
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "y must have a positive weighted mean for the poisson loss");
  }
}

}  // namespace
}  // namespace ardentree
