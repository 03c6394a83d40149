#pragma once

#include <cstdint>
#include <vector>

namespace ardentree {

// The fit generator: 32-bit MT19937 with the published parameters. Written here rather than
// taken from the standard library so that every draw, and hence every model, is the same
// on every platform. One generator per fit, seeded from random_state.
class Mt19937 {
 public:
  // Seeds from the two's-complement bits of random_state (-1 seeds 4294967295).
  explicit Mt19937(int32_t random_state);

  // Next tempered 32-bit output.
  uint32_t next32();

  // Same state words and position: the two generators will produce the same outputs.
  friend bool operator==(const Mt19937&, const Mt19937&) = default;

 private:
  static constexpr int32_t kStateSize = 624;
  uint32_t state_[kStateSize];
  int32_t index_;
};

// Uniform over [0, b] inclusive, by multiply-and-reject (Lemire) for b < 2^32 - 1, one raw
// output for b = 2^32 - 1, and by composing 32-bit draws above that.
uint64_t uniform_upto(Mt19937& gen, uint64_t b);

// Permutes `a` in place: paired draws while m * m fits in 32 bits (m <= 65535), one draw per
// position above that. Every random choice of training goes through here.
void shuffle_indices(Mt19937& gen, std::vector<int32_t>& a);

// Rows of one boosting iteration: with subsample < 1, the first max(1, trunc(n * subsample))
// entries of a shuffled 0..n-1, in shuffled order; otherwise 0..n-1 without drawing.
// n <= 0 gives an empty list without drawing (fits refuse empty training sets earlier).
std::vector<int32_t> sample_rows(Mt19937& gen, int32_t n, double subsample);

}  // namespace ardentree
