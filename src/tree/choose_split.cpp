/*
 * For each node, runs the strategy's searches in order and keeps the best candidate. A candidate's
 * search field records the step that made it, and through it project and recycle reach the right
 * search. The features_ buffer is refilled by every step that runs, so a step's span is valid only
 * until the next one.
 */
#include "tree/choose_split.h"

#include <cmath>
#include <cstddef>
#include <numeric>
#include <span>
#include <utility>

namespace ardentree {

SplitChooser::SplitChooser(const TrainingMatrix& X, SplitStrategy strategy)
    : X_(X), strategy_(std::move(strategy)) {
  searches_.reserve(strategy_.size());
  for (const SearchStep& step : strategy_) searches_.push_back(step.make(X_));
}

std::span<const int32_t> SplitChooser::step_features(FeatureSet set, Mt19937& gen) {
  const int32_t d = X_.n_features();
  features_.resize(d > 0 ? static_cast<size_t>(d) : 0);
  std::iota(features_.begin(), features_.end(), 0);
  if (set == FeatureSet::kAll) return features_;
  shuffle_indices(gen, features_);
  // The sample is the first k shuffled indices, k being the square root rounded down: 3 of 10
  // features. Without features, k becomes 1 and is capped back to 0.
  int32_t k = static_cast<int32_t>(std::sqrt(static_cast<double>(features_.size())));
  if (k <= 0) k = 1;
  if (k > static_cast<int32_t>(features_.size())) k = static_cast<int32_t>(features_.size());
  return std::span<const int32_t>(features_.data(), static_cast<size_t>(k));
}

std::optional<SplitCandidate> SplitChooser::choose_split(const NodeData& node, double reg_lambda,
                                                         int32_t min_samples_leaf, Mt19937& gen) {
  const SearchContext ctx{reg_lambda, min_samples_leaf, gen};
  SplitCandidate best;
  for (size_t s = 0; s < strategy_.size(); ++s) {
    const SearchStep& step = strategy_[s];
    if (step.when == RunWhen::kIfNoneYet && best.present()) continue;
    const std::span<const int32_t> features = step_features(step.features, gen);
    SplitCandidate candidate = searches_[s]->find(node, features, ctx);
    candidate.search = static_cast<int32_t>(s);
    // After a swap candidate holds the former best, so the one recycle call below returns
    // whichever lost.
    if (candidate.beats(best)) std::swap(candidate, best);
    recycle(std::move(candidate));
  }
  if (!best.present()) {
    recycle(std::move(best));
    return std::nullopt;
  }
  if (best.projection.empty()) searches_[static_cast<size_t>(best.search)]->project(best, node);
  return best;
}

void SplitChooser::recycle(SplitCandidate&& candidate) {
  if (candidate.search < 0) return;
  searches_[static_cast<size_t>(candidate.search)]->recycle(std::move(candidate));
}

}  // namespace ardentree
