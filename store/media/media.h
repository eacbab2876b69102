// Media: the engine behind one open store. It maps the main file and its
// extension files ("%s.%d"), keeps the chunk table, holds the private copy of
// the MediaHeader, grows the store, writes the text log ("%s.log"), and
// carries the dirty pages, commits and transactions of the store. Hosts
// reach it only through store::Store and the handles; its state is shared
// with the data-space, commit and journal layers.
//
// Chunk address rule: the bytes of chunk c are at m_chunks[c] with bit 0
// cleared; readers use that address directly (it is stale after the chunk's
// next first write or a commit); writers go through DirtifyPage unless bit 0
// is already set. Entry 0 is always 0 (chunk 0 is the header copy).
//
// Page-lifetime rule: a commit job's frozen copies (and the copies a
// rollback discards) stay mapped while any reader that could have read their
// address from the chunk table is still reading. A reader marks its reading
// with a ReadScope (tvr/store/store.h; a read Transaction is one): it
// registers in the current read epoch, one atomic add on entry and one
// subtract on exit, nothing per page. Whoever reaps a job (a commit, its
// threshold policy, Wait, the next job's thread, a rollback) only retires
// the copies, tagged with the epoch; the epoch advances once the readers of
// the one before it have left, and copies retired at epoch t are freed when
// the epoch reaches t + 2, by the reaper or by the last reader to leave.
// Pointers taken inside a scope are valid until the scope ends, and only for
// reading: a write or commit in between still makes them stale.
//
// The lock order is written once, where Media declares its locks.
#pragma once

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/media/mapped_file.h"
#include "tvr/result.h"
#include "tvr/rwlock.h"
#include "tvr/store/media_header.h"
#include "tvr/store/store.h"

namespace tvr::store {

struct LogChunk;
class CommitJob;
class DataSpaceDescriptor;
class Media;

enum class TransactionState : uint32_t { None = 0, Read = 1, Write = 2 };

// The root directory (inode 0) and the inode table live in the data-space
// layer, which installs a factory. Without one, a new store keeps inode 0
// zero and nothing is bound.
class RootDirectory {
 public:
  virtual ~RootDirectory() = default;
  // A new store was just formatted: build the root directory in inode 0.
  virtual int32_t Create(Media& m) = 0;
  // Bind the root directory of an opened store (after Create for a new one).
  virtual int32_t Bind(Media& m) = 0;
  // The store closes: release the root directory (called once, without
  // store locks held, before the files are unmapped).
  virtual void Close(Media& m) = 0;
  // The crash handler lists the open descriptors ("-- inode#%d is open\n").
  virtual void ReportOpenDescriptors(Media& m, std::FILE* out) {
    (void)m;
    (void)out;
  }
};
using RootDirectoryFactory = RootDirectory* (*)(Media& m);
void SetRootDirectoryFactory(RootDirectoryFactory factory);

// The dirty-page profile file path (a process-wide setting); the default is
// "dirty_page_profile.txt" in the temp directory.
void SetDirtyPageProfilePath(const char* path);
std::string DirtyPageProfilePath();

class Media : public MediaLimits {
 public:
  static constexpr int32_t S_OK_ = 0;

  // Option flags.
  enum : uint8_t {
    OPT_NO_JOURNAL = 0x01,
    OPT_NO_LOG = 0x02,
    OPT_NO_FLUSH = 0x04,
    OPT_READ_WRITE = 0x08,
    OPT_READ_ONLY = 0x10,
    OPT_TINY = 0x20,
    OPT_ASYNC_COMMIT = 0x40,
    OPT_PROFILER = 0x80,
  };
  enum : uint8_t { OPT2_KEEP_JOURNAL = 0x01 };
  enum : uint32_t { MODE_READ_ONLY = 1, MODE_READ_WRITE = 2, MODE_USE_WRITE = 4, MODE_VOLATILE = 32 };

  Media();
  ~Media();
  Media(const Media&) = delete;
  Media& operator=(const Media&) = delete;

  // Reference counting: a new Media has one reference; the last Release
  // closes the store and deletes the Media.
  void AddRef() { m_cRef.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Release();
  uint32_t RefCount() const { return m_cRef.load(); }

  int32_t ParseOption(const char* word);
  int32_t Open(const char* path, uint64_t size, uint8_t log2_chunk, uint64_t max_size);
  int32_t OpenReadOnly(const char* path);
  // Maps slot i ("%s" for 0, "%s.%d" otherwise); its view or nullptr.
  uint8_t* MapFile(uint32_t file_number, uint64_t size, uint32_t map_flags);
  // Maps every extension not yet mapped and fills m_chunks; false (with a
  // message) when a file is missing, short or the table is inconsistent.
  bool BuildChunkTable();
  void MapExtension(uint32_t file_number);
  int32_t ExpandMedia(uint64_t bytes);
  int32_t ReserveChunks(uint32_t count);
  uint32_t AllocChunk();
  int32_t FreePage(uint32_t chunk);
  void Close();
  int32_t DropStore();
  [[noreturn]] void Crash(const char* source, int line, const char* expression);

  // Dirty pages and commits.
  uint8_t* DirtifyPage(uint32_t chunk, bool zero = false);
  int32_t PrepareCommit(LogChunk*& log, bool keep);
  void Commit(CommitInfo& out);
  void CommitIfNeeded(CommitInfo& out, uint64_t threshold);
  void WaitPendingCommit();
  int32_t Rollback();
  // Dirty count x chunk size, in 64 bits.
  uint64_t LogSize() const { return uint64_t{m_dirty_count.load()} * m_chunk_size; }

  // Read epochs (the page-lifetime rule above). EnterRead gives the slot
  // that LeaveRead takes back.
  uint32_t EnterRead();
  void LeaveRead(uint32_t slot);
  // Copies no chunk-table entry points into any more: freed once no reader
  // can hold them.
  void RetireLog(LogChunk* log);
  // Advances the epoch when it can and frees what no reader can hold; with
  // wait false it gives up at once when another thread is at it.
  void ReclaimRetired(bool wait);
  // Commits that failed, and commits refused with changes pending by a store
  // made unusable by a failure.
  uint64_t FailedCommits() const { return m_failed_commits.load(); }

  // Transactions (the store handle's scoped locks).
  void EnterTransaction(bool write);
  void LeaveTransaction(bool write);
  // A write operation of several pages (see WriteScope): false, and nothing
  // to undo, while a read transaction is open or waiting to enter; else the
  // operation is counted and readers wait at their entry until EndWrite.
  bool BeginWrite();
  void EndWrite();

  // Current bytes of chunk c for reading (nullptr for 0 or out of range).
  const uint8_t* ChunkR(uint32_t chunk) const {
    if (chunk == 0 || chunk >= m_chunk_count) return nullptr;
    return reinterpret_cast<const uint8_t*>(m_chunks[chunk].load(std::memory_order_acquire) & ~uint64_t{1});
  }
  // Whether chunk c has a private copy in the dirty log.
  bool IsDirty(uint32_t chunk) const {
    return chunk != 0 && chunk < m_chunk_count && (m_chunks[chunk].load(std::memory_order_acquire) & 1) != 0;
  }
  // Address of chunk c in its mapped file (nullptr when not mapped).
  uint8_t* FileAddress(uint32_t chunk) const;
  // Index of the file that holds chunk c in header `hd` (binary search).
  static int32_t FileOf(const MediaHeader& hd, uint32_t chunk);

  // Text log, or standard error when the store has none.
  std::FILE* LogTarget() const { return m_log ? m_log : stderr; }
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // To the text log (when there is one) and to standard error.
  void LogError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool HasLog() const { return m_log != nullptr; }
  const std::string& Path() const { return m_path; }
  // The store failed to commit and refuses further commits.
  bool Unusable() const { return m_unusable.load(); }

  // ---- state (shared with the data-space and journal layers) ----
  std::atomic<uint32_t> m_cRef{1};
  uint32_t m_chunk_size = 4096;
  uint32_t m_log2_chunk = 12;
  uint64_t m_next_extension_size = DEFAULT_SIZE;
  // When a new file last failed to grow (a full disk, a file-size limit),
  // under the bitmap lock: for a short while after, growth is refused
  // without trying the disk again for every chunk asked for.
  uint64_t m_growth_failed_ns = 0;
  std::atomic<uint32_t> m_dirty_count{0};
  uint32_t m_commit_number = 0;
  uint32_t m_chunk_count = 0;
  MediaHeader* hd = nullptr;  // private header copy, m_chunk_size bytes
  // One atomic word per chunk the store can ever have (max_block entries,
  // reserved once so the table never moves under lock-free readers).
  std::atomic<uint64_t>* m_chunks = nullptr;
  uint64_t m_chunks_capacity = 0;
  std::string m_path;
  MappedFile m_files[MEDIA_COUNT];
  LogChunk* m_head = nullptr;
  LogChunk* m_tail = nullptr;
  RootDirectory* m_root_directory = nullptr;
  uint8_t m_options = 0;
  uint8_t m_options2 = 0;
  uint32_t m_mode = MODE_READ_WRITE;
  // Open descriptors (data-space layer) by inode number, so that an open
  // costs the same however many data spaces are open. An inode may carry
  // more than one: a dropped space's descriptor lingers while handles hold
  // it, and one whose count reached 0 stays until it unlinks itself.
  // Split by inode, each part under its own lock: the matrix workers open
  // and close spaces of different inodes all the time, and one list lock
  // serialised them.
  struct DescriptorShard {
    platform::RwLock lock;
    std::unordered_multimap<uint32_t, DataSpaceDescriptor*> map;
  };
  static constexpr uint32_t DESCRIPTOR_SHARDS = 64;
  DescriptorShard m_descriptors[DESCRIPTOR_SHARDS];
  DescriptorShard& DescriptorsOf(uint32_t inode) { return m_descriptors[inode % DESCRIPTOR_SHARDS]; }
  // Open descriptors, each part counted under its lock.
  size_t DescriptorCount();
  // Bumped by every rollback: cached chunk handles of older generations are
  // invalid.
  std::atomic<uint32_t> m_generation{0};
  // Under m_inode_lock: every inode chunk below m_inode_hint has no free
  // slot, so an allocation need not walk them; valid for m_inode_hint_gen
  // only (a rollback restores the table and frees may be anywhere).
  uint64_t m_inode_hint = 0;
  uint32_t m_inode_hint_gen = 0;
  // Under m_bitmap_lock: below these the free map has no free run of 64
  // (a word index), no free byte and no free bit (byte indexes), so the
  // allocator starts its scans there; valid for m_bitmap_hint_gen only.
  uint32_t m_bitmap_hint_word = 0, m_bitmap_hint_run = 0, m_bitmap_hint_bit = 0;
  uint32_t m_bitmap_hint_gen = 0;
  std::atomic<CommitJob*> m_last_commit{nullptr};
  std::atomic<CommitJob*> m_pending_commit{nullptr};
  std::FILE* m_log = nullptr;
  std::atomic<uint32_t> m_transaction_state{0};
  std::atomic<uint32_t> m_active_transaction{0};
  // Write operations in progress, and read transactions waiting for them to
  // end (see BeginWrite). The count has a cache line of its own: every
  // page write reads the transaction state beside it.
  alignas(64) std::atomic<uint32_t> m_write_ops{0};
  alignas(64) std::atomic<uint32_t> m_readers_waiting{0};
  std::condition_variable m_write_ops_done;  // with m_transaction_state_lock

  // Lock order, whenever several are held (one order everywhere):
  //   m_transaction_lock (held for a whole transaction, so around the commit
  //   or rollback a Transaction makes) -> m_commit_lock (one commit job at a
  //   time) -> m_root_lock -> m_inode_lock -> m_bitmap_lock -> m_chunk_lock
  //   -> m_dirty_lock.
  // Commit, rollback and close take the last five exclusive in this order.
  // The retire lock is a leaf under any of them.
  // The descriptor-list locks (one per part, at most one held at a time;
  // a leaf under the root lock), transaction-state and commit-wait locks
  // are taken alone. No lock is taken twice by one thread.
  platform::RwLock m_transaction_lock;
  platform::RwLock m_bitmap_lock;
  platform::RwLock m_chunk_lock;
  platform::RwLock m_dirty_lock;
  platform::RwLock m_inode_lock;
  platform::RwLock m_root_lock;
  platform::RwLock m_commit_wait_lock;
  platform::CondVar m_commit_cond;
  platform::RwLock m_commit_lock;  // held from the wait until a job is handed over
  std::mutex m_transaction_state_lock;

  // Files created since the last commit: made durable before a header that
  // names them reaches the main file.
  std::bitset<MEDIA_COUNT> m_new_files;
  // Logs of failed commit jobs: the chunk table may still point into them.
  LogChunk* m_retained = nullptr;
  // Read epochs: the current epoch, and the readers registered in even and
  // odd epochs (each on its own cache line).
  std::atomic<uint64_t> m_read_epoch{0};
  struct alignas(64) ReaderCount {
    std::atomic<uint64_t> n{0};
  };
  ReaderCount m_readers[2];
  // Retired logs with their epoch, under the retire lock (a leaf: no other
  // lock is taken while it is held).
  struct RetiredLog {
    LogChunk* log;
    uint64_t epoch;
  };
  std::mutex m_retire_lock;
  std::vector<RetiredLog> m_retired;
  std::atomic<uint32_t> m_retired_count{0};
  std::atomic<uint64_t> m_failed_commits{0};
  std::atomic<bool> m_unusable{false};
  bool m_open = false;

 private:
  void _LockAll();
  void _UnlockAll();
  // The next extension file is four times the last one (at most 2 GiB).
  void _ResetExtensionSize();
  int32_t _AddExtension(uint64_t bytes_needed, bool exact);
  bool _ValidateFiles(std::string* why);
  void _CloseFiles();
  int32_t _OpenCommon(bool maintenance);
  uint32_t _MapFlags() const;
  void _FreeLog(LogChunk* log);
  friend class CommitJob;
};

}  // namespace tvr::store
