/*
 * Checks the little-endian format that ByteWriter produces and ByteReader reads back, then how the
 * reader refuses bad input. The writer is tested against literal bytes first, so the round trip
 * that follows can't hide a mistake made the same way on both sides. Refusals go through
 * expect_runtime_error, which takes the call as a lambda and compares the exact message.
 */
#include "io/byte_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "io/byte_writer.h"

namespace ardentree {
namespace {

constexpr char kEndOfBuffer[] = "Ardentree deserialize: unexpected end of buffer";

template <typename F>
void expect_runtime_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::runtime_error& e) {
    // message is a std::string, so this compares text; two char pointers would be compared by
    // address.
    EXPECT_EQ(e.what(), message);
  }
}

TEST(ByteWriter, LittleEndianWhateverTheHost) {
  ByteWriter w;
  w.put_i32(0x01020304);
  w.put_i32(-2);
  w.put_i64(0x0102030405060708);
  w.put_f64(0.1);  // 0x3FB999999999999A
  w.put_flag(true);
  w.put_u8(0xAB);
  const std::string expected(
      "\x04\x03\x02\x01"
      "\xFE\xFF\xFF\xFF"
      "\x08\x07\x06\x05\x04\x03\x02\x01"
      "\x9A\x99\x99\x99\x99\x99\xB9\x3F"
      "\x01\xAB",
      26);
  EXPECT_EQ(w.bytes(), expected);
}

TEST(ByteReader, ReadsBackWhatTheWriterWrote) {
  ByteWriter w;
  w.put_i32(std::numeric_limits<int32_t>::min());
  w.put_i64(-3);
  w.put_f64(-0.0);
  w.put_f64(std::numeric_limits<double>::quiet_NaN());
  w.put_u8(7);
  ByteReader r(w.bytes());
  EXPECT_EQ(r.read_i32(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(r.read_i64(), -3);
  // -0.0 == 0.0 holds, so the sign has to be tested apart from the value.
  const double zero = r.read_f64();
  EXPECT_EQ(zero, 0.0);
  EXPECT_TRUE(std::signbit(zero));
  EXPECT_TRUE(std::isnan(r.read_f64()));
  EXPECT_TRUE(r.read_flag());  // any non-zero byte is true
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteReader, RefusesAReadPastTheEndAndKeepsItsPlace) {
  const std::string three("\x01\x02\x03", 3);
  ByteReader r(three);
  expect_runtime_error([&] { r.read_i32(); }, kEndOfBuffer);
  // A refused read leaves the position at 0, so the next read_u8 still gets the first byte, 1.
  EXPECT_EQ(r.position(), 0u);
  EXPECT_EQ(r.read_u8(), 1);
  expect_runtime_error([&] { r.read_f64(); }, kEndOfBuffer);
  ByteReader at_end(three, 3);
  expect_runtime_error([&] { at_end.read_u8(); }, kEndOfBuffer);
}

TEST(ByteReader, CheckedCount) {
  const std::string sixteen(16, '\0');
  ByteReader r(sixteen, 4);  // 12 bytes remain
  EXPECT_EQ(r.checked_count(0, 29), 0u);
  EXPECT_EQ(r.checked_count(1, 12), 1u);  // exactly fills what remains
  EXPECT_EQ(r.checked_count(12, 1), 12u);
  // 2 * 8 = 16 bytes, more than the 12 that remain.
  expect_runtime_error([&] { r.checked_count(2, 8); }, kEndOfBuffer);
  // 2^31 - 1 elements of 29 bytes: the product needs 64 bits.
  expect_runtime_error([&] { r.checked_count(std::numeric_limits<int32_t>::max(), 29); },
                       kEndOfBuffer);
  try {
    // A negative count throws std::length_error, which the helper above doesn't catch.
    r.checked_count(-1, 8);
    ADD_FAILURE() << "negative count accepted";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "vector::_M_default_append");
  }
}

}  // namespace
}  // namespace ardentree
