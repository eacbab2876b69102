#include "core/graph/basic_graph.h"

#include <algorithm>
#include <cstdio>

#include "core/commit/commit_worker.h"
#include "tvr/result.h"

namespace tvr {

namespace {
constexpr int32_t kRefused = E_FAIL;

// Kinds that are never stored: a 0 identifier for them is not a refusal.
bool Storable(const Blob& term) { return term.type != 3 && term.type != 7; }
}  // namespace

// The partitions and dictionaries receive this while later members are not yet built, so their
// constructors may keep the pointer but not call back through it.
BasicGraph::BasicGraph()
    : m_partitions(new partitioning::Partitions(this)),
      m_dicts(this),
      m_model(GenericSettings::single().transaction_model) {
  m_logger.Bind(this, this);
}

bool BasicGraph::Init(const char* path, GenericSettings::Mode mode) {
  m_mode = mode;
  m_path = path ? path : "";
  m_commitMark.store(0);
  // A copy-on-write store never writes its files, so its lazy commits would
  // find nothing to do: only a graph that can commit gets a worker thread.
  if (mode != GenericSettings::Volatile && mode != GenericSettings::CopyOnWrite) {
    threading::unique_lock<threading::mutex> hold(m_lock);
    m_worker = new CommitWorker(this);
    m_worker->AddRef();  // the graph's, until Detach
    threading::pool::AddMoreTask(m_worker, 1);
  }
  return Reopen(false);
}

bool BasicGraph::Attach(const store::Store& store) {
  threading::unique_lock<threading::mutex> hold(m_lock);
  m_store = store;
  // GraphHeader::Open would initialise a missing header.
  if (m_store.IsNull() || m_store.Open(GraphHeader::Id()).IsNull() || !AttachLocked()) {
    m_store = store::Store();
    return false;
  }
  return true;
}

BasicGraph::~BasicGraph() {
  if (m_worker) {
    m_worker->Detach();
    m_worker = nullptr;
  }
  EndOpenTransactions();
  Steady();
  {
    threading::unique_lock<threading::mutex> hold(m_lock);
    CloseLocked(false, nullptr);
  }
  m_partitions->Release();
}

int32_t BasicGraph::QueryInterface(const GUID& iid, void** out) {
  if (out && iid == IID_IGraphRefusals) {
    *out = static_cast<IGraphRefusals*>(this);
    AddRef();
    return 0;
  }
  if (out && iid == IID_IKeyedFind) {
    *out = static_cast<IKeyedFind*>(this);
    AddRef();
    return 0;
  }
  if (out && iid == IID_IExtractMany) {
    *out = static_cast<IExtractMany*>(this);
    AddRef();
    return 0;
  }
  return IGraph::QueryInterface(iid, out);
}

// ---- open and close ----

bool BasicGraph::OpenLocked() {
  std::string path = m_path;
  if (path.empty() && !m_store.IsNull() && m_store.GetStoreFileName()) path = m_store.GetStoreFileName();
  m_store = store::Store();
  GenericSettings::ConfigureStore(m_store, static_cast<GenericSettings::Mode>(m_mode));
  if (m_store.Init(path.c_str(), GenericSettings::single().store_size, 0, 0) != 0) {
    m_store = store::Store();
    return false;
  }
  // A new generation of identifiers: queued items resolved before are refused.
  m_partitions->ClearPredicateCache();
  if (!AttachLocked()) {
    m_store.Close();
    return false;
  }
  m_logger.Notify(NOTIFY_OPEN);
  return true;
}

void BasicGraph::CloseLocked(bool drop, bool* drop_failed) {
  m_open.store(false);
  m_size.store(0);
  m_header.Close();
  m_partitions->ReleaseAMs();
  m_dicts.Close();
  if (drop && !m_store.IsNull() && m_store.GetStoreFileName()) {
    if (m_store.DropStore() != 0) {
      if (drop_failed) *drop_failed = true;
      // Refused before anything went (another handle holds the store): the
      // store stays open for the caller to take up again.
      if (!m_store.IsNull()) return;
    }
  }
  if (!m_store.IsNull()) m_store.Close();
  if (drop) m_logger.Notify(NOTIFY_DROP);
  m_logger.Notify(NOTIFY_CLOSE);
}

bool BasicGraph::AttachLocked() {
  if (!m_header.Open(m_store)) return false;
  m_header.Refresh();
  if (m_dicts.Open() != 0) {
    m_header.Close();
    return false;
  }
  m_partitions->LoadIndexOptions(m_dicts);
  m_size.store(m_header.TripleCount());
  m_storeFailuresSeen.store(m_store.FailedCommits());
  m_open.store(true);
  return true;
}

bool BasicGraph::Reopen(bool drop) {
  bool drop_failed = false;
  bool ok;
  bool kept = false;
  {
    threading::unique_lock<threading::mutex> hold(m_lock);
    CloseLocked(drop, &drop_failed);
    if (drop_failed && !m_store.IsNull()) {
      // Nothing was dropped: the graph goes on as it was, same identifiers.
      kept = true;
      ok = AttachLocked();
      std::fprintf(stderr, "** cannot clear %s: its store is in use (a data space or property table is held)%s\n",
                   m_path.c_str(), ok ? "; the graph is unchanged" : "");
    } else {
      ok = OpenLocked();
    }
  }
  // Kept: nothing changed, so nothing is committed either.
  if (!ok || kept) return false;
  Commit(false);
  if (drop_failed) return false;
  // Cleared means empty: a store that was not (wholly) dropped says so.
  return !drop || Size() == 0;
}

bool BasicGraph::Clear() {
  // The depth is the caller's: a transaction's records would name
  // identifiers that the cleared graph hands out again.
  if (m_model == GenericSettings::MODEL_ATOMIC_OPERATION_LOG && Depth() > 0) {
    std::fprintf(stderr, "** cannot clear a graph inside a transaction\n");
    return false;
  }
  m_partitions->WaitDrained();
  // A graph left closed (a failed open) holds no store to drop: open what is
  // at its path first, so that Clear drops it instead of reopening it.
  if (!IsOpen() && !Reopen(false)) return false;
  return Reopen(true);
}

// ---- counts and refusals ----

void BasicGraph::AddTriples(uint64_t n) {
  // Both counts must move by the same amount: Size reads the mirror, and the next open reloads it
  // from the header.
  m_header.AddTriples(n);
  m_size.fetch_add(n);
}

void BasicGraph::SubtractTriples(uint64_t n) {
  m_header.SubtractTriples(n);
  m_size.fetch_sub(n);
}

uint64_t BasicGraph::Size() const { return m_size.load(); }

void BasicGraph::OnRefused(int32_t status, uint64_t n) {
  // A call with no refusals must not overwrite the last status.
  if (!n) return;
  m_refused.fetch_add(n);
  m_lastRefusal.store(status);
  if (status == MATRIX_E_STORE_FULL) {
    m_storeFull.store(true);
    ReportStoreFull();
  }
}

void BasicGraph::OnTermRefused(uint64_t n) {
  if (!n) return;
  m_refused.fetch_add(n);
  m_lastRefusal.store(kRefused);
  // Once the store is known to be full, the statistics need not be read for every further term.
  if (m_storeFull.load()) return;
  // The dictionaries refuse a term for several reasons; the store is full
  // when it has little unallocated room left (a refused term needs whole
  // runs of chunks), since it would have grown otherwise.
  store::Statistics st;
  m_store.GetStatistics(st);
  // The larger of 256 chunks and 1/256 of the capacity. With 4 KiB chunks, a 1 GiB store gives
  // max(1 MiB, 4 MiB) = 4 MiB, so 3 MiB left counts as full; a 64 MiB store gives max(1 MiB, 256
  // KiB) = 1 MiB.
  const uint64_t margin = std::max<uint64_t>(256 * st.chunk_size, st.capacity / 256);
  if (st.capacity && st.chunk_size && st.capacity - st.allocated <= margin) {
    m_lastRefusal.store(MATRIX_E_STORE_FULL);
    m_storeFull.store(true);
    ReportStoreFull();
  }
}

bool BasicGraph::NoteCommitFailures() {
  const uint64_t now = m_store.FailedCommits();
  uint64_t seen = m_storeFailuresSeen.load();
  while (now > seen) {
    if (m_storeFailuresSeen.compare_exchange_weak(seen, now)) {
      m_failedCommits.fetch_add(now - seen);
      return true;
    }
  }
  return false;
}

void BasicGraph::ReportStoreFull() {
  // The exchange lets exactly one thread through, so the message is printed once even when several
  // refusals arrive together.
  if (m_fullReported.exchange(true)) return;
  std::fprintf(stderr, "** store is full %s\n", m_path.c_str());
}

void BasicGraph::LogTripleAdded(const uint64_t spo[3]) {
  // No transaction open: the change log's lock is not taken at all.
  if (Depth() == 0) return;
  m_logger.OnTripleChange(EVENT_TRIPLE_ADDED, spo);
}

void BasicGraph::LogTripleRemoved(const uint64_t spo[3]) {
  if (Depth() == 0) return;
  m_logger.OnTripleChange(EVENT_TRIPLE_REMOVED, spo);
}

// ---- the replay bodies (graph lock held exclusively by RunReplay) ----

bool BasicGraph::ReplayRemove(const uint64_t spo[3]) {
  IAdjacencyMatrix* m = m_partitions->GetAM(spo[1]);
  if (!m) return false;
  bool cleared;
  {
    threading::unique_lock<threading::mutex> hold(*m->GetLock());
    cleared = m->Unset(static_cast<uint32_t>(spo[0]), static_cast<uint32_t>(spo[2]));
    if (cleared) SubtractTriples(1);
  }
  // The reference is dropped after the inner scope ends, because the lock belongs to the matrix
  // and must be released while the matrix still exists.
  m->Release();
  if (cleared) m_partitions->AddModifications(1);
  return cleared;
}

// The identifiers come from the log already resolved, so no dictionary is consulted.
bool BasicGraph::ReplayAdd(const uint64_t spo[3]) {
  EmplaceContext ctx;
  for (int i = 0; i < 3; ++i) ctx.id[i] = spo[i];
  return m_partitions->Apply(ctx);
}

// ---- IGraph ----

bool BasicGraph::Add_async(EmplaceContext& ctx) {
  if (ctx.flags & EMPLACE_SKIP) return true;
  if (ctx.flags & EMPLACE_ASYNCHRONOUS) {
    m_partitions->Throttle();  // never while holding the graph lock
    threading::shared_lock<threading::mutex> hold(m_lock);
    store::ReadScope reading(m_store);  // pages stay mapped while read
    if (!m_open.load()) {
      OnRefused(kRefused, 1);
      return true;
    }
    return m_partitions->Enqueue(ctx, &m_dicts);
  }
  bool result = false;
  bool due;
  {
    threading::shared_lock<threading::mutex> hold(m_lock);
    store::ReadScope reading(m_store);  // pages stay mapped while read
    if (!m_open.load()) return false;
    if (ctx.flags & EMPLACE_BATCH) {
      result = m_partitions->Apply(ctx);
    } else {
      static const int8_t kOrder[3] = {1, 0, 2};
      bool refused = false;
      for (int8_t pos : kOrder) {
        const bool pending = ctx.id[pos] == kUnresolvedId;
        const uint64_t id = m_dicts.GetIdCached(pos, ctx);
        if (pending && id == 0 && Storable(ctx.term[pos])) refused = true;
      }
      if (ctx.flags & EMPLACE_DICTIONARY_ONLY) {
        m_partitions->AddModifications(1);
        result = !refused;
      } else {
        result = m_partitions->Apply(ctx);
      }
      if (refused) OnTermRefused(1);
    }
    due = CommitDueLocked();
  }
  if (due) Commit(true);
  return result;
}

uint64_t BasicGraph::Delete(const Pattern& pattern) {
  threading::shared_lock<threading::mutex> hold(m_lock);
  store::ReadScope reading(m_store);
  if (!m_open.load()) return 0;
  return m_partitions->Remove(pattern, static_cast<IGraph*>(this));
}

bool BasicGraph::Find(const Pattern& pattern, IFindCallback* cb) const {
  threading::shared_lock<threading::mutex> hold(m_lock);
  // A commit job reaped meanwhile (Steady, Store::Wait, the next job's
  // thread) must not unmap the pages this scan reads.
  store::ReadScope reading(m_store);
  if (!m_open.load() || !cb) return true;
  IGraph* self = const_cast<BasicGraph*>(this);
  return m_partitions->Match(pattern, cb, self);
}

bool BasicGraph::FindKeyed(const Pattern& pattern, uint8_t at, const uint64_t* keys, size_t n, IFindCallback* cb) {
  threading::shared_lock<threading::mutex> hold(m_lock);
  store::ReadScope reading(m_store);  // as Find: pages stay mapped while read
  if (!m_open.load() || !cb) return true;
  IGraph* self = static_cast<IGraph*>(this);
  if (pattern.p != 0 && (at == 0 || at == 2)) return m_partitions->MatchKeyed(pattern, at, keys, n, cb, self);
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] == 0) continue;
    Pattern one = pattern;
    (at == 0 ? one.s : at == 1 ? one.p : one.o) = keys[i];
    if (!m_partitions->Match(one, cb, self)) return false;
  }
  return true;
}

SR<Sharable> BasicGraph::GetChangeLog(uint64_t) {
  threading::unique_lock<threading::mutex> hold(m_lock);
  return SR<Sharable>();
}

uint64_t BasicGraph::GetNumberOf(uint32_t kind) const {
  threading::shared_lock<threading::mutex> hold(m_lock);
  store::ReadScope reading(m_store);
  if (!m_open.load()) return 0;
  return m_dicts.Count(kind);
}

void BasicGraph::GetStatistics(store::Statistics& out) {
  threading::shared_lock<threading::mutex> hold(m_lock);
  m_store.GetStatistics(out);
}

bool BasicGraph::Locate(uint8_t position, const Blob& term, uint64_t& id) const {
  threading::shared_lock<threading::mutex> hold(m_lock);
  store::ReadScope reading(m_store);
  id = 0;
  if (!m_open.load()) return false;
  return m_dicts.Locate(position, term, id);
}

bool BasicGraph::Reserve(uint8_t position, const Blob& term, uint64_t& id) {
  threading::shared_lock<threading::mutex> hold(m_lock);
  store::ReadScope reading(m_store);
  id = 0;
  if (!m_open.load()) return false;
  bool isNew = false;
  id = m_dicts.GetOrAdd(position, term, isNew);
  return isNew;
}

Blob BasicGraph::ExtractBlob(uint8_t position, uint64_t id) const {
  // No graph lock: the dictionaries guard their own tables.
  return m_dicts.Extract(static_cast<int8_t>(position), id);
}

void BasicGraph::ExtractMany(uint8_t position, const uint64_t* ids, size_t n, std::vector<uint8_t>& scratch,
                             dictionaries::TermTaker take, void* context) const {
  // No graph lock, as ExtractBlob.
  m_dicts.ExtractMany(static_cast<int8_t>(position), ids, n, scratch, take, context);
}

bool BasicGraph::Configure(const char* option) {
  threading::shared_lock<threading::mutex> hold(m_lock);
  return m_store.Configure(option) >= 0;
}

// Builds the uuid from the identifier of the predicate called name, so that predicate must already
// be stored. No lock is taken here because Locate takes it.
bool BasicGraph::IndexUuid(const char* name, uint8_t kind, uuid& out) {
  if (!name) return false;
  uint64_t id = 0;
  if (!Locate(1, Blob(name, 0), id)) return false;
  out = uuid::FromHalves(id, kind);
  return true;
}

store::DataSpace BasicGraph::Open(const uuid& id) {
  threading::shared_lock<threading::mutex> hold(m_lock);
  store::ReadScope reading(m_store);
  return m_store.OpenOrCreate(id, 0);
}

store::Property BasicGraph::GetProperties() {
  threading::shared_lock<threading::mutex> hold(m_lock);
  return m_header.properties;
}

}  // namespace tvr
