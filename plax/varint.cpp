/*
 * Converts numbers to and from a big-endian form of one to five bytes, in which the leading 1 bits
 * of the first byte tell how many bytes follow.
 */
#include "tvr/plax/varint.h"

namespace tvr::plax {

int EncodeVarint(uint64_t value, uint8_t out[MAX_VARINT_BYTES]) {
  if (value < 0x80) {
    out[0] = static_cast<uint8_t>(value);
    return 1;
  }
  // 300 is 0x12C and becomes 0x81 0x2C; decoding gives (0x01 << 8) | 0x2C, which is 300 again.
  if (value < 0x4000) {
    out[0] = static_cast<uint8_t>(0x80 | (value >> 8));
    out[1] = static_cast<uint8_t>(value);
    return 2;
  }
  if (value < 0x200000) {
    out[0] = static_cast<uint8_t>(0xC0 | (value >> 16));
    out[1] = static_cast<uint8_t>(value >> 8);
    out[2] = static_cast<uint8_t>(value);
    return 3;
  }
  if (value < 0x10000000) {
    out[0] = static_cast<uint8_t>(0xE0 | (value >> 24));
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
    return 4;
  }
  if (value <= MAX_VARINT) {
    out[0] = 0xF0;
    out[1] = static_cast<uint8_t>(value >> 24);
    out[2] = static_cast<uint8_t>(value >> 16);
    out[3] = static_cast<uint8_t>(value >> 8);
    out[4] = static_cast<uint8_t>(value);
    return 5;
  }
  // Too large to encode: out is untouched, and the caller must test for 0.
  return 0;
}

// Neither the first byte nor the buffer's length is checked, so the caller must first have fetched
// as many bytes as the first byte calls for.
uint32_t DecodeVarint(const uint8_t* b) {
  uint8_t b0 = b[0];
  if (b0 < 0x80) return b0;
  if (b0 < 0xC0) return (uint32_t(b0 & 0x3F) << 8) | b[1];
  if (b0 < 0xE0) return (uint32_t(b0 & 0x1F) << 16) | (uint32_t(b[1]) << 8) | b[2];
  if (b0 < 0xF0) {
    return (uint32_t(b0 & 0x0F) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  }
  return (uint32_t(b[1]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 8) | b[4];
}

}  // namespace tvr::plax
