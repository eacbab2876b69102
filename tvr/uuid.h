// uuid: the library's 16-byte identifier (not a standard UUID). It names data
// spaces in a store and binary blank nodes, and makes file names unique.
//
// Layout (little-endian), a stored format:
//   bytes 0-7    per-process value: low 32 bits random (from the kernel),
//                high 32 bits the process id; the same in every identifier
//                a process makes
//   bytes 8-11   process-wide counter, the value before an atomic increment
//   bytes 12-15  calendar time in seconds, truncated to 32 bits
//
// Text forms (they differ on purpose; none is read back by another):
//   print()            each byte LOW nibble first, "_" after bytes 4, 8, 12:
//                      00 01 .. 0f -> 0010203040_50607080_90a0b0c0_d0e0f0
//   Report <<          "%02x" per byte: 000102030405060708090a0b0c0d0e0f
//   set_from_text()    reads the high-nibble-first form, skipping `sep`
//
// Graph data spaces are named by two little-endian u64 halves instead
// ({predicate, 0}, {predicate, 5}, {name id, 17}, ...): FromHalves builds such
// a name, low() and high() read it back.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "tvr/export.h"

namespace tvr {

class Report;

struct TVR_API uuid {
  uint8_t bytes[16];

  // Fills all 16 bytes with a new identifier. Thread-safe.
  void gen();
  // The 35-character low-nibble-first form.
  std::string print() const;
  // Two hex digits per byte from the start, characters equal to sep skipped.
  // True at the end of the text between bytes (fewer than 16 bytes filled:
  // the rest keep their values) or after 16 bytes (the rest is not read);
  // false for any other character or a text ending inside a byte.
  bool set_from_text(const char* text, char sep);

  // bytes 0-7 = low, bytes 8-15 = high, each little-endian.
  static uuid FromHalves(uint64_t low, uint64_t high) {
    uuid id;
    std::memcpy(id.bytes, &low, 8);
    std::memcpy(id.bytes + 8, &high, 8);
    return id;
  }
  uint64_t low() const { return read<uint64_t>(0); }
  uint64_t high() const { return read<uint64_t>(8); }

  uint64_t process() const { return read<uint64_t>(0); }
  uint32_t counter() const { return read<uint32_t>(8); }
  uint32_t time() const { return read<uint32_t>(12); }

  bool operator==(const uuid& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
  bool operator<(const uuid& o) const { return std::memcmp(bytes, o.bytes, 16) < 0; }

 private:
  template <class T>
  T read(int at) const {
    T v;
    std::memcpy(&v, bytes + at, sizeof v);
    return v;
  }
};
static_assert(sizeof(uuid) == 16);
// The stored halves are copied in host order.
static_assert(std::endian::native == std::endian::little);

// 32 lower-case hex digits, high nibble first, no separators.
TVR_API Report& operator<<(Report& r, const uuid& id);

// prefix "." uuid::print() "." suffix; with in_temp, preceded by the temp
// directory and "/": KVB_WQX_TMP as it was at the first such call (it is
// read once per process), else TEMP, TMPDIR or /tmp as they are now. A file created
// under such a name should be created exclusively (platform::CreateExclusive).
TVR_API std::string genUniqueFileName(const char* prefix, const char* suffix, bool in_temp);

}  // namespace tvr
