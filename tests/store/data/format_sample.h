// The contents of the stored-format sample (tests/store/data/format.db):
// what make_format_sample writes and format_guard_test reads back. Changing
// anything here means making the sample again with today's build, which is
// what the sample exists to prevent for the stored layouts themselves.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "tvr/uuid.h"

namespace tvr::format_sample {

// The first commit holds rows and terms below these; the journal left beside
// the main file (a commit stopped after its journal was made durable) holds
// the rest, up to the totals.
inline constexpr uint32_t kFirstRows = 250, kRows = 500;
inline constexpr uint32_t kFirstTerms = 40, kTerms = 64;
// A plain data space of a few chunks.
inline constexpr uint64_t kBytes = 3 * 4096 + 100;

inline uuid IdOf(uint8_t n) {
  uuid id{};
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(0xF0 + i);
  id.bytes[0] = n;
  return id;
}
inline uuid TreeId() { return IdOf(1); }
inline uuid DictionaryId() { return IdOf(2); }
inline uuid BytesId() { return IdOf(3); }

// B-tree rows: an 8-byte big-endian key and an 8-byte value.
inline void RowOf(uint32_t i, uint8_t row[16]) {
  const uint64_t key = uint64_t{i} * 7919 + 3, value = uint64_t{i} * 2654435761u ^ 0x5A5A5A5A5A5A5A5Aull;
  for (int b = 0; b < 8; ++b) row[b] = static_cast<uint8_t>(key >> (56 - 8 * b));
  std::memcpy(row + 8, &value, 8);
}

// Dictionary terms (all IRIs): short ones kept inline in their slot, longer
// ones in the blob space, a long one, and ones that share the blob of an
// earlier term with a few bytes of their own.
inline std::string TermOf(uint32_t i) {
  switch (i % 4) {
    case 0:
      return "t" + std::to_string(i);
    case 1:
      return "http://example.org/format/term/" + std::to_string(i);
    case 2:
      return "http://example.org/format/long/" + std::string(200 + i, static_cast<char>('a' + i % 26));
    default:
      return TermOf(i - 2) + "#x";
  }
}

inline uint8_t ByteAt(uint64_t offset) { return static_cast<uint8_t>(offset * 31 + 7); }

}  // namespace tvr::format_sample
