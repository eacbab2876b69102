// The plax prefix varint: big-endian, its length told by the first byte.
//
//   first byte   bytes  value bits
//   00..7F         1      7
//   80..BF         2     14
//   C0..DF         3     21
//   E0..EF         4     28
//   F0             5     32   (F0, then the value's four bytes)
//   F1..FF         -     undefined
//
// Writers always use the shortest form; readers accept longer ones (80 05
// reads as 5). The F0 form carries the Morton codes and global identifiers
// that do not fit 28 bits.
#pragma once

#include <cstdint>

#include "tvr/export.h"

namespace tvr::plax {

constexpr uint64_t MAX_VARINT = 0xFFFFFFFFull;
constexpr int MAX_VARINT_BYTES = 5;

// Bytes of the varint that starts with `first`, or 0 for F1..FF.
constexpr int VarintLength(uint8_t first) {
  return first < 0x80 ? 1 : first < 0xC0 ? 2 : first < 0xE0 ? 3 : first < 0xF0 ? 4 : first == 0xF0 ? 5 : 0;
}

// Writes the shortest form of `value` and returns its length, or 0 (nothing
// written) when value is above MAX_VARINT.
TVR_API int EncodeVarint(uint64_t value, uint8_t out[MAX_VARINT_BYTES]);

// Decodes the VarintLength(bytes[0]) bytes at `bytes`; the caller checked
// that the first byte is defined and that all of them are there.
TVR_API uint32_t DecodeVarint(const uint8_t* bytes);

}  // namespace tvr::plax
