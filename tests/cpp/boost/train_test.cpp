// The boosting loop against a loss it knows only through the interface: what it asks of the
// loss and when, leaf renewal, evaluation sets and start scores; and losses with external
// gradients against the built-in ones they copy.

#include "boost/train.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "boost/external_loss.h"
#include "boost/loss_registry.h"
#include "model/link.h"
#include "model/tree.h"

namespace ardentree {
namespace {

// One feature, rows 0..9 at x = row; the residual is -1 left of 4.5 and +1 right of it, so a
// depth-1 tree splits there into leaves of five rows.
struct Line {
  std::vector<double> x;
  std::vector<double> y;
  Line() {
    for (int i = 0; i < 10; ++i) {
      x.push_back(static_cast<double>(i));
      y.push_back(i < 5 ? -1.0 : 1.0);
    }
  }
  MatrixView view() const { return MatrixView{x.data(), 10, 1}; }
};

// A loss that records what the loop asks: the scores of every iteration, the leaves it is
// asked to renew (each renewed to 100 + its row count plus a tenth of the smallest row).
class RecordingLoss final : public Loss {
 public:
  explicit RecordingLoss(const std::vector<double>& y) : y_(y) {}

  std::string name() const override { return "recording"; }
  Link link() const override { return Link::kIdentity; }
  int32_t n_outputs() const override { return 1; }
  std::optional<double> leaf_limit() const override { return std::nullopt; }
  std::vector<double> init_scores(const double*) const override { return {0.25}; }
  void begin_iteration(const double* scores) override {
    seen.emplace_back(scores, scores + y_.size());
    scores_ = scores;
  }
  void residuals(int32_t, double* residual, double* hess) const override {
    for (size_t i = 0; i < y_.size(); ++i) {
      residual[i] = y_[i];
      hess[i] = 1.0;
    }
  }
  bool renews_leaves() const override { return true; }
  double renew_leaf(int32_t k, std::span<const int32_t> rows, double grown) override {
    EXPECT_EQ(k, 0);
    grown_values.push_back(grown);
    renewed_rows.emplace_back(rows.begin(), rows.end());
    renewed_in.push_back(seen.size());
    const double smallest = *std::min_element(rows.begin(), rows.end());
    return 100.0 + static_cast<double>(rows.size()) + smallest / 10.0;
  }
  // The mean score, so that the evaluation sets' losses are easy to predict.
  double mean_loss(const double* scores, const TargetView& t) const override {
    double sum = 0.0;
    for (int32_t j = 0; j < t.n; ++j) sum += scores[j];
    return sum / t.n;
  }

  std::vector<std::vector<double>> seen;
  std::vector<double> grown_values;
  std::vector<std::vector<int32_t>> renewed_rows;
  std::vector<size_t> renewed_in;  // the iteration (1-based) of each renewal

 private:
  const std::vector<double>& y_;
  const double* scores_ = nullptr;
};

BoostParams small_params(int32_t n_estimators) {
  BoostParams p;
  p.n_estimators = n_estimators;
  p.learning_rate = 0.5;
  p.max_depth = 1;
  p.min_samples_leaf = 1;
  p.split_mode = SplitMode::axis_fallback;
  return p;
}

TEST(TrainTest, RenewedLeavesAreWhatTheTreesAndTheScoresHold) {
  const Line line;
  RecordingLoss loss(line.y);
  TrainData data;
  data.X = line.view();
  data.weights.assign(10, 1.0);
  const TrainResult result = train(small_params(3), data, loss);

  ASSERT_EQ(result.trees.size(), 3u);
  ASSERT_EQ(loss.seen.size(), 3u);
  // Two leaves a tree, the rows 0..4 and 5..9, each visited once.
  ASSERT_EQ(loss.renewed_rows.size(), 6u);
  for (size_t t = 0; t < 3; ++t) {
    EXPECT_EQ(loss.renewed_rows[2 * t], (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(loss.renewed_rows[2 * t + 1], (std::vector<int32_t>{5, 6, 7, 8, 9}));
    // Grown as Newton steps on the residuals, before renewal.
    EXPECT_EQ(loss.grown_values[2 * t], -5.0 / (5.0 + 1e-10));
  }
  // The trees hold the renewed values, and every iteration starts from the scores they gave.
  const std::vector<double> leaf = evaluate_tree(result.trees[0], line.x.data(), 10, 1);
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(leaf[i], i < 5 ? 105.0 : 105.5);
    EXPECT_EQ(loss.seen[0][i], 0.25);
    EXPECT_EQ(loss.seen[1][i], 0.25 + 0.5 * leaf[i]);
    EXPECT_EQ(loss.seen[2][i], (0.25 + 0.5 * leaf[i]) + 0.5 * leaf[i]);
  }
}

TEST(TrainTest, RenewalOnASubsampleStillScoresEveryRow) {
  const Line line;
  RecordingLoss loss(line.y);
  TrainData data;
  data.X = line.view();
  data.weights.assign(10, 1.0);
  BoostParams params = small_params(2);
  params.subsample = 0.6;
  const TrainResult result = train(params, data, loss);
  // The leaves saw only the sampled rows; every training row still moves by its leaf.
  size_t visited = 0;
  for (size_t k = 0; k < loss.renewed_rows.size(); ++k) {
    if (loss.renewed_in[k] == 1) visited += loss.renewed_rows[k].size();
  }
  EXPECT_EQ(visited, 6u);
  const std::vector<double> leaf = evaluate_tree(result.trees[0], line.x.data(), 10, 1);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(loss.seen[1][i], 0.25 + 0.5 * leaf[i]);
}

TEST(TrainTest, EvaluationSetsStartScoresAndTheWatchedValue) {
  const Line line;
  RecordingLoss loss(line.y);
  const std::vector<double> start(10, -2.0);
  const std::vector<double> x_a = {0.0, 9.0};
  const std::vector<double> x_b = {3.0};
  const std::vector<double> start_b = {7.0};
  TrainData data;
  data.X = line.view();
  data.weights.assign(10, 1.0);
  data.start_scores = start.data();
  data.eval_sets.push_back(
      EvalSet{MatrixView{x_a.data(), 2, 1}, TargetView{nullptr, nullptr, nullptr, 2}});
  data.eval_sets.push_back(EvalSet{MatrixView{x_b.data(), 1, 1},
                                   TargetView{nullptr, nullptr, nullptr, 1}, start_b.data()});
  data.early_stopping_rounds = 1;
  TrainOptions options;
  std::vector<std::vector<std::vector<double>>> scores;
  // Watched values 3, 2, 2.5: the third is no improvement and patience 1 stops there.
  const std::vector<double> watched = {3.0, 2.0, 2.5, 1.0};
  options.evaluate = [&](const EvalProgress& p) -> std::optional<double> {
    std::vector<std::vector<double>> copied;
    for (const std::span<const double> set : p.scores) copied.emplace_back(set.begin(), set.end());
    scores.push_back(copied);
    EXPECT_EQ(p.losses.size(), 2u);
    return watched[static_cast<size_t>(p.iteration - 1)];
  };
  const TrainResult result = train(small_params(4), data, loss, options);

  // The model of its own trees starts at 0; the rows started from their start scores.
  EXPECT_EQ(result.init_scores, std::vector<double>{0.0});
  EXPECT_EQ(loss.seen[0], start);
  EXPECT_EQ(result.validation_loss, (std::vector<double>{3.0, 2.0, 2.5}));
  EXPECT_EQ(result.best_iteration, 2);
  EXPECT_EQ(result.trees.size(), 2u);
  ASSERT_EQ(scores.size(), 3u);
  // Set a starts at the model's own 0, set b at its start score; each tree adds 0.5 * leaf.
  EXPECT_EQ(scores[0][0], (std::vector<double>{0.5 * 105.0, 0.5 * 105.5}));
  EXPECT_EQ(scores[0][1], (std::vector<double>{7.0 + 0.5 * 105.0}));
  // The loss's mean loss of every set after every iteration (the recording loss: the mean).
  ASSERT_EQ(result.eval_losses.size(), 2u);
  EXPECT_EQ(result.eval_losses[1],
            (std::vector<double>{scores[0][1][0], scores[1][1][0], scores[2][1][0]}));
}

TEST(TrainTest, WithoutAnEvaluatorTheLastSetsMeanLossIsWatched) {
  const Line line;
  RecordingLoss loss(line.y);
  const std::vector<double> x_val = {1.0, 8.0};
  TrainData data;
  data.X = line.view();
  data.weights.assign(10, 1.0);
  data.eval_sets.push_back(
      EvalSet{MatrixView{x_val.data(), 2, 1}, TargetView{nullptr, nullptr, nullptr, 2}});
  const TrainResult result = train(small_params(2), data, loss);
  EXPECT_EQ(result.validation_loss, result.eval_losses[0]);
  EXPECT_EQ(result.validation_loss[0], 0.25 + 0.5 * (105.0 + 105.5) / 2.0);
}

// External gradients ---------------------------------------------------------------------

// Rows whose targets mix a linear part and a bump, five features.
struct Table {
  std::vector<double> x;
  std::vector<double> y;
  std::vector<int64_t> labels;
  std::vector<double> w;
  static constexpr int32_t kRows = 120;
  static constexpr int32_t kCols = 5;
  Table() {
    for (int32_t i = 0; i < kRows; ++i) {
      double sum = 0.0;
      for (int32_t j = 0; j < kCols; ++j) {
        const double v = static_cast<double>((i * 37 + j * 101) % 53) / 7.0 - 3.5;
        x.push_back(v);
        sum += (j + 1) * v;
      }
      y.push_back(sum / 5.0 + (x[static_cast<size_t>(i * kCols)] > 1.0 ? 2.0 : 0.0));
      labels.push_back(y.back() > 0.5 ? 1 : 0);
      w.push_back(1.0 + static_cast<double>(i % 3) / 2.0);
    }
  }
  TrainData data() const {
    TrainData d;
    d.X = MatrixView{x.data(), kRows, kCols};
    d.weights = w;
    return d;
  }
};

void expect_same_trees(const std::vector<Tree>& a, const std::vector<Tree>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t t = 0; t < a.size(); ++t) {
    ASSERT_EQ(a[t].nodes.size(), b[t].nodes.size()) << t;
    for (size_t v = 0; v < a[t].nodes.size(); ++v) {
      const TreeNode& p = a[t].nodes[v];
      const TreeNode& q = b[t].nodes[v];
      EXPECT_EQ(p.is_leaf, q.is_leaf);
      // Bit for bit: the same doubles, not merely close ones.
      EXPECT_EQ(std::memcmp(&p.value, &q.value, sizeof(double)), 0) << t << " " << v;
      EXPECT_EQ(std::memcmp(&p.bias, &q.bias, sizeof(double)), 0) << t << " " << v;
      EXPECT_EQ(p.weights, q.weights);
    }
  }
}

TEST(ExternalGradientTest, SquaredErrorGradientsGrowTheBuiltInTrees) {
  const Table table;
  BoostParams params;
  params.n_estimators = 8;
  params.subsample = 0.7;
  params.random_state = 5;
  const TrainData data = table.data();
  const TargetView y{table.y.data(), nullptr, table.w.data(), Table::kRows};
  const std::unique_ptr<Loss> builtin = make_loss("squared_error", Task::kRegression, y, 0);
  const TrainResult expected = train(params, data, *builtin);

  int32_t calls = 0;
  const std::unique_ptr<Loss> custom =
      make_external_gradient_loss(make_loss("squared_error", Task::kRegression, y, 0), Table::kRows,
                                  [&](const double* F, double* grad, double* hess) {
                                    ++calls;
                                    for (size_t i = 0; i < table.y.size(); ++i) {
                                      grad[i] = F[i] - table.y[i];
                                      hess[i] = 1.0;
                                    }
                                  });
  EXPECT_EQ(custom->name(), "custom");
  const TrainResult got = train(params, data, *custom);
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(got.init_scores, expected.init_scores);
  expect_same_trees(got.trees, expected.trees);
}

TEST(ExternalGradientTest, LogisticGradientsGrowTheBuiltInTrees) {
  const Table table;
  BoostParams params;
  params.n_estimators = 6;
  const TrainData data = table.data();
  const TargetView labels{nullptr, table.labels.data(), table.w.data(), Table::kRows};
  const std::unique_ptr<Loss> builtin = make_loss("log_loss", Task::kClassification, labels, 2);
  const TrainResult expected = train(params, data, *builtin);

  const std::unique_ptr<Loss> custom =
      make_external_gradient_loss(make_loss("log_loss", Task::kClassification, labels, 2),
                                  Table::kRows, [&](const double* F, double* grad, double* hess) {
                                    for (size_t i = 0; i < table.labels.size(); ++i) {
                                      const double p = sigmoid_clipped(F[i]);
                                      grad[i] = p - static_cast<double>(table.labels[i]);
                                      double h = (1.0 - p) * p;
                                      if (!(h > 1e-10)) h = 1e-10;
                                      hess[i] = h;
                                    }
                                  });
  EXPECT_EQ(custom->leaf_limit(), builtin->leaf_limit());
  const TrainResult got = train(params, data, *custom);
  expect_same_trees(got.trees, expected.trees);
}

// Renewal of the built-in losses ------------------------------------------------------------

TEST(RenewalTest, AbsoluteErrorLeavesAreTheirRowsMedianResidual) {
  const Table table;
  BoostParams params;
  params.n_estimators = 1;
  params.max_depth = 2;
  const TrainData data = table.data();
  const TargetView y{table.y.data(), nullptr, table.w.data(), Table::kRows};
  const std::unique_ptr<Loss> loss = make_loss("absolute_error", Task::kRegression, y, 0);
  const TrainResult result = train(params, data, *loss);
  const double init = result.init_scores[0];

  std::vector<int32_t> leaf(Table::kRows);
  leaf_indices(result.trees[0], table.x.data(), Table::kRows, Table::kCols, leaf.data(), 1);
  const std::set<int32_t> leaves(leaf.begin(), leaf.end());
  EXPECT_GT(leaves.size(), 1u);
  for (const int32_t node : leaves) {
    // The weighted median by hand: the first residual, in order, at half the leaf's weight.
    std::vector<std::pair<double, double>> r;
    for (int32_t i = 0; i < Table::kRows; ++i) {
      if (leaf[static_cast<size_t>(i)] == node) {
        r.emplace_back(table.y[static_cast<size_t>(i)] - init, table.w[static_cast<size_t>(i)]);
      }
    }
    std::sort(r.begin(), r.end());
    double total = 0.0;
    for (const auto& p : r) total += p.second;
    double running = 0.0;
    double median = 0.0;
    for (size_t k = 0; k < r.size(); ++k) {
      running += r[k].second;
      if (running >= total / 2.0) {
        median = running == total / 2.0 ? (r[k].first + r[k + 1].first) / 2.0 : r[k].first;
        break;
      }
    }
    EXPECT_DOUBLE_EQ(result.trees[0].nodes[static_cast<size_t>(node)].value, median) << node;
  }
}

}  // namespace
}  // namespace ardentree
