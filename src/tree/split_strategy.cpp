#include "tree/split_strategy.h"

#include <array>
#include <cstdint>

#include "tree/axis_split.h"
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

SplitStrategy split_strategy(SplitMode mode) {
  return *split_strategy(split_mode_name(static_cast<int32_t>(mode)));
}

}  // namespace ardentree
