#include "boost/fit.h"

#include <memory>
#include <utility>

#include "boost/loss.h"
#include "model/importance_share.h"

namespace ardentree {

namespace {

// The importances of the kept trees, summed by the loop, as shares that add up to 1.
void normalised_into(std::vector<double>&& importance, std::vector<double>* out) {
  if (out == nullptr) return;
  normalise_importance(importance);
  *out = std::move(importance);
}

}  // namespace

void fit_regressor(ArdentreeRegressorCore& estimator, const TrainData& data, const double* y,
                   const double* y_val, const TrainOptions& options,
                   std::vector<double>* importance) {
  const std::unique_ptr<Loss> loss = make_squared_error(y, data.X.n_rows, y_val, data.X_val.n_rows);
  TrainResult result = train(estimator.params(), data, *loss, options);

  RegressorModel model;
  model.n_features = data.X.n_cols;
  model.learning_rate = estimator.params().learning_rate;
  model.base_score = result.init_scores[0];
  model.trees = std::move(result.trees);
  model.validation_loss = std::move(result.validation_loss);
  model.best_iteration = result.best_iteration;
  std::vector<double> kept_importance = std::move(result.importance);
  estimator.commit_fit(data.X.n_cols, std::move(model));
  normalised_into(std::move(kept_importance), importance);
}

void fit_classifier(ArdentreeClassifierCore& estimator, const TrainData& data, const int64_t* y_idx,
                    int32_t n_classes, const int64_t* y_val_idx, const TrainOptions& options,
                    std::vector<double>* importance) {
  const bool multiclass = n_classes > 2;
  const std::unique_ptr<Loss> loss =
      multiclass ? make_softmax(n_classes, y_idx, data.X.n_rows, y_val_idx, data.X_val.n_rows)
                 : make_binary_logistic(y_idx, data.X.n_rows, y_val_idx, data.X_val.n_rows);
  TrainResult result = train(estimator.params(), data, *loss, options);

  ClassifierModel model;
  model.n_features = data.X.n_cols;
  model.n_classes = n_classes;
  model.learning_rate = estimator.params().learning_rate;
  model.tree_scale = loss->tree_scale();
  model.init_scores = std::move(result.init_scores);
  model.trees = std::move(result.trees);
  model.multiclass = multiclass;
  model.n_outputs = loss->n_outputs();
  model.validation_loss = std::move(result.validation_loss);
  model.best_iteration = result.best_iteration;
  std::vector<double> kept_importance = std::move(result.importance);
  estimator.commit_fit(data.X.n_cols, n_classes, std::move(model));
  normalised_into(std::move(kept_importance), importance);
}

}  // namespace ardentree
