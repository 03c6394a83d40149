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
// Up to this size the insertion sort is as fast as the radix sort.
constexpr size_t kInsertionMaxSize = 32;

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

// Stable least-significant-digit radix sort of a[0..n) by the 32-bit digit source
// source(entry), in `passes` digits of DigitBits bits, lowest first; a digit that is the same
// for every entry moves nothing and is skipped. The entries themselves move (not indices to
// them), so that no pass reads memory out of order. counts has room for passes * 2^DigitBits
// entries, tmp for n; the result ends in a.
template <int DigitBits, typename Entry, typename Source>
void lsd_radix_sort(Entry* a, Entry* tmp, size_t n, int passes, uint32_t* counts, Source source) {
  constexpr uint32_t kMask = (1U << DigitBits) - 1;
  constexpr size_t kDigits = size_t{1} << DigitBits;
  std::fill(counts, counts + static_cast<size_t>(passes) * kDigits, 0U);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t digits = source(a[i]);
    for (int p = 0; p < passes; ++p) {
      ++counts[static_cast<size_t>(p) * kDigits + ((digits >> (p * DigitBits)) & kMask)];
    }
  }
  Entry* from = a;
  Entry* to = tmp;
  for (int p = 0; p < passes; ++p) {
    uint32_t* count = counts + static_cast<size_t>(p) * kDigits;
    const int shift = p * DigitBits;
    if (count[(source(from[0]) >> shift) & kMask] == n) continue;
    uint32_t start = 0;
    for (size_t b = 0; b < kDigits; ++b) {
      const uint32_t c = count[b];
      count[b] = start;
      start += c;
    }
    for (size_t i = 0; i < n; ++i) to[count[(source(from[i]) >> shift) & kMask]++] = from[i];
    std::swap(from, to);
  }
  if (from != a) std::copy(from, from + n, a);
}

// A keyed position's digit source: its digest. A lambda, so that the sort inlines it.
constexpr auto kDigestOf = [](const KeyedPosition& k) { return k.digest; };

// Above this many entries two passes of 16-bit digits beat three of 11 bits.
constexpr size_t kWideDigitsFrom = size_t{1} << 16;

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
  uint64_t lo = keyed[0].key;
  uint64_t hi = lo;
  for (const KeyedPosition& k : keyed) {
    lo = std::min(lo, k.key);
    hi = std::max(hi, k.key);
  }
  if (lo == hi) return;  // all equal: already in position order
  // The 32 highest bits in which the keys differ decide the order of almost every pair; the
  // radix sort orders by them, keeping ties in input order, and only runs that share all 32
  // bits (keys closer than a 2^-32 share of their range) are finished on the whole key.
  const int range_bits = static_cast<int>(std::bit_width(hi - lo));
  const int shift = range_bits > 32 ? range_bits - 32 : 0;
  scratch.spare.resize(n);
  const bool wide = n >= kWideDigitsFrom;
  const size_t count_size = wide ? 2 * (size_t{1} << 16) : 3 * (size_t{1} << 11);
  if (scratch.counts.size() < count_size) scratch.counts.resize(count_size);
  KeyedPosition* a = keyed.data();
  for (size_t i = 0; i < n; ++i) a[i].digest = static_cast<uint32_t>((a[i].key - lo) >> shift);
  if (wide) {
    lsd_radix_sort<16>(a, scratch.spare.data(), n, 2, scratch.counts.data(), kDigestOf);
  } else {
    lsd_radix_sort<11>(a, scratch.spare.data(), n, 3, scratch.counts.data(), kDigestOf);
  }
  if (shift == 0) return;
  for (size_t begin = 0; begin < n;) {
    size_t end = begin + 1;
    while (end < n && a[end].digest == a[begin].digest) ++end;
    if (end - begin > 1) insertion_sort(a + begin, end - begin);
    begin = end;
  }
}

void sort_by_upper_half(std::vector<uint64_t>& keys, std::vector<uint64_t>& spare,
                        std::vector<uint32_t>& counts, int bits) {
  constexpr int kBits = 11;
  const size_t n = keys.size();
  const int passes = (bits + kBits - 1) / kBits;
  if (n <= 1 || passes == 0) return;
  spare.resize(n);
  counts.resize(static_cast<size_t>(passes) << kBits);
  lsd_radix_sort<kBits>(keys.data(), spare.data(), n, passes, counts.data(),
                        [](uint64_t key) { return static_cast<uint32_t>(key >> 32); });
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
