// The change log: in-memory transactions of a graph under the
// atomic-operation-log model.
//
// BEGIN opens a transaction (they nest), ABORT undoes every triple change
// made since the innermost BEGIN, END closes it (dropping its records: an
// outer ABORT does not undo what an inner, ended transaction did) and the
// outermost END commits the store. The Logger, embedded in every graph, hears
// every change of the graph (from any thread) and, while a transaction is
// open, records it in the current ChangeLog, in chunks of 64 records, in
// memory only. Under the other transaction models no transaction is opened
// and nothing is recorded.
//
// Locking: the logger's lock is a leaf. It is taken exclusively by every
// entry point and never held while the logger calls into the graph: the log
// is taken out under the lock, the lock released, and only then is the undo
// replayed or the store committed. Threads that change the graph notify while
// they hold the graph lock shared; the replay runs with the graph lock held
// exclusively (taken by the graph, ITransactionHost::RunReplay) through bodies
// that take no graph lock and commit nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "tvr/blob.h"
#include "tvr/export.h"
#include "tvr/result.h"
#include "tvr/sharable.h"
#include "tvr/threading.h"

namespace tvr {

class IGraph;
class ChangeLog;

// Notification codes and graph events: the u32 code of the logger's entry
// points; a record keeps its low byte.
enum : uint32_t {
  NOTIFY_COMMIT = 1,  // before every commit
  NOTIFY_DROP = 2,    // Clear (close with drop)
  NOTIFY_CLOSE = 3,   // every close and the graph's destructor
  NOTIFY_OPEN = 4,    // after a successful open
  NOTIFY_STEADY = 5,  // Steady
  EVENT_NEW_TERM = 64,        // a dictionary added a term (never undone)
  EVENT_TRIPLE_ADDED = 65,    // 'A': a cell was newly set
  EVENT_TRIPLE_REMOVED = 66,  // 'B': a cell was cleared
};

inline constexpr uint64_t kNoChangeId = 0xFFFFFFFFull;

struct TVR_API ChangeRecord {
  uint8_t op = 0;  // EVENT_TRIPLE_* or a notification code
  uint64_t spo[3] = {kNoChangeId, kNoChangeId, kNoChangeId};
};

struct TVR_API ChangeChunk {
  static constexpr uint32_t CAPACITY = 64;
  ChangeChunk* next = nullptr;  // the chunk pushed after this one
  ChangeChunk* prev = nullptr;  // the one before, for the newest-first undo
  uint32_t count = 0;           // records written
  uint32_t popc = 0;            // records taken by Pop
  ChangeRecord records[CAPACITY];
};

// The bodies of an undo, implemented by the graph. Called with the graph's
// lock already held exclusively: they take no graph lock, commit nothing.
class TVR_API IChangeReplay {
 public:
  // Clears the triple; true when it was set.
  virtual bool ReplayRemove(const uint64_t spo[3]) = 0;
  // Sets the triple; true when it was newly set.
  virtual bool ReplayAdd(const uint64_t spo[3]) = 0;

 protected:
  ~IChangeReplay() = default;
};

// What the logger needs from the graph that embeds it.
class TVR_API ITransactionHost : public IChangeReplay {
 public:
  // Waits until this graph's queued asynchronous items are applied, takes the
  // graph's lock exclusively, calls log.Undo(*this), releases the lock (and
  // re-fetches whatever copy-on-write may have moved). Called without the
  // logger's lock.
  virtual void RunReplay(ChangeLog& log) = 0;
  // The unconditional commit that ends the outermost transaction (the
  // graph's Commit(false)). Called without the logger's lock.
  virtual void CommitTransaction() = 0;

 protected:
  ~ITransactionHost() = default;
};

// The interface of a log, in its slot order.
class TVR_API IChangeLog : public Sharable {
 public:
  // The graph, with a reference for the caller; empty for a log without one.
  virtual SR<IGraph> GetGraph() = 0;
  // Detached logs only (else E_UNEXPECTED with out.op = 0): the oldest record
  // not yet taken and 0; when none is left out.op = 0 and 1.
  virtual int32_t Pop(ChangeRecord& out) = 0;
  // Terms are not undone: nothing.
  virtual void OnNewTerm(uint32_t code, const Blob& term, uint64_t id) = 0;
  virtual void OnTripleChange(uint32_t code, const uint64_t spo[3]) = 0;
  virtual void OnEvent(uint32_t code) = 0;
  // A detached log accepts no records: later pushes are dropped.
  virtual void Detach() = 0;
  // Detaches, then replays the inverse of every triple record, newest first,
  // through the bodies. The records stay. A record whose inverse finds the
  // graph already in that state is skipped: an inner transaction that ended
  // inside this one may have changed the same triple, and its changes are
  // not undone. So every triple this log touched returns to its state before
  // this log first changed it. The number of records skipped.
  virtual uint64_t Undo(IChangeReplay& bodies) = 0;
  // E_NOTIMPL: not supported.
  virtual int32_t Checkpoint() = 0;
  // 1 when other is empty; otherwise moves other's records after this log's
  // own (other becomes empty) and 0.
  virtual int32_t Merge(ChangeLog& other) = 0;
  // The parent, with a reference for the caller.
  virtual SR<ChangeLog> GetParent() = 0;
};

class TVR_API ChangeLog final : public IChangeLog {
 public:
  // graph is not counted: the graph holds its logger, which holds its logs.
  ChangeLog(IGraph* graph, ChangeLog* parent);
  ~ChangeLog() override;

  SR<IGraph> GetGraph() override;
  int32_t Pop(ChangeRecord& out) override;
  void OnNewTerm(uint32_t code, const Blob& term, uint64_t id) override;
  void OnTripleChange(uint32_t code, const uint64_t spo[3]) override;
  void OnEvent(uint32_t code) override;
  void Detach() override { m_detached = true; }
  uint64_t Undo(IChangeReplay& bodies) override;
  int32_t Checkpoint() override { return E_NOTIMPL; }
  int32_t Merge(ChangeLog& other) override;
  SR<ChangeLog> GetParent() override { return m_parent; }

  bool detached() const { return m_detached; }
  bool undone() const { return m_undone; }
  uint32_t serial() const { return m_serial; }
  // Records pushed and not yet popped.
  uint64_t Size() const;
  // Records refused because the log was detached.
  uint64_t Dropped() const { return m_dropped; }

 private:
  void Push(const ChangeRecord& r);
  void FreeChunks();

  IGraph* m_graph;
  ChangeChunk* m_first = nullptr;
  ChangeChunk* m_last = nullptr;
  bool m_detached = false;
  bool m_undone = false;
  uint32_t m_serial;
  uint64_t m_dropped = 0;
  SR<ChangeLog> m_parent;
};

// Embedded in every graph. Every entry point may be called from any thread.
class TVR_API Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // The owning graph (uncounted) and its transaction side; both may be null
  // for an owner that only records (then Rollback and the outermost End
  // have nothing to call). Bind before the first Begin.
  void Bind(IGraph* graph, ITransactionHost* host);

  // Opens a (nested) transaction; the new depth.
  uint32_t Begin();
  // Closes the innermost transaction, dropping its records; when it was the
  // outermost, commits through the host. The new depth; 0 and nothing done
  // without an open transaction.
  uint32_t End();
  // With an open transaction asks the log to checkpoint (unsupported, the
  // result is ignored). The depth.
  uint32_t Checkpoint();
  // Undoes the innermost transaction's changes through the host; the
  // transaction stays open, its log detached, until END. A second ABORT
  // before that END does nothing. The depth (unchanged); 0 without an open
  // transaction.
  uint32_t Rollback();
  // CLOSE: releases every open log and sets the depth to 0.
  void Reset();

  // The notifications; ignored while the logger replays an undo, and
  // without an open transaction (both tested before the lock: a change made
  // while another thread opens the transaction may or may not be recorded).
  void Notify(uint32_t code);
  void OnNewTerm(uint32_t code, const Blob& term, uint64_t id);
  void OnTripleChange(uint32_t code, const uint64_t spo[3]);

  uint32_t deepness() const;
  // The innermost open transaction's log (with a reference), or empty.
  SR<ChangeLog> current() const;

 private:
  [[noreturn]] void Corruption(const char* file, int line, const char* invariant, uint32_t deepness,
                               bool has_log) const;

  bool Ignoring() const;

  IGraph* m_graph = nullptr;
  ITransactionHost* m_host = nullptr;
  mutable threading::mutex m_lock;
  SR<ChangeLog> m_current;      // under m_lock
  uint32_t m_deepness = 0;      // under m_lock
  std::atomic<bool> m_open{false};       // a log is current; written under m_lock
  std::atomic<uint32_t> m_replaying{0};  // undos in progress; read without the lock
};

}  // namespace tvr
