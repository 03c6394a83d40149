#include "tree/sorted_order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

namespace ardentree {

namespace {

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

// From this many entries on, two passes of 16-bit digits beat three of 11 bits.
constexpr size_t kWideDigitsFrom = size_t{1} << 16;

}  // namespace

bool nan_last_less(double a, double b) {
  if (std::isnan(a)) return false;  // a NaN is never before anything
  if (std::isnan(b)) return true;   // every number is before a NaN
  return a < b;                     // -0.0 < 0.0 is false both ways: equal
}

void sort_by_upper_half(std::vector<uint64_t>& keys, std::vector<uint64_t>& spare,
                        std::vector<uint32_t>& counts, int bits) {
  const size_t n = keys.size();
  if (n <= 1 || bits <= 0) return;
  spare.resize(n);
  const auto upper = [](uint64_t key) { return static_cast<uint32_t>(key >> 32); };
  if (n >= kWideDigitsFrom && bits > 22) {
    counts.resize(2 * (size_t{1} << 16));
    lsd_radix_sort<16>(keys.data(), spare.data(), n, 2, counts.data(), upper);
    return;
  }
  constexpr int kBits = 11;
  const int passes = (bits + kBits - 1) / kBits;
  counts.resize(static_cast<size_t>(passes) << kBits);
  lsd_radix_sort<kBits>(keys.data(), spare.data(), n, passes, counts.data(), upper);
}

void sort_positions(const double* value, std::vector<int32_t>& order, SortScratch& scratch) {
  const size_t n = order.size();
  scratch.entries.resize(n);
  for (size_t i = 0; i < n; ++i) scratch.entries[i] = i;
  sort_by_order_key(scratch, [value](uint32_t i) { return order_key(value[i]); });
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(scratch.entries[i]);
}

}  // namespace ardentree
