// TermCache: the terms one execution has fetched, by position and
// identifier, in one open-addressed table (no allocation per term beyond the
// term itself). Each kept term holds one reference; a term a row still holds
// outlives the cache.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/graph/extract_many.h"
#include "skiv/exec/solver.h"
#include "tvr/igraph.h"
#include "tvr/skiv/expr.h"

namespace tvr::skiv {

// The memory of fetched terms: blocks carved in order, each freed when the
// last term in it goes and its arena has moved on. A term may outlive its
// execution (a sink keeps a value), so a block counts the terms still in it.
class TermBlock {
 public:
  // Blocks grow from kFirst bytes to kMost: a lookup of a row or two
  // allocates little.
  static constexpr size_t kFirst = 512;
  static constexpr size_t kMost = 32 << 10;

  // A block of at least `need` bytes of room after `previous`; throws
  // bad_alloc.
  static TermBlock* New(size_t need, const TermBlock* previous) {
    size_t room = previous ? previous->m_room * 2 : kFirst;
    if (room > kMost) room = kMost;
    if (room < need) room = need;
    void* mem = ::operator new(sizeof(TermBlock) + room);
    return new (mem) TermBlock(room);
  }
  // `n` bytes (a multiple of 8) of the block, or null when it has no room.
  void* Carve(size_t n) {
    if (m_room - m_used < n) return nullptr;
    void* p = reinterpret_cast<uint8_t*>(this + 1) + m_used;
    m_used += n;
    m_live.fetch_add(1, std::memory_order_relaxed);
    return p;
  }
  // Starts carving from the beginning again; only while no term carved from
  // the block lives (the arena alone holds it).
  bool Restart() {
    if (m_room > kMost || m_live.load(std::memory_order_acquire) != 1) return false;
    m_used = 0;
    return true;
  }
  // One of the block's terms or its arena let go.
  void Drop() {
    if (m_live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~TermBlock();
      ::operator delete(this);
    }
  }

 private:
  explicit TermBlock(size_t room) : m_room(room) {}
  std::atomic<uint32_t> m_live{1};  // the terms carved, and the arena while it carves
  size_t m_room;
  size_t m_used = 0;
};
static_assert(sizeof(TermBlock) % 8 == 0);

// The flag of a fetched term, a bit no other node sets: a sink tells
// fetched terms from other values by it, without a cast.
inline constexpr uint32_t kFetched = 0x08000000;

// A fetched term with its bytes in the block memory of its cache: no
// allocation of its own.

class FetchedTerm final : public BlobTerm {
 public:
  // A copy of the value carved from *block (a new block replaces it when
  // it is full); throws bad_alloc.
  static FetchedTerm* Make(const Blob& value, TermBlock*& block) {
    const size_t need = (sizeof(TermBlock*) + sizeof(FetchedTerm) + value.size + 7) & ~size_t{7};
    void* mem = block ? block->Carve(need) : nullptr;
    if (!mem) {
      TermBlock* fresh = TermBlock::New(need, block);
      if (block) block->Drop();
      block = fresh;
      mem = block->Carve(need);
    }
    // The block's address sits before the term, for the term's delete.
    *static_cast<TermBlock**>(mem) = block;
    uint8_t* at = static_cast<uint8_t*>(mem) + sizeof(TermBlock*);
    uint8_t* bytes = at + sizeof(FetchedTerm);
    if (value.size) std::memcpy(bytes, value.data, value.size);
    return new (at) FetchedTerm(Blob(bytes, value.size, value.type));
  }
  static void operator delete(void* p) { (*(static_cast<TermBlock**>(p) - 1))->Drop(); }

 private:
  explicit FetchedTerm(const Blob& view) : BlobTerm(view, InPlace{}) { flags |= kFetched; }
};
static_assert(sizeof(FetchedTerm) % 8 == 0);

class TermCache {
 public:
  // The most terms kept: past it the cache starts again empty, so an
  // execution over many distinct terms holds a bounded number of them.
  static constexpr size_t kMostTerms = size_t{1} << 18;
  // The most terms a batch makes room for beyond its own.
  static constexpr size_t kMostAhead = 4096;
  // The largest table (slots) a recycled cache keeps for the next execution.
  static constexpr size_t kMostKept = 4096;
  // The most bytes of terms a recycled cache keeps for the next execution.
  static constexpr size_t kMostKeptBytes = 256 << 10;

  TermCache() = default;
  TermCache(const TermCache&) = delete;
  TermCache& operator=(const TermCache&) = delete;
  ~TermCache() {
    Clear();
    if (m_block) m_block->Drop();
  }

  // A new term of the value, in the cache's blocks (not kept yet).
  SR<BlobTerm> Make(const Blob& value) { return FetchedTerm::Make(value, m_block); }

  // The term kept for the identifier at the position, or null. Subjects and
  // objects share one identifier space; predicates have their own.
  BlobTerm* Find(uint8_t position, uint64_t id) const {
    if (m_slots.empty()) return nullptr;
    const uint64_t key = Key(position, id);
    for (size_t i = Home(key);; i = (i + 1) & m_mask) {
      const Slot& s = m_slots[i];
      if (s.key == key) return s.term;
      if (s.key == 0) return nullptr;
    }
  }

  // Keeps the term for the identifier (not kept yet). May throw bad_alloc
  // before anything is kept.
  void Add(uint8_t position, uint64_t id, BlobTerm* term) {
    if (m_count >= kMostTerms) Clear();
    if ((m_count + 1) * 2 > m_slots.size()) _Grow();
    const uint64_t key = Key(position, id);
    size_t i = Home(key);
    while (m_slots[i].key != 0) i = (i + 1) & m_mask;
    term->AddRef();
    m_slots[i] = Slot{key, term};
    ++m_count;
    m_bytes += term->Value().size;
  }

  void Clear() {
    for (Slot& s : m_slots) {
      if (s.term) s.term->Release();
      s = Slot{};
    }
    m_count = 0;
    m_bytes = 0;
  }

  // Starts an execution on dictionaries whose stamp is `stamp` (0: none).
  // Terms kept from an earlier execution stay only when they were fetched
  // under the same stamp: an identifier names the same term while the stamp
  // holds, and stamps are unique in the process, so no other graph and no
  // reopen, rollback or Clear can match.
  void Resume(uint64_t stamp) {
    if (stamp == 0 || stamp != m_stamp) Clear();
    m_stamp = stamp;
  }

  size_t Size() const { return m_count; }

  // Readies the cache for another execution, keeping its memory: the terms
  // go, the graph's extractor is asked again, and the current block starts
  // over when no term lives in it any more. False when the cache has grown
  // too large to be worth keeping.
  // `stamp` is the dictionaries' stamp now: when it is still the one the
  // execution began under (Resume) and the terms are few, they are kept for
  // the next execution on the same dictionaries.
  bool Recycle(uint64_t stamp) {
    m_asked = false;
    m_extractor = nullptr;
    const bool small =
        m_slots.size() <= kMostKept && m_ids.capacity() <= kMostKept && m_scratch.capacity() <= (64u << 10);
    if (small && stamp != 0 && stamp == m_stamp && m_bytes <= kMostKeptBytes) return true;
    Clear();
    m_stamp = 0;
    if (m_block && !m_block->Restart()) {
      m_block->Drop();
      m_block = nullptr;
    }
    return small;
  }

  // Fetches at once the terms at `position` of n rows that are not kept
  // yet, when the graph extracts many in one call (otherwise TermOf fetches
  // them one by one). May throw bad_alloc.
  // `expected` (at least n) is how many terms the walk will likely want:
  // the table makes room for them at once (up to kMostAhead more: a LIMIT
  // may want few) instead of doubling as they come.
  void Fetch(IGraph* graph, uint8_t position, const IdRow* rows, size_t n, size_t expected) {
    if (n < 2 || !_Extractor(graph)) return;
    m_ids.clear();
    uint64_t last = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t id = rows[i].spo[position];
      // Rows come sorted by subject: repeated subjects are next to each other.
      if (id == 0 || id == kNoId || id == last) continue;
      last = id;
      if (!Find(position, id)) m_ids.push_back(id);
    }
    if (m_ids.size() < 2) return;
    const size_t room = m_count + std::max(m_ids.size(), std::min(expected, kMostAhead));
    while (room * 2 > m_slots.size() && m_slots.size() < 2 * kMostTerms) _Grow();
    _Extract(position, m_ids.data(), m_ids.size());
  }

  // The term of one identifier fetched into the cache through the graph's
  // batch extraction; null when the graph has none (ExtractBlob then).
  BlobTerm* FetchOne(IGraph* graph, uint8_t position, uint64_t id) {
    if (!_Extractor(graph)) return nullptr;
    _Extract(position, &id, 1);
    return Find(position, id);
  }

 private:
  const IExtractMany* _Extractor(IGraph* graph) {
    if (!m_asked && graph) {
      m_asked = true;
      void* p = nullptr;
      if (graph->QueryInterface(IID_IExtractMany, &p) == 0 && p) {
        m_extractor = static_cast<IExtractMany*>(p);
        graph->Release();  // the caller holds the graph for the run
      }
    }
    return m_extractor;
  }

  void _Extract(uint8_t position, const uint64_t* ids, size_t n) {
    // Terms are made as they come, under the dictionaries' locks: a failed
    // allocation is noted there and thrown once they are let go.
    struct Taking {
      TermCache* cache;
      uint8_t position;
      const uint64_t* ids;
      bool outOfMemory;
    } t{this, position, ids, false};
    m_extractor->ExtractMany(
        position, ids, n, m_scratch,
        [](void* c, size_t k, const Blob& term) {
          Taking& t = *static_cast<Taking*>(c);
          if (t.outOfMemory) return;
          const uint64_t id = t.ids[k];
          try {
            t.cache->_Keep(t.position, id, term);
          } catch (const std::bad_alloc&) {
            t.outOfMemory = true;
          }
        },
        &t);
    if (t.outOfMemory) throw std::bad_alloc();
  }

  struct Slot {
    uint64_t key = 0;  // 0: empty (identifier 0 is never kept)
    BlobTerm* term = nullptr;
  };

  // Keeps a term of the value for the identifier unless one is kept; the
  // table has room (one probe finds the slot or the place for it).
  void _Keep(uint8_t position, uint64_t id, const Blob& value) {
    if (m_count >= kMostTerms) Clear();
    if ((m_count + 1) * 2 > m_slots.size()) _Grow();
    const uint64_t key = Key(position, id);
    size_t i = Home(key);
    for (; m_slots[i].key != 0; i = (i + 1) & m_mask)
      if (m_slots[i].key == key) return;
    FetchedTerm* term = FetchedTerm::Make(value, m_block);
    term->AddRef();
    m_slots[i] = Slot{key, term};
    ++m_count;
    m_bytes += value.size;
  }

  static uint64_t Key(uint8_t position, uint64_t id) { return (id << 1) | (position == 1 ? 1u : 0u); }
  size_t Home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> m_shift) & m_mask;
  }

  void _Grow() {
    const size_t n = m_slots.empty() ? 16 : m_slots.size() * 2;
    std::vector<Slot> fresh(n);
    std::swap(fresh, m_slots);
    m_mask = n - 1;
    m_shift = 64;
    for (size_t k = n; k > 1; k >>= 1) --m_shift;
    for (const Slot& s : fresh) {
      if (s.key == 0) continue;
      size_t i = Home(s.key);
      while (m_slots[i].key != 0) i = (i + 1) & m_mask;
      m_slots[i] = s;
    }
  }

  std::vector<Slot> m_slots;
  size_t m_count = 0;
  size_t m_bytes = 0;    // of the kept terms' values
  uint64_t m_stamp = 0;  // the dictionaries' stamp the kept terms were fetched under
  TermBlock* m_block = nullptr;
  bool m_asked = false;
  const IExtractMany* m_extractor = nullptr;
  std::vector<uint64_t> m_ids;
  std::vector<uint8_t> m_scratch;
  size_t m_mask = 0;
  unsigned m_shift = 64;
};

}  // namespace tvr::skiv
