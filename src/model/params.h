#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ardentree {

// Stored in the model stream: the codes must never change.
enum class SplitMode : int32_t {
  sefr_only = 0,       // SEFR (oblique) splits only
  axis_fallback = 1,   // SEFR, or an axis split over all features when SEFR finds none
  hybrid_sampled = 2,  // better of SEFR and an axis split over a random sqrt(d) features
  hybrid = 3,          // better of SEFR and an axis split over all features
};

// Exact, case-sensitive match against the four names.
// Throws std::invalid_argument for any other string.
SplitMode parse_split_mode(std::string_view text);

// 0, 1 and 3 give their names; 2 and every other code give "hybrid_sampled". Never fails.
std::string split_mode_name(int32_t code);

// The nine hyperparameters, in constructor (and stream) order. Stored as given: ranges are
// not checked here; each consumer states what it does with unusual values.
struct BoostParams {
  int32_t n_estimators = 100;
  double learning_rate = 0.1;
  int32_t max_depth = 3;
  int32_t min_samples_leaf = 10;
  int32_t min_samples_split = 2;
  double subsample = 1.0;
  SplitMode split_mode = SplitMode::hybrid_sampled;
  double reg_lambda = 0.0;
  int32_t random_state = 0;
};

}  // namespace ardentree
