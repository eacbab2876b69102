// Damage for journals: byte edits, a cut, and (optionally) checksums made to
// agree again, so that damage reaches past the checksums into the replay.
// Shared by the journal damage test and the journal replay fuzz target.
//
// A journal: a 32-byte head (u32 magic, u32 chunk size, u32 0, u32 Adler-32
// of the header image, 16-byte store id), the header image (one chunk), then
// records (u32 count, u32 Adler-32 of pages+data+flags, u32 compressed size
// or 0; u32 page[count], u8 flag[count], the chunks, LZ4-compressed or raw),
// and a 12-byte trailer.
#pragma once

#include <lz4.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/le.h"

namespace tvr::testing {

struct JournalEdit {
  size_t offset;  // taken modulo the journal's size
  uint8_t x;      // XORed into the byte there
};

// A word of a journal that may be cut short: 0 past its end.
inline uint32_t JournalU32(const std::vector<uint8_t>& j, size_t at) {
  return at + 4 <= j.size() ? le::Load32(j.data() + at) : 0;
}

inline void JournalPut32(std::vector<uint8_t>& j, size_t at, uint32_t v) {
  if (at + 4 <= j.size()) le::Store32(j.data() + at, v);
}

inline uint32_t JournalAdler(uint32_t a, const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(adler32(a, p, static_cast<uInt>(n)));
}

// One record as the walk finds it: where its fields are and its chunks,
// decompressed when they were compressed.
struct JournalRecord {
  size_t at;  // the record's head
  uint32_t count;
  size_t pages, flags;
  const uint8_t* chunks;  // count chunks
};

// Walks the records after the header image, calling visit(record) for each
// one that can be read whole (and decompressed); stops at the first that
// cannot, answering the offset there (the trailer's of a sound journal).
// 0 when the head or header image cannot be walked.
template <class Visit>
size_t WalkJournal(const std::vector<uint8_t>& j, Visit visit) {
  if (j.size() < 32) return 0;
  const uint32_t cs = JournalU32(j, 4);
  if (cs < 4096 || cs > (1u << 20) || (cs & (cs - 1)) != 0 || 32 + uint64_t{cs} > j.size()) return 0;
  size_t at = 32 + cs;
  std::vector<uint8_t> raw;
  while (at + 12 <= j.size()) {
    const uint32_t count = JournalU32(j, at), csize = JournalU32(j, at + 8);
    if (count == 0 || count > 4096) break;
    const size_t pages = at + 12, flags = pages + 4 * size_t{count}, data = flags + count;
    const size_t raw_size = size_t{count} * cs;
    const size_t data_size = csize ? csize : raw_size;
    if (data > j.size() || data_size > j.size() - data) break;
    const uint8_t* chunks = j.data() + data;
    if (csize) {
      raw.resize(raw_size);
      int n = LZ4_decompress_safe(reinterpret_cast<const char*>(chunks), reinterpret_cast<char*>(raw.data()),
                                  static_cast<int>(csize), static_cast<int>(raw_size));
      if (n < 0 || static_cast<size_t>(n) != raw_size) break;
      chunks = raw.data();
    }
    visit(JournalRecord{at, count, pages, flags, chunks});
    at = data + data_size;
  }
  return at;
}

// Recomputes the header image's checksum and that of every record that can
// still be walked.
inline void FixJournalChecksums(std::vector<uint8_t>& j) {
  const uint32_t cs = JournalU32(j, 4);
  if (WalkJournal(j, [](const JournalRecord&) {}) == 0) return;
  JournalPut32(j, 12, JournalAdler(0, j.data() + 32, cs));
  WalkJournal(j, [&](const JournalRecord& r) {
    uint32_t a = JournalAdler(0, j.data() + r.pages, 4 * size_t{r.count});
    a = JournalAdler(a, r.chunks, size_t{r.count} * cs);
    a = JournalAdler(a, j.data() + r.flags, r.count);
    JournalPut32(j, r.at + 4, a);
  });
}

// What a journal says, whatever its encoding: the head, the header image,
// each record's count, checksum, pages, flags and decompressed chunks, and
// what follows the last record. Two journals with the same meaning replay
// alike (a compressed stream can change without changing its output).
inline std::vector<uint8_t> JournalMeaning(const std::vector<uint8_t>& j) {
  const uint32_t cs = JournalU32(j, 4);
  std::vector<uint8_t> m;
  const size_t end = WalkJournal(j, [&](const JournalRecord& r) {
    if (m.empty()) m.assign(j.begin(), j.begin() + 32 + cs);
    m.insert(m.end(), j.begin() + r.at, j.begin() + r.at + 8);
    m.insert(m.end(), j.begin() + r.pages, j.begin() + r.flags + r.count);
    m.insert(m.end(), r.chunks, r.chunks + size_t{r.count} * cs);
  });
  if (end == 0) return j;
  if (m.empty()) m.assign(j.begin(), j.begin() + 32 + cs);
  m.insert(m.end(), j.begin() + end, j.end());
  return m;
}

// The journal with `edits` applied, cut to `cut` bytes when `cut` is below
// its size, and with its checksums fixed afterwards when `fix` is set.
inline std::vector<uint8_t> DamagedJournal(std::vector<uint8_t> j, const std::vector<JournalEdit>& edits, size_t cut,
                                           bool fix) {
  if (j.empty()) return j;
  for (const JournalEdit& e : edits) j[e.offset % j.size()] ^= e.x;
  if (cut < j.size()) j.resize(cut);
  if (fix) FixJournalChecksums(j);
  return j;
}

}  // namespace tvr::testing
