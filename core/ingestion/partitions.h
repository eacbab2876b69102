// partitioning::Partitions: the part of one graph that touches its adjacency
// matrices. It caches the open matrices in N partitions by predicate (p % N),
// applies resolved triples and batches (counting them in the graph header,
// logging them, keeping the optional sp/op wildcard indexes), removes and
// matches by pattern, and feeds the process-wide ingestion queues
// (ingestion_queues.h) with this graph's asynchronous adds.
//
// Counted: by the graph and by every queued item, so it outlives the graph
// while items are still in flight (its destructor waits for them). It never
// calls its owner after the item that needed it has been counted done or
// destroyed (a drain, WaitDrained, ends with the items' destruction).
//
// Locks, in order: the graph lock (held shared by every caller of Apply,
// Remove, Match and by the workers around each run), a partition lock (the
// matrix cache; never held while a matrix is locked), a matrix lock (never
// two at once), then the change-log lock inside the owner's Log* calls. A
// stage lock (the chains being filled for the queues) is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ref_block.h"
#include "tvr/adjacencyMatrix/matrix.h"
#include "tvr/igraph.h"
#include "tvr/threading.h"

namespace tvr {
class GraphHeader;
namespace dictionaries {
class Dictionaries;
}
}  // namespace tvr

namespace tvr::partitioning {

struct QueuedTriple;

// A dictionary worker's memory of terms it resolved lately, so that the
// subject shared by consecutive lines and the objects that recur (classes,
// vocabularies) skip the dictionary (whose lock all workers share).
// Entries name their graph and its identifier generation: a Clear or a
// store rollback starts identifiers again.
class TermCache {
 public:
  TermCache();
  // The identifier of term in owner at generation gen, or 0; slot receives
  // the term's slot for a Put after a miss.
  uint64_t Find(const void* owner, uint64_t gen, const Blob& term, size_t& slot) const;
  void Put(size_t slot, const void* owner, uint64_t gen, const Blob& term, uint64_t id);

 private:
  // Most terms fit in the slot itself: a look-up then reads one place.
  static constexpr size_t kInline = 88;
  struct Slot {
    const void* owner = nullptr;
    uint64_t gen = 0;
    uint64_t id = 0;
    uint32_t type = 0;
    uint32_t size = 0;
    char inl[kInline];
    std::string bytes;  // a longer term
    std::string_view view() const { return size <= kInline ? std::string_view(inl, size) : std::string_view(bytes); }
  };
  static constexpr size_t kSlots = 8192;
  static size_t Index(const Blob& term) { return (term.hash() ^ (term.type * 0x9E3779B1u)) % kSlots; }
  std::vector<Slot> m_slots;
};

// What Partitions needs from the graph that owns it.
class Owner {
 public:
  virtual threading::mutex& GraphMutex() = 0;
  virtual store::Store& GraphStore() = 0;
  virtual GraphHeader& Header() = 0;
  // The graph's triple count (the header record and what Size reads).
  virtual void AddTriples(uint64_t n) = 0;
  virtual void SubtractTriples(uint64_t n) = 0;
  virtual IGraph* Self() = 0;
  // The change log: called under the matrix lock, in the order of the cell
  // changes, so that an undo replays them in reverse.
  virtual void LogTripleAdded(const uint64_t spo[3]) = 0;
  virtual void LogTripleRemoved(const uint64_t spo[3]) = 0;
  // n adds were refused (a full store, a stopped queue, no matrix).
  virtual void OnRefused(int32_t status, uint64_t n) = 0;
  // n adds were refused because the dictionaries refused a term (they say
  // why); called with the graph lock held shared.
  virtual void OnTermRefused(uint64_t n) = 0;
  // A worker finished a run of this graph's items; no lock is held. The
  // owner may run its conditional commit here.
  virtual void AfterRun() = 0;

 protected:
  ~Owner() = default;
};

class Partitions {
 public:
  explicit Partitions(Owner* owner);
  Partitions(const Partitions&) = delete;
  Partitions& operator=(const Partitions&) = delete;

  uint32_t AddRef() { return m_refs.fetch_add(1) + 1; }
  uint32_t Release();
  // n references at once (n > 0).
  uint32_t ReleaseMany(uint32_t n);

  // The matrix of p with a reference for the caller, created in the store
  // when new (the update road); null when it cannot be opened.
  IAdjacencyMatrix* GetAM(uint64_t p);
  // The matrix of p for reading: null when p has no storage (an empty
  // matrix) or cannot be opened. Never creates or writes anything. With a
  // subject s or an object o (0: unbound) also null, without opening it, when
  // p's known box cannot hold a cell of them.
  IAdjacencyMatrix* FindAM(uint64_t p, uint64_t s = 0, uint64_t o = 0);
  // Both keep what they open in the cache, which holds at most about
  // CacheCapacity() matrices: beyond it, one that nobody else holds is
  // released (least recently used first, roughly). A matrix a caller holds
  // is never released under it, and no predicate has two matrix objects.
  size_t CacheCapacity() const { return m_cacheCapacity; }
  // For tests and hosts with unusual predicate counts; at least N.
  void SetCacheCapacity(size_t total);

  // Applies one resolved triple or batch (the graph lock held shared).
  // True when a cell was newly set. A refused update is reported to the
  // owner and answers false.
  bool Apply(EmplaceContext& ctx);

  // The asynchronous road (graph lock held shared): moves ctx into a queue
  // item. The predicate is resolved here; items are handed to the queues in
  // chains. Always true: a later refusal is counted through the owner.
  bool Enqueue(EmplaceContext& ctx, dictionaries::Dictionaries* dicts);
  // Waits (no lock held) while too many of this graph's items are in flight.
  void Throttle();
  // Hands every item still being chained to the queues.
  void Flush();

  uint64_t Remove(const Pattern& pattern, void* context);
  bool Match(const Pattern& pattern, IFindCallback* callback, void* context);
  // Match of pattern (predicate bound) with position `at` (0 or 2) set to
  // each key in turn, in one hold of the matrix lock (keyed_match.cpp).
  bool MatchKeyed(const Pattern& pattern, uint8_t at, const uint64_t* keys, size_t n, IFindCallback* callback,
                  void* context);

  // At every open: max predicate and the wildcard index switches from the
  // property table. False when an index predicate cannot be reserved.
  bool LoadIndexOptions(dictionaries::Dictionaries& dicts);

  // Waits until every item enqueued before the call is done (flushing, then
  // sleeping 10 ms at a time); items enqueued meanwhile are not waited for,
  // so producers that keep adding cannot hold it up. No lock may be held.
  void WaitDrained();
  // An item's share of the drain it was enqueued in (its destructor).
  static constexpr uint8_t kNoDrain = 0xFF;
  void LeaveDrain(uint8_t bucket) {
    if (bucket < 2) m_draining[bucket].fetch_sub(1);
  }
  // An item left the dictionary stage without a worker (discarded).
  void LeftResolving(uint64_t n) { m_resolving.fetch_sub(n); }
  void LeaveDrains(uint32_t in0, uint32_t in1) {
    if (in0) m_draining[0].fetch_sub(in0);
    if (in1) m_draining[1].fetch_sub(in1);
  }
  // The generation of the graph's identifiers, changed by every reopen and
  // rollback (read under the graph lock).
  uint64_t Generation() const { return m_generation.load(); }
  void ReleaseAMs();
  uint64_t CountCached();
  // Calls visit with every partition lock held shared (each once, in
  // partition order) and the open matrices, partition by partition in the
  // cache's order: none is opened or released meanwhile.
  void VisitCached(const std::function<void(const std::vector<std::pair<uint64_t, IAdjacencyMatrix*>>&)>& visit);
  // Identifiers start again at 1 after Clear and a store rollback.
  void ClearPredicateCache();

  uint32_t N() const { return m_n; }
  uint64_t Modifications() const { return m_modifications.load(std::memory_order_relaxed); }
  void AddModifications(uint64_t n) { m_modifications.fetch_add(n, std::memory_order_relaxed); }
  uint64_t MaxPredicate() const { return m_maxPredicate.load(std::memory_order_relaxed); }
  uint64_t Enqueued() const { return m_enqueued.load(); }
  uint64_t Done() const { return m_done.load(); }
  uint64_t SpIndexPredicate() const { return m_spIndex; }
  uint64_t OpIndexPredicate() const { return m_opIndex; }
  // Predicates that reads skipped by their box (statistics and tests).
  uint64_t BoxSkips() const { return m_boxSkips.load(std::memory_order_relaxed); }

  // ---- worker side (ingestion_workers.cpp) ----

  // Resolves the subject and object terms of a run of this graph's items
  // whose datatype belongs to dictionary partition `worker` (all of them
  // with `all`), under the graph lock held shared. Items that cannot be
  // applied are counted done (and refused) and their slot set to null; an
  // item left with an unresolved position travels on to its partition.
  void ResolveRun(QueuedTriple** items, size_t n, TermCache& cache, uint32_t worker, bool all);
  // Applies a run of this graph's items (sorted by predicate) under the
  // graph lock held shared, then counts them done.
  void ApplyRun(QueuedTriple** items, size_t n);
  // A queue refused or discarded n items: they are done, and refused.
  void Dropped(uint64_t n, int32_t status);
  void CountDone(uint64_t n) { m_done.fetch_add(n); }
  Owner* owner() const { return m_owner; }

 private:
  ~Partitions();

  struct Slot {
    IAdjacencyMatrix* m = nullptr;  // counted
    size_t ring = 0;                // its place in Partition::ring
    std::atomic<bool> used{true};   // touched since the clock hand passed
  };
  // Where a matrix's cells may lie (an AM-tree's box, a B-tree matrix's
  // first and last keys), learnt when a reader opens
  // it and forgotten when an updater takes it: a read with a bound subject
  // or object skips the predicates whose box cannot hold the term, without
  // opening them. Written under the partition's exclusive lock; `valid` is
  // also cleared under it shared.
  struct Box {
    uint32_t row_lo = 1, row_hi = 0, col_lo = 1, col_hi = 0;  // inclusive; empty
    std::atomic<bool> valid{false};
  };
  // Fills box from m's head or trees; false when m keeps no usable bounds.
  static bool Learn(IAdjacencyMatrix* m, Box& box);
  // A predicate's slot and box by p / N, so that a read over every
  // predicate finds both without hashing: the maps' elements keep their
  // addresses, and every change of the maps (under the exclusive lock)
  // changes this too. Predicates are dense from 1; those past
  // kDirectEntries per partition are found in the maps alone.
  struct Direct {
    Slot* slot = nullptr;
    Box* box = nullptr;
  };
  static constexpr size_t kDirectEntries = 65536;
  struct Partition {
    threading::mutex lock;
    std::unordered_map<uint64_t, Slot> matrices;
    std::unordered_map<uint64_t, Box> boxes;
    std::vector<Direct> direct;
    std::vector<uint64_t> ring;  // the cached predicates, for the clock hand
    size_t hand = 0;
  };
  // p / N without a division (a read over every predicate makes three per
  // predicate): exact for every p below 2^32.
  uint64_t DivN(uint64_t p) const {
    if (m_nmagic == 0 || (p >> 32) != 0) return p / m_n;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(m_nmagic) * p) >> 64);
  }
  // Under part's lock: the matrix slot and the box of p, or null.
  Slot* SlotOf(Partition& part, uint64_t p) const;
  Box* BoxOf(Partition& part, uint64_t p) const;
  // Under part's exclusive lock: p's entry (null past kDirectEntries).
  Direct* DirectFor(Partition& part, uint64_t p);
  IAdjacencyMatrix* Cached(Partition& part, uint64_t p, bool update);
  // Under part's lock, shared: true when p's known box cannot hold a cell
  // of subject s / object o (0: unbound).
  bool OutsideBox(Partition& part, uint64_t p, uint64_t s, uint64_t o);
  // Under part's exclusive lock: makes room for one more matrix, moving the
  // released ones into gone (released by the caller after the lock).
  void MakeRoom(Partition& part, std::vector<IAdjacencyMatrix*>& gone);
  IAdjacencyMatrix* Open(uint64_t p, bool create, uint64_t s = 0, uint64_t o = 0);
  // A chain being filled for one queue.
  struct Stage {
    threading::mutex lock;
    QueuedTriple* head = nullptr;
    QueuedTriple* tail = nullptr;
    uint32_t count = 0;
  };
  struct CachedPredicate {
    std::string bytes;
    uint32_t type = 0;
    uint64_t id = 0;
  };

  void RaiseMaxPredicate(uint64_t p);
  uint8_t JoinDrain();
  // Items of a generation that is no longer the graph's are refused, never
  // applied: their identifiers name other terms now.
  bool Stale(const QueuedTriple* item, uint64_t gen) const;
  uint64_t ResolvePredicate(EmplaceContext& ctx, dictionaries::Dictionaries* dicts);
  void Stage_(uint32_t queue, QueuedTriple* item, bool dictionary);
  // Sets one cell of m (its lock held exclusively); a refused update is
  // reported to the owner. True when newly set.
  bool SetCell(IAdjacencyMatrix* m, uint64_t s, uint64_t o);
  // The wildcard index triples of the newly set (s, p, o)s, set inline, each
  // index matrix under its own lock.
  void IndexNew(uint64_t p, const std::vector<std::pair<uint64_t, uint64_t>>& so);
  // The candidate predicates of an index: those listed for key's block.
  void ReadIndex(uint64_t index, uint64_t key, std::vector<uint64_t>& out);

  // Counts written per item (references, enqueued, drains) keep cache lines
  // of their own: the workers read the fields beside them for every item.
  alignas(64) std::atomic<uint32_t> m_refs{1};
  alignas(64) Owner* m_owner;
  uint32_t m_n;
  uint64_t m_nmagic = 0;  // 2^64 / N rounded up, for DivN (0: N is 1)
  std::vector<Partition> m_partitions;
  size_t m_cacheCapacity = 0;
  size_t m_partitionCapacity = 0;
  std::vector<Stage> m_dictStages;
  std::vector<Stage> m_matrixStages;
  alignas(64) std::atomic<uint64_t> m_enqueued{0};
  alignas(64) std::atomic<uint64_t> m_done{0};
  // Items enqueued that still wait for a dictionary worker (Throttle).
  alignas(64) std::atomic<uint64_t> m_resolving{0};
  std::atomic<uint64_t> m_modifications{0};
  std::atomic<uint64_t> m_maxPredicate{0};
  std::atomic<uint64_t> m_boxSkips{0};
  std::atomic<uint64_t> m_generation{0};  // identifiers started again
  // Drains: items count in the bucket of the epoch they were enqueued in;
  // a waiter moves the epoch on and waits for its old bucket to empty.
  // Waiters take turns (m_drainLock), so a bucket is reused only once the
  // previous wait on it has ended.
  alignas(64) threading::mutex m_drainLock;
  std::atomic<uint64_t> m_drainEpoch{0};
  std::atomic<uint64_t> m_draining[2] = {0, 0};
  // Written at open under the graph lock held exclusively.
  uint64_t m_spIndex = 0;
  uint64_t m_opIndex = 0;
  // The items' memory: many queued triples to one allocation, each block
  // freed by its last item (items hold a reference on this, so the current
  // block goes in the destructor, after them all).
  alignas(64) threading::mutex m_itemLock;
  RefBlockMaker m_items{64 * 1024};
  threading::mutex m_predicateLock;
  std::vector<CachedPredicate> m_predicates;  // direct-mapped by hash
};

}  // namespace tvr::partitioning
