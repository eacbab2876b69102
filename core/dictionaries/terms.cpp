// dictionaries::Dictionaries: terms to identifiers and back.
#include <algorithm>
#include <optional>

#include "tvr/datatypes.h"
#include "tvr/dictionaries.h"
#include "tvr/report.h"

namespace tvr::dictionaries {

namespace {

// Such terms are turned away before a dictionary is touched: GetOrAdd answers 0 and Locate false,
// neither with a report.
bool neverStored(uint32_t kind) { return kind == TYPE_VARIABLE || kind == TYPE_WILDCARD; }

}  // namespace

// Count and MaxPredicateId may be asked without the graph lock (the graph's
// counts): lock B keeps Close from freeing what they read.
uint64_t Dictionaries::MaxPredicateId() {
  platform::SharedGuard open_guard(m_open_lock);
  const uint64_t n = m_predicate.MaxId();
  return n;
}

// Takes neither lock itself. BasicGraph and GetOrAddMany call it with the graph lock held shared,
// which keeps out a close, since that runs under the exclusive one. A result of 0 means refused,
// and isNew is then false unless a typed dictionary set it.
uint64_t Dictionaries::GetOrAdd(uint8_t position, const Blob& term, bool& isNew) {
  isNew = false;
  if (!m_open || position > 2 || neverStored(term.type)) return 0;
  if (term.type >= MAX_DATATYPE) {
    Report() << "** term " << term << " refused: datatype number " << term.type << " is not below 0x10000" << endl;
    return 0;
  }
  if (position == 1) {
    bool added = false;
    const uint32_t id = m_predicate.Add(term, added);
    if (id == 0) {
      Report() << "** predicate " << BlobAsNode(term) << " refused: the predicate dictionary cannot grow" << endl;
      return 0;
    }
    if (added) {
      isNew = true;
      notifyNewTerm(term, id);
    }
    // Predicate identifiers are numbered apart from those of typed terms, so the same number can
    // name one of each. Extract needs the position to tell which is meant.
    return id;
  }
  Entry* e = typedEntry(term.type, true);
  if (e == nullptr) {
    Report() << "** " << BlobAsNode(term) << " refused: no typed dictionary for " << MajorType(term.type) << endl;
    return 0;
  }
  const uint64_t id = e->GetOrAdd(*this, term, isNew);
  if (isNew) notifyNewTerm(term, id);
  return id;
}

bool Dictionaries::Locate(uint8_t position, const Blob& term, uint64_t& id) {
  id = 0;
  if (!m_open || position > 2 || neverStored(term.type) || term.type >= MAX_DATATYPE) return false;
  if (position == 1) {
    id = m_predicate.Locate(term);
    return id != 0;
  }
  const Entry* e = typedEntry(term.type, false);
  if (e) id = e->Locate(term);
  return id != 0;
}

// Position 1 asks the predicate dictionary first and falls back to the typed ones on a miss. Zero,
// UNRESOLVED and above, or a closed object give an empty Blob.
Blob Dictionaries::Extract(int8_t position, uint64_t id) {
  Blob out;
  if (id == 0 || id >= UNRESOLVED) return out;
  platform::SharedGuard open_guard(m_open_lock);
  // Called without the graph lock: a commit job may be reaped meanwhile.
  store::ReadScope reading(m_store);
  if (m_open) {
    if (position != 1 || m_predicate.Extract(static_cast<uint32_t>(id), out) != 0) {
      out = Blob();
      uint32_t t_map = 0, lb = 0;
      GlobalBlock(static_cast<uint32_t>(id >> BLOCK_BITS), t_map, lb);
      // The high part of an identifier is a global block, mapped to a dictionary and its local
      // block; the low bits carry over. If global block 5 maps to t_map 3, local block 2, then (5
      // << BLOCK_BITS) | 9 is read as (2 << BLOCK_BITS) | 9 in dictionary 3.
      const uint32_t local = (lb << BLOCK_BITS) | static_cast<uint32_t>(id & (BLOCK_TERMS - 1));
      const Entry* e = t_map != 0 && local != 0 ? GetEntry(t_map) : nullptr;
      if (e) out = e->Extract(local);
    }
  }
  return out;
}

// Calls to take need not follow the order of ids, so the index passed is what ties a term to its
// identifier. For {a, 0, b}, with a and b in one dictionary, index 1 is answered first, then 0 and
// 2.
void Dictionaries::ExtractMany(int8_t position, const uint64_t* ids, size_t n, std::vector<uint8_t>& scratch,
                               TermTaker take, void* context) {
  platform::SharedGuard open_guard(m_open_lock);
  store::ReadScope reading(m_store);
  if (!m_open) {
    for (size_t i = 0; i < n; ++i) take(context, i, Blob());
    return;
  }
  // The identifiers still to take, by index, when predicates were asked:
  // their misses are looked for as typed terms, as Extract does. Otherwise
  // every index is.
  std::vector<size_t> rest;
  const bool all = position != 1;
  // (rest grows only on misses: a batch of known predicates allocates nothing.)
  if (position == 1) {
    uint32_t pids[kExtractRun];
    struct Predicates {
      TermTaker take;
      void* context;
      size_t at;
      std::vector<size_t>* rest;
    } p{take, context, 0, &rest};
    for (size_t at = 0; at < n; at += kExtractRun) {
      const size_t m = std::min(n - at, kExtractRun);
      for (size_t k = 0; k < m; ++k) {
        const uint64_t id = ids[at + k];
        // An identifier out of range becomes 0 instead of being skipped, so that k stays the
        // offset from at in the callback.
        pids[k] = id == 0 || id >= UNRESOLVED ? 0 : static_cast<uint32_t>(id);
      }
      p.at = at;
      m_predicate.ExtractMany(
          pids, m, scratch,
          [](void* c, size_t k, int32_t rc, const Blob& term) {
            Predicates& p = *static_cast<Predicates*>(c);
            if (rc == 0)
              p.take(p.context, p.at + k, term);
            else
              p.rest->push_back(p.at + k);
          },
          &p);
    }
  }
  const size_t left = all ? n : rest.size();
  // Runs of identifiers of one typed dictionary are extracted together.
  uint32_t locals[kExtractRun];
  // The caller's index for each entry of locals: unresolved identifiers are left out of a run, so
  // k alone would not give it.
  size_t slots[kExtractRun];
  struct Typed {
    TermTaker take;
    void* context;
    const size_t* slots;
  } t{take, context, slots};
  size_t r = 0;
  while (r < left) {
    const Entry* entry = nullptr;
    size_t m = 0;
    for (; r < left && m < kExtractRun; ++r) {
      const size_t i = all ? r : rest[r];
      const uint64_t id = ids[i];
      const Entry* e = nullptr;
      uint32_t local = 0;
      if (id != 0 && id < UNRESOLVED) {
        uint32_t t_map = 0, lb = 0;
        GlobalBlock(static_cast<uint32_t>(id >> BLOCK_BITS), t_map, lb);
        local = (lb << BLOCK_BITS) | static_cast<uint32_t>(id & (BLOCK_TERMS - 1));
        e = t_map != 0 && local != 0 ? GetEntry(t_map) : nullptr;
      }
      if (!e) {
        take(context, i, Blob());
        continue;
      }
      // Leaving here skips ++r, so this identifier opens the next run. Dictionaries 1, 1, 2, 1
      // make runs of 2, 1 and 1.
      if (entry && e != entry) break;
      entry = e;
      locals[m] = local;
      slots[m] = i;
      ++m;
    }
    // No entry means that all identifiers left were answered with empty Blobs, so r has reached
    // left and the outer loop ends.
    if (!entry) continue;
    entry->ExtractMany(
        locals, m, scratch,
        [](void* c, size_t k, const Blob& term) {
          const Typed& t = *static_cast<const Typed*>(c);
          t.take(t.context, t.slots[k], term);
        },
        &t);
  }
}

// The caller must not hold the graph lock: a second shared hold can deadlock behind a waiting
// writer. A refused term leaves 0 in its slot and the batch goes on.
void Dictionaries::GetOrAddMany(uint8_t position, const std::vector<Blob>& terms, std::vector<uint64_t>& ids) {
  ids.resize(terms.size());
  std::optional<platform::SharedGuard> graph;
  if (platform::RwLock* lock = m_owner ? m_owner->GraphLock() : nullptr) graph.emplace(*lock);
  store::ReadScope reading(m_store);
  // Declared after graph so that it is destroyed first, while the lock it relies on is still held.
  std::optional<store::StablePages> pages;
  if (graph) pages.emplace();  // nothing commits under the graph lock held shared
  for (size_t i = 0; i < terms.size(); ++i) {
    bool isNew = false;
    ids[i] = GetOrAdd(position, terms[i], isNew);
  }
}

uint64_t Dictionaries::Count(uint32_t kind) {
  // Handled before the guard because MaxPredicateId takes the same lock. Other kinds all get the
  // one m_terms total.
  if (kind == 1) return MaxPredicateId();
  platform::SharedGuard open_guard(m_open_lock);
  const uint64_t n = m_terms.load(std::memory_order_relaxed);
  return n;
}

void Dictionaries::Statistics(Report& out, uint64_t graph_allocated) {
  out << endl;
  platform::SharedGuard open_guard(m_open_lock);
  const uint32_t last = count();
  for (uint32_t t = 1; t <= last; ++t) {
    const Entry* e = GetEntry(t);
    if (e == nullptr) continue;
    const uint64_t allocated = e->dictionary().AllocationSize();
    const uint64_t items = e->dictionary().MaxId();
    out << "    " << t << " " << MajorType(e->major_type()) << " " << _HumanReadableSize(static_cast<double>(allocated))
        << " allocated ie " << (graph_allocated ? percent(allocated, graph_allocated) : 0) << "% (" << items
        << " items";
    // Skipped for an empty dictionary, which would divide by zero. The division is of integers:
    // 1000 bytes over 3 items shows 333.
    if (items) out << ", average cost : " << _HumanReadableSize(static_cast<double>(allocated / items));
    out << ")" << endl;
  }
}

void Dictionaries::Analyse(Report& out) {
  platform::SharedGuard open_guard(m_open_lock);
  out << "#type: " << TargetId(m_type.MaxId()) << endl;
  out << "#predicate: " << TargetId(m_predicate.MaxId()) << endl;
  // Dictionary numbers start at 1, as t_map 0 stands for an unmapped block; numbers without an
  // entry are passed over.
  const uint32_t last = count();
  for (uint32_t t = 1; t <= last; ++t)
    if (const Entry* e = GetEntry(t)) e->Dump(out);
}

}  // namespace tvr::dictionaries
