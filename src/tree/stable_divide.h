#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ardentree {

// Divides values[0, n) stably by the marks: marked entries first, in order, then the others,
// in order. spare has room for n entries.
// Written without a branch (each value is stored on both sides and only one side advances):
// which way a row goes is as good as random to the branch predictor.
template <typename T>
void stable_divide(T* values, const uint8_t* goes_left, size_t n, T* spare) {
  size_t left = 0;
  size_t right = 0;
  for (size_t i = 0; i < n; ++i) {
    const T v = values[i];
    const size_t goes = goes_left[i];
    values[left] = v;
    spare[right] = v;
    left += goes;
    right += 1 - goes;
  }
  std::copy(spare, spare + right, values + left);
}

}  // namespace ardentree
