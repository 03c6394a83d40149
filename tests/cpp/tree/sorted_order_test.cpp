#include "tree/sorted_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "common/mt19937.h"

namespace ardentree {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The order by definition: a stable comparison sort with nan_last_less.
std::vector<int32_t> reference_order(const std::vector<double>& v) {
  std::vector<int32_t> order(v.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&v](int32_t a, int32_t b) {
    return nan_last_less(v[static_cast<size_t>(a)], v[static_cast<size_t>(b)]);
  });
  return order;
}

std::vector<int32_t> sorted(const std::vector<double>& v, SortScratch& scratch) {
  std::vector<int32_t> order(v.size());
  sort_positions(v.data(), order, scratch);
  return order;
}

TEST(SortedOrderTest, SmallCaseByHand) {
  // Equal values keep position order, -0.0 equals 0.0, NaNs go last in position order.
  const std::vector<double> v{kNaN, 1.0, -0.0, 0.0, -kInf, kNaN, -0.0, kInf, 1.0};
  SortScratch scratch;
  EXPECT_EQ(sorted(v, scratch), (std::vector<int32_t>{4, 2, 3, 6, 1, 8, 7, 0, 5}));
}

// Values drawn from a pool of awkward numbers, coarse values with many ties, and spread
// values with both signs.
std::vector<double> awkward_values(size_t n, int32_t seed) {
  const std::vector<double> pool{kNaN,
                                 -kNaN,
                                 kInf,
                                 -kInf,
                                 0.0,
                                 -0.0,
                                 1e-300,
                                 -1e-300,
                                 std::numeric_limits<double>::denorm_min(),
                                 -std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::lowest(),
                                 3.5,
                                 -3.5};
  Mt19937 gen(seed);
  std::vector<double> v(n);
  for (double& x : v) {
    const uint32_t pick = gen.next32() % 3;
    const double u = static_cast<double>(gen.next32()) / 4294967296.0 - 0.5;
    if (pick == 0) {
      x = pool[gen.next32() % pool.size()];
    } else if (pick == 1) {
      x = static_cast<double>(static_cast<int32_t>(u * 20.0));  // many exact ties
    } else {
      x = u * 1e6;
    }
  }
  return v;
}

class SortedOrderSizeTest : public ::testing::TestWithParam<size_t> {};

// Both the comparison path and the radix path must give the reference order exactly.
TEST_P(SortedOrderSizeTest, MatchesStableComparisonSort) {
  const size_t n = GetParam();
  const std::vector<double> v = awkward_values(n, static_cast<int32_t>(n));
  SortScratch scratch;
  EXPECT_EQ(sorted(v, scratch), reference_order(v));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SortedOrderSizeTest,
                         ::testing::Values(0, 1, 2, 7, 63, 64, 65, 1000, 4096, 70000));

TEST(SortedOrderTest, ScratchReusedAcrossSizesAndColumns) {
  SortScratch scratch;
  for (size_t n : {5000U, 300U, 5000U, 70U, 20U}) {
    const std::vector<double> v = awkward_values(n, static_cast<int32_t>(n) + 1);
    EXPECT_EQ(sorted(v, scratch), reference_order(v)) << n;
  }
}

TEST(SortedOrderTest, SharedDigitsAndAllEqualKeys) {
  SortScratch scratch;
  // Every key equal except two zeros of either sign: the order is untouched.
  std::vector<double> same(3000, 2.0);
  same[10] = -0.0;
  same[20] = 0.0;
  EXPECT_EQ(sorted(same, scratch), reference_order(same));
  // Values that differ only in their lowest bits, so most radix digits are shared.
  std::vector<double> close;
  for (int32_t i = 0; i < 500; ++i) close.push_back(1.0 + (499 - i % 250) * 0x1p-52);
  EXPECT_EQ(sorted(close, scratch), reference_order(close));
  // Values spread over the lowest 12 bits, with ties: the last two digits both have to sort,
  // each within the buckets of the one before.
  std::vector<double> low_bits;
  for (int32_t i = 0; i < 3000; ++i) low_bits.push_back(1.0 + ((i * 7919) % 2900) * 0x1p-52);
  EXPECT_EQ(sorted(low_bits, scratch), reference_order(low_bits));
  // A long run of keys that share every digit the radix sort looks at (values a few units
  // in the last place apart, beside two that stretch the range), in reverse order.
  std::vector<double> crowded{-1e300, 1e300};
  for (int32_t i = 0; i < 200; ++i) crowded.push_back(1.0 + (199 - i / 2) * 0x1p-52);
  EXPECT_EQ(sorted(crowded, scratch), reference_order(crowded));
}

}  // namespace
}  // namespace ardentree
