#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ardentree {

// A cursor over a byte string that never reads outside it. Values are decoded little-endian
// whatever the host. The reader does not own the bytes; they must outlive it.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data, size_t position = 0) : data_(data), pos_(position) {}

  // Each read throws std::runtime_error "Ardentree deserialize: unexpected end of buffer"
  // when fewer than its width of bytes remain; the cursor then stays where it was.
  uint8_t read_u8();
  bool read_flag();  // any non-zero byte is true
  int32_t read_i32();
  int64_t read_i64();
  double read_f64();

  // Checks a stored list count before anything is sized from it, so that no allocation
  // exceeds a small multiple of the stream's own length. Throws std::length_error
  // "vector::_M_default_append" for a negative count (the message a vector gives when asked
  // for such a size), and "Ardentree deserialize: unexpected end of buffer" when the bytes
  // that remain cannot hold `count` elements of at least `min_element_bytes` each.
  size_t checked_count(int32_t count, size_t min_element_bytes) const;

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

 private:
  uint64_t read_le(size_t width);

  std::string_view data_;
  size_t pos_;
};

}  // namespace ardentree
