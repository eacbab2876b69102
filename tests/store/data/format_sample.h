// The contents of the stored-format sample (tests/store/data/format.db):
// what make_format_sample writes and format_guard_test reads back. Changing
// anything here means making the sample again with today's build, which is
// what the sample exists to prevent for the stored layouts themselves.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "tvr/blob.h"
#include "tvr/store/btree.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/store.h"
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

// Rows [from, to) and terms [tfrom, tto) into the store's B-tree and
// dictionary, made when missing. False at the first refusal.
inline bool Fill(store::Store& s, uint32_t from, uint32_t to, uint32_t tfrom, uint32_t tto) {
  btree::BaseBTree tree;
  tree._steal(s.OpenBtree(8, 16, TreeId()), 8, 16);
  if (!tree.IsInit() && tree.Create() != 0) return false;
  for (uint32_t i = from; i < to; ++i) {
    uint8_t row[16];
    RowOf(i, row);
    if (tree._Insert(row) != 1) return false;
  }
  store::Dictionary dict;
  if (dict.Bind(s.OpenOrCreate(DictionaryId(), 0)) != 0) return false;
  for (uint32_t i = tfrom; i < tto; ++i) {
    const std::string t = TermOf(i);
    if (dict.Add(Blob(static_cast<const void*>(t.data()), static_cast<uint32_t>(t.size()), 1)) != i + 1) return false;
  }
  return true;
}

}  // namespace tvr::format_sample
