// IGraph: the abstract interface of an RDF graph, on dictionary identifiers.
//
// Terms become 64-bit identifiers with Locate and Reserve and come back with
// ExtractBlob; triples are matched with a Pattern and reported through an
// IFindCallback; updates travel in an EmplaceContext, which may carry a
// TripleBatch of many triples of one predicate.
//
// Term positions (Locate, Reserve, ExtractBlob, the dictionaries):
// 0 subject, 1 predicate, 2 object. Position 1 has its own dictionary;
// positions 0 and 2 share the typed dictionaries, so a term has the same
// identifier as subject and as object. Identifier 0 means none / any.
//
// Thread safety: every operation may be called from any thread. Reads
// (Find, Locate, Reserve, Add_async, Delete, Open, GetStatistics, Statistics)
// take the graph's reader/writer lock shared and run in parallel; commits,
// rollbacks, Clear, GetChangeLog, open and close take it exclusively. Size,
// ExtractBlob and GetDictionaries take no graph lock. The lock is
// writer-preferring and never taken twice by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "tvr/blob.h"
#include "tvr/export.h"
#include "tvr/settings.h"
#include "tvr/sharable.h"
#include "tvr/store/data_space.h"
#include "tvr/store/property.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

namespace tvr {

class Report;
namespace dictionaries {
class Dictionaries;
}

// An identifier position not resolved yet (32 bits all ones, upper half 0).
inline constexpr uint64_t kUnresolvedId = 0xFFFFFFFFull;

// Subject, predicate, object; 0 in a position matches any identifier.
struct TVR_API Pattern {
  uint64_t s = 0;
  uint64_t p = 0;
  uint64_t o = 0;

  uint64_t operator[](int i) const { return i == 0 ? s : i == 1 ? p : o; }
};
static_assert(sizeof(Pattern) == 24);

// Owned by the caller of Find; no reference count.
class TVR_API IFindCallback {
 public:
  // Called once per matching triple, spo in the order subject, predicate,
  // object; context is the graph itself (its IGraph*). Returning false stops
  // the scan at once. Runs on Find's thread with the graph's lock and the
  // matrix's lock held shared: it may call the graph's ExtractBlob, but no
  // operation that takes the graph's lock exclusively.
  virtual bool OnTriple(const uint64_t spo[3], void* context) = 0;

 protected:
  ~IFindCallback() = default;
};

// Many triples of one predicate, already resolved to identifiers.
struct TVR_API TripleBatch {
  std::atomic<uint32_t> refCount{0};  // the TripleBatchPtrs holding it
  uint64_t predicate = 0;
  // A pair with a zero identifier is skipped by the matrix.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  // One bit per pair, sized by whoever builds the batch; the matrix's
  // many-cell set sets the bit of every pair it newly set, clears the others.
  std::vector<bool> isNew;
};

// Intrusive pointer to a TripleBatch: copies count up atomically; the last
// Release destroys the batch.
class TVR_API TripleBatchPtr {
 public:
  TripleBatchPtr() = default;
  // Takes a reference on b (a fresh batch starts at 0).
  explicit TripleBatchPtr(TripleBatch* b) : m_p(b) {
    if (m_p) m_p->refCount.fetch_add(1, std::memory_order_relaxed);
  }
  TripleBatchPtr(const TripleBatchPtr& o) : TripleBatchPtr(o.m_p) {}
  TripleBatchPtr(TripleBatchPtr&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  TripleBatchPtr& operator=(const TripleBatchPtr& o) {
    TripleBatchPtr copy(o);
    std::swap(m_p, copy.m_p);
    return *this;
  }
  TripleBatchPtr& operator=(TripleBatchPtr&& o) noexcept {
    if (this != &o) {
      Release();
      m_p = o.m_p;
      o.m_p = nullptr;
    }
    return *this;
  }
  ~TripleBatchPtr() { Release(); }

  // Drops this pointer's reference (destroying the batch at 0) and clears it.
  void Release() {
    TripleBatch* p = m_p;
    m_p = nullptr;
    if (p && p->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
  }

  TripleBatch* get() const { return m_p; }
  TripleBatch* operator->() const { return m_p; }
  TripleBatch& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  TripleBatch* m_p = nullptr;
};

// EMPLACE flags of EmplaceContext::flags.
enum : uint32_t {
  // Add_async returns true at once and changes nothing, whatever else is set.
  EMPLACE_SKIP = 0x1000,
  // Queued on the ingestion queues: Add_async returns without waiting and
  // without a commit check; the term Blobs move out of the caller's context.
  EMPLACE_ASYNCHRONOUS = 0x2000,
  // Resolves (adds) the terms but touches no matrix; the modification count
  // grows by one.
  EMPLACE_DICTIONARY_ONLY = 0x4000,
  // Carries a TripleBatch; id and term are not used.
  EMPLACE_BATCH = 0x8000,
};

// The update request of Add_async. Built on the caller's stack or in a queue
// item; never shared between threads at the same time. Moving it moves the
// owned term bytes and the batch.
struct TVR_API EmplaceContext {
  // Subject, predicate, object; kUnresolvedId until the dictionary stage
  // replaces it. A resolved position is not looked up again (its term may
  // then be empty).
  uint64_t id[3] = {kUnresolvedId, kUnresolvedId, kUnresolvedId};
  TripleBatchPtr batch;  // with EMPLACE_BATCH
  uint32_t flags = 0;
  Blob term[3];  // read while the matching id is unresolved
  // Set per position by the dictionary stage: 1 when the term was added.
  uint8_t isNew[3] = {0, 0, 0};
};

// The argument of IGraph::Transaction; the names are the words the tracing
// graph prints (TransactionOpName). Their effect depends on the graph's
// transaction model (GenericSettings::TransactionModel):
//   legacy and store-rollback commit on COMMIT and COMMIT_STORE;
//   store-rollback rolls the store back on ABORT;
//   atomic-operation-log maps BEGIN, END, COMMIT, ABORT and CLOSE onto the
//   change log (tvr/changelog.h) and ignores COMMIT_STORE and
//   COMMIT_STORE_LAZY while a transaction is open; Steady then applies the
//   queued adds without committing, the outermost END applies them and
//   commits, and a graph released with a transaction open aborts it (as
//   ABORT then END would; stderr says so).
enum TransactionOp : uint32_t {
  BEGIN = 0,
  END = 1,
  COMMIT = 2,
  ABORT = 3,
  COMMIT_STORE = 4,
  COMMIT_STORE_LAZY = 5,
  CLOSE = 6,
};
// "BEGIN" ... "CLOSE"; null outside 0..6.
TVR_API const char* TransactionOpName(uint32_t op);

// The argument of IGraph::GetNumberOf.
enum CountKind : uint32_t {
  SubjectOrObject = 0,
  Predicate = 1,
};

// The virtual operations keep this exact order: the tracing graph forwards
// them one for one. Sharable supplies QueryInterface, AddRef, Release and the
// destructor; a new graph holds one reference, its creator's.
class TVR_API IGraph : public Sharable {
 public:
  IGraph() = default;
  ~IGraph() override = default;

  // Adds one triple or one batch. True when a cell was newly set, when the
  // request was queued (EMPLACE_ASYNCHRONOUS) or with EMPLACE_SKIP. Shared lock.
  virtual bool Add_async(EmplaceContext& ctx) = 0;
  // Removes every triple matching the pattern; how many were removed.
  // Shared lock.
  virtual uint64_t Delete(const Pattern& pattern) = 0;
  // Calls cb for every matching triple; false when cb stopped the scan.
  // Shared lock. Writes nothing to the store: a predicate whose matrix was
  // never made holds no triple, and none is made.
  virtual bool Find(const Pattern& pattern, IFindCallback* cb) const = 0;
  // The triple count of the graph header; no lock.
  virtual uint64_t Size() const = 0;
  // Drops the store and reopens the graph empty; true only when the graph is
  // empty afterwards. A store held elsewhere (a DataSpace from Open, a copy
  // of GetProperties) cannot be dropped: false, and the graph goes on as it
  // was. Waits for the adds queued before the call; asynchronous adds queued
  // beside it are refused (counted, tvr/graph.h GetGraphRefusals).
  virtual bool Clear() = 0;
  // Exclusive lock. The graphs of this library return an empty pointer.
  virtual SR<Sharable> GetChangeLog(uint64_t key) = 0;
  // Distinct predicate terms (Predicate) or subject/object terms.
  virtual uint64_t GetNumberOf(uint32_t kind) const = 0;
  // Level 0: one line; >= 1 the full report; >= 2 also the matrix tables.
  virtual void Statistics(Report& report, uint64_t level) = 0;
  // store::Store::GetStatistics of the graph's store. Shared lock.
  virtual void GetStatistics(store::Statistics& out) = 0;
  // op is a TransactionOp; outside 0..6 ends the process (assertion).
  virtual uint64_t Transaction(uint32_t op) = 0;
  // Waits until the adds queued before the call are applied, commits, waits
  // for the commit job: afterwards the changes are durable or the failure is
  // counted (the graph refusals' failed commits, tvr/graph.h). Inside an
  // atomic-operation-log transaction it only applies them: the outermost END
  // commits.
  virtual void Steady() = 0;
  // The identifier of a known term; false with id = 0 when absent. Shared lock.
  virtual bool Locate(uint8_t position, const Blob& term, uint64_t& id) const = 0;
  // The identifier of term, adding it when new; true when it was added.
  // id = 0 (and false) when the term is refused. Shared lock.
  virtual bool Reserve(uint8_t position, const Blob& term, uint64_t& id) = 0;
  // The term of an identifier; empty for one no dictionary holds. No lock:
  // safe inside a find callback.
  virtual Blob ExtractBlob(uint8_t position, uint64_t id) const = 0;
  // The graph's dictionaries, owned by the graph.
  virtual dictionaries::Dictionaries* GetDictionaries() = 0;
  // store::Store::Configure(option); true when its status is not negative.
  virtual bool Configure(const char* option) = 0;
  // No effect.
  virtual void Freeze() = 0;
  // Builds a three-dimensional box index named name from exactly six
  // numeric predicates (a null-terminated array).
  virtual bool CreateIndex(const char* name, const char** predicates, uint32_t flags) = 0;
  // Locate(1, name); when found out = {identifier of name, kind} as two u64
  // halves and true; otherwise out is unchanged.
  virtual bool IndexUuid(const char* name, uint8_t kind, uuid& out) = 0;
  // store::Store::OpenOrCreate(id, 0) of the graph's store. Shared lock.
  virtual store::DataSpace Open(const uuid& id) = 0;
  // A copy of the graph's property table (shares its handles).
  virtual store::Property GetProperties() = 0;

  // Find with a callback that stops at the first match.
  bool Contains(const Pattern& pattern) const;

  // The process's volatile graph: in memory (path ".volatile", mode
  // Volatile) unless "tVR_RDF_PLATFORM_DB" is set, then
  // CreatePersistentLayer(nullptr, DirectWrite).
  static IGraph* CreateTavrel();
  // A graph on the store file path opened for mode; a null path is a new
  // file "<platform directory>/Tavrel.<uuid>.swp" (null when the platform
  // directory is not set).
  // Both factories return a graph holding one reference for the caller, or
  // null when the store cannot be opened, its header cannot be read, or the
  // transaction model is unknown. With "TVR_DEBUG" set the graph comes
  // wrapped in the tracing graph.
  static IGraph* CreatePersistentLayer(const char* path, GenericSettings::Mode mode);

 protected:
  // The commit policy; the bytes handed to the store's commit, 0 when
  // nothing was committed or the commit made nothing durable (a failure of
  // it or of the job before it, counted in the graph's failed commits).
  virtual uint64_t Commit(bool conditional) {
    (void)conditional;
    return 0;
  }
};

}  // namespace tvr
