// Removal and matching by pattern, and the wildcard index options.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/ingestion/partitions.h"
#include "tvr/dictionaries.h"
#include "tvr/settings.h"

namespace tvr::partitioning {

namespace {

// Gathers the matches first, so that Remove clears cells only after Match has returned and never
// changes a matrix in the middle of its own scan.
class PairCollector final : public IFindCallback {
 public:
  bool OnTriple(const uint64_t spo[3], void*) override {
    pairs.emplace_back(spo[0], spo[2]);
    return true;
  }
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
};

// Appends each matched object to the caller's vector, which must outlive the collector because
// only a reference is kept.
class ObjectCollector final : public IFindCallback {
 public:
  explicit ObjectCollector(std::vector<uint64_t>& out) : m_out(out) {}
  bool OnTriple(const uint64_t spo[3], void*) override {
    m_out.push_back(spo[2]);
    return true;
  }

 private:
  std::vector<uint64_t>& m_out;
};

// The size test comes first, so memcmp reads four bytes only when there are four. The match is
// exact: "True" or "1" leaves an option off.
bool IsTrue(const Blob& b) { return b.size == 4 && std::memcmp(b.data, "true", 4) == 0; }

}  // namespace

uint64_t Partitions::Remove(const Pattern& pattern, void* context) {
  const uint64_t max = MaxPredicate();
  uint64_t first = 1, last = max;
  if (pattern.p) {
    if (pattern.p > max) return 0;  // no triple was ever applied there
    first = last = pattern.p;
  }
  uint64_t total = 0;
  for (uint64_t q = first; q <= last; ++q) {
    // No storage, or a box that cannot hold the term: nothing to remove.
    IAdjacencyMatrix* m = pattern.p ? FindAM(q) : FindAM(q, pattern.s, pattern.o);
    if (!m) continue;
    uint64_t k = 0;
    {
      // Held exclusively from the match to the last Unset and the count update, so no holder of
      // this lock sees a half-removed predicate.
      threading::unique_lock<threading::mutex> hold(*m->GetLock());
      PairCollector collector;
      m->Match(pattern, &collector, context, q);
      for (auto& [s, o] : collector.pairs) {
        // Only cells that Unset reports as cleared are logged and counted. If three pairs match
        // and one Unset returns false, k is 2 and the graph's count drops by 2.
        if (!m->Unset(static_cast<uint32_t>(s), static_cast<uint32_t>(o))) continue;
        const uint64_t spo[3] = {s, q, o};
        m_owner->LogTripleRemoved(spo);
        ++k;
      }
      if (k) m_owner->SubtractTriples(k);
    }
    // The lock belongs to the matrix, so the reference goes back only after the block above has
    // unlocked it.
    m->Release();
    if (k) {
      AddModifications(1);  // one per predicate, not per cell
      total += k;
    }
  }
  return total;
}

// An index is stored as a predicate of its own: the subject is a term's block number and the
// objects are the predicates to visit. Without storage for it, out stays as it was.
void Partitions::ReadIndex(uint64_t index, uint64_t key, std::vector<uint64_t>& out) {
  IAdjacencyMatrix* m = FindAM(index);
  if (!m) return;
  {
    threading::shared_lock<threading::mutex> hold(*m->GetLock());
    ObjectCollector collector(out);
    // The low 16 bits are dropped, so all terms of one block share a key: 0x30005 and 0x30009 both
    // look up subject 3.
    Pattern p{key >> 16, index, 0};
    m->Match(p, &collector, nullptr, index);
  }
  m->Release();
}

bool Partitions::Match(const Pattern& pattern, IFindCallback* callback, void* context) {
  const uint64_t max = MaxPredicate();
  std::vector<uint64_t> candidates;
  bool all = false;
  if (pattern.p) {
    // True means the scan was not stopped, so a predicate out of range is an empty result and not
    // a failure.
    if (pattern.p > max) return true;
    candidates.push_back(pattern.p);
  } else if (pattern.s && m_spIndex && (pattern.s >> 16) != 0) {
    ReadIndex(m_spIndex, pattern.s, candidates);
  } else if (pattern.o && m_opIndex && (pattern.o >> 16) != 0) {
    ReadIndex(m_opIndex, pattern.o, candidates);
  } else {
    // Block 0 is never an index key: its terms are found by a full scan.
    all = true;
  }
  const size_t count = all ? max : candidates.size();
  for (size_t i = 0; i < count; ++i) {
    const uint64_t q = all ? i + 1 : candidates[i];
    // Objects read from an index are checked against the same range as a full scan, 1 to max.
    if (q == 0 || q > max) continue;
    // A read never creates: a predicate without storage has no cells, and
    // one whose box cannot hold the term is not opened.
    IAdjacencyMatrix* m = pattern.p ? FindAM(q) : FindAM(q, pattern.s, pattern.o);
    if (!m) continue;
    bool go;
    {
      threading::shared_lock<threading::mutex> hold(*m->GetLock());
      go = m->Match(pattern, callback, context, q);
    }
    m->Release();
    // A false from the matrix ends the whole scan, not just this predicate; lock and reference are
    // already given back here.
    if (!go) return false;
  }
  return true;
}

bool Partitions::LoadIndexOptions(dictionaries::Dictionaries& dicts) {
  m_maxPredicate.store(dicts.MaxPredicateId());
  // Zero means no index to Match, so an option that is not set to true stays off after a reload.
  m_spIndex = m_opIndex = 0;
  store::Property& props = m_owner->Header().properties;
  const Blob wild(kWildIndexProperty, 0);
  bool ok = true;
  for (int side = 0; side < 2; ++side) {
    const char* iri = side == 0 ? kSpIndexProperty : kOpIndexProperty;
    const Blob name(iri, 0);
    if (!IsTrue(props.Get(name, wild))) continue;
    bool isNew = false;
    const uint64_t id = dicts.GetOrAdd(1, name, isNew);
    if (!id) {
      // A failed identifier leaves its index off and makes the result false, but the other side is
      // still loaded.
      ok = false;
      continue;
    }
    (side == 0 ? m_spIndex : m_opIndex) = id;
    std::fprintf(stderr, side == 0 ? "-- sp index update is on\n" : "-- op index update is on\n");
  }
  return ok;
}

}  // namespace tvr::partitioning
