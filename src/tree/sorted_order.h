#pragma once

#include <cstdint>
#include <vector>

namespace ardentree {

// Working storage of the sorts, kept by the caller so that one search sorts many score
// arrays without allocating again.
struct SortScratch {
  struct KeyedPosition {
    uint64_t key;
    int32_t position;
    uint32_t digest = 0;  // the radix sort's working digit source; set by it
  };
  std::vector<KeyedPosition> keyed;
  std::vector<KeyedPosition> spare;
  std::vector<uint32_t> counts;
};

// An unsigned key whose integer order is nan_last_less: negative values have all bits
// flipped, the others only the sign bit; both zeros share the key of +0.0 and every NaN
// takes the largest key (above +infinity's).
uint64_t order_key(double v);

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
// radix sort of order-preserving integer keys, on the 32 bits below the keys' common prefix.
void sort_positions(const double* value, std::vector<int32_t>& order, SortScratch& scratch);

// The same for keys already made: sorts keyed[0..n) stably by key (equal keys keep their
// order in `keyed`). The scratch's other buffers are resized as needed.
void sort_keyed(std::vector<SortScratch::KeyedPosition>& keyed, SortScratch& scratch);

// Sorts keys[0..n) stably by their upper 32 bits, of which only the lowest `bits` may be
// set (a rank, say, with a position in the lower 32 bits). Moves 8 bytes an entry, half of
// what sort_keyed moves. spare and counts are resized as needed.
void sort_by_upper_half(std::vector<uint64_t>& keys, std::vector<uint64_t>& spare,
                        std::vector<uint32_t>& counts, int bits);

// The comparison that defines the order above.
bool nan_last_less(double a, double b);

}  // namespace ardentree
