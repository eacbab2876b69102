// ImportChunk: one chunk read back from a plax file, of either form.
//
//   local (22 .. 23)     terms in the clear; Resolve gives them the global
//                        identifiers of a graph, then AddTo or WriteResolved
//   resolved (24 .. 25)  the triples as global identifiers of one store,
//                        04 pid K  K x (subject, object), then AddTo
//
// Chunks are outside input: every count is bounded (dictionaries and
// predicates at most 65,535 entries, Blobs at most MAX_BLOB_SIZE), lists grow
// only as items are really read, and any failed check makes Read return
// false with the chunk emptied, so nothing of a broken chunk is applied.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tvr/blob.h"
#include "tvr/export.h"
#include "tvr/igraph.h"
#include "tvr/plax/stream.h"

namespace tvr::plax {

class TVR_API ImportChunk {
 public:
  ImportChunk() = default;
  ImportChunk(const ImportChunk&) = delete;
  ImportChunk& operator=(const ImportChunk&) = delete;

  // Reads the next chunk. True with an empty chunk at the end of the input;
  // false (after a message on stderr) for a broken chunk or a stray byte.
  bool Read(InputStream& in);
  // Gives every predicate and node of a local chunk its global identifier in
  // the target's dictionaries, adding missing terms. Nodes of a variable or
  // wildcard type are refused (identifier 0, a message). False when the
  // chunk is resolved already or not a local chunk.
  bool Resolve(IGraph* target);
  // Writes the resolved form of a local chunk after Resolve; false when the
  // chunk is not resolved or the stream failed. A triple with a term that
  // was refused (identifier 0) is left out, never written as 0, which a
  // reader would take for a broken chunk; left_out counts them.
  bool WriteResolved(Writer* writer, uint64_t* left_out = nullptr) const;
  // Adds the triples to the target as one batch per predicate (flags
  // EMPLACE_BATCH | EMPLACE_ASYNCHRONOUS). Resolved-chunk identifiers are
  // checked against the target first: predicate 0 or above the graph's
  // largest, and node 0 or in an unmapped block, are refused. Returns the
  // number of triples refused (not added). The identifiers are checked
  // against `dictionary` when the terms live in another graph.
  uint64_t AddTo(IGraph* target, IGraph* dictionary = nullptr);

  uint64_t TripleCount() const { return m_triples; }
  bool IsLocal() const { return m_local; }
  bool IsResolved() const { return m_resolved; }

  // For tests and tools: the local dictionaries (index = local id - 1),
  // their global identifiers after Resolve, and the pairs of each local
  // predicate (subject in the low 16 bits, object in the high 16).
  const std::vector<Blob>& Predicates() const { return m_predicates; }
  const std::vector<Blob>& Nodes() const { return m_nodes; }
  const std::vector<uint64_t>& PredicateIds() const { return m_predicateIds; }
  const std::vector<uint64_t>& NodeIds() const { return m_nodeIds; }
  const std::vector<std::vector<uint32_t>>& Pairs() const { return m_pairs; }
  const std::vector<TripleBatchPtr>& Batches() const { return m_batches; }
  // The process's datatype of a node's file type (after Read).
  uint32_t MapType(uint32_t fileType) const;

 private:
  bool _ReadLocal(InputStream& in);
  bool _ReadResolved(InputStream& in);
  bool _ReadDictionary(InputStream& in, std::vector<Blob>& entries, const char* what);
  bool _Fail(const char* what);
  void _Clear();

  std::vector<Blob> m_predicates;
  std::vector<Blob> m_nodes;
  std::vector<uint64_t> m_predicateIds;
  std::vector<uint64_t> m_nodeIds;
  std::vector<std::vector<uint32_t>> m_pairs;
  std::unordered_map<uint32_t, uint32_t> m_datatypes;
  std::vector<TripleBatchPtr> m_batches;
  uint64_t m_triples = 0;
  bool m_local = false;
  bool m_resolved = false;
};

}  // namespace tvr::plax
