#include "core/ingestion/partitions.h"

#include <algorithm>
#include <cstring>

#include "core/adjacencyMatrix/amtree/amtree.h"
#include "core/adjacencyMatrix/btree/am_btree.h"
#include "core/adjacencyMatrix/open_existing.h"
#include "core/ingestion/ingestion_queues.h"
#include "tvr/dictionaries.h"
#include "tvr/result.h"
#include "tvr/settings.h"

namespace tvr::partitioning {

namespace {

// Items handed to a queue at once; a chain shorter than this waits for
// more, for a flush (Steady, WaitDrained) or for an idle worker.
constexpr uint32_t kChain = 1024;
// A producer waits while more of its graph's items than this are in flight
// (about 100 MB of queued terms).
constexpr uint64_t kMaxInFlight = 256 * 1024;
// Items of a graph waiting for their terms: few enough that an item is still
// in cache when its dictionary worker reaches it. The matrix stage keeps the
// larger allowance above, so that a busy predicate does not hold producers.
constexpr uint64_t kMaxResolving = 32 * 1024;
constexpr size_t kPredicateCache = 64;
constexpr int32_t kRefused = E_FAIL;
// Open matrices kept per graph: a few MiB, however many predicates the
// graph has (each holds its data space's chunk cache and its own pages).
// Loads over tens of thousands of predicates reopen what falls out: 8,192
// keeps the busy ones of a Zipf-shaped load open.
constexpr size_t kMatrixCache = 8192;

// 0 stands for no identifier and kUnresolvedId for a term still to be looked up; neither may be
// used as a matrix coordinate.
bool Resolved(uint64_t id) { return id != 0 && id != kUnresolvedId; }

// Generations are unique in the process: a Partitions made at the address
// of a freed one never matches the cache entries of its predecessor.
std::atomic<uint64_t> g_generations{0};

}  // namespace

Partitions::Partitions(Owner* owner)
    : m_owner(owner),
      m_n(Settings::single().N()),
      m_partitions(m_n),
      m_dictStages(m_n),
      m_matrixStages(m_n),
      m_predicates(kPredicateCache) {
  m_generation.store(g_generations.fetch_add(1) + 1);
  m_nmagic = m_n > 1 ? UINT64_MAX / m_n + 1 : 0;
  SetCacheCapacity(kMatrixCache);
  Settings::single().Register(this);
}

Partitions::~Partitions() {
  Settings::single().Unregister(this);
  // Every item holds a reference, so none is left; the cache may be.
  ReleaseAMs();
}

uint32_t Partitions::Release() { return ReleaseMany(1); }

uint32_t Partitions::ReleaseMany(uint32_t k) {
  const uint32_t n = m_refs.fetch_sub(k) - k;
  if (n == 0) delete this;
  return n;
}

// Only ever raises the value. A failed exchange reloads cur, so with p = 7 and another thread
// going from 5 to 9, cur becomes 9 and the loop ends without writing.
void Partitions::RaiseMaxPredicate(uint64_t p) {
  uint64_t cur = m_maxPredicate.load(std::memory_order_relaxed);
  while (cur < p && !m_maxPredicate.compare_exchange_weak(cur, p, std::memory_order_relaxed)) {
  }
}

IAdjacencyMatrix* Partitions::GetAM(uint64_t p) { return Open(p, true); }

IAdjacencyMatrix* Partitions::FindAM(uint64_t p, uint64_t s, uint64_t o) { return Open(p, false, s, o); }

void Partitions::SetCacheCapacity(size_t total) {
  if (total < m_n) total = m_n;
  m_cacheCapacity = total;
  m_partitionCapacity = (total + m_n - 1) / m_n;
}

auto Partitions::SlotOf(Partition& part, uint64_t p) const -> Slot* {
  const uint64_t i = DivN(p);
  if (i < kDirectEntries) return i < part.direct.size() ? part.direct[i].slot : nullptr;
  auto it = part.matrices.find(p);
  return it == part.matrices.end() ? nullptr : &it->second;
}

auto Partitions::BoxOf(Partition& part, uint64_t p) const -> Box* {
  const uint64_t i = DivN(p);
  if (i < kDirectEntries) return i < part.direct.size() ? part.direct[i].box : nullptr;
  auto it = part.boxes.find(p);
  return it == part.boxes.end() ? nullptr : &it->second;
}

auto Partitions::DirectFor(Partition& part, uint64_t p) -> Direct* {
  const uint64_t i = DivN(p);
  if (i >= kDirectEntries) return nullptr;
  if (i >= part.direct.size()) part.direct.resize(i + 1);
  return &part.direct[i];
}

IAdjacencyMatrix* Partitions::Cached(Partition& part, uint64_t p, bool update) {
  Slot* found = SlotOf(part, p);
  if (found == nullptr) return nullptr;
  if (update) {
    // The updater may grow the box: forget it before any cell changes.
    if (Box* box = BoxOf(part, p)) box->valid.store(false);
  }
  Slot& slot = *found;
  if (!slot.used.load(std::memory_order_relaxed)) slot.used.store(true, std::memory_order_relaxed);
  slot.m->AddRef();
  return slot.m;
}

void Partitions::MakeRoom(Partition& part, std::vector<IAdjacencyMatrix*>& gone) {
  // A clock over the partition's ring: one pass clears the marks, a second
  // finds an unmarked matrix. References are only taken under this
  // partition's lock, so a count of 1 (the cache's) cannot grow meanwhile.
  size_t steps = 2 * part.ring.size() + 1;
  while (part.matrices.size() >= m_partitionCapacity && !part.ring.empty() && steps-- > 0) {
    if (part.hand >= part.ring.size()) part.hand = 0;
    const uint64_t q = part.ring[part.hand];
    Slot& slot = part.matrices.find(q)->second;
    if (slot.m->RefCount() > 1) {
      ++part.hand;  // held by a caller: it stays
      continue;
    }
    if (slot.used.load(std::memory_order_relaxed)) {
      slot.used.store(false, std::memory_order_relaxed);
      ++part.hand;
      continue;
    }
    gone.push_back(slot.m);
    const size_t at = slot.ring;
    if (Direct* d = DirectFor(part, q)) d->slot = nullptr;
    part.matrices.erase(q);
    part.ring[at] = part.ring.back();
    part.ring.pop_back();
    if (at < part.ring.size()) part.matrices.find(part.ring[at])->second.ring = at;
  }
}

IAdjacencyMatrix* Partitions::Open(uint64_t p, bool create, uint64_t s, uint64_t o) {
  Partition& part = m_partitions[p - DivN(p) * m_n];
  {
    // One hold of the partition for the box test and the cache.
    threading::shared_lock<threading::mutex> hold(part.lock);
    if ((s || o) && OutsideBox(part, p, s, o)) return nullptr;
    if (IAdjacencyMatrix* m = Cached(part, p, create)) return m;
  }
  std::vector<IAdjacencyMatrix*> gone;
  IAdjacencyMatrix* m = nullptr;
  {
    threading::unique_lock<threading::mutex> hold(part.lock);
    m = Cached(part, p, create);
    if (!m) {
      store::Store& st = m_owner->GraphStore();
      const bool btree = m_owner->Header().UsesBtree();
      if (create) {
        m = btree ? OpenOrCreateAMBTree(st, p) : OpenOrCreateAM(st, p);
      } else {
        bool absent = false;
        m = btree ? OpenExistingAMBTree(st, p, absent) : OpenExistingAM(st, p, absent);
      }
      if (m) {
        if (!create) {
          Box& box = part.boxes[p];
          box.valid.store(Learn(m, box));
          if (Direct* d = DirectFor(part, p)) d->box = &box;
        } else if (Box* box = BoxOf(part, p)) {
          box->valid.store(false);
        }
        MakeRoom(part, gone);
        auto [it, fresh] = part.matrices.try_emplace(p);
        (void)fresh;
        if (Direct* d = DirectFor(part, p)) d->slot = &it->second;
        it->second.m = m;  // the cache keeps the creation reference
        it->second.ring = part.ring.size();
        part.ring.push_back(p);
        m->AddRef();
      }
    }
  }
  for (IAdjacencyMatrix* old : gone) old->Release();
  return m;
}

bool Partitions::Learn(IAdjacencyMatrix* m, Box& box) {
  box.row_lo = box.col_lo = 1;
  box.row_hi = box.col_hi = 0;  // empty
  if (auto* tree = dynamic_cast<amtree::AMtree<4>*>(m)) {
    if (!tree->Sound()) return false;
    const uint64_t side = tree->pages().side();
    if (side == 0) return true;
    const uint32_t r = tree->pages().row0(), c = tree->pages().col0();
    box.row_lo = r;
    box.row_hi = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r} + side - 1, 0xFFFFFFFFu));
    box.col_lo = c;
    box.col_hi = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{c} + side - 1, 0xFFFFFFFFu));
    return true;
  }
  if (auto* tree = dynamic_cast<AMBTree*>(m)) {
    if (tree->Count() == 0) return true;
    return tree->Bounds(box.row_lo, box.row_hi, box.col_lo, box.col_hi);
  }
  return false;
}

bool Partitions::OutsideBox(Partition& part, uint64_t p, uint64_t s, uint64_t o) {
  const Box* found = BoxOf(part, p);
  if (found == nullptr || !found->valid.load()) return false;
  const Box& b = *found;
  // Only the low 32 bits of identifiers are stored (and compared).
  auto outside = [](uint64_t id, uint32_t lo, uint32_t hi) {
    const uint32_t v = static_cast<uint32_t>(id);
    return id != 0 && (v < lo || v > hi);
  };
  const bool empty = b.row_lo > b.row_hi;
  if (!empty && !outside(s, b.row_lo, b.row_hi) && !outside(o, b.col_lo, b.col_hi)) return false;
  m_boxSkips.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Partitions::ReleaseAMs() {
  for (Partition& part : m_partitions) {
    std::vector<IAdjacencyMatrix*> gone;
    {
      threading::unique_lock<threading::mutex> hold(part.lock);
      gone.reserve(part.matrices.size());
      for (auto& [p, slot] : part.matrices) gone.push_back(slot.m);
      part.matrices.clear();
      for (Direct& d : part.direct) d.slot = nullptr;
      part.ring.clear();
      part.hand = 0;
    }
    for (IAdjacencyMatrix* m : gone) m->Release();
  }
}

uint64_t Partitions::CountCached() {
  uint64_t n = 0;
  for (Partition& part : m_partitions) {
    threading::shared_lock<threading::mutex> hold(part.lock);
    n += part.matrices.size();
  }
  return n;
}

void Partitions::VisitCached(
    const std::function<void(const std::vector<std::pair<uint64_t, IAdjacencyMatrix*>>&)>& visit) {
  std::vector<std::pair<uint64_t, IAdjacencyMatrix*>> open;
  for (Partition& part : m_partitions) {
    part.lock.lock_shared();
    for (const auto& [p, slot] : part.matrices) open.emplace_back(p, slot.m);
  }
  visit(open);
  for (Partition& part : m_partitions) part.lock.unlock_shared();
}

// Set answers false both for a cell that was already set and for a refused update; only a moved
// failure counter tells them apart. The exclusive matrix lock keeps another thread's failure out
// of the comparison.
bool Partitions::SetCell(IAdjacencyMatrix* m, uint64_t s, uint64_t o) {
  const uint64_t failures = m->Failures();
  if (m->Set(static_cast<uint32_t>(s), static_cast<uint32_t>(o))) return true;
  if (m->Failures() != failures) m_owner->OnRefused(m->LastFailure(), 1);
  return false;
}

// Both branches follow the same order: cells, triple count and log under the matrix lock, then the
// lock and reference are given up, then IndexNew. IndexNew locks an index matrix, so calling it
// earlier would hold two matrix locks at once.
bool Partitions::Apply(EmplaceContext& ctx) {
  if (ctx.flags & EMPLACE_BATCH) {
    TripleBatch* batch = ctx.batch.get();
    if (!batch || batch->predicate == 0) return false;
    const uint64_t p = batch->predicate;
    RaiseMaxPredicate(p);
    IAdjacencyMatrix* m = GetAM(p);
    if (!m) {
      m_owner->OnRefused(kRefused, batch->pairs.size());
      return false;
    }
    // isNew runs parallel to pairs and is read for every pair below, so it must be at least as
    // long.
    if (batch->isNew.size() < batch->pairs.size()) batch->isNew.resize(batch->pairs.size());
    std::vector<std::pair<uint64_t, uint64_t>> fresh;
    uint64_t n = 0;
    {
      threading::unique_lock<threading::mutex> hold(*m->GetLock());
      const uint64_t failures = m->Failures();
      n = m->SetMany(*batch);
      if (n) {
        m_owner->AddTriples(n);
        fresh.reserve(n);
        for (size_t i = 0; i < batch->pairs.size(); ++i) {
          if (!batch->isNew[i]) continue;
          const uint64_t spo[3] = {batch->pairs[i].first, p, batch->pairs[i].second};
          m_owner->LogTripleAdded(spo);
          fresh.push_back(batch->pairs[i]);
        }
      }
      // Part of a batch can be refused while the rest is set. If the counter goes from 3 to 5, two
      // refusals are reported, and the answer is still true when n is above 0.
      if (m->Failures() != failures) m_owner->OnRefused(m->LastFailure(), m->Failures() - failures);
    }
    m->Release();
    if (n) {
      AddModifications(n);
      IndexNew(p, fresh);
    }
    return n > 0;
  }
  const uint64_t s = ctx.id[0], p = ctx.id[1], o = ctx.id[2];
  if (!Resolved(s) || !Resolved(p) || !Resolved(o)) return false;
  RaiseMaxPredicate(p);
  IAdjacencyMatrix* m = GetAM(p);
  if (!m) {
    m_owner->OnRefused(kRefused, 1);
    return false;
  }
  bool newly;
  {
    threading::unique_lock<threading::mutex> hold(*m->GetLock());
    newly = SetCell(m, s, o);
    if (newly) {
      m_owner->AddTriples(1);
      const uint64_t spo[3] = {s, p, o};
      m_owner->LogTripleAdded(spo);
    }
  }
  m->Release();
  if (newly) {
    AddModifications(1);
    // The test spares building a one-element vector per triple when no index is on.
    if (m_spIndex || m_opIndex) IndexNew(p, {{s, o}});
  }
  return newly;
}

// Records in each enabled index that predicate p occurs with a block of 65536 identifiers. Subject
// 200000 gives key 200000 >> 16 = 3, so cell (3, p) is set in the sp index. The index predicates
// themselves are left out, or the indexes would index their own cells. A surplus entry only costs
// Match one more matrix to look at, but a missing one would hide triples.
void Partitions::IndexNew(uint64_t p, const std::vector<std::pair<uint64_t, uint64_t>>& so) {
  if (so.empty() || p == m_spIndex || p == m_opIndex) return;
  for (int side = 0; side < 2; ++side) {
    const uint64_t index = side == 0 ? m_spIndex : m_opIndex;
    if (!index) continue;
    // Block 0 cannot be a key (0 is "any"); Match scans every predicate
    // for such terms instead.
    std::vector<uint64_t> keys;
    keys.reserve(so.size());
    for (auto& [s, o] : so) {
      const uint64_t key = (side == 0 ? s : o) >> 16;
      if (key) keys.push_back(key);
    }
    if (keys.empty()) continue;
    // Many terms share a block: identifiers 65536 to 131071 all give key 1 and need one cell.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // LoadIndexOptions reads the maximum before it reserves the index predicates, so one of them
    // may still lie above it here.
    RaiseMaxPredicate(index);
    IAdjacencyMatrix* m = GetAM(index);
    if (!m) {
      m_owner->OnRefused(kRefused, keys.size());
      continue;
    }
    uint64_t added = 0;
    {
      threading::unique_lock<threading::mutex> hold(*m->GetLock());
      // A cell already set answers false, so an index entry is added to the triple count only
      // once.
      for (uint64_t key : keys) added += SetCell(m, key, p) ? 1 : 0;
      if (added) m_owner->AddTriples(added);
    }
    m->Release();
    AddModifications(added);
  }
}

// ---- the asynchronous road ----

uint64_t Partitions::ResolvePredicate(EmplaceContext& ctx, dictionaries::Dictionaries* dicts) {
  if (ctx.id[1] != kUnresolvedId) return ctx.id[1];
  const Blob& term = ctx.term[1];
  // Hash and type only choose the slot; the full comparison below keeps two predicates that share
  // it apart. The reference stays good without the lock because the vector is never resized.
  CachedPredicate& slot = m_predicates[(term.hash() ^ term.type) % kPredicateCache];
  {
    threading::unique_lock<threading::mutex> hold(m_predicateLock);
    if (slot.id && slot.type == term.type && slot.bytes == term.str()) {
      ctx.id[1] = slot.id;
      return slot.id;
    }
  }
  // The dictionary is asked without the cache lock, so a slow lookup does not stop producers whose
  // predicates are cached.
  const uint64_t id = dicts->GetIdCached(1, ctx);
  // A refusal is not remembered, so the term is tried again next time.
  if (Resolved(id)) {
    threading::unique_lock<threading::mutex> hold(m_predicateLock);
    slot.bytes.assign(term.str());
    slot.type = term.type;
    slot.id = id;
  }
  return id;
}

TermCache::TermCache() : m_slots(kSlots) {}

uint64_t TermCache::Find(const void* owner, uint64_t gen, const Blob& term, size_t& slot) const {
  slot = Index(term);
  const Slot& s = m_slots[slot];
  if (s.owner == owner && s.gen == gen && s.type == term.type && s.size == term.size && s.view() == term.str())
    return s.id;
  return 0;
}

void TermCache::Put(size_t slot, const void* owner, uint64_t gen, const Blob& term, uint64_t id) {
  Slot& s = m_slots[slot % kSlots];
  s.owner = owner;
  s.gen = gen;
  s.type = term.type;
  s.id = id;
  s.size = term.size;
  if (term.size <= kInline) {
    if (term.size) std::memcpy(s.inl, term.data, term.size);
  } else {
    s.bytes.assign(term.str());
  }
}

void Partitions::ClearPredicateCache() {
  m_generation.store(g_generations.fetch_add(1) + 1);
  for (Partition& part : m_partitions) {
    threading::unique_lock<threading::mutex> hold(part.lock);
    part.boxes.clear();  // the store may hold other cells now
    for (Direct& d : part.direct) d.box = nullptr;
  }
  threading::unique_lock<threading::mutex> hold(m_predicateLock);
  for (CachedPredicate& c : m_predicates) c = CachedPredicate{};
}

bool Partitions::Enqueue(EmplaceContext& ctx, dictionaries::Dictionaries* dicts) {
  Settings& settings = Settings::single();
  if (!settings.Running()) settings.Start();
  const bool batch = (ctx.flags & EMPLACE_BATCH) != 0;
  uint64_t p;
  if (batch) {
    p = ctx.batch ? ctx.batch->predicate : 0;
  } else {
    p = ResolvePredicate(ctx, dicts);
  }
  if (!Resolved(p)) {
    // Nothing to queue (a refused or unstorable predicate), but Add_async
    // answers true on this road: the refusal is counted.
    m_owner->OnTermRefused(1);
    return true;
  }
  // The caller's views die with it: their bytes are copied behind the item.
  size_t view_bytes = 0;
  for (const Blob& b : ctx.term)
    if (b.data && !b.owned) view_bytes += b.size;
  const size_t need = sizeof(QueuedTriple) + view_bytes;
  RefBlock* block = nullptr;
  void* memory;
  {
    threading::unique_lock<threading::mutex> hold(m_itemLock);
    memory = m_items.Take(need, block);
  }
  if (!memory) memory = ::operator new(need);
  auto* item = new (memory) QueuedTriple(this, batch ? nullptr : dicts);
  item->block = block;
  item->ctx = std::move(ctx);
  uint8_t* kept = item->Trailing();
  for (Blob& b : item->ctx.term) {
    if (!b.data || b.owned) continue;
    if (b.size) std::memcpy(kept, b.data, b.size);
    b.data = kept;
    kept += b.size;
  }
  item->ctx.id[1] = p;
  // The caller holds the graph lock shared: the predicate (and any
  // identifier the caller brought) belongs to this generation.
  item->generation = m_generation.load();
  item->drain = JoinDrain();
  RaiseMaxPredicate(p);
  m_enqueued.fetch_add(1);
  if (batch) {
    Stage_(static_cast<uint32_t>(p % m_n), item, false);
  } else {
    // Terms are resolved in the partition of their datatype, so that each
    // typed dictionary (one lock for all its adds) is fed by one worker.
    const EmplaceContext& c = item->ctx;
    if (c.id[0] == kUnresolvedId || c.id[2] == kUnresolvedId) {
      item->resolving = true;
      m_resolving.fetch_add(1);
    }
    if (c.id[0] == kUnresolvedId)
      Stage_(c.term[0].type % m_n, item, true);
    else if (c.id[2] == kUnresolvedId)
      Stage_(c.term[2].type % m_n, item, true);
    else
      Stage_(static_cast<uint32_t>(p % m_n), item, false);
  }
  return true;
}

void Partitions::Stage_(uint32_t queue, QueuedTriple* item, bool dictionary) {
  Stage& st = (dictionary ? m_dictStages : m_matrixStages)[queue];
  QueuedTriple *head = nullptr, *tail = nullptr;
  {
    threading::unique_lock<threading::mutex> hold(st.lock);
    if (st.tail)
      st.tail->next = item;
    else
      st.head = item;
    st.tail = item;
    // The first 1023 items return here; the 1024th takes the whole chain out, leaving an empty
    // stage for the next producer. The queue is called after the stage lock is released.
    if (++st.count < kChain) return;
    head = st.head;
    tail = st.tail;
    st.head = st.tail = nullptr;
    st.count = 0;
  }
  Settings& settings = Settings::single();
  bool put = dictionary ? settings.PutDictionary(queue, head, tail) : settings.PutMatrix(queue, head, tail);
  // A refused chain gets one more try after a restart; failing that, its items are counted as
  // refused and freed.
  if (!put && settings.Start()) {
    put = dictionary ? settings.PutDictionary(queue, head, tail) : settings.PutMatrix(queue, head, tail);
  }
  if (put) return;
  uint64_t n = 0;
  for (QueuedTriple* t = head; t; t = static_cast<QueuedTriple*>(t->next)) ++n;
  Dropped(n, QueuedTriple::kDiscarded);
  FreeChain(head);
}

// Takes chains of any length, visiting each stage once. An item staged behind this pass stays
// there until the next flush or a full chain.
void Partitions::Flush() {
  Settings& settings = Settings::single();
  for (int family = 0; family < 2; ++family) {
    std::vector<Stage>& stages = family == 0 ? m_dictStages : m_matrixStages;
    for (uint32_t q = 0; q < m_n; ++q) {
      QueuedTriple *head = nullptr, *tail = nullptr;
      uint64_t n;
      {
        threading::unique_lock<threading::mutex> hold(stages[q].lock);
        head = stages[q].head;
        tail = stages[q].tail;
        n = stages[q].count;
        stages[q].head = stages[q].tail = nullptr;
        stages[q].count = 0;
      }
      if (!head) continue;
      bool put = family == 0 ? settings.PutDictionary(q, head, tail) : settings.PutMatrix(q, head, tail);
      if (!put && settings.Start()) {
        put = family == 0 ? settings.PutDictionary(q, head, tail) : settings.PutMatrix(q, head, tail);
      }
      if (put) continue;
      Dropped(n, QueuedTriple::kDiscarded);
      FreeChain(head);
    }
  }
}

void Partitions::Throttle() {
  while (m_enqueued.load() - m_done.load() > kMaxInFlight || m_resolving.load() > kMaxResolving) {
    // Items staged in chains not yet full count too: they go on now, or a
    // producer could wait for items that no worker has been given.
    Flush();
    threading::sleep_for(1000000);
  }
}

uint8_t Partitions::JoinDrain() {
  // Counted in the bucket of the epoch read, unless a waiter moved the epoch
  // on meanwhile (it may have looked at the bucket already): then again.
  for (;;) {
    const uint64_t epoch = m_drainEpoch.load();
    const uint8_t bucket = static_cast<uint8_t>(epoch & 1);
    m_draining[bucket].fetch_add(1);
    if (m_drainEpoch.load() == epoch) return bucket;
    m_draining[bucket].fetch_sub(1);
  }
}

void Partitions::WaitDrained() {
  // A ticket, not a quiet moment: done == enqueued may never hold while
  // producers keep adding.
  threading::unique_lock<threading::mutex> turn(m_drainLock);
  const uint8_t bucket = static_cast<uint8_t>(m_drainEpoch.fetch_add(1) & 1);
  Flush();
  while (m_draining[bucket].load() != 0) {
    threading::sleep_for(10000000);
    Flush();  // an item staged meanwhile must not be waited for forever
  }
}

bool Partitions::Stale(const QueuedTriple* item, uint64_t gen) const { return item->generation != gen; }

// The refusal is reported first: once the items count as done, the owner may be gone.
void Partitions::Dropped(uint64_t n, int32_t status) {
  m_owner->OnRefused(status, n);
  m_done.fetch_add(n);
}

// ---- worker side ----

void Partitions::ResolveRun(QueuedTriple** items, size_t n, TermCache& cache, uint32_t worker, bool all) {
  uint64_t finished = 0, refused = 0, stale = 0, dictionaryOnly = 0;
  // Finished items go last: a drain ends when they are destroyed, and then
  // the graph (and with its last item this Partitions) may go at once.
  std::vector<QueuedTriple*> gone;
  {
    threading::shared_lock<threading::mutex> hold(m_owner->GraphMutex());
    store::ReadScope reading(m_owner->GraphStore());  // one per run, not per item
    // Nothing commits or rolls back under the graph lock held shared.
    store::StablePages pages;
    const uint64_t gen = m_generation.load();
    // The last term resolved at each position, with its identifier: the
    // triples of one subject mostly come one after the other, and comparing
    // with the one before costs less than hashing into the cache.
    const Blob* last[3] = {nullptr, nullptr, nullptr};
    uint64_t lastId[3] = {0, 0, 0};
    auto same = [](const Blob& a, const Blob& b) {
      return a.type == b.type && a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
    };
    for (size_t i = 0; i < n; ++i) {
      QueuedTriple* item = items[i];
      EmplaceContext& ctx = item->ctx;
      if (Stale(item, gen)) {
        ++stale;
        ++finished;
        items[i] = nullptr;
        gone.push_back(item);
        continue;
      }
      for (int pos = 0; pos < 3; pos += 2) {
        if (ctx.id[pos] != kUnresolvedId) continue;
        if (!all && ctx.term[pos].type % m_n != worker) continue;  // another partition's
        if (last[pos] && same(*last[pos], ctx.term[pos])) {
          ctx.id[pos] = lastId[pos];
          continue;
        }
        size_t slot = 0;
        uint64_t id = cache.Find(this, gen, ctx.term[pos], slot);
        if (id) {
          ctx.id[pos] = id;
        } else {
          id = item->dicts->GetIdCached(static_cast<int8_t>(pos), ctx);
          if (Resolved(id)) cache.Put(slot, this, gen, ctx.term[pos], id);
        }
        if (Resolved(id)) {
          last[pos] = &ctx.term[pos];
          lastId[pos] = id;
        }
      }
      if (ctx.id[0] == kUnresolvedId || ctx.id[2] == kUnresolvedId) {
        if (ctx.id[0] != 0 && ctx.id[2] != 0) continue;  // travels on to its partition
      }
      const bool ok = Resolved(ctx.id[0]) && Resolved(ctx.id[2]);
      const bool dictOnly = (ctx.flags & EMPLACE_DICTIONARY_ONLY) != 0;
      if (ok && !dictOnly) continue;
      if (!ok) ++refused;
      if (dictOnly) ++dictionaryOnly;
      ++finished;
      items[i] = nullptr;
      gone.push_back(item);
    }
    if (refused) m_owner->OnTermRefused(refused);
    if (stale) m_owner->OnRefused(kRefused, stale);
  }
  // Items whose terms are all resolved (or that are finished) leave the
  // dictionary stage; the others travel on to another dictionary worker.
  uint64_t left = 0;
  for (QueuedTriple* item : gone) left += item->LeaveResolving();
  for (size_t i = 0; i < n; ++i) {
    QueuedTriple* item = items[i];
    if (item && item->ctx.id[0] != kUnresolvedId && item->ctx.id[2] != kUnresolvedId) left += item->LeaveResolving();
  }
  if (left) m_resolving.fetch_sub(left);
  if (dictionaryOnly) AddModifications(dictionaryOnly);
  if (finished) m_done.fetch_add(finished);
  FreeItems(gone.data(), gone.size());  // nothing of this after
}

void Partitions::ApplyRun(QueuedTriple** items, size_t n) {
  {
    threading::shared_lock<threading::mutex> hold(m_owner->GraphMutex());
    store::ReadScope reading(m_owner->GraphStore());  // one per run, not per item
    // Resolved before a Clear or a rollback that ran since: refused.
    const uint64_t gen = m_generation.load();
    uint64_t stale = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!Stale(items[k], gen)) continue;
      items[k]->ctx.flags |= EMPLACE_SKIP;
      ++stale;
    }
    if (stale) m_owner->OnRefused(kRefused, stale);
    std::vector<std::pair<uint64_t, uint64_t>> fresh;
    size_t i = 0;
    while (i < n) {
      EmplaceContext& first = items[i]->ctx;
      if (first.flags & EMPLACE_SKIP) {
        ++i;
        continue;
      }
      if (first.flags & (EMPLACE_BATCH | EMPLACE_DICTIONARY_ONLY)) {
        if (!(first.flags & EMPLACE_DICTIONARY_ONLY)) Apply(first);
        ++i;
        continue;
      }
      const uint64_t p = first.id[1];
      size_t j = i + 1;
      while (j < n && items[j]->ctx.id[1] == p &&
             !(items[j]->ctx.flags & (EMPLACE_BATCH | EMPLACE_DICTIONARY_ONLY | EMPLACE_SKIP)))
        ++j;
      IAdjacencyMatrix* m = GetAM(p);
      if (!m) {
        m_owner->OnRefused(kRefused, j - i);
        i = j;
        continue;
      }
      fresh.clear();
      {
        threading::unique_lock<threading::mutex> mhold(*m->GetLock());
        for (size_t k = i; k < j; ++k) {
          const uint64_t* id = items[k]->ctx.id;
          if (!SetCell(m, id[0], id[2])) continue;
          m_owner->LogTripleAdded(id);
          fresh.emplace_back(id[0], id[2]);
        }
        if (!fresh.empty()) m_owner->AddTriples(fresh.size());
      }
      m->Release();
      if (!fresh.empty()) {
        AddModifications(fresh.size());
        IndexNew(p, fresh);
      }
      i = j;
    }
  }
  // Before the items are counted done: the owner is alive until then.
  m_owner->AfterRun();
  m_done.fetch_add(n);
}

}  // namespace tvr::partitioning
