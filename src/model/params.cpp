/*
 * Translates split modes between text and stored code, strictly when parsing and leniently when
 * naming.
 */
#include "model/params.h"

#include <stdexcept>

namespace ardentree {

SplitMode parse_split_mode(std::string_view text) {
  // The four names differ in length, so the size leaves one candidate to compare; a mismatch
  // breaks out to the throw.
  switch (text.size()) {
    case 9:
      if (text == "sefr_only") return SplitMode::sefr_only;
      break;
    case 13:
      if (text == "axis_fallback") return SplitMode::axis_fallback;
      break;
    case 14:
      if (text == "hybrid_sampled") return SplitMode::hybrid_sampled;
      break;
    case 6:
      if (text == "hybrid") return SplitMode::hybrid;
      break;
    default:
      break;
  }
  throw std::invalid_argument(
      "split_mode must be one of sefr_only, axis_fallback, hybrid_sampled, hybrid");
}

std::string split_mode_name(int32_t code) {
  switch (code) {
    case 0:
      return "sefr_only";
    case 1:
      return "axis_fallback";
    case 3:
      return "hybrid";
    // A mode added to the enum needs its own case, or it is reported as hybrid_sampled.
    default:
      return "hybrid_sampled";
  }
}

}  // namespace ardentree
