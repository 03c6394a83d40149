#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ardentree {

// Appends fixed-width values to a byte string, little-endian whatever the host, with no
// padding. Each value is split into bytes by shifts, so the layout does not depend on the
// host's byte order.
class ByteWriter {
 public:
  void put_bytes(std::string_view bytes) { out_.append(bytes); }
  void put_u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void put_flag(bool v) { put_u8(v ? 1 : 0); }
  void put_i32(int32_t v) { put_le(static_cast<uint32_t>(v), 4); }
  void put_i64(int64_t v) { put_le(static_cast<uint64_t>(v), 8); }
  // The IEEE-754 bit pattern, NaN payloads and the sign of zero included.
  void put_f64(double v) { put_le(std::bit_cast<uint64_t>(v), 8); }

  size_t size() const { return out_.size(); }
  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void put_le(uint64_t bits, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }

  std::string out_;
};

}  // namespace ardentree
