/*
 * Checks the translation between split mode names and numeric codes in both directions. Parsing is
 * strict and throws std::invalid_argument with one fixed message, while naming is lenient and
 * gives codes outside 0 to 3 a fallback name.
 */
#include "model/params.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace ardentree {
namespace {

constexpr const char* kModeMessage =
    "split_mode must be one of sefr_only, axis_fallback, hybrid_sampled, hybrid";

TEST(ParseSplitMode, AcceptsTheFourNamesAsTheirCodes) {
  EXPECT_EQ(parse_split_mode("sefr_only"), SplitMode::sefr_only);
  EXPECT_EQ(parse_split_mode("axis_fallback"), SplitMode::axis_fallback);
  EXPECT_EQ(parse_split_mode("hybrid_sampled"), SplitMode::hybrid_sampled);
  EXPECT_EQ(parse_split_mode("hybrid"), SplitMode::hybrid);
  // Pins the number itself, since split_mode_name takes plain integer codes.
  EXPECT_EQ(static_cast<int32_t>(SplitMode::hybrid_sampled), 2);
}

class ParseSplitModeRejects : public ::testing::TestWithParam<std::string> {};

TEST_P(ParseSplitModeRejects, WithTheExactMessage) {
  try {
    parse_split_mode(GetParam());
    // Reached only if nothing was thrown; an exception of another type also fails the test.
    FAIL() << "accepted '" << GetParam() << "'";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), kModeMessage);
  }
}

// Near misses in case, spacing, length and separator. The explicit length 7 keeps the trailing NUL
// in the string; without it the value would be plain "hybrid", which is accepted.
INSTANTIATE_TEST_SUITE_P(Names, ParseSplitModeRejects,
                         ::testing::Values("", "Hybrid", "HYBRID_SAMPLED", " hybrid", "hybrid ",
                                           "sefr", "axis", "hybrid_sample", "sefr_onlyy",
                                           std::string("hybrid\0", 7),  // embedded NUL
                                           "hybrid_sampleD", "axis-fallback"));

TEST(SplitModeName, MapsCodesAndDefaultsToHybridSampled) {
  EXPECT_EQ(split_mode_name(0), "sefr_only");
  EXPECT_EQ(split_mode_name(1), "axis_fallback");
  EXPECT_EQ(split_mode_name(2), "hybrid_sampled");
  EXPECT_EQ(split_mode_name(3), "hybrid");
  EXPECT_EQ(split_mode_name(7), "hybrid_sampled");
  EXPECT_EQ(split_mode_name(-1), "hybrid_sampled");
  // The name of every code parses back, so a stored code always loads.
  for (int32_t code : {-5, 0, 1, 2, 3, 4, 1000}) {
    EXPECT_NO_THROW(parse_split_mode(split_mode_name(code)));
  }
}

}  // namespace
}  // namespace ardentree
