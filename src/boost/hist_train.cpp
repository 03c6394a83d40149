/*
 * Grows a boosted ensemble on binned data whose training rows are held by shards and reached
 * through a ShardLink. train_hist first surveys the shards for a row sample and value bounds, cuts
 * the bins, has the shards set up, and then grows one tree per output and iteration with
 * grow_hist_tree. LinkedRows turns the grower's calls into rounds, adds up the shards' replies and
 * checks their shapes and division counts. Its prefix is shared state: the end of one tree and the
 * start of the next wait there and travel with the next round. The two fit functions wrap the
 * result into a model and commit it to the estimator.
 */
#include "boost/hist_train.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "boost/loss.h"
#include "boost/monitor.h"
#include "common/constants.h"
#include "model/importance_share.h"
#include "model/link.h"
#include "tree/hist_grower.h"

namespace ardentree {

namespace {

// A logic_error, since a mismatch here means broken protocol; bad input found in this code, such
// as an empty training set, raises invalid_argument instead.
[[noreturn]] void disagree(const char* what) {
  throw std::logic_error(std::string("binned fit: the shards' replies disagree (") + what + ")");
}

// The grower's rows, held by the shards: every call is one round, carrying the parts the
// boosting loop left for it (the previous tree's end, the next tree's start) in front.
class LinkedRows final : public HistRowSource {
 public:
  // hist_size is the bin count that each returned histogram must have. The survey and setup rounds
  // ask for no histograms, so train_hist passes 0 for them and makes a second object once the
  // layout is known.
  LinkedRows(ShardLink& link, size_t hist_size) : link_(link), hist_size_(hist_size) {}

  // Parts sent with the next round.
  ShardRequest prefix;
  // The largest |g * w| the last round that began a tree found.
  double max_gw = 0.0;

  std::vector<ShardReply> round(ShardRequest request) {
    // left_counts lists the finish part's divisions first and then the request's own, so the
    // expected list is joined in that order. With two divisions in the finish and three in the
    // request, entries 0 and 1 belong to the previous tree.
    std::vector<HistDivision> expected;
    if (request.finish) expected = request.finish->divisions;
    expected.insert(expected.end(), request.divisions.begin(), request.divisions.end());
    std::vector<ShardReply> replies = link_.exchange(request);
    if (replies.empty()) disagree("no shard replied");
    // Each division must send left exactly the rows its histogram counted there.
    for (size_t i = 0; i < expected.size(); ++i) {
      // A shard counts just its own rows, so the sum over shards is what must match: 30 and 12
      // rows sent left agree with a left_count of 42.
      int64_t left = 0;
      for (const ShardReply& r : replies) {
        if (r.left_counts.size() != expected.size()) disagree("divisions");
        left += r.left_counts[i];
      }
      if (left != expected[i].left_count) {
        throw std::logic_error(
            "binned fit: a division sent other rows left than its histogram counted");
      }
    }
    // Rounds that begin no tree leave max_gw alone, so it can still be read after the tree is
    // grown. It is a bound on single rows, hence a maximum over the shards and not a sum.
    if (request.begin_tree) {
      max_gw = 0.0;
      for (const ShardReply& r : replies) max_gw = std::max(max_gw, r.max_gw);
    }
    return replies;
  }

  std::vector<NodeHistogram> histograms(const std::vector<HistDivision>& divisions,
                                        const std::vector<int32_t>& build) override {
    // Taking the prefix out and leaving an empty request makes its parts travel once. Sent twice,
    // a finish would add its leaves to the scores a second time.
    ShardRequest q = std::exchange(prefix, ShardRequest{});
    q.divisions = divisions;
    q.build = build;
    std::vector<ShardReply> replies = round(std::move(q));
    // A single reply with the wrong histogram count falls through to the general path, where the
    // count check raises the error.
    if (replies.size() == 1 && replies[0].histograms.size() == build.size()) {
      // One shard: its histograms are the sums.
      for (const NodeHistogram& h : replies[0].histograms) {
        if (h.bins.size() != hist_size_) disagree("histogram size");
      }
      return std::move(replies[0].histograms);
    }
    // Each shard must answer for each node in build with full-size histograms, even where it holds
    // none of the node's rows; a shorter reply is an error and is not read as zeros.
    std::vector<NodeHistogram> sums(build.size());
    for (NodeHistogram& h : sums) h.bins.assign(hist_size_, HistBin{});
    for (const ShardReply& r : replies) {
      if (r.histograms.size() != build.size()) disagree("histogram count");
      for (size_t i = 0; i < build.size(); ++i) {
        const NodeHistogram& part = r.histograms[i];
        if (part.bins.size() != hist_size_) disagree("histogram size");
        sums[i].total += part.total;
        for (size_t b = 0; b < hist_size_; ++b) sums[i].bins[b] += part.bins[b];
      }
    }
    return sums;
  }

  // Merges the shards' histograms of each probe. A probe with e edges has e + 1 bins, so 3 edges
  // need 4 bins from each shard.
  std::vector<ProjectionHistogram> project(const std::vector<HistProbe>& probes) override {
    ShardRequest q = std::exchange(prefix, ShardRequest{});
    q.probes = probes;
    const std::vector<ShardReply> replies = round(std::move(q));
    std::vector<ProjectionHistogram> merged;
    merged.reserve(probes.size());
    for (const HistProbe& p : probes) merged.emplace_back(p.edges.size() + 1);
    for (const ShardReply& r : replies) {
      if (r.projections.size() != probes.size()) disagree("projection count");
      for (size_t i = 0; i < probes.size(); ++i) {
        if (r.projections[i].bins.size() != merged[i].bins.size()) disagree("projection size");
        merged[i].merge(r.projections[i]);
      }
    }
    return merged;
  }

 private:
  ShardLink& link_;
  size_t hist_size_;
};

// What the sample round tells the driver.
struct Survey {
  // The row count is summed over the shards and the maxima are taken across them; the maxima later
  // set the bounds of the integer grids.
  int64_t n_rows = 0;
  double max_weight = 0.0;
  double max_target = 0.0;
  double max_weighted_target = 0.0;
  BinSample sample;             // the rows the bins are cut from
  BinSample projection_sample;  // the rows the grower takes projection edges from
};

// Runs the first round and puts the sampled rows into one order that does not depend on how the
// shards split the set. Throws std::invalid_argument when there are no rows or too many for an
// int32_t.
Survey survey(LinkedRows& rows, int32_t d) {
  ShardRequest q;
  q.sample = true;
  const std::vector<ShardReply> replies = rows.round(std::move(q));
  Survey s;
  s.sample.n_features = d;
  s.projection_sample.n_features = d;
  // Each entry pairs a row's number in the whole set with a pointer into its reply's
  // sample_values, so replies must stay alive and unchanged until the values are copied below.
  std::vector<std::pair<int64_t, const double*>> sampled;
  for (const ShardReply& r : replies) {
    s.n_rows += r.n_rows;
    s.max_weight = std::max(s.max_weight, r.max_weight);
    s.max_target = std::max(s.max_target, r.max_target);
    s.max_weighted_target = std::max(s.max_weighted_target, r.max_weighted_target);
    // Checked before any pointer is formed, since the loop below steps d values for each sampled
    // row.
    if (r.sample_values.size() != r.sample_rows.size() * static_cast<size_t>(d)) {
      disagree("sample shape");
    }
    for (size_t i = 0; i < r.sample_rows.size(); ++i) {
      sampled.emplace_back(r.sample_rows[i], r.sample_values.data() + i * static_cast<size_t>(d));
    }
  }
  if (s.n_rows < 1) throw std::invalid_argument("X must have at least one row");
  if (s.n_rows > std::numeric_limits<int32_t>::max()) {
    throw std::invalid_argument("X must have fewer than 2**31 rows");
  }
  // In the order of the whole training set, whoever held them.
  std::sort(sampled.begin(), sampled.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sorting has made equal row numbers neighbours, so one pass finds shards that overlap: 4, 7, 7
  // is refused.
  for (size_t i = 1; i < sampled.size(); ++i) {
    if (sampled[i].first == sampled[i - 1].first) disagree("a row held twice");
  }
  s.sample.X.reserve(sampled.size() * static_cast<size_t>(d));
  for (const auto& [row, x] : sampled) s.sample.X.insert(s.sample.X.end(), x, x + d);
  // The subset the grower keeps for its projection edges.
  for (const auto& [row, x] : sampled) {
    // The choice rests on the row number and the total alone, so the same rows are picked however
    // the set is divided.
    if (!in_projection_sample(static_cast<uint64_t>(row), static_cast<uint64_t>(s.n_rows))) {
      continue;
    }
    s.projection_sample.X.insert(s.projection_sample.X.end(), x, x + d);
  }
  return s;
}

// Cuts the bins feature by feature. The sample is row-major, so each column is gathered into one
// reused buffer: with d = 3, feature 1 of row 2 lies at index 7.
BinCuts cut_bins(const BinSample& sample, int32_t max_bins) {
  const size_t d = static_cast<size_t>(sample.n_features);
  const size_t n = static_cast<size_t>(sample.n_rows());
  BinCuts bins;
  bins.features.reserve(d);
  std::vector<double> column(n);
  for (size_t j = 0; j < d; ++j) {
    for (size_t i = 0; i < n; ++i) column[i] = sample.X[i * d + j];
    bins.features.push_back(feature_bins(column, max_bins));
  }
  return bins;
}

// The initial scores from the grid sums, by the formulas of the losses' own init_scores.
std::vector<double> initial_scores(const HistTask& task, const std::vector<int64_t>& sums,
                                   int32_t weight_exp, int32_t target_exp) {
  // For K classes the shards send K weight sums followed by the total weight. Class weights of 6,
  // 3 and 1 give a total of 10 and starting scores near log 0.6, log 0.3 and log 0.1.
  if (task.kind == HistTask::Kind::kSoftmax) {
    const size_t k = static_cast<size_t>(task.n_classes);
    if (sums.size() != k + 1) disagree("initial sums");
    const double total = from_grid(sums[k], weight_exp) + kMassEps;
    std::vector<double> prior(k);
    for (size_t c = 0; c < k; ++c) {
      prior[c] = std::log(clip_probability(from_grid(sums[c], weight_exp) / total));
    }
    return prior;
  }
  // The weighted target sum and the weight sum lie on different grids, so each is scaled back with
  // its own exponent before the division. Regression starts from the weighted mean; a two-class
  // fit starts from its log-odds, so a mean of 0.75 gives log 3, about 1.10.
  if (sums.size() != 2) disagree("initial sums");
  const double wy = from_grid(sums[0], target_exp);
  const double w = from_grid(sums[1], weight_exp);
  if (task.regression()) return {wy / (w + kMassEps)};
  const double c = clip_probability(wy / (w + kMassEps));
  return {std::log(c / (1.0 - c))};
}

// The validation targets as the validation loss reads them, unweighted.
TargetView validation_targets(const HistFit& fit) {
  return TargetView{fit.y_val, fit.y_val_idx, nullptr, fit.X_val.n_rows};
}

// Needed even without validation rows: train_hist also reads the leaf limit and the tree scale
// from this loss.
std::unique_ptr<Loss> validation_loss(const HistTask& task, const HistFit& fit) {
  switch (task.kind) {
    case HistTask::Kind::kRegression:
      return make_squared_error(validation_targets(fit));
    case HistTask::Kind::kBinary:
      return make_binary_logistic(validation_targets(fit));
    case HistTask::Kind::kSoftmax:
      return make_softmax(task.n_classes, validation_targets(fit));
  }
  return nullptr;
}

// Repeats the initial scores for each row, outputs side by side: two rows and init {a, b} give a,
// b, a, b. A count of zero or less gives an empty vector.
std::vector<double> starting_scores(const std::vector<double>& init, int32_t n_rows) {
  const size_t n = n_rows > 0 ? static_cast<size_t>(n_rows) : 0;
  std::vector<double> scores(n * init.size());
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < init.size(); ++k) scores[i * init.size() + k] = init[k];
  }
  return scores;
}

// Limits the capacity reserved up front, not the number of trees; the vector grows past it when
// needed.
constexpr int32_t kMaxReservedTrees = 1024;

}  // namespace

// The shards keep each code in one byte, which limits the bin count. train_hist checks this before
// its first round, so a bad value raises without any exchange.
void check_max_bins(int32_t max_bins) {
  if (max_bins < 2 || max_bins > kMaxBins) {
    throw std::invalid_argument("max_bins must be in [2, 255]");
  }
}

// The order of rounds is fixed: survey, setup, then those of each tree. When the loop ends, the
// last tree's finish is still in the prefix unless a training loss was asked for; the result does
// not depend on it.
TrainResult train_hist(const BoostParams& params, const HistTask& task, ShardLink& link,
                       const HistFit& fit, const TrainOptions& options) {
  check_max_bins(fit.max_bins);
  const int32_t d = fit.n_features;
  const int32_t n_outputs = task.n_outputs();
  const bool validating = fit.X_val.n_rows > 0;
  BoostingMonitor monitor(fit.early_stopping_rounds, fit.time_limit);

  LinkedRows rows(link, 0);
  Survey s = survey(rows, d);
  const uint64_t n_total = static_cast<uint64_t>(s.n_rows);
  const BinCuts bins = cut_bins(s.sample, fit.max_bins);
  const HistLayout layout = hist_layout(bins);
  s.sample = BinSample{};  // only the projection sample is needed from here on
  // A margin of a factor 2 on every bound covers the rounding of the values it bounds.
  const double W = s.max_weight;
  ShardRequest setup_request;
  // Both exponents use the row count of the whole set, not a shard's, because the shards' integer
  // sums are added together here and must share one grid.
  setup_request.setup = ShardSetup{bins, grid_exponent(2.0 * W, n_total),
                                   grid_exponent(2.0 * s.max_weighted_target, n_total)};
  // Copied out now because the request is moved into the round below, while initial_scores still
  // needs the exponents.
  const int32_t weight_exp = setup_request.setup->weight_exp;
  const int32_t target_exp = setup_request.setup->target_exp;
  std::vector<int64_t> init_sums;
  for (const ShardReply& r : rows.round(std::move(setup_request))) {
    if (init_sums.empty()) init_sums.assign(r.init_sums.size(), 0);
    if (r.init_sums.size() != init_sums.size()) disagree("initial sums");
    for (size_t i = 0; i < init_sums.size(); ++i) init_sums[i] += r.init_sums[i];
  }

  TrainResult result;
  result.init_scores = initial_scores(task, init_sums, weight_exp, target_exp);
  // The initial scores wait in the prefix and reach the shards with the first round of the first
  // tree.
  LinkedRows tree_rows(link, layout.size);
  tree_rows.prefix.init_scores = result.init_scores;

  const std::unique_ptr<Loss> val_loss = validation_loss(task, fit);
  std::vector<double> val_scores =
      starting_scores(result.init_scores, validating ? fit.X_val.n_rows : 0);
  // Depends on the validation matrix alone, so it is worked out once and reused for each tree.
  const std::vector<uint8_t> val_finite =
      rows_all_finite(fit.X_val.data, validating ? fit.X_val.n_rows : 0, fit.X_val.n_cols);

  const int32_t budget = static_cast<int32_t>(static_cast<uint32_t>(params.n_estimators) *
                                              static_cast<uint32_t>(n_outputs));
  result.trees.reserve(
      static_cast<size_t>(budget < kMaxReservedTrees ? budget : kMaxReservedTrees));
  HistTreeConfig config;
  config.reg_lambda = params.reg_lambda;
  config.max_depth = params.max_depth;
  config.min_samples_leaf = params.min_samples_leaf;
  config.min_samples_split = params.min_samples_split;
  config.split_mode = params.split_mode;
  config.leaf_limit = val_loss->leaf_limit();
  config.projection_bins = fit.projection_bins;

  // The same step goes to the shards in the finish and is applied to the validation scores, which
  // keeps the two in line.
  const double step = val_loss->tree_scale() * params.learning_rate;
  // Bounds of |g * w| and w * h over every row, for the grid of the next tree: a regressor's
  // residuals move by at most step * (the largest leaf) per tree; a classifier's are
  // indicator minus probability (a two-class label counts as a number).
  double regression_bound = (s.max_target + std::fabs(result.init_scores[0])) * W;
  // The squared error has a hessian of 1, so w * h is at most W; a classifier's p * (1 - p) peaks
  // at 0.25.
  const double h_bound = task.regression() ? W : 0.25 * W;
  std::vector<std::vector<double>> tree_importance;

  int32_t completed = 0;
  // Counted in 64 bits so that the increment after the last iteration cannot overflow when
  // n_estimators is the largest int32_t.
  for (int64_t next = 1; next <= params.n_estimators; ++next) {
    const int32_t iteration = static_cast<int32_t>(next);
    for (int32_t output = 0; output < n_outputs; ++output) {
      // W alone serves the softmax, whose residuals lie in [-1, 1]. For two classes the label may
      // be any number, so a largest label of 1 gives a bound of 2 * W.
      double g_bound = W;
      if (task.regression()) g_bound = regression_bound;
      if (task.kind == HistTask::Kind::kBinary) g_bound = (s.max_target + 1.0) * W;
      const int32_t g_exp = grid_exponent(2.0 * g_bound, n_total);
      const int32_t h_exp = grid_exponent(2.0 * h_bound, n_total);
      // Set for the first output only, so the K trees of a softmax iteration share one draw of
      // rows.
      tree_rows.prefix.begin_iteration = output == 0;
      tree_rows.prefix.begin_tree = ShardBeginTree{output, g_exp, h_exp};
      HistTree grown = grow_hist_tree(tree_rows, bins, layout, s.projection_sample, g_exp, h_exp,
                                      config, options.measure_importance);
      double largest_leaf = 0.0;
      for (const HistLeaf& leaf : grown.leaves) {
        largest_leaf = std::max(largest_leaf, std::fabs(leaf.value));
      }
      // The maximum was measured before this tree, so the tree's largest move is added. With
      // max_gw 5, step 0.1, largest leaf 3 and W 2 the next bound is 5.6.
      regression_bound = tree_rows.max_gw + step * largest_leaf * W;
      ShardFinish finish;
      // These divisions came back from the grower unsent; their left counts are checked in the
      // round that carries the finish.
      finish.divisions = std::move(grown.pending);
      finish.leaves = std::move(grown.leaves);
      // Rows outside the draw are in none of the tree's node ranges, so the shards need the tree
      // itself to score them. Without subsampling the leaves are enough and the copy is saved.
      if (params.subsample < 1.0) finish.tree = grown.tree;
      finish.step = step;
      finish.output = output;
      tree_rows.prefix.finish = std::move(finish);
      if (validating) {
        const std::vector<double> leaf = evaluate_tree(grown.tree, fit.X_val.data, fit.X_val.n_rows,
                                                       fit.X_val.n_cols, val_finite.data());
        const size_t stride = static_cast<size_t>(n_outputs);
        // Points at this output's column: with 3 outputs, output 1 of row 2 is entry 7 of
        // val_scores.
        double* v = val_scores.data() + output;
        for (size_t i = 0; i < leaf.size(); ++i) v[i * stride] = v[i * stride] + step * leaf[i];
      }
      // Kept per tree and summed at the end, so that trees cut off by the monitor do not count.
      if (options.measure_importance) tree_importance.push_back(std::move(grown.importance));
      result.trees.push_back(std::move(grown.tree));
    }
    completed = iteration;

    IterationReport report{iteration, params.n_estimators, 0.0, kNaN, kNaN, 0};
    MonitorDecision decision = MonitorDecision::kContinue;
    if (validating) {
      report.validation_loss = val_loss->mean_loss(val_scores.data(), validation_targets(fit));
      decision = monitor.report_loss(iteration, report.validation_loss);
    }
    // Time is consulted only if the validation loss has not already asked to stop.
    if (decision == MonitorDecision::kContinue) decision = monitor.check_time();
    if (options.after_iteration) {
      if (options.record_training_loss) {
        // The iteration's last tree is added to the scores first.
        ShardRequest q = std::exchange(tree_rows.prefix, ShardRequest{});
        q.training_loss = true;
        const std::vector<ShardReply> replies = tree_rows.round(std::move(q));
        // A single shard's mean is used as it came, which avoids the rounding of multiplying and
        // dividing by the row count.
        if (replies.size() == 1) {
          report.training_loss = replies[0].loss_mean;
        } else {
          // Means are weighted by the rows behind them: 0.5 over 300 rows and 0.9 over 100 give
          // 0.6, not 0.7.
          double sum = 0.0;
          int64_t counted = 0;
          for (const ShardReply& r : replies) {
            sum += r.loss_mean * static_cast<double>(r.loss_rows);
            counted += r.loss_rows;
          }
          report.training_loss = sum / static_cast<double>(counted);
        }
      }
      report.elapsed_seconds = monitor.elapsed_seconds();
      report.best_iteration = monitor.best_iteration();
      options.after_iteration(report);
    }
    // Tested after the callback, so the iteration that ends the fit is reported too.
    if (decision == MonitorDecision::kStop) break;
  }

  const BoostingMonitor::Outcome outcome = monitor.finish(completed);
  // Cuts whole iterations, not single trees: keeping 7 iterations of 3 outputs leaves 21 trees.
  result.trees.resize(static_cast<size_t>(outcome.keep_iterations) *
                      static_cast<size_t>(n_outputs));
  if (options.measure_importance) {
    result.importance.assign(static_cast<size_t>(std::max<int32_t>(d, 0)), 0.0);
    // Runs over the trees that were kept; tree_importance may hold more entries, and those are
    // left out.
    for (size_t t = 0; t < result.trees.size(); ++t) {
      for (size_t j = 0; j < result.importance.size(); ++j) {
        result.importance[j] = result.importance[j] + tree_importance[t][j];
      }
    }
  }
  result.best_iteration = outcome.best_iteration;
  result.validation_loss = monitor.take_history();
  return result;
}

namespace {

void normalised_into(std::vector<double>&& importance, std::vector<double>* out) {
  if (out == nullptr) return;
  normalise_importance(importance);
  *out = std::move(importance);
}

}  // namespace

// The estimator is changed only by commit_fit, after training has finished, so an exception from
// train_hist leaves its previous state. The importance output is likewise written last, and a null
// pointer skips it.
void fit_regressor_hist(ArdentreeRegressorCore& estimator, ShardLink& link, const HistFit& fit,
                        const TrainOptions& options, std::vector<double>* importance) {
  TrainResult result =
      train_hist(estimator.params(), HistTask{HistTask::Kind::kRegression, 0}, link, fit, options);
  RegressorModel model;
  model.n_features = fit.n_features;
  model.learning_rate = estimator.params().learning_rate;
  model.base_score = result.init_scores[0];
  model.trees = std::move(result.trees);
  model.validation_loss = std::move(result.validation_loss);
  model.best_iteration = result.best_iteration;
  std::vector<double> kept_importance = std::move(result.importance);
  estimator.commit_fit(fit.n_features, std::move(model));
  normalised_into(std::move(kept_importance), importance);
}

void fit_classifier_hist(ArdentreeClassifierCore& estimator, ShardLink& link, int32_t n_classes,
                         const HistFit& fit, const TrainOptions& options,
                         std::vector<double>* importance) {
  const HistTask task = classifier_task(n_classes);
  TrainResult result = train_hist(estimator.params(), task, link, fit, options);
  ClassifierModel model;
  model.n_features = fit.n_features;
  model.n_classes = n_classes;
  model.learning_rate = estimator.params().learning_rate;
  // Must equal the tree scale that went into the training step, or the model would predict other
  // scores than those it was fitted with. Three classes give 2/3; a single-output classifier uses
  // 1.
  model.tree_scale = task.kind == HistTask::Kind::kSoftmax
                         ? static_cast<double>(n_classes - 1) / static_cast<double>(n_classes)
                         : 1.0;
  model.init_scores = std::move(result.init_scores);
  model.trees = std::move(result.trees);
  model.multiclass = task.kind == HistTask::Kind::kSoftmax;
  model.n_outputs = task.n_outputs();
  model.validation_loss = std::move(result.validation_loss);
  model.best_iteration = result.best_iteration;
  std::vector<double> kept_importance = std::move(result.importance);
  estimator.commit_fit(fit.n_features, n_classes, std::move(model));
  normalised_into(std::move(kept_importance), importance);
}

}  // namespace ardentree
