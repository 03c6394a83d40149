#include "common/mt19937.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace ardentree {
namespace {

std::vector<int32_t> iota_list(int32_t m) {
  std::vector<int32_t> a(static_cast<size_t>(m));
  std::iota(a.begin(), a.end(), 0);
  return a;
}

Mt19937 advanced(int32_t seed, int32_t outputs) {
  Mt19937 gen(seed);
  for (int32_t i = 0; i < outputs; ++i) gen.next32();
  return gen;
}

TEST(Mt19937Test, PublishedCheckValues) {
  Mt19937 gen(5489);
  for (int32_t i = 0; i < 9999; ++i) gen.next32();
  EXPECT_EQ(gen.next32(), 4123659995U);

  Mt19937 zero(0);
  EXPECT_EQ(zero.next32(), 2357136044U);
  EXPECT_EQ(zero.next32(), 2546248239U);
  EXPECT_EQ(zero.next32(), 3071714933U);
}

// The standard engine uses the same published seeding; it serves as an oracle across the
// regeneration boundary (output 625 onwards) and for negative seeds.
TEST(Mt19937Test, MatchesReferenceEngineForAnySeed) {
  for (int32_t seed :
       {0, 1, 42, -1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    Mt19937 gen(seed);
    std::mt19937 reference(static_cast<uint32_t>(seed));
    for (int32_t i = 0; i < 2000; ++i) {
      ASSERT_EQ(gen.next32(), reference()) << "seed " << seed << " output " << i;
    }
  }
}

TEST(UniformUptoTest, SmallBoundsUseMultiplyShift) {
  Mt19937 gen(0);
  // floor(2357136044 * 10 / 2^32) = 5, accepted at once.
  EXPECT_EQ(uniform_upto(gen, 9), 5U);
  EXPECT_EQ(gen, advanced(0, 1));

  Mt19937 single(0);
  EXPECT_EQ(uniform_upto(single, 0), 0U);  // one outcome still consumes one output
  EXPECT_EQ(single, advanced(0, 1));
}

TEST(UniformUptoTest, RejectsBiasedLowWords) {
  // Bound 2^31: range 2^31 + 1 and rejection threshold 2^31 - 1. From seed 0, the first
  // output is accepted; the second and third have low words below the threshold and are
  // rejected, so the second draw takes the fourth output (3626093760).
  Mt19937 gen(0);
  const uint64_t b = uint64_t{1} << 31;
  EXPECT_EQ(uniform_upto(gen, b), 1178568022U);
  EXPECT_EQ(uniform_upto(gen, b), 1813046880U);
  EXPECT_EQ(gen, advanced(0, 4));
}

TEST(UniformUptoTest, WideBounds) {
  // b = 2^32 - 1 is one raw output.
  Mt19937 gen(0);
  Mt19937 twin(0);
  EXPECT_EQ(uniform_upto(gen, 0xffffffffULL), twin.next32());
  EXPECT_EQ(gen, twin);

  // b = 2^64 - 1: the recursive high word is drawn before the low word.
  Mt19937 full(0);
  const uint64_t expected = (uint64_t{2357136044U} << 32) | 2546248239U;
  EXPECT_EQ(uniform_upto(full, std::numeric_limits<uint64_t>::max()), expected);
  EXPECT_EQ(full, advanced(0, 2));

  // b = 2^33: high word over [0, 2], results never above the bound.
  Mt19937 mid(0);
  EXPECT_EQ(uniform_upto(mid, uint64_t{1} << 33), 6841215535U);
  for (int32_t i = 0; i < 1000; ++i) {
    ASSERT_LE(uniform_upto(mid, uint64_t{1} << 33), uint64_t{1} << 33);
  }
}

TEST(ShuffleIndicesTest, TenEntriesFromSeedZero) {
  Mt19937 gen(0);
  std::vector<int32_t> a = iota_list(10);
  shuffle_indices(gen, a);
  EXPECT_EQ(a, (std::vector<int32_t>{0, 2, 1, 5, 9, 8, 4, 7, 6, 3}));

  // Five draws: one for the even length, then pairs at i = 2, 4, 6, 8.
  Mt19937 twin(0);
  uniform_upto(twin, 1);
  for (uint64_t i = 2; i < 10; i += 2) uniform_upto(twin, (i + 1) * (i + 2) - 1);
  EXPECT_EQ(gen, twin);
}

TEST(ShuffleIndicesTest, ShortListsDrawNothingOrOnce) {
  Mt19937 gen(3);
  std::vector<int32_t> empty;
  shuffle_indices(gen, empty);
  std::vector<int32_t> one{7};
  shuffle_indices(gen, one);
  EXPECT_EQ(one, std::vector<int32_t>{7});
  EXPECT_EQ(gen, Mt19937(3));

  std::vector<int32_t> two{0, 1};
  shuffle_indices(gen, two);
  Mt19937 twin(3);
  uniform_upto(twin, 1);
  EXPECT_EQ(gen, twin);
}

// Replays the draws the shuffle must make (paired up to 65535 entries, one per position
// above) on a twin generator and compares the states: a wrong regime or bound diverges.
struct ShuffleSizeCase {
  int32_t m;
  bool paired;
};

class ShuffleRegimeTest : public ::testing::TestWithParam<ShuffleSizeCase> {};

TEST_P(ShuffleRegimeTest, DrawSequenceMatchesRegime) {
  const auto [m, paired] = GetParam();
  Mt19937 gen(11);
  std::vector<int32_t> a = iota_list(m);
  shuffle_indices(gen, a);

  Mt19937 twin(11);
  uint64_t draws = 0;
  if (paired) {
    uint64_t i = 1;
    if (m % 2 == 0) {
      uniform_upto(twin, 1);
      ++draws;
      i = 2;
    }
    for (; i < static_cast<uint64_t>(m); i += 2, ++draws) {
      uniform_upto(twin, (i + 1) * (i + 2) - 1);
    }
  } else {
    for (uint64_t i = 1; i < static_cast<uint64_t>(m); ++i, ++draws) uniform_upto(twin, i);
  }
  EXPECT_EQ(draws, paired ? static_cast<uint64_t>(m / 2) : static_cast<uint64_t>(m - 1));
  EXPECT_EQ(gen, twin);

  std::vector<int32_t> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, iota_list(m));  // still a permutation
  EXPECT_NE(a, iota_list(m));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ShuffleRegimeTest,
                         ::testing::Values(ShuffleSizeCase{65535, true},   // 32767 paired draws
                                           ShuffleSizeCase{65536, false},  // 65535 single draws
                                           ShuffleSizeCase{65534, true},   // even: leading draw
                                           ShuffleSizeCase{70001, false}));

TEST(SampleRowsTest, HalfOfTenFromSeedZero) {
  Mt19937 gen(0);
  EXPECT_EQ(sample_rows(gen, 10, 0.5), (std::vector<int32_t>{0, 2, 1, 5, 9}));
  Mt19937 twin(0);
  std::vector<int32_t> perm = iota_list(10);
  shuffle_indices(twin, perm);
  EXPECT_EQ(gen, twin);
}

struct SampleCountCase {
  int32_t n;
  double subsample;
  size_t expected_rows;
  bool draws;
};

class SampleRowsCountTest : public ::testing::TestWithParam<SampleCountCase> {};

TEST_P(SampleRowsCountTest, RowCountAndDrawing) {
  const SampleCountCase c = GetParam();
  Mt19937 gen(5);
  const std::vector<int32_t> rows = sample_rows(gen, c.n, c.subsample);
  ASSERT_EQ(rows.size(), c.expected_rows);
  if (c.draws) {
    EXPECT_NE(gen, Mt19937(5));
  } else {
    EXPECT_EQ(gen, Mt19937(5));
    EXPECT_EQ(rows, iota_list(static_cast<int32_t>(c.expected_rows)));  // ascending
  }
  for (int32_t r : rows) {
    EXPECT_GE(r, 0);
    EXPECT_LT(r, c.n);
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleRowsCountTest,
    ::testing::Values(SampleCountCase{5, 0.5, 2, true},     // 2.5 truncates to 2
                      SampleCountCase{5, 0.0, 1, true},     // at least one row
                      SampleCountCase{5, -3.0, 1, true},    // negative: one row
                      SampleCountCase{5, -kInf, 1, true},   // no out-of-range conversion
                      SampleCountCase{5, 1e-300, 1, true},  // rounds to zero rows: one
                      SampleCountCase{5, 1.0, 5, false},    // all rows, ascending
                      SampleCountCase{5, 7.0, 5, false},    // above 1: all rows
                      SampleCountCase{5, kNaN, 5, false},   // NaN is not below 1
                      SampleCountCase{0, 0.5, 0, false},    // empty set: nothing to index
                      SampleCountCase{-4, 0.5, 0, false}));

}  // namespace
}  // namespace ardentree
