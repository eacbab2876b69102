/*
 * Collects triples into a chunk with its own small ids and writes it as one tagged block. Add
 * interns the terms and files each subject and object pair, packed into one code, under its
 * predicate; Write emits the dictionaries before the triples that refer to them by id.
 */
#include "tvr/plax/export_chunk.h"

#include <algorithm>

#include "tvr/datatypes.h"
#include "tvr/plax/morton.h"

namespace tvr::plax {

ExportChunk::ExportChunk(Codec* codec) : m_codec(codec) {}

// Ids start at 1 in order of first use, which leaves 0 to mean full. The entries point at keys
// inside the map, so those keys must stay in place.
uint32_t ExportChunk::Dictionary::Intern(const Blob& b) {
  auto it = ids.find(b);
  if (it != ids.end()) return it->second;
  if (entries.size() >= MAX_LOCAL_ID) return 0;
  uint32_t id = static_cast<uint32_t>(entries.size()) + 1;
  auto [pos, inserted] = ids.emplace(b, id);  // the key is an owned copy
  entries.push_back(&pos->first);
  return id;
}

void ExportChunk::Dictionary::Write(OutputStream& out) const {
  out.WriteTag(TAG_DICTIONARY).WriteVarint(static_cast<uint64_t>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) out.WriteVarint(static_cast<uint64_t>(i + 1)).WriteBlob(*entries[i]);
}

uint32_t ExportChunk::Add(Blob& subject, Blob& predicate, Blob& object) {
  // Taken before encoding, since the codec receives the blobs themselves and may change them.
  uint32_t subjectType = subject.type;
  uint32_t objectType = object.type;
  if (m_codec) {
    m_codec->encode(subject);
    m_codec->encode(object);
  }
  // Refuse before changing anything, so a full chunk stays consistent.
  size_t newNodes = (m_nodes.Has(subject) ? 0 : 1) + (object == subject || m_nodes.Has(object) ? 0 : 1);
  // A new term used as both subject and object needs one slot, so it still fits when one is left;
  // two different new terms do not.
  if (m_nodes.entries.size() + newNodes > MAX_LOCAL_ID) return 0;
  if (!m_predicates.Has(predicate) && m_predicates.entries.size() >= MAX_LOCAL_ID) return 0;

  m_datatypes.insert(subjectType);
  m_datatypes.insert(objectType);
  uint32_t sid = m_nodes.Intern(subject);
  uint32_t oid = m_nodes.Intern(object);
  uint32_t code = Morton(sid, oid);
  if (MortonSubject(code) != sid || MortonObject(code) != oid) return 0;
  uint32_t pid = m_predicates.Intern(predicate);
  if (m_codes.size() < pid) m_codes.resize(pid);
  m_codes[pid - 1].push_back(code);
  // Success returns the running triple count, never 0 for a first triple.
  return ++m_triples;
}

bool ExportChunk::Write(OutputStream& out) const {
  out.WriteTag(LOCAL_OPEN);
  m_predicates.Write(out);
  out.WriteTag(TAG_DATATYPES).WriteVarint(static_cast<uint64_t>(m_datatypes.size()));
  for (uint32_t type : m_datatypes) out.WriteVarint(static_cast<uint64_t>(type)).WriteBlob(as_blob(type));
  m_nodes.Write(out);
  out.WriteTag(TAG_TRIPLES);
  std::vector<uint32_t> sorted;
  for (size_t p = 0; p < m_codes.size(); ++p) {
    // Sorting a copy keeps the differences below non-negative and the chunk unchanged.
    sorted = m_codes[p];
    std::sort(sorted.begin(), sorted.end());
    out.WriteTag(TAG_PREDICATE).WriteVarint(static_cast<uint64_t>(p + 1)).WriteVarint(static_cast<uint64_t>(sorted.size()));
    uint32_t previous = 0;
    for (uint32_t code : sorted) {
      // Codes 5, 9, 9 are written as 5, 4, 0, so duplicates survive; each predicate starts again
      // from 0.
      out.WriteVarint(static_cast<uint64_t>(code - previous));
      previous = code;
    }
  }
  out.WriteTag(LOCAL_CLOSE);
  return !out.Failed();
}

}  // namespace tvr::plax
