// ExportChunk: a local chunk under construction. Terms are interned into
// chunk-local dictionaries (16-bit identifiers, given 1, 2, 3 ... in order of
// first use, the subject before the object); every triple is kept as the
// Morton code of its local subject and object under its local predicate.
//
// Write emits, byte after byte:
//   22
//   01 P  P x (id, Blob)            predicates
//   02 T  T x (datatype id, key)    Blob types of subjects and objects
//   01 N  N x (id, Blob)            subjects and objects
//   03
//   P x (04 pid K  K x gap)         codes sorted ascending, delta-coded
//   23
// Dictionary entries are written in identifier order.
#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include "tvr/blob.h"
#include "tvr/codecs.h"
#include "tvr/export.h"
#include "tvr/plax/stream.h"

namespace tvr::plax {

// Hashes type and bytes, so that equal terms of different types differ.
struct BlobKeyHash {
  size_t operator()(const Blob& b) const { return b.hash() ^ (size_t{b.type} * 0x9E3779B97F4A7C15ull); }
};

class TVR_API ExportChunk {
 public:
  // The codec (not owned, may be null) rewrites subjects and objects in
  // place before they are interned.
  explicit ExportChunk(Codec* codec = nullptr);
  ExportChunk(const ExportChunk&) = delete;
  ExportChunk& operator=(const ExportChunk&) = delete;

  // Adds one triple; the new triple count, or 0 (nothing added) when a
  // dictionary would pass 65,535 entries. The subject and object are
  // changed in place by the codec; the chunk keeps owned copies of new
  // terms, so the Blobs may be views that die after the call.
  uint32_t Add(Blob& subject, Blob& predicate, Blob& object);
  // False when the stream failed.
  bool Write(OutputStream& out) const;

  uint32_t TripleCount() const { return m_triples; }
  uint32_t NodeCount() const { return static_cast<uint32_t>(m_nodes.entries.size()); }
  uint32_t PredicateCount() const { return static_cast<uint32_t>(m_predicates.entries.size()); }

 private:
  struct Dictionary {
    std::unordered_map<Blob, uint32_t, BlobKeyHash> ids;
    std::vector<const Blob*> entries;  // index = id - 1; keys of `ids`
    // The identifier of b, adding a copy; 0 when full.
    uint32_t Intern(const Blob& b);
    bool Has(const Blob& b) const { return ids.count(b) != 0; }
    void Write(OutputStream& out) const;
  };

  Codec* m_codec;
  Dictionary m_nodes;
  Dictionary m_predicates;
  uint32_t m_triples = 0;
  std::vector<std::vector<uint32_t>> m_codes;  // index = predicate id - 1
  std::set<uint32_t> m_datatypes;
};

}  // namespace tvr::plax
