#include "common/mt19937.h"

#include <cstddef>
#include <utility>

namespace ardentree {

namespace {

constexpr uint32_t kRecurrenceOffset = 397;
constexpr uint32_t kMatrixA = 0x9908b0dfU;
constexpr uint32_t kUpperMask = 0x80000000U;
constexpr uint32_t kLowerMask = 0x7fffffffU;
constexpr uint64_t kMax32 = 0xffffffffULL;

}  // namespace

Mt19937::Mt19937(int32_t random_state) : index_(kStateSize) {
  // Conversion to unsigned is modulo 2^32, so -1 seeds 4294967295.
  state_[0] = static_cast<uint32_t>(random_state);
  for (int32_t k = 1; k < kStateSize; ++k) {
    const uint32_t prev = state_[k - 1];
    state_[k] = 1812433253U * (prev ^ (prev >> 30)) + static_cast<uint32_t>(k);
  }
}

uint32_t Mt19937::next32() {
  if (index_ >= kStateSize) {
    // Regenerate all 624 words at once; (k + 1) and (k + 397) wrap around the state.
    for (int32_t k = 0; k < kStateSize; ++k) {
      const uint32_t y = (state_[k] & kUpperMask) | (state_[(k + 1) % kStateSize] & kLowerMask);
      uint32_t next = state_[(k + kRecurrenceOffset) % kStateSize] ^ (y >> 1);
      if (y & 1U) next ^= kMatrixA;
      state_[k] = next;
    }
    index_ = 0;
  }
  uint32_t y = state_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680U;
  y ^= (y << 15) & 0xefc60000U;
  y ^= y >> 18;
  return y;
}

uint64_t uniform_upto(Mt19937& gen, uint64_t b) {
  if (b < kMax32) {
    // Multiply-and-reject: the high word of x * range is uniform once the low words that
    // would bias it are rejected. All of this is modulo 2^32 or 2^64 by design.
    const uint32_t range = static_cast<uint32_t>(b + 1);
    uint64_t m = static_cast<uint64_t>(gen.next32()) * range;
    uint32_t low = static_cast<uint32_t>(m);
    if (low < range) {
      const uint32_t threshold = static_cast<uint32_t>(0U - range) % range;
      while (low < threshold) {
        m = static_cast<uint64_t>(gen.next32()) * range;
        low = static_cast<uint32_t>(m);
      }
    }
    return m >> 32;
  }
  if (b == kMax32) return gen.next32();
  // Compose a high word (drawn first) and a low word; reject values above b and passes
  // whose addition wrapped.
  uint64_t result = 0;
  uint64_t tmp = 0;
  do {
    const uint64_t high = uniform_upto(gen, b >> 32);
    tmp = high << 32;
    result = tmp + gen.next32();
  } while (result > b || result < tmp);
  return result;
}

void shuffle_indices(Mt19937& gen, std::vector<int32_t>& a) {
  const uint64_t m = a.size();
  if (m == 0) return;
  if (kMax32 / m >= m) {
    // Paired draws: one bounded draw of (i + 1) * (i + 2) outcomes places two entries. The
    // bound stays below 2^32 because m <= 65535.
    uint64_t i = 1;
    if (m % 2 == 0) {
      const uint64_t x = uniform_upto(gen, 1);
      std::swap(a[1], a[x]);
      i = 2;
    }
    while (i < m) {
      const uint64_t b1 = i + 2;
      const uint64_t x = uniform_upto(gen, (i + 1) * b1 - 1);
      std::swap(a[i], a[x / b1]);
      std::swap(a[i + 1], a[x % b1]);
      i += 2;
    }
    return;
  }
  for (uint64_t i = 1; i < m; ++i) {
    const uint64_t x = uniform_upto(gen, i);
    std::swap(a[i], a[x]);
  }
}

std::vector<int32_t> sample_rows(Mt19937& gen, int32_t n, double subsample) {
  if (n <= 0) return {};
  const size_t count = static_cast<size_t>(n);
  std::vector<int32_t> perm(count);
  for (int32_t r = 0; r < n; ++r) perm[static_cast<size_t>(r)] = r;
  // "subsample < 1" is false for NaN: NaN keeps every row.
  if (!(subsample < 1.0)) return perm;

  // k = trunc(n * subsample), at least 1. Testing the product before converting keeps a
  // negative, infinite or tiny product from reaching an out-of-range conversion; the
  // product cannot exceed n because subsample < 1.
  const double scaled = static_cast<double>(n) * subsample;
  int32_t k = 1;
  if (scaled >= 1.0) k = static_cast<int32_t>(scaled);
  if (k > n) k = n;
  shuffle_indices(gen, perm);
  perm.resize(static_cast<size_t>(k));
  return perm;
}

}  // namespace ardentree
