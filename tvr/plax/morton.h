// Morton codes of local chunk pairs: bit i of the subject at bit 2i, bit i of
// the object at bit 2i + 1 (16-bit identifiers, 32-bit codes).
#pragma once

#include <cstdint>

namespace tvr::plax {

constexpr uint32_t SpreadBits(uint32_t v) {
  v &= 0xFFFF;
  v = (v | (v << 8)) & 0x00FF00FF;
  v = (v | (v << 4)) & 0x0F0F0F0F;
  v = (v | (v << 2)) & 0x33333333;
  v = (v | (v << 1)) & 0x55555555;
  return v;
}

constexpr uint32_t GatherBits(uint32_t v) {
  v &= 0x55555555;
  v = (v | (v >> 1)) & 0x33333333;
  v = (v | (v >> 2)) & 0x0F0F0F0F;
  v = (v | (v >> 4)) & 0x00FF00FF;
  v = (v | (v >> 8)) & 0x0000FFFF;
  return v;
}

constexpr uint32_t Morton(uint32_t subject, uint32_t object) {
  return SpreadBits(subject) | (SpreadBits(object) << 1);
}
constexpr uint32_t MortonSubject(uint32_t code) { return GatherBits(code); }
constexpr uint32_t MortonObject(uint32_t code) { return GatherBits(code >> 1); }

static_assert(Morton(1, 2) == 9 && Morton(2, 1) == 6);
static_assert(MortonSubject(Morton(0xFFFF, 0x1234)) == 0xFFFF);
static_assert(MortonObject(Morton(0xFFFF, 0x1234)) == 0x1234);

// Tags of the chunk bytes.
enum ChunkTag : uint8_t {
  TAG_DICTIONARY = 1,
  TAG_DATATYPES = 2,
  TAG_TRIPLES = 3,
  TAG_PREDICATE = 4,
  LOCAL_OPEN = 0x22,
  LOCAL_CLOSE = 0x23,
  RESOLVED_OPEN = 0x24,
  RESOLVED_CLOSE = 0x25,
};

// Local identifiers are 16-bit.
constexpr uint32_t MAX_LOCAL_ID = 0xFFFF;

}  // namespace tvr::plax
