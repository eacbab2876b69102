// store::Store: the counted handle to an open store (one Media reference);
// the last release closes the store, discarding uncommitted changes.
// store::Transaction: a scoped lock on a store, shared for readers and
// exclusive for writers, with an optional commit when a write transaction
// ends. Transactions are not recursive: a thread holding one must not open
// another on the same store.
//
// Results are the codes of tvr/result.h: S_OK (0), E_FAIL, E_NOTIMPL; an
// empty handle (IsNull) answers E_FAIL, an empty DataSpace, null or {0, 0} as
// each call says.
//
// Threads: handles may be copied and released from any thread (the count is
// atomic). Data spaces are written inside a write Transaction or with none at
// all (the graph engine serialises such writers itself); while any read
// Transaction is open nothing is writable (DataSpace::GetW gives null). Many
// read transactions run together; a write transaction runs alone. Commit,
// Rollback, Wait and Close may be called from any thread but not while the
// calling thread holds a Transaction on the same store.
//
// Ownership: a Store owns one reference to its Media; a DataSpace or
// Transaction holds its own, so the store stays open while they live.
#pragma once

#include <cstdint>

#include "tvr/export.h"
#include "tvr/result.h"
#include "tvr/store/data_space.h"
#include "tvr/uuid.h"

namespace tvr::store {

// The engine behind an open store (internal to the library).
class Media;

// Result of commits: status 0 nothing committed (read-only store, unusable
// store, failed inline commit), 1 committed or a job started, 2 deferred;
// bytes = dirty chunks x chunk size at the time of the commit.
struct TVR_API CommitInfo {
  uint32_t status = 0;
  uint64_t bytes = 0;
};

// Makes one write operation all or nothing with respect to read
// transactions: once admitted, every page the operation asks for can be
// written, because readers wait at their entry until it ends; refused (ok()
// false) while a read transaction is open or entering, before anything is
// written. Scopes nest: an inner scope on the same Media inside an admitted
// one is admitted too. A null Media (memory spaces) admits everything.
class TVR_API WriteScope {
 public:
  explicit WriteScope(Media* m);
  ~WriteScope();
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  bool ok() const { return m_ok; }
  explicit operator bool() const { return m_ok; }

 private:
  Media* m_media;
  const WriteScope* m_outer;  // the thread's enclosing scope
  bool m_counted = false;     // this scope holds the Media's count
  bool m_ok = true;
};

struct TVR_API Statistics {
  uint64_t chunk_size = 0;
  uint64_t allocated = 0;  // allocated_chunks x chunk size
  uint64_t capacity = 0;   // max_chunk x chunk size
  uint32_t inode_slots = 0;
  uint32_t other_references = 0;
};

class TVR_API Store {
 public:
  Store() = default;
  Store(const Store& other);
  Store& operator=(const Store& other);
  // Adds a reference to m.
  explicit Store(Media* m);
  Store(const char* path, uint64_t size, uint8_t log2_chunk, uint64_t max_size);
  ~Store();

  bool IsNull() const { return m_media == nullptr; }
  Media* media() const { return m_media; }

  // Parses one option word (creating the Media with the defaults when the
  // handle is empty); call before Init. S_OK, or E_FAIL for a word not in the
  // table (nothing changes). Words apply in order:
  //   "read-write"         the default: changes are committed to the files
  //   "read-only"          nothing is ever written back; changes stay in
  //   "copy-on-write"        memory and vanish at close (the two are one)
  //   "volatile"           anonymous memory, no files at all
  //   "use-write"          commits write pages back with positioned writes
  //   "direct-write"       no change; E_FAIL after "read-only"
  //   "tiny-store"         a new store starts at 256 KiB
  //   "no-flush-buffer"    commits do not sync the files (fast, not durable)
  //   "no-async-commit"    Commit runs the job on the calling thread
  //   "keep-journal"       the journal is kept after it is applied
  //   "no-journal"         no journal, but only after "no-async-commit"
  //   "force-no-journal"   no journal in every case (not crash-safe)
  //   "no-log"             no "%s.log" text log; messages go to stderr
  //   "dirty-page-profiler" records which chunks commits write
  int32_t Configure(const char* word);
  // Opens the store at `path`, creating it when the file is missing or empty
  // (a crash's valid journal is applied first). `size` 0 means the first
  // size (256 KiB tiny, 8 MiB volatile, else 32 MiB); a larger size grows the
  // store to it. `log2_chunk` 0 means 12 (4 KiB chunks); values below 12 are
  // raised to 12, and an existing store keeps its own chunk size. `max_size`
  // must be 0. S_OK, or E_FAIL with the handle empty (the reason on the log
  // or stderr: a file that cannot be mapped, a header not understood, a
  // journal that cannot be applied, a second writer on the store).
  int32_t Init(const char* path, uint64_t size, uint8_t log2_chunk, uint64_t max_size);

  // The data space registered under `id`, or an empty one (also on an empty
  // handle).
  DataSpace Open(const uuid& id);
  // The registered data space, or a new one with `size` bytes allocated (its
  // size stays 0); empty when the store has no room or the handle is empty.
  DataSpace OpenOrCreate(const uuid& id, uint64_t size);
  // OpenOrCreate that also gives the inode number: S_OK or E_FAIL.
  int32_t OpenWithInode(DataSpace& ds, uint64_t size, const uuid& id, uint32_t& inode);
  // A new B-tree data space under a new uuid, with one reference for the
  // caller to adopt (BaseBTree::_steal).
  DataSpaceDescriptor* NewBtree(uint16_t key_width, uint16_t row_width);
  DataSpaceDescriptor* OpenBtree(uint16_t key_width, uint16_t row_width, const uuid& id);
  // OpenBtree of a tree that exists: null when the uuid names none (nothing
  // is created or written).
  DataSpaceDescriptor* FindBtree(uint16_t key_width, uint16_t row_width, const uuid& id);

  // Commits the changes made so far. threshold 0: whatever is dirty (after
  // waiting for a running job); threshold t > 0: only when at least
  // t / chunk size chunks are dirty and no job runs, else {2, 0} (deferred,
  // the last finished job reaped). status 1 with bytes written: the commit
  // has STARTED; with the default asynchronous commit it is durable only
  // once Wait returns (a host that records "committed" before that loses the
  // commit at a crash). With "no-async-commit" status 1 means done and
  // durable, 0 that the job failed.
  // {1, 0} when nothing was dirty; {0, 0} on an empty handle.
  CommitInfo Commit(uint64_t threshold);
  // Discards every change since the last commit: S_OK, 1 on a read-only
  // store (nothing to discard on disk), E_FAIL on an empty handle.
  int32_t Rollback();
  // Waits until no commit job is pending and reaps the last finished one:
  // after it, every commit started before is durable (or has failed).
  void Wait();
  // Commits of this store that failed (a full disk, an unwritable file),
  // counting those refused afterwards with changes pending: the store
  // refuses every commit after a failure. With asynchronous commits a
  // failure counts once its job has ended, so read it after Wait. 0 on an
  // empty handle.
  uint64_t FailedCommits() const;
  // Bytes of dirty chunks not yet committed; 0 on an empty handle.
  uint64_t LogSize() const;
  void GetStatistics(Statistics& out) const;
  // The path given to Init (owned by the store); null on an empty handle.
  const char* GetStoreFileName() const;
  // Empties this handle after waiting for a pending commit job: 1 when other
  // references remain (the store stays open), 0 when the store was closed
  // (uncommitted changes discarded), E_FAIL on an empty handle.
  int32_t Close();
  // Deletes the store's files and releases this handle: S_OK; E_FAIL when
  // another reference exists (an open DataSpace counts) or the store is not
  // read-write, and the handle stays as it was.
  int32_t DropStore();
  // E_NOTIMPL.
  int32_t Pack() { return E_NOTIMPL; }

  // Adopts a reference the caller owns.
  void _adopt(Media* m) { Bind(m, true); }

 protected:
  void Bind(Media* m, bool adopt = false);
  Media* m_media = nullptr;
};

// Marks a stretch of reading: chunk copies that a commit, its job or a
// rollback discards stay mapped until every scope that began before they
// were discarded has ended, so page pointers taken inside a scope never
// point at freed memory, whichever thread commits, waits or reaps meanwhile.
// (They may still be stale after a write or commit: re-read them, never
// write through them.) Costs two atomic operations, none per page; scopes
// nest and never block. The holder keeps the store open; a null Media
// (memory spaces) does nothing. Read transactions are scopes too.
class TVR_API ReadScope {
 public:
  explicit ReadScope(Media* m);
  explicit ReadScope(const Store& store) : ReadScope(store.media()) {}
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  Media* m_media;
  uint32_t m_slot = 0;
};

struct ReadMode_t {};
struct WriteMode_t {};
inline constexpr ReadMode_t ReadMode{};
inline constexpr WriteMode_t WriteMode{};

class TVR_API Transaction {
 public:
  Transaction(Store& store, ReadMode_t, bool autocommit = false);
  Transaction(Store& store, WriteMode_t, bool autocommit = false);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // For an open write transaction not yet finished: commits (as
  // Store::Commit(0), so with asynchronous commits only started) and finishes
  // it; true when the commit's status is not 0. false for read transactions,
  // empty stores and finished transactions.
  bool Commit();
  // The same with a rollback; true when it succeeded.
  bool Rollback();

 private:
  Media* m_media = nullptr;
  uint8_t m_write = 0;
  uint8_t m_autocommit = 0;
  uint8_t m_done = 0;
  uint8_t m_read_slot = 0;  // the read epoch of a read transaction
};

}  // namespace tvr::store
