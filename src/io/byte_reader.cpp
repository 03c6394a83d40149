#include "io/byte_reader.h"

#include <bit>
#include <stdexcept>

namespace ardentree {
namespace {

[[noreturn]] void throw_end_of_buffer() {
  throw std::runtime_error("Ardentree deserialize: unexpected end of buffer");
}

}  // namespace

uint64_t ByteReader::read_le(size_t width) {
  // Written as a comparison with what remains, so that it cannot wrap.
  if (width > remaining()) throw_end_of_buffer();
  uint64_t bits = 0;
  for (size_t i = 0; i < width; ++i) {
    bits |= static_cast<uint64_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
  }
  pos_ += width;
  return bits;
}

uint8_t ByteReader::read_u8() { return static_cast<uint8_t>(read_le(1)); }

bool ByteReader::read_flag() { return read_u8() != 0; }

int32_t ByteReader::read_i32() { return static_cast<int32_t>(static_cast<uint32_t>(read_le(4))); }

int64_t ByteReader::read_i64() { return static_cast<int64_t>(read_le(8)); }

double ByteReader::read_f64() { return std::bit_cast<double>(read_le(8)); }

size_t ByteReader::checked_count(int32_t count, size_t min_element_bytes) const {
  if (count < 0) throw std::length_error("vector::_M_default_append");
  // count < 2^31 and min_element_bytes is a small record size: the product fits 64 bits.
  const uint64_t needed = static_cast<uint64_t>(count) * static_cast<uint64_t>(min_element_bytes);
  if (needed > remaining()) throw_end_of_buffer();
  return static_cast<size_t>(count);
}

}  // namespace ardentree
