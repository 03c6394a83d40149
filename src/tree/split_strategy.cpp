#include "tree/split_strategy.h"

#include <array>
#include <cstdint>

#include "tree/axis_split.h"
#include "tree/multi_split.h"
#include "tree/sefr_split.h"

namespace ardentree {

namespace {

struct NamedStrategy {
  std::string_view name;
  SplitStrategy steps;
};

// Every split mode, by name. A new search is a file of its own (a SplitSearch and its
// factory) plus the steps of the mode that runs it here.
const std::vector<NamedStrategy>& strategy_table() {
  static const std::vector<NamedStrategy> table{
      // SEFR only; a node without a present SEFR candidate stays a leaf.
      {"sefr_only", {{make_sefr_search}}},
      // SEFR, and the axis search over every feature only where SEFR found nothing.
      {"axis_fallback",
       {{make_sefr_search}, {make_axis_search, FeatureSet::kAll, RunWhen::kIfNoneYet}}},
      // SEFR against the axis search over a random sqrt(d) of the features.
      {"hybrid_sampled", {{make_sefr_search}, {make_axis_search, FeatureSet::kSqrtSample}}},
      // SEFR against the axis search over every feature.
      {"hybrid", {{make_sefr_search}, {make_axis_search, FeatureSet::kAll}}},
      // The axis search over a random sqrt(d) of the features against several SEFR
      // directions on 2-3 features and sparse +-1 projections (MultiSearch); no full SEFR
      // direction, whose gain is measured on the rows it was fitted to and wins too often.
      // Not a stored mode: the package reaches it by name.
      {"multi", {{make_axis_search, FeatureSet::kSqrtSample}, {make_multi_search}}},
  };
  return table;
}

}  // namespace

std::optional<SplitStrategy> split_strategy(std::string_view name) {
  for (const NamedStrategy& entry : strategy_table()) {
    if (entry.name == name) return entry.steps;
  }
  return std::nullopt;
}

std::vector<std::string_view> split_strategy_names() {
  std::vector<std::string_view> names;
  for (const NamedStrategy& entry : strategy_table()) names.push_back(entry.name);
  return names;
}

SplitStrategy split_strategy(SplitMode mode) {
  return *split_strategy(split_mode_name(static_cast<int32_t>(mode)));
}

}  // namespace ardentree
