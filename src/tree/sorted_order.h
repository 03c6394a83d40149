#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ardentree {

// Working storage of the sorts, kept by the caller so that one search sorts many score
// arrays without allocating again: 8-byte entries (a position below, the radix sort's digit
// source above) and the radix sort's own buffers.
struct SortScratch {
  std::vector<uint64_t> entries;
  std::vector<uint64_t> spare;
  std::vector<uint32_t> counts;
};

// An unsigned key whose integer order is nan_last_less: negative values have all bits
// flipped, the others only the sign bit; both zeros share the key of +0.0 and every NaN
// takes the largest key (above +infinity's).
inline uint64_t order_key(double v) {
  if (v != v) return ~uint64_t{0};  // NaN
  if (v == 0.0) v = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  return (bits & kSignBit) != 0 ? ~bits : (bits | kSignBit);
}

// Sorts the positions 0..n-1 (n = order.size()) stably by value[position], ascending, under
// one total order: every NaN after every number (NaNs equal among themselves) and -0.0 equal
// to 0.0, so equal values keep their position order. This is the rule of both split searches
// (SEFR projections and axis scores alike), and it is part of what a trained model means:
// training data may hold NaN, no threshold is ever placed next to a NaN, but where the NaNs
// sit decides the running sums of the scan, and so the gains and the chosen splits.
// (A plain "<" is no strict weak order once NaN is present, so it cannot drive a sort.)
//
// The result is the one std::stable_sort gives with nan_last_less; a stable sort under a
// total order has exactly one result. Inputs of more than a few dozen values go through a
// radix sort of order-preserving integer keys (sort_by_order_key).
void sort_positions(const double* value, std::vector<int32_t>& order, SortScratch& scratch);

// Sorts keys[0..n) stably by their upper 32 bits, of which only the lowest `bits` may be
// set (a digest, say, with a position in the lower 32 bits). spare and counts are resized as
// needed.
void sort_by_upper_half(std::vector<uint64_t>& keys, std::vector<uint64_t>& spare,
                        std::vector<uint32_t>& counts, int bits);

// Sorts scratch.entries stably by key_of(position), where each entry holds a position in its
// lower 32 bits and nothing above, and key_of gives the position's order key (order_key of
// its score, say), so that equal keys keep their order in the entries. The entries are radix
// sorted by the 32 highest bits in which the keys differ, placed in their upper halves, and
// only runs that share all 32 of them are finished on the whole key. On return an entry's
// upper half holds that digest; callers read the position. The scratch's other buffers are
// resized as needed.
template <typename KeyOf>
void sort_by_order_key(SortScratch& scratch, KeyOf key_of) {
  std::vector<uint64_t>& entries = scratch.entries;
  constexpr size_t kInsertionMaxSize = 32;
  const auto key_at = [&key_of](uint64_t entry) { return key_of(static_cast<uint32_t>(entry)); };
  // Stable insertion sort by key of entries[begin, end).
  const auto insertion_sort = [&](size_t begin, size_t end) {
    for (size_t i = begin + 1; i < end; ++i) {
      const uint64_t item = entries[i];
      const uint64_t key = key_at(item);
      size_t j = i;
      while (j > begin && key_at(entries[j - 1]) > key) {
        entries[j] = entries[j - 1];
        --j;
      }
      entries[j] = item;
    }
  };
  const size_t n = entries.size();
  if (n <= kInsertionMaxSize) {
    insertion_sort(0, n);
    return;
  }
  uint64_t lo = key_at(entries[0]);
  uint64_t hi = lo;
  for (const uint64_t entry : entries) {
    const uint64_t key = key_at(entry);
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  if (lo == hi) return;  // all equal: already in position order
  const int range_bits = static_cast<int>(std::bit_width(hi - lo));
  const int shift = range_bits > 32 ? range_bits - 32 : 0;
  for (uint64_t& entry : entries) entry |= ((key_at(entry) - lo) >> shift) << 32;
  sort_by_upper_half(entries, scratch.spare, scratch.counts, range_bits - shift);
  if (shift == 0) return;
  for (size_t begin = 0; begin < n;) {
    size_t end = begin + 1;
    while (end < n && (entries[end] >> 32) == (entries[begin] >> 32)) ++end;
    if (end - begin > kInsertionMaxSize) {
      // A long run (keys that crowd into a sliver of their range): a sort that stays
      // n log n whatever the order.
      std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(begin),
                       entries.begin() + static_cast<std::ptrdiff_t>(end),
                       [&](uint64_t a, uint64_t b) { return key_at(a) < key_at(b); });
    } else if (end - begin > 1) {
      insertion_sort(begin, end);
    }
    begin = end;
  }
}

// The comparison that defines the order above.
bool nan_last_less(double a, double b);

}  // namespace ardentree
