#include "base/le.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace le = tvr::le;

namespace {

// Both paths of the helper (bytes one by one in constant evaluation, one
// move at run time) must give the same stored order.
constexpr std::array<uint8_t, 8> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
static_assert(le::Load16(kBytes.data()) == 0x0201);
static_assert(le::Load32(kBytes.data()) == 0x04030201);
static_assert(le::Load64(kBytes.data()) == 0x8807060504030201);

constexpr std::array<uint8_t, 8> Stored64(uint64_t v) {
  std::array<uint8_t, 8> b{};
  le::Store64(b.data(), v);
  return b;
}
static_assert(Stored64(0x8807060504030201) == kBytes);

constexpr uint32_t RoundTrip32(uint32_t v) {
  std::array<uint8_t, 4> b{};
  le::Store32(b.data(), v);
  return le::Load32(b.data());
}
static_assert(RoundTrip32(0xFEDCBA98) == 0xFEDCBA98);

// At every misalignment: loads read the little-endian value, stores lay down
// exactly their width, lowest byte first, and touch nothing around it.
TEST(LittleEndian, LoadsAndStoresAtEveryOffset) {
  for (size_t at = 0; at < 8; ++at) {
    uint8_t buf[24] = {};
    for (size_t i = 0; i < 8; ++i) buf[at + i] = kBytes[i];
    EXPECT_EQ(le::Load16(buf + at), 0x0201u) << "offset " << at;
    EXPECT_EQ(le::Load32(buf + at), 0x04030201u) << "offset " << at;
    EXPECT_EQ(le::Load64(buf + at), 0x8807060504030201u) << "offset " << at;

    uint8_t out[24];
    std::fill(std::begin(out), std::end(out), 0xEE);
    le::Store16(out + at, 0xA1B2);
    le::Store32(out + at + 2, 0xC1D2E3F4);
    le::Store64(out + at + 6, 0x0102030405060708);
    const uint8_t want[14] = {0xB2, 0xA1, 0xF4, 0xE3, 0xD2, 0xC1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    for (size_t i = 0; i < sizeof out; ++i) {
      const bool inside = i >= at && i < at + sizeof want;
      EXPECT_EQ(out[i], inside ? want[i - at] : 0xEE) << "offset " << at << " byte " << i;
    }
  }
}

}  // namespace
