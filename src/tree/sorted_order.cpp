#include "tree/sorted_order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>

namespace ardentree {

namespace {

// Below this size the comparison sort is as fast and needs no key arrays.
constexpr size_t kRadixMinSize = 64;
constexpr int kDigitBits = 11;
constexpr int kPasses = (64 + kDigitBits - 1) / kDigitBits;
constexpr uint64_t kDigitCount = uint64_t{1} << kDigitBits;
constexpr uint64_t kSignBit = uint64_t{1} << 63;

// An unsigned key whose integer order is nan_last_less: negative values have all bits
// flipped, the others only the sign bit; both zeros share the key of +0.0 and every NaN
// takes the largest key (above +infinity's).
uint64_t order_key(double v) {
  if (std::isnan(v)) return std::numeric_limits<uint64_t>::max();
  if (v == 0.0) v = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits & kSignBit) != 0 ? ~bits : (bits | kSignBit);
}

size_t digit(uint64_t key, int pass) {
  return static_cast<size_t>((key >> (pass * kDigitBits)) & (kDigitCount - 1));
}

}  // namespace

bool nan_last_less(double a, double b) {
  if (std::isnan(a)) return false;  // a NaN is never before anything
  if (std::isnan(b)) return true;   // every number is before a NaN
  return a < b;                     // -0.0 < 0.0 is false both ways: equal
}

void sort_positions(const double* value, std::vector<int32_t>& order, SortScratch& scratch) {
  const size_t n = order.size();
  std::iota(order.begin(), order.end(), 0);
  if (n < kRadixMinSize) {
    std::stable_sort(order.begin(), order.end(),
                     [value](int32_t a, int32_t b) { return nan_last_less(value[a], value[b]); });
    return;
  }

  // Least-significant-digit radix sort: every pass is a stable counting sort, starting from
  // position order, so equal keys end in position order as a stable sort leaves them.
  scratch.keyed.resize(n);
  scratch.spare.resize(n);
  scratch.counts.assign(static_cast<size_t>(kPasses) * kDigitCount, 0U);
  uint32_t* counts = scratch.counts.data();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = order_key(value[i]);
    scratch.keyed[i] = SortScratch::KeyedPosition{key, static_cast<int32_t>(i)};
    for (int p = 0; p < kPasses; ++p) {
      ++counts[static_cast<size_t>(p) * kDigitCount + digit(key, p)];
    }
  }
  SortScratch::KeyedPosition* from = scratch.keyed.data();
  SortScratch::KeyedPosition* to = scratch.spare.data();
  for (int p = 0; p < kPasses; ++p) {
    uint32_t* count = counts + static_cast<size_t>(p) * kDigitCount;
    // A digit shared by every key leaves the order unchanged.
    if (count[digit(from[0].key, p)] == n) continue;
    uint32_t start = 0;
    for (size_t b = 0; b < kDigitCount; ++b) {
      const uint32_t c = count[b];
      count[b] = start;
      start += c;
    }
    for (size_t i = 0; i < n; ++i) to[count[digit(from[i].key, p)]++] = from[i];
    std::swap(from, to);
  }
  for (size_t i = 0; i < n; ++i) order[i] = from[i].position;
}

}  // namespace ardentree
