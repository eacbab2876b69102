/*
 * Checks the varint functions on plain byte arrays, without a stream. The first byte alone gives
 * the length of a form, from one to five bytes, and the rest of the value follows with the high
 * byte first. Encoding picks the shortest form, while decoding takes longer ones too.
 */
#include "tvr/plax/varint.h"

#include <gtest/gtest.h>

#include <vector>

namespace tvr::plax {
namespace {

using Bytes = std::vector<uint8_t>;

// 300 is 0x12C: the first byte carries the marker 80 plus the high part 1, giving 81, and the
// second byte is 2C.
TEST(PlaxVarint, ShortestFormsAtEveryBoundary) {
  struct {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x80}},
      {300, {0x81, 0x2C}},
      {16383, {0xBF, 0xFF}},
      {16384, {0xC0, 0x40, 0x00}},
      {2097151, {0xDF, 0xFF, 0xFF}},
      {2097152, {0xE0, 0x20, 0x00, 0x00}},
      {268435455, {0xEF, 0xFF, 0xFF, 0xFF}},
      {268435456, {0xF0, 0x10, 0x00, 0x00, 0x00}},
      {0x12345678, {0xF0, 0x12, 0x34, 0x56, 0x78}},
      {0xFFFFFFFF, {0xF0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    uint8_t out[MAX_VARINT_BYTES];
    int n = EncodeVarint(c.value, out);
    EXPECT_EQ(Bytes(out, out + n), c.bytes) << c.value;
    EXPECT_EQ(VarintLength(out[0]), n);
    EXPECT_EQ(DecodeVarint(out), c.value);
  }
}

// 127 would be encoded as 7F but also decodes from C0 00 7F.
TEST(PlaxVarint, LongerFormsDecode) {
  struct {
    Bytes bytes;
    uint32_t value;
  } cases[] = {
      {{0x80, 0x05}, 5},
      {{0x80, 0x00}, 0},
      {{0xC0, 0x00, 0x7F}, 127},
      {{0xE0, 0x00, 0x00, 0x01}, 1},
      {{0xF0, 0x00, 0x00, 0x00, 0x05}, 5},
      {{0xF0, 0x0F, 0xFF, 0xFF, 0xFF}, 268435455},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VarintLength(c.bytes[0]), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(DecodeVarint(c.bytes.data()), c.value);
  }
}

// Both functions report failure as 0, and a refused value leaves the first output byte as it was.
TEST(PlaxVarint, OutOfRange) {
  for (int b = 0xF1; b <= 0xFF; ++b) EXPECT_EQ(VarintLength(static_cast<uint8_t>(b)), 0) << b;
  uint8_t out[MAX_VARINT_BYTES] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(EncodeVarint(uint64_t{1} << 32, out), 0);
  EXPECT_EQ(EncodeVarint(~uint64_t{0}, out), 0);
  EXPECT_EQ(out[0], 0xAA);
}

}  // namespace
}  // namespace tvr::plax
