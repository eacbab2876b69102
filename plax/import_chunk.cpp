/*
 * Reads one chunk of serialized triples from a stream and either queues it on a graph or writes it
 * out again in resolved form. A local chunk carries its own predicate, datatype and node tables
 * and names its triples by small positions in them, so Resolve must turn those positions into
 * dictionary identifiers before WriteResolved or AddTo can use the chunk. A resolved chunk already
 * holds 64-bit identifiers and goes from Read straight to AddTo, which checks them against the
 * dictionary. Identifier 0 marks a refused term throughout, and triples that touch one are counted
 * and left out.
 */
#include "tvr/plax/import_chunk.h"

#include <cstdio>

#include "tvr/datatypes.h"
#include "tvr/dictionaries.h"
#include "tvr/plax/morton.h"

namespace tvr::plax {

namespace {

constexpr uint32_t kBatchFlags = EMPLACE_BATCH | EMPLACE_ASYNCHRONOUS;  // 0xA000

bool Refusable(uint32_t type) { return type == TYPE_VARIABLE || type == TYPE_WILDCARD; }

}  // namespace

// Both flags go back to false along with the data, so a chunk that failed to read looks empty:
// AddTo then finds no batches and returns 0.
void ImportChunk::_Clear() {
  m_predicates.clear();
  m_nodes.clear();
  m_predicateIds.clear();
  m_nodeIds.clear();
  m_pairs.clear();
  m_datatypes.clear();
  m_batches.clear();
  m_triples = 0;
  m_local = false;
  m_resolved = false;
}

// The result is false in every case, so a reader can return it directly; whatever was read before
// the failure is dropped, and no half-read chunk remains.
bool ImportChunk::_Fail(const char* what) {
  std::fprintf(stderr, "** plax chunk: %s\n", what);
  _Clear();
  return false;
}

// Translates a type number of the file to the one registered in this process; 0 means the file's
// number was not registered while the nodes were read.
uint32_t ImportChunk::MapType(uint32_t fileType) const {
  auto it = m_datatypes.find(fileType);
  return it == m_datatypes.end() ? 0 : it->second;
}

// The end of the input also returns true, with the chunk empty and neither flag set, so a caller
// has to look at the flags to tell it from a chunk that was read.
bool ImportChunk::Read(InputStream& in) {
  _Clear();
  uint8_t first = 0;
  in.ReadTag(first);
  if (in.Failed()) {
    // Nothing left: the end of the input, unless the stream itself is damaged.
    if (in.reader() && in.reader()->Failed()) return _Fail("damaged or truncated input");
    return true;
  }
  if (first == LOCAL_OPEN) return _ReadLocal(in);
  if (first == RESOLVED_OPEN) return _ReadResolved(in);
  char message[64];
  std::snprintf(message, sizeof message, "unexpected byte %x where a chunk starts", first);
  return _Fail(message);
}

bool ImportChunk::_ReadDictionary(InputStream& in, std::vector<Blob>& entries, const char* what) {
  char message[96];
  if (!in.ExpectTag(TAG_DICTIONARY)) {
    std::snprintf(message, sizeof message, "%s dictionary expected", what);
    return _Fail(message);
  }
  uint32_t count = 0;
  in.ReadVarint(count);
  if (in.Failed() || count > MAX_LOCAL_ID) {
    std::snprintf(message, sizeof message, "%s dictionary count %u out of range", what, count);
    return _Fail(message);
  }
  // Entries are collected as they arrive, and the output is sized only once all of them were read,
  // so a large count on a short input allocates little.
  std::vector<Blob> read;
  std::vector<uint32_t> ids;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    Blob b;
    in.ReadVarint(id).ReadBlob(b);
    if (in.Failed()) {
      std::snprintf(message, sizeof message, "%s dictionary cut short at entry %u", what, i);
      return _Fail(message);
    }
    if (id == 0 || id > count) {
      std::snprintf(message, sizeof message, "%s identifier %u outside 1..%u", what, id, count);
      return _Fail(message);
    }
    if (id > largest) largest = id;
    ids.push_back(id);
    read.push_back(std::move(b));
  }
  if (largest != count) {
    std::snprintf(message, sizeof message, "%s dictionary largest identifier %u != count %u", what, largest, count);
    return _Fail(message);
  }
  // Entries are placed by identifier; a repeated identifier leaves a hole,
  // which is a broken chunk too.
  entries.assign(count, Blob());
  // The largest identifier alone does not prove the set complete: with count 3, the identifiers 1,
  // 3, 3 pass that test, and only the second 3 is caught here.
  std::vector<bool> seen(count, false);
  for (uint32_t i = 0; i < count; ++i) {
    if (seen[ids[i] - 1]) {
      std::snprintf(message, sizeof message, "%s identifier %u repeated", what, ids[i]);
      return _Fail(message);
    }
    seen[ids[i] - 1] = true;
    entries[ids[i] - 1] = std::move(read[i]);
  }
  return true;
}

// The sections have a fixed order, since each depends on earlier ones: nodes need the datatype
// table, and triples need the sizes of both dictionaries. The chunk counts as local only after its
// closing tag was seen.
bool ImportChunk::_ReadLocal(InputStream& in) {
  if (!_ReadDictionary(in, m_predicates, "predicate")) return false;
  uint32_t P = static_cast<uint32_t>(m_predicates.size());

  if (!in.ExpectTag(TAG_DATATYPES)) return _Fail("datatype table expected");
  uint32_t T = 0;
  in.ReadVarint(T);
  if (in.Failed() || T > MAX_LOCAL_ID) return _Fail("datatype count out of range");
  // The keys are registered only for the types the nodes use, so that a
  // table of junk cannot fill the process's datatype registry.
  std::unordered_map<uint32_t, Blob> keys;
  for (uint32_t i = 0; i < T; ++i) {
    uint32_t id = 0;
    Blob key;
    in.ReadVarint(id).ReadBlob(key);
    if (in.Failed()) return _Fail("datatype table cut short");
    key.type = 0;
    keys[id] = std::move(key);  // a repeated id takes the last key
  }

  if (!_ReadDictionary(in, m_nodes, "node")) return false;
  uint32_t N = static_cast<uint32_t>(m_nodes.size());
  for (const Blob& node : m_nodes) {
    if (m_datatypes.count(node.type)) continue;
    auto key = keys.find(node.type);
    if (key == keys.end()) {
      char message[64];
      std::snprintf(message, sizeof message, "node type %u not in the datatype table", node.type);
      return _Fail(message);
    }
    m_datatypes[node.type] = GetOrCreateRDFDataTypeFromURI(key->second);
  }

  if (!in.ExpectTag(TAG_TRIPLES)) return _Fail("triples expected");
  // One slot per predicate, indexed by identifier minus one. There must be P records, but they may
  // come in any order; two records for the same predicate append to one slot, and the slot of an
  // unnamed predicate stays empty.
  m_pairs.resize(P);
  for (uint32_t r = 0; r < P; ++r) {
    if (!in.ExpectTag(TAG_PREDICATE)) return _Fail("predicate record expected");
    uint32_t pid = 0, K = 0;
    in.ReadVarint(pid).ReadVarint(K);
    if (in.Failed()) return _Fail("predicate record cut short");
    if (pid == 0 || pid > P) return _Fail("predicate record outside the predicate dictionary");
    std::vector<uint32_t>& pairs = m_pairs[pid - 1];
    // Codes are stored as gaps from the previous one and start again at 0 in each record. Gaps 3
    // and 12 give codes 3 and 15, which are the pairs (1, 1) and (3, 3). A later gap of 0 repeats
    // the pair before it.
    uint32_t code = 0;
    for (uint32_t k = 0; k < K; ++k) {
      uint32_t gap = 0;
      in.ReadVarint(gap);
      if (in.Failed()) return _Fail("triples cut short");
      // Compared by subtraction because the sum itself could wrap: at code 4294967290 a gap of 5
      // still fits and 6 is refused.
      if (gap > UINT32_MAX - code) return _Fail("Morton code overflows");
      code += gap;
      uint32_t s = MortonSubject(code), o = MortonObject(code);
      if (s == 0 || s > N || o == 0 || o > N) return _Fail("triple names a node outside the node dictionary");
      // Subject in the low 16 bits, object in the high 16: subject 3 and object 5 become
      // 0x00050003. WriteResolved and AddTo unpack it the same way.
      pairs.push_back(s | (o << 16));
    }
    m_triples += K;
  }
  if (!in.ExpectTag(LOCAL_CLOSE)) return _Fail("end of local chunk expected");
  m_local = true;
  return true;
}

// Each record becomes one batch, with plain identifiers instead of gaps. Only zeros are refused
// here, as no dictionary is at hand; AddTo does the rest.
bool ImportChunk::_ReadResolved(InputStream& in) {
  for (;;) {
    uint8_t tag = 0;
    in.ReadTag(tag);
    if (in.Failed()) return _Fail("resolved chunk cut short");
    if (tag == RESOLVED_CLOSE) break;
    if (tag != TAG_PREDICATE) {
      char message[64];
      std::snprintf(message, sizeof message, "unexpected byte %x in a resolved chunk", tag);
      return _Fail(message);
    }
    uint32_t pid = 0, K = 0;
    in.ReadVarint(pid).ReadVarint(K);
    if (in.Failed()) return _Fail("resolved record cut short");
    if (pid == 0) return _Fail("resolved record for predicate 0");
    TripleBatchPtr batch(new TripleBatch);
    batch->predicate = pid;
    // K comes from the file: the pairs grow only as they are read.
    for (uint32_t k = 0; k < K; ++k) {
      uint64_t s = 0, o = 0;
      in.ReadVarint64(s).ReadVarint64(o);
      if (in.Failed()) return _Fail("resolved pairs cut short");
      if (s == 0 || o == 0) return _Fail("resolved pair with node identifier 0");
      batch->pairs.emplace_back(s, o);
    }
    // One flag per pair, so this has to follow the loop that fills the pairs.
    batch->isNew.assign(batch->pairs.size(), false);
    m_batches.push_back(std::move(batch));
    m_triples += K;
  }
  m_resolved = true;
  return true;
}

// Works once, and only on a local chunk; the other cases return false and change nothing.
bool ImportChunk::Resolve(IGraph* target) {
  if (!target || !m_local || m_resolved) return false;
  dictionaries::Dictionaries* dict = target->GetDictionaries();
  if (!dict) return false;
  m_predicateIds.assign(m_predicates.size(), 0);
  dict->GetOrAddMany(1, m_predicates, m_predicateIds);
  // The types are rewritten in place, so a second pass would map numbers that are already mapped;
  // the m_resolved test at the top prevents that.
  for (Blob& node : m_nodes) node.type = MapType(node.type);
  m_nodeIds.assign(m_nodes.size(), 0);
  // Variables and wildcards would get 0 and vanish silently: refuse them
  // here, by name, and let AddTo count their triples as refused.
  bool refused = false;
  for (const Blob& node : m_nodes) refused |= Refusable(node.type);
  if (!refused) {
    dict->GetOrAddMany(0, m_nodes, m_nodeIds);
  } else {
    std::vector<Blob> kept;
    std::vector<size_t> where;
    for (size_t i = 0; i < m_nodes.size(); ++i) {
      if (Refusable(m_nodes[i].type)) {
        std::fprintf(stderr, "** plax chunk: node %zu of kind %s refused\n", i + 1, to_string(m_nodes[i].type));
        continue;
      }
      // The views borrow the bytes of m_nodes, which must stay unchanged until the dictionary call
      // below is done.
      kept.push_back(Blob::View(m_nodes[i]));
      where.push_back(i);
    }
    std::vector<uint64_t> ids;
    dict->GetOrAddMany(0, kept, ids);
    // Puts the identifiers back at the nodes' own positions. If the second of four nodes is
    // refused, where is {0, 2, 3}, so ids[1] goes to m_nodeIds[2] and m_nodeIds[1] keeps its 0.
    for (size_t j = 0; j < where.size() && j < ids.size(); ++j) m_nodeIds[where[j]] = ids[j];
  }
  // The triples index these lists without a bounds check later, so each must be as long as its
  // dictionary.
  m_predicateIds.resize(m_predicates.size(), 0);
  m_nodeIds.resize(m_nodes.size(), 0);
  m_resolved = true;
  return true;
}

// Needs a local chunk that went through Resolve. left_out receives the number of triples dropped
// for a refused term, even when the writing itself failed.
bool ImportChunk::WriteResolved(Writer* writer, uint64_t* left_out) const {
  if (left_out) *left_out = 0;
  if (!writer || !m_local || !m_resolved) return false;
  OutputStream out(writer);
  out.WriteTag(RESOLVED_OPEN);
  std::vector<uint64_t> kept;
  uint64_t dropped = 0;
  for (size_t p = 0; p < m_pairs.size(); ++p) {
    // Pairs are gathered before anything is written because the record states their number first,
    // and that is known only after the refused ones are out.
    kept.clear();
    for (uint32_t pair : m_pairs[p]) {
      uint64_t s = m_nodeIds[(pair & 0xFFFF) - 1], o = m_nodeIds[(pair >> 16) - 1];
      if (m_predicateIds[p] == 0 || s == 0 || o == 0) {
        ++dropped;
        continue;
      }
      kept.push_back(s);
      kept.push_back(o);
    }
    // A predicate that was refused has no identifier to write a record for.
    if (m_predicateIds[p] == 0) continue;
    out.WriteTag(TAG_PREDICATE).WriteVarint(m_predicateIds[p]).WriteVarint(static_cast<uint64_t>(kept.size() / 2));
    for (uint64_t id : kept) out.WriteVarint(id);
  }
  out.WriteTag(RESOLVED_CLOSE);
  if (left_out) *left_out = dropped;
  return !out.Failed();
}

namespace {

// Queues one batch on the graph (its result only tells whether it was queued
// or newly set, never a refusal).
void AddBatch(IGraph* target, TripleBatchPtr batch) {
  EmplaceContext ctx;
  ctx.flags = kBatchFlags;
  ctx.batch = std::move(batch);
  target->Add_async(ctx);
}

// A node identifier of a resolved chunk names a term of this graph.
bool KnownNode(dictionaries::Dictionaries* dict, uint64_t id) {
  if (id == 0 || id >= kUnresolvedId) return false;
  uint32_t t_map = 0, local_block = 0;
  dict->GlobalBlock(static_cast<uint32_t>(id >> dictionaries::BLOCK_BITS), t_map, local_block);
  return t_map != 0;
}

}  // namespace

// Returns how many triples were not queued; 0 means that all were. The identifiers are checked
// against dictionary, which defaults to the target's own.
uint64_t ImportChunk::AddTo(IGraph* target, IGraph* dictionary) {
  if (!target) return m_triples;
  if (!dictionary) dictionary = target;
  uint64_t refused = 0;
  if (!m_local) {
    dictionaries::Dictionaries* dict = dictionary->GetDictionaries();
    uint64_t maxPredicate = dict ? dict->MaxPredicateId() : 0;
    for (TripleBatchPtr& batch : m_batches) {
      // A resolved record is taken or refused whole: one unknown node refuses all its pairs. In a
      // local chunk, below, a refused node costs only the triples that name it.
      bool ok = dict && batch->predicate != 0 && batch->predicate <= maxPredicate;
      for (size_t i = 0; ok && i < batch->pairs.size(); ++i)
        ok = KnownNode(dict, batch->pairs[i].first) && KnownNode(dict, batch->pairs[i].second);
      if (!ok) {
        std::fprintf(stderr, "** plax chunk: resolved record of predicate %llu names identifiers this store does not know: %zu triples refused\n",
                     static_cast<unsigned long long>(batch->predicate), batch->pairs.size());
        refused += batch->pairs.size();
        continue;
      }
      AddBatch(target, batch);
    }
    return refused;
  }
  if (!m_resolved) {
    std::fprintf(stderr, "** plax chunk: local chunk not resolved: %llu triples skipped\n",
                 static_cast<unsigned long long>(m_triples));
    return m_triples;
  }
  for (size_t p = 0; p < m_pairs.size(); ++p) {
    if (m_pairs[p].empty()) continue;
    if (m_predicateIds[p] == 0) {
      refused += m_pairs[p].size();
      continue;
    }
    TripleBatchPtr batch(new TripleBatch);
    batch->predicate = m_predicateIds[p];
    batch->pairs.reserve(m_pairs[p].size());
    for (uint32_t pair : m_pairs[p]) {
      uint64_t s = m_nodeIds[(pair & 0xFFFF) - 1], o = m_nodeIds[(pair >> 16) - 1];
      if (s == 0 || o == 0) {
        ++refused;
        continue;
      }
      batch->pairs.emplace_back(s, o);
    }
    batch->isNew.assign(batch->pairs.size(), false);
    if (!batch->pairs.empty()) AddBatch(target, std::move(batch));
  }
  return refused;
}

}  // namespace tvr::plax
