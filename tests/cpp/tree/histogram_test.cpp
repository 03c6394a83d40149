#include "tree/histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace ardentree {
namespace {

TEST(Grid, SumsOfBoundedValuesStayBelowTheLimit) {
  // n values of magnitude at most the bound never sum past 2^62 on their grid.
  for (const uint64_t n : {uint64_t{1}, uint64_t{1000}, uint64_t{2147483647}}) {
    for (const double bound : {1e-300, 0.25, 3.0, 1e300}) {
      const int32_t e = grid_exponent(bound, n);
      const int64_t q = to_grid(bound, e);
      EXPECT_LE(q, grid_limit(n));
      EXPECT_LE(static_cast<double>(q) * static_cast<double>(n), 4.6116860184273879e18);
      // and the grid resolves the bound to within one part in 2^(60 - bits(n)).
      EXPECT_GE(q, grid_limit(n) / 4);
    }
  }
  EXPECT_EQ(grid_exponent(0.0, 10), 0);
  EXPECT_THROW(grid_exponent(std::numeric_limits<double>::infinity(), 10), std::invalid_argument);
  EXPECT_THROW(grid_exponent(std::numeric_limits<double>::quiet_NaN(), 10), std::invalid_argument);
}

TEST(Grid, RoundsHalfToEvenLikeNearbyint) {
  for (const double v : {0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 1e17, -0.0, 4503599627370495.5}) {
    EXPECT_EQ(round_half_even(v), std::nearbyint(v)) << v;
  }
  EXPECT_EQ(times_pow2(3.0, -1074), std::ldexp(3.0, -1074));
  EXPECT_EQ(times_pow2(0.75, 1100), std::ldexp(0.75, 1100));
}

TEST(AddRows, CountsEveryRowInOneBinOfEachFeature) {
  // Two features of two and three bins (plus their missing bins): offsets 0 and 3.
  const std::vector<uint32_t> offset = {0, 3};
  const std::vector<uint8_t> codes = {0, 2,   // row 0
                                      1, 3,   // row 1: missing in feature 1
                                      1, 0};  // row 2
  const std::vector<double> g = {as_grid_bits(5), as_grid_bits(-2), as_grid_bits(7)};
  const std::vector<double> h = {as_grid_bits(1), as_grid_bits(1), as_grid_bits(3)};
  Histogram hist(7);
  const std::vector<int32_t> rows = {0, 2, 1};
  add_rows(codes.data(), 2, offset.data(), rows, g.data(), h.data(), hist.data());
  EXPECT_EQ(hist[0], (HistBin{5, 0, 1, 1}));
  EXPECT_EQ(hist[1], (HistBin{7, 2, 4, 2}));
  EXPECT_EQ(hist[3], (HistBin{7, 0, 3, 1}));
  EXPECT_EQ(hist[5], (HistBin{5, 0, 1, 1}));
  EXPECT_EQ(hist[6], (HistBin{0, 2, 1, 1}));
  // The parent minus one child is the other child, exactly.
  Histogram child(7);
  add_rows(codes.data(), 2, offset.data(), std::vector<int32_t>{1}, g.data(), h.data(),
           child.data());
  subtract(hist, child);
  Histogram rest(7);
  add_rows(codes.data(), 2, offset.data(), std::vector<int32_t>{0, 2}, g.data(), h.data(),
           rest.data());
  EXPECT_EQ(hist, rest);
}

}  // namespace
}  // namespace ardentree
