/*
 * Runs the shared training loop and turns its result into a regressor or classifier model. Both
 * functions train first, assemble a local model by moving from the result, commit it to the
 * estimator, and only then fill the optional report. The report takes just the fields that the
 * model did not.
 */
#include "boost/fit.h"

#include <utility>

#include "model/importance_share.h"

namespace ardentree {

namespace {

// What the loop measured besides the model, handed over once the model is committed. The
// importances of the kept trees, summed by the loop, become shares that add up to 1.
void hand_over(TrainResult& result, FitReport* report) {
  if (report == nullptr) return;
  // An empty vector means importances were not measured; it is passed on empty instead of being
  // normalised.
  if (!result.importance.empty()) normalise_importance(result.importance);
  report->importance = std::move(result.importance);
  report->eval_losses = std::move(result.eval_losses);
}

}  // namespace

void fit_regressor(ArdentreeRegressorCore& estimator, const TrainData& data, Loss& loss,
                   const TrainOptions& options, FitReport* report) {
  TrainResult result = train(estimator.params(), data, loss, options);

  RegressorModel model;
  model.n_features = data.X.n_cols;
  model.learning_rate = estimator.params().learning_rate;
  // The single initial score is the whole baseline, which is why the loss must have exactly one
  // output.
  model.base_score = result.init_scores[0];
  model.trees = std::move(result.trees);
  model.validation_loss = std::move(result.validation_loss);
  model.best_iteration = result.best_iteration;
  estimator.commit_fit(data.X.n_cols, std::move(model));
  hand_over(result, report);
}

void fit_classifier(ArdentreeClassifierCore& estimator, const TrainData& data, Loss& loss,
                    int32_t n_classes, const TrainOptions& options, FitReport* report) {
  TrainResult result = train(estimator.params(), data, loss, options);

  ClassifierModel model;
  model.n_features = data.X.n_cols;
  model.n_classes = n_classes;
  model.learning_rate = estimator.params().learning_rate;
  // Scale and output count come from the loss that trained the trees, so the stored model matches
  // the steps taken in training.
  model.tree_scale = loss.tree_scale();
  model.init_scores = std::move(result.init_scores);
  model.trees = std::move(result.trees);
  model.multiclass = n_classes > 2;
  model.n_outputs = loss.n_outputs();
  model.validation_loss = std::move(result.validation_loss);
  model.best_iteration = result.best_iteration;
  estimator.commit_fit(data.X.n_cols, n_classes, std::move(model));
  hand_over(result, report);
}

}  // namespace ardentree
