#include "tree/choose_split.h"

#include <cmath>
#include <cstddef>
#include <numeric>
#include <span>
#include <utility>

#include "tree/axis_split.h"
#include "tree/sefr_split.h"

namespace ardentree {

namespace {

ChosenSplit split_from_sefr(SefrCandidate&& s) {
  return ChosenSplit{std::move(s.weights), s.threshold, std::move(s.projection)};
}

// A one-hot hyperplane; the projection is each node row's axis score on the feature.
ChosenSplit split_from_axis(const AxisCandidate& a, const TrainingMatrix& X, const NodeData& node,
                            SplitWorkspace& ws) {
  ChosenSplit split{std::vector<double>(static_cast<size_t>(X.n_features()), 0.0), a.threshold,
                    std::move(ws.axis_projection)};
  split.weights[static_cast<size_t>(a.feature)] = 1.0;
  split.projection.resize(node.rows.size());
  for (size_t i = 0; i < node.rows.size(); ++i) {
    split.projection[i] = X.axis_score(node.rows[i], a.feature);
  }
  return split;
}

std::vector<int32_t> all_features(int32_t d) {
  std::vector<int32_t> features(d > 0 ? static_cast<size_t>(d) : 0);
  std::iota(features.begin(), features.end(), 0);
  return features;
}

// The SEFR candidate, as the split or as spent storage.
std::optional<ChosenSplit> sefr_or_nothing(SefrCandidate&& s, SplitWorkspace& ws) {
  if (!std::isnan(s.threshold)) return split_from_sefr(std::move(s));
  return_projection(std::move(s.projection), ws);
  return std::nullopt;
}

// Equal gains keep the SEFR split.
std::optional<ChosenSplit> better_of(SefrCandidate&& s, const AxisCandidate& a,
                                     const TrainingMatrix& X, const NodeData& node,
                                     SplitWorkspace& ws) {
  const bool s_present = !std::isnan(s.threshold);
  if (a.feature >= 0 && (!s_present || a.gain > s.gain)) {
    return_projection(std::move(s.projection), ws);
    return split_from_axis(a, X, node, ws);
  }
  return sefr_or_nothing(std::move(s), ws);
}

}  // namespace

void return_projection(std::vector<double>&& projection, SplitWorkspace& ws) {
  // Keep whichever buffer is larger, so that neither search allocates again.
  if (projection.capacity() > ws.projection.capacity()) {
    std::swap(projection, ws.projection);
  }
  if (projection.capacity() > ws.axis_projection.capacity()) {
    std::swap(projection, ws.axis_projection);
  }
}

std::optional<ChosenSplit> choose_split(const TrainingMatrix& X, const NodeData& node,
                                        double reg_lambda, int32_t min_samples_leaf,
                                        SplitMode split_mode, Mt19937& gen, SplitWorkspace& ws) {
  const int32_t d = X.n_features();
  SefrCandidate s = fit_sefr_split(X.data(), d, node, reg_lambda, min_samples_leaf, ws);

  switch (split_mode) {
    case SplitMode::sefr_only:
      return sefr_or_nothing(std::move(s), ws);

    case SplitMode::axis_fallback: {
      if (!std::isnan(s.threshold)) return split_from_sefr(std::move(s));
      return_projection(std::move(s.projection), ws);
      const AxisCandidate a =
          find_axis_split(X, node, reg_lambda, min_samples_leaf, all_features(d), ws);
      if (a.feature >= 0) return split_from_axis(a, X, node, ws);
      return std::nullopt;
    }

    case SplitMode::hybrid: {
      const AxisCandidate a =
          find_axis_split(X, node, reg_lambda, min_samples_leaf, all_features(d), ws);
      return better_of(std::move(s), a, X, node, ws);
    }

    case SplitMode::hybrid_sampled:
    default: {
      // The shuffle happens before anything can end the call early, so the generator moves
      // the same way for every node that gets here (an empty list draws nothing).
      std::vector<int32_t> features = all_features(d);
      shuffle_indices(gen, features);
      const int32_t dd = static_cast<int32_t>(features.size());
      int32_t k = static_cast<int32_t>(std::sqrt(static_cast<double>(dd)));
      if (k <= 0) k = 1;
      if (k > dd) k = dd;
      const AxisCandidate a =
          find_axis_split(X, node, reg_lambda, min_samples_leaf,
                          std::span<const int32_t>(features.data(), static_cast<size_t>(k)), ws);
      return better_of(std::move(s), a, X, node, ws);
    }
  }
}

std::optional<ChosenSplit> choose_split(const TrainingMatrix& X, const NodeData& node,
                                        double reg_lambda, int32_t min_samples_leaf,
                                        SplitMode split_mode, Mt19937& gen) {
  SplitWorkspace ws;
  return choose_split(X, node, reg_lambda, min_samples_leaf, split_mode, gen, ws);
}

}  // namespace ardentree
