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
// Buckets this small are finished by insertion sort rather than another counting pass.
constexpr size_t kInsertionMaxSize = 32;

// An unsigned key whose integer order is nan_last_less: negative values have all bits
// flipped, the others only the sign bit; both zeros share the key of +0.0 and every NaN
// takes the largest key (above +infinity's).
uint64_t order_key(double v) {
  if (std::isnan(v)) return std::numeric_limits<uint64_t>::max();
  if (v == 0.0) v = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits & kSignBit) != 0 ? ~bits : (bits | kSignBit);
}

// Most significant digit first: level 0 takes bits 53..63, level 1 bits 42..52, and so on
// down to level 5, bits 0..10. Digits of consecutive levels overlap by a few bits at the
// bottom; the overlap is constant within a bucket of the level above, so it sorts nothing.
int digit_shift(int level) { return level < kPasses - 1 ? 64 - kDigitBits * (level + 1) : 0; }

size_t digit(uint64_t key, int level) {
  return static_cast<size_t>((key >> digit_shift(level)) & (kDigitCount - 1));
}

// Stable insertion sort by key, for the small buckets the radix passes leave behind.
void insertion_sort(SortScratch::KeyedPosition* a, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const SortScratch::KeyedPosition item = a[i];
    size_t j = i;
    while (j > 0 && a[j - 1].key > item.key) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = item;
  }
}

// Stable most-significant-digit radix sort of a[0..n) by key: one counting pass per level,
// each stable, then every bucket is sorted on the next digit. A level whose digit is the same
// for the whole range moves nothing. counts holds kDigitCount entries per level.
void msd_sort(SortScratch::KeyedPosition* a, SortScratch::KeyedPosition* tmp, size_t n, int level,
              uint32_t* counts) {
  for (; level < kPasses; ++level) {
    if (n <= kInsertionMaxSize) {
      insertion_sort(a, n);
      return;
    }
    uint32_t* count = counts + static_cast<size_t>(level) * kDigitCount;
    std::fill(count, count + kDigitCount, 0U);
    for (size_t i = 0; i < n; ++i) ++count[digit(a[i].key, level)];
    if (count[digit(a[0].key, level)] == n) continue;  // one bucket: next digit, same range
    uint32_t start = 0;
    for (size_t b = 0; b < kDigitCount; ++b) {
      const uint32_t c = count[b];
      count[b] = start;
      start += c;
    }
    for (size_t i = 0; i < n; ++i) tmp[count[digit(a[i].key, level)]++] = a[i];
    std::copy(tmp, tmp + n, a);
    // count[b] now holds the end of bucket b.
    size_t begin = 0;
    for (size_t b = 0; b < kDigitCount; ++b) {
      const size_t end = count[b];
      if (end - begin > 1 && level + 1 < kPasses) {
        msd_sort(a + begin, tmp + begin, end - begin, level + 1, counts);
      }
      begin = end;
    }
    return;
  }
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
  scratch.keyed.resize(n);
  scratch.spare.resize(n);
  scratch.counts.resize(static_cast<size_t>(kPasses) * kDigitCount);
  for (size_t i = 0; i < n; ++i) {
    scratch.keyed[i] = SortScratch::KeyedPosition{order_key(value[i]), static_cast<int32_t>(i)};
  }
  msd_sort(scratch.keyed.data(), scratch.spare.data(), n, 0, scratch.counts.data());
  for (size_t i = 0; i < n; ++i) order[i] = scratch.keyed[i].position;
}

}  // namespace ardentree
