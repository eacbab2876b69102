// When a graph asks its store to commit, the transaction operations under
// the three models, and Steady.
#include <cstdio>

#include "core/commit/commit_worker.h"
#include "core/graph/basic_graph.h"
#include "tvr/crash.h"

namespace tvr {

namespace {

// Re-tuning of a B-tree graph after a commit that wrote more than the
// journal limit, by the store's allocated bytes.
void Retune(uint64_t allocated, uint64_t& step, uint64_t& limit) {
  if (allocated > 4294967296ull) {
    step = 5000000;
    limit = 33554432;
  } else if (allocated >= 1073741824ull) {
    step = 1000000;
    limit = 134217728;
  } else {
    step = 2000000;
    limit = 536870912;
  }
}

}  // namespace

bool BasicGraph::CommitDueLocked() const {
  return m_partitions->Modifications() > m_commitMark.load(std::memory_order_relaxed) ||
         m_store.LogSize() > m_journalLimit.load(std::memory_order_relaxed);
}

bool BasicGraph::CommitDue() const {
  threading::shared_lock<threading::mutex> hold(m_lock);
  return m_open.load() && CommitDueLocked();
}

uint64_t BasicGraph::Commit(bool conditional) {
  if (conditional) {
    if (!CommitDue()) return 0;
    // An open transaction is committed whole when it ends, never in part.
    if (InTransaction()) return 0;
  } else if (InTransaction()) {
    // Not even on request: the outermost END commits the transaction whole.
    // Its queued adds are applied (and recorded) meanwhile.
    m_partitions->WaitDrained();
    return 0;
  }
  m_logger.Notify(NOTIFY_COMMIT);
  threading::unique_lock<threading::mutex> hold(m_lock);
  if (!m_open.load()) return 0;
  store::CommitInfo info;
  if (conditional) {
    const uint64_t limit = m_journalLimit.load();
    info = m_store.Commit(limit);
    m_commitMark.fetch_add(m_commitStep.load());
    if (info.bytes) m_justCommitted.store(true);
    if (info.bytes > limit && m_header.UsesBtree()) {
      store::Statistics st;
      m_store.GetStatistics(st);
      uint64_t step, lim;
      Retune(st.allocated, step, lim);
      m_commitStep.store(step);
      m_journalLimit.store(lim);
    }
  } else {
    m_partitions->ReleaseAMs();
    info = m_store.Commit(0);
  }
  m_header.Refresh();  // copy-on-write: the record may live elsewhere now
  // The store waited for the previous job before this commit: a failure of
  // that job, of this commit run inline, or a refusal by a store a failure
  // made unusable shows now. Such a commit made nothing durable.
  if (NoteCommitFailures()) return 0;
  return info.bytes;
}

void BasicGraph::AfterRun() {
  // Long asynchronous loads commit as they go, so that the final commit is
  // small and the pending log does not grow with the whole load.
  Commit(true);
}

uint64_t BasicGraph::Transaction(uint32_t op) {
  if (op > CLOSE) crash(__FILE__, __LINE__, "op <= CLOSE");
  if (m_model != GenericSettings::MODEL_ATOMIC_OPERATION_LOG) {
    switch (op) {
      case COMMIT:
      case COMMIT_STORE:
        return Commit(false);
      case COMMIT_STORE_LAZY:
        return Commit(true);
      case ABORT:
        if (m_model == GenericSettings::MODEL_STORE_ROLLBACK) RollbackStore();
        return 0;
      default:
        return 0;
    }
  }
  uint64_t r = 0;
  switch (op) {
    case BEGIN:
      r = m_logger.Begin();
      break;
    case END:
      // The outermost END commits: the transaction's queued adds are applied
      // first, and before the change log's lock is taken (the workers log
      // under it).
      if (m_logger.deepness() == 1) m_partitions->WaitDrained();
      r = m_logger.End();
      break;
    case COMMIT:
      r = m_logger.Checkpoint();
      break;
    case ABORT:
      // Queued adds of the transaction are applied (and recorded) first.
      m_partitions->WaitDrained();
      r = m_logger.Rollback();
      break;
    case COMMIT_STORE:
      return Depth() == 0 ? Commit(false) : 0;
    case COMMIT_STORE_LAZY:
      return Depth() == 0 ? Commit(true) : 0;
    case CLOSE:
      m_logger.Reset();
      break;
  }
  m_depth.store(m_logger.deepness(), std::memory_order_release);
  return r;
}

void BasicGraph::CommitTransaction() {
  // The outermost END: no transaction is open from here on.
  m_depth.store(0, std::memory_order_release);
  Commit(false);
}

void BasicGraph::RunReplay(ChangeLog& log) {
  // Workers take the graph lock shared per run: wait for them first.
  m_partitions->WaitDrained();
  threading::unique_lock<threading::mutex> hold(m_lock);
  if (!m_open.load()) return;
  log.Undo(*this);
  m_header.Refresh();
}

void BasicGraph::RollbackStore() {
  m_partitions->WaitDrained();
  threading::unique_lock<threading::mutex> hold(m_lock);
  if (!m_open.load()) return;
  // The dictionaries' tables, the index predicates and the header pointer
  // are ahead of the rolled-back store: close them, roll back, reopen.
  m_partitions->ReleaseAMs();
  m_dicts.Close();
  m_header.Close();
  m_store.Rollback();
  // Identifiers handed out since the last commit are gone: also when the
  // reopen below fails, queued items resolved before are refused.
  m_partitions->ClearPredicateCache();
  if (!m_header.Open(m_store) || m_dicts.Open() != 0) {
    m_open.store(false);
    m_size.store(0);
    return;
  }
  m_header.Refresh();
  m_size.store(m_header.TripleCount());
  m_partitions->LoadIndexOptions(m_dicts);
}

bool BasicGraph::InTransaction() const {
  return m_model == GenericSettings::MODEL_ATOMIC_OPERATION_LOG && Depth() > 0;
}

void BasicGraph::EndOpenTransactions() {
  if (m_model != GenericSettings::MODEL_ATOMIC_OPERATION_LOG) return;
  const uint32_t depth = m_logger.deepness();
  if (depth == 0) return;
  std::fprintf(stderr, "** graph %s released inside %u open transaction(s): aborted\n", m_path.c_str(), depth);
  for (uint32_t i = 0; i < depth && m_logger.deepness() > 0; ++i) {
    Transaction(ABORT);
    Transaction(END);
  }
}

void BasicGraph::Steady() {
  m_partitions->WaitDrained();
  // Inside a transaction the adds are applied but not committed.
  if (!InTransaction()) Commit(false);
  store::Store st;
  {
    threading::shared_lock<threading::mutex> hold(m_lock);
    st = m_store;
  }
  st.Wait();
  threading::unique_lock<threading::mutex> hold(m_lock);
  // The job this Steady waited for has ended: count it if it failed.
  if (m_open.load() && m_store.media() == st.media()) NoteCommitFailures();
  m_logger.Notify(NOTIFY_STEADY);
}

}  // namespace tvr
