#include "tree/sorted_order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

namespace ardentree {

namespace {

using KeyedPosition = SortScratch::KeyedPosition;

constexpr uint64_t kSignBit = uint64_t{1} << 63;
// Below this size a range is finished by insertion sort.
constexpr size_t kInsertionMaxSize = 32;
// Digits of at most this many bits: a count table of 2^16 entries stays in the L2 cache.
constexpr int kMaxDigitBits = 16;
constexpr size_t kMaxBuckets = size_t{1} << kMaxDigitBits;

// Stable insertion sort by key.
void insertion_sort(KeyedPosition* a, size_t n) {
  for (size_t i = 1; i < n; ++i) {
    const KeyedPosition item = a[i];
    size_t j = i;
    while (j > 0 && a[j - 1].key > item.key) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = item;
  }
}

// Stable most-significant-digit radix sort of a[0..n) by key. Each level takes its digit from
// the highest bits in which the range's keys differ, sized to the range's length, so that
// clustered keys (doubles share their sign and exponent bits) still spread out. A range whose
// keys are all equal is already in position order. counts has room for kMaxBuckets + 1
// entries and is shared by every level (a level is done with it once it has scattered); tmp
// has room for n.
void msd_sort(KeyedPosition* a, KeyedPosition* tmp, size_t n, uint32_t* counts) {
  if (n <= kInsertionMaxSize) {
    insertion_sort(a, n);
    return;
  }
  uint64_t lo = a[0].key;
  uint64_t hi = lo;
  for (size_t i = 1; i < n; ++i) {
    lo = std::min(lo, a[i].key);
    hi = std::max(hi, a[i].key);
  }
  if (lo == hi) return;
  const int range_bits = static_cast<int>(std::bit_width(hi - lo));
  const int digit_bits =
      std::clamp(static_cast<int>(std::bit_width(n)) - 1, 4, std::min(kMaxDigitBits, range_bits));
  const int shift = range_bits - digit_bits;
  const size_t buckets = size_t{1} << digit_bits;
  const auto digit = [lo, shift](uint64_t key) { return static_cast<size_t>((key - lo) >> shift); };
  std::fill(counts, counts + buckets + 1, 0U);
  for (size_t i = 0; i < n; ++i) ++counts[digit(a[i].key) + 1];
  for (size_t b = 1; b <= buckets; ++b) counts[b] += counts[b - 1];
  // counts[b] is now the start of bucket b; scatter (stable) and copy back.
  for (size_t i = 0; i < n; ++i) tmp[counts[digit(a[i].key)]++] = a[i];
  std::copy(tmp, tmp + n, a);
  // The buckets are now runs of equal digits; each is sorted on its own lower bits.
  for (size_t begin = 0; begin < n;) {
    const size_t bucket = digit(a[begin].key);
    size_t end = begin + 1;
    while (end < n && digit(a[end].key) == bucket) ++end;
    if (end - begin > 1) msd_sort(a + begin, tmp + begin, end - begin, counts);
    begin = end;
  }
}

}  // namespace

uint64_t order_key(double v) {
  if (std::isnan(v)) return std::numeric_limits<uint64_t>::max();
  if (v == 0.0) v = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  return (bits & kSignBit) != 0 ? ~bits : (bits | kSignBit);
}

bool nan_last_less(double a, double b) {
  if (std::isnan(a)) return false;  // a NaN is never before anything
  if (std::isnan(b)) return true;   // every number is before a NaN
  return a < b;                     // -0.0 < 0.0 is false both ways: equal
}

void sort_keyed(std::vector<KeyedPosition>& keyed, SortScratch& scratch) {
  const size_t n = keyed.size();
  if (n <= kInsertionMaxSize) {
    insertion_sort(keyed.data(), n);
    return;
  }
  if (scratch.spare.size() < n) scratch.spare.resize(n);
  if (scratch.counts.size() < kMaxBuckets + 1) scratch.counts.resize(kMaxBuckets + 1);
  msd_sort(keyed.data(), scratch.spare.data(), n, scratch.counts.data());
}

void sort_positions(const double* value, std::vector<int32_t>& order, SortScratch& scratch) {
  const size_t n = order.size();
  scratch.keyed.resize(n);
  for (size_t i = 0; i < n; ++i) {
    scratch.keyed[i] = KeyedPosition{order_key(value[i]), static_cast<int32_t>(i)};
  }
  sort_keyed(scratch.keyed, scratch);
  for (size_t i = 0; i < n; ++i) order[i] = scratch.keyed[i].position;
}

}  // namespace ardentree
