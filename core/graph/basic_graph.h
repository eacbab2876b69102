// BasicGraph: the one implementation of IGraph. It ties together, for one
// graph, its store, the graph header, the dictionaries, the partitioned
// matrix cache with the ingestion road (core/ingestion/), the change log and
// the commit policy with its background worker (core/commit/).
//
// Locks, in order: the commit worker's lock, the graph lock (m_lock), a
// partition lock, a matrix lock, the change-log lock. Every data operation
// takes the graph lock shared; open, close, commits, rollbacks, Clear and
// GetChangeLog take it exclusively. Size and ExtractBlob take no graph lock
// (ExtractBlob runs inside Find callbacks that already hold it shared, and
// a writer-preferring lock taken twice deadlocks behind a waiting commit).
//
// A closed graph (a failed Clear) fails every call cleanly: adds answer
// false, finds find nothing, Size is 0.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/graph/extract_many.h"
#include "core/graph/keyed_find.h"
#include "core/ingestion/partitions.h"
#include "tvr/changelog.h"
#include "tvr/dictionaries.h"
#include "tvr/graph.h"
#include "tvr/igraph.h"
#include "tvr/settings.h"
#include "tvr/threading.h"

namespace tvr {

class CommitWorker;

class BasicGraph final : public IGraph,
                         public partitioning::Owner,
                         public ITransactionHost,
                         public IGraphRefusals,
                         public IKeyedFind,
                         public IExtractMany,
                         public dictionaries::DictionaryOwner {
 public:
  BasicGraph();

  // Opens the store at path with mode (once, by the factories). For modes
  // other than Volatile, starts the background commit worker.
  bool Init(const char* path, GenericSettings::Mode mode);
  // Instead of Init, for the store debugger: the graph over a store opened
  // elsewhere (read-only), without a commit worker. Opens the graph header
  // and the dictionaries that are there and creates nothing: false when the
  // store holds no graph header.
  bool Attach(const store::Store& store);

  // ---- IGraph ----
  int32_t QueryInterface(const GUID& iid, void** out) override;
  bool Add_async(EmplaceContext& ctx) override;
  uint64_t Delete(const Pattern& pattern) override;
  bool Find(const Pattern& pattern, IFindCallback* cb) const override;
  // ---- IKeyedFind ----
  bool FindKeyed(const Pattern& pattern, uint8_t at, const uint64_t* keys, size_t n, IFindCallback* cb) override;
  // ---- IExtractMany ----
  void ExtractMany(uint8_t position, const uint64_t* ids, size_t n, std::vector<uint8_t>& scratch,
                   dictionaries::TermTaker take, void* context) const override;
  uint64_t Size() const override;
  bool Clear() override;
  SR<Sharable> GetChangeLog(uint64_t key) override;
  uint64_t GetNumberOf(uint32_t kind) const override;
  void Statistics(Report& report, uint64_t level) override;
  void GetStatistics(store::Statistics& out) override;
  uint64_t Transaction(uint32_t op) override;
  void Steady() override;
  bool Locate(uint8_t position, const Blob& term, uint64_t& id) const override;
  bool Reserve(uint8_t position, const Blob& term, uint64_t& id) override;
  Blob ExtractBlob(uint8_t position, uint64_t id) const override;
  dictionaries::Dictionaries* GetDictionaries() override { return &m_dicts; }
  bool Configure(const char* option) override;
  void Freeze() override {}
  bool CreateIndex(const char* name, const char** predicates, uint32_t flags) override;
  bool IndexUuid(const char* name, uint8_t kind, uuid& out) override;
  store::DataSpace Open(const uuid& id) override;
  store::Property GetProperties() override;

  // ---- partitioning::Owner ----
  threading::mutex& GraphMutex() override { return m_lock; }
  store::Store& GraphStore() override { return m_store; }
  GraphHeader& Header() override { return m_header; }
  IGraph* Self() override { return this; }
  void AddTriples(uint64_t n) override;
  void SubtractTriples(uint64_t n) override;
  void LogTripleAdded(const uint64_t spo[3]) override;
  void LogTripleRemoved(const uint64_t spo[3]) override;
  void OnRefused(int32_t status, uint64_t n) override;
  void OnTermRefused(uint64_t n) override;
  void AfterRun() override;

  // ---- ITransactionHost ----
  bool ReplayRemove(const uint64_t spo[3]) override;
  bool ReplayAdd(const uint64_t spo[3]) override;
  void RunReplay(ChangeLog& log) override;
  void CommitTransaction() override;

  // ---- IGraphRefusals ----
  uint64_t RefusedAdds() const override { return m_refused.load(); }
  int32_t LastRefusal() const override { return m_lastRefusal.load(); }
  bool StoreFull() const override { return m_storeFull.load(); }
  uint64_t FailedCommits() const override { return m_failedCommits.load(); }

  // ---- dictionaries::DictionaryOwner ----
  store::Store DictionaryStore() override { return m_store; }
  store::Property* DictionaryProperties() override { return &m_header.properties; }
  Logger* DictionaryLogger() override { return &m_logger; }
  platform::RwLock* GraphLock() override { return &m_lock.native(); }

  const std::string& path() const { return m_path; }
  uint32_t model() const { return m_model; }
  partitioning::Partitions& partitions() { return *m_partitions; }
  bool IsOpen() const { return m_open.load(); }

 protected:
  ~BasicGraph() override;
  uint64_t Commit(bool conditional) override;

 private:
  friend class CommitWorker;

  bool Reopen(bool drop);
  // Under the exclusive lock.
  bool OpenLocked();
  // Opens the header and the dictionaries on the store held.
  bool AttachLocked();
  void CloseLocked(bool drop, bool* drop_failed);
  // The store rollback of the store-rollback model.
  void RollbackStore();
  // The conditional commit's test: the modification count passed the mark,
  // or the pending log passed the journal limit.
  bool CommitDue() const;  // takes the graph lock shared
  bool CommitDueLocked() const;
  // The transaction depth as the change log last reported it.
  uint32_t Depth() const { return m_depth.load(std::memory_order_acquire); }
  // An atomic-operation-log transaction is open: nothing commits the store
  // until its outermost END.
  bool InTransaction() const;
  // A graph released inside transactions ends them as ABORT and END would.
  void EndOpenTransactions();
  void ReportStoreFull();
  // Counts the store's commit failures not counted yet (each once, whichever
  // thread sees it first); true when there were any. Under the graph lock.
  bool NoteCommitFailures();

  mutable threading::mutex m_lock;  // the graph lock
  store::Store m_store;
  Logger m_logger;
  GraphHeader m_header;
  partitioning::Partitions* m_partitions;  // counted
  mutable dictionaries::Dictionaries m_dicts;
  uint32_t m_mode = GenericSettings::Volatile;
  uint32_t m_model;
  std::string m_path;
  std::atomic<bool> m_open{false};

  // The commit policy (core/commit/commit_policy.cpp).
  std::atomic<uint64_t> m_commitMark{0};
  std::atomic<uint64_t> m_commitStep{500000};
  std::atomic<uint64_t> m_journalLimit{104857600};
  CommitWorker* m_worker = nullptr;  // counted while attached; owner thread only
  std::atomic<bool> m_justCommitted{false};  // read by the worker
  std::atomic<uint32_t> m_depth{0};

  // What Size reads: the header's count, mirrored so that no lock is needed
  // while a Clear swaps the store.
  std::atomic<uint64_t> m_size{0};

  std::atomic<uint64_t> m_refused{0};
  std::atomic<int32_t> m_lastRefusal{0};
  std::atomic<bool> m_storeFull{false};
  std::atomic<uint64_t> m_failedCommits{0};
  std::atomic<uint64_t> m_storeFailuresSeen{0};  // of the open store
  std::atomic<bool> m_fullReported{false};
};

}  // namespace tvr
