#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "model/params.h"
#include "tree/split_search.h"

namespace ardentree {

// Which features a step of a split strategy hands its search.
enum class FeatureSet : int32_t {
  kAll,         // 0, 1, ..., d - 1 in ascending order
  kSqrtSample,  // the first floor(sqrt(d)) (at least 1, at most d) entries of the list
                // 0 .. d-1 shuffled once with the fit's generator (shuffle_indices): one
                // shuffle whenever the step runs, whatever the node, so that the generator
                // moves the same way for every node that reaches it (an empty list draws
                // nothing)
};

// When a step runs.
enum class RunWhen : int32_t {
  kAlways,
  kIfNoneYet,  // only when no earlier step of the strategy found a present candidate
};

// One search of a split strategy, the features it searches and when it runs.
struct SearchStep {
  SplitSearchFactory make;
  FeatureSet features = FeatureSet::kAll;
  RunWhen when = RunWhen::kAlways;
};

// A split mode as data: the steps run in order for every node that is worth splitting, and
// the node receives the best present candidate by SplitCandidate::beats (a later step wins
// only with a strictly greater gain).
using SplitStrategy = std::vector<SearchStep>;

// The strategy of a split mode by its name: the four stored modes ("sefr_only",
// "axis_fallback", "hybrid_sampled", "hybrid") and the strategies that only a fit asks for by
// name ("multi"); nothing for a name the table does not hold.
std::optional<SplitStrategy> split_strategy(std::string_view name);

// Every name split_strategy knows, in table order.
std::vector<std::string_view> split_strategy_names();

// The strategy of a stored split-mode code; codes outside the four modes are
// hybrid_sampled, as a stored model's code is read.
SplitStrategy split_strategy(SplitMode mode);

}  // namespace ardentree
