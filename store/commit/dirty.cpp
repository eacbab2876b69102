// Copy-on-write of chunks, commit preparation, commits and their jobs,
// waiting, rollback and the dirty-page profiler.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/platform/platform.h"
#include "base/platform/file_map.h"
#include "store/commit/commit_fault.h"
#include "store/commit/dirty.h"
#include "tvr/crash.h"
#include "tvr/result.h"

namespace tvr::store {

namespace pf = tvr::platform;

// ---- LogChunk ----

LogChunk* LogChunk::Create(uint32_t chunk_size) {
  // A chunk size of zero would make an empty mapping, so it stops here. The product below is
  // widened to 64 bits before multiplying, and the slots get their own mapping so that
  // PrepareCommit can later write-protect them as a whole.
  if (chunk_size == 0) tvr::crash(__FILE__, __LINE__, "0 != iChunkSize");
  void* mem = pf::MapAnonymous(uint64_t{LOGGING_CHUNK} * chunk_size);
  if (!mem) return nullptr;
  LogChunk* c = new LogChunk;
  c->chunk_size = chunk_size;
  c->data = static_cast<uint8_t*>(mem);
  return c;
}

void LogChunk::Release() {
  // The list holds a reference and DirtifyPage takes another while it fills a slot, so the mapping
  // goes only with the last of them.
  if (m_cRef.fetch_sub(1) == 1) {
    pf::Unmap(data, uint64_t{LOGGING_CHUNK} * chunk_size);
    delete this;
  }
}

void LogChunk::FreeList(LogChunk* head) {
  while (head) {
    // The link is read first because Release may delete the node.
    LogChunk* next = head->next;
    head->Release();
    head = next;
  }
}

// ---- dirty-page profiler ----

namespace {

std::mutex g_profile_lock;
std::string* g_profile_path = nullptr;
std::FILE* g_profile_file = nullptr;
std::once_flag g_profile_once;

void CloseProfile() {
  std::lock_guard<std::mutex> g(g_profile_lock);
  if (g_profile_file) std::fclose(g_profile_file);
  g_profile_file = nullptr;
}

void Profile(uint32_t chunk) {
  // The path is resolved once, at the first profiled chunk; setting another path later does not
  // move the open file. DirtyPageProfilePath takes g_profile_lock itself, so it must be called
  // before the guard below, as the mutex is not recursive.
  std::call_once(g_profile_once, [] {
    std::string path = DirtyPageProfilePath();
    std::lock_guard<std::mutex> g(g_profile_lock);
    g_profile_file = pf::OpenNoFollow(path.c_str());
    std::atexit(CloseProfile);
  });
  std::lock_guard<std::mutex> g(g_profile_lock);
  // The file is null when opening failed or CloseProfile has run; the chunk number is then dropped
  // silently.
  if (g_profile_file) std::fprintf(g_profile_file, "%u\n", chunk);
}

}  // namespace

void SetDirtyPageProfilePath(const char* path) {
  std::lock_guard<std::mutex> g(g_profile_lock);
  delete g_profile_path;
  g_profile_path = path ? new std::string(path) : nullptr;
}

std::string DirtyPageProfilePath() {
  {
    std::lock_guard<std::mutex> g(g_profile_lock);
    if (g_profile_path) return *g_profile_path;
  }
  return pf::TempDirectory() + "/dirty_page_profile.txt";
}

// ---- copy-on-write ----

uint8_t* Media::DirtifyPage(uint32_t chunk, bool zero) {
  // Chunk 0 is the header, which is changed through hd and does not go through the log.
  if (chunk == 0) Crash(__FILE__, __LINE__, "0 < page");
  if (m_transaction_state.load() == static_cast<uint32_t>(TransactionState::Read)) return nullptr;
  // The chunk lock is taken raw: a lost race lets it go and takes it again
  // before the retry.
  m_chunk_lock.LockShared();
  if (chunk >= m_chunk_count) {
    m_chunk_lock.UnlockShared();
    Crash(__FILE__, __LINE__, "page < m_chunk_count");
  }
  // Bit 0 of an entry tags a private, writable copy made since the last commit. Without it the
  // entry is the address of committed bytes, in a file mapping or a frozen log slot. A copy at
  // 0x7000 is stored as 0x7001 and becomes 0x7000 when PrepareCommit freezes it.
  uint64_t entry = m_chunks[chunk].load(std::memory_order_acquire);
  for (;;) {
    if (entry & 1) {
      uint8_t* p = reinterpret_cast<uint8_t*>(entry & ~uint64_t{1});
      // A repeated request reuses the same copy, and zero wipes even what was already written to
      // it.
      if (zero) std::memset(p, 0, m_chunk_size);
      m_chunk_lock.UnlockShared();
      return p;
    }
    // The dirty lock covers just the list's tail and the reservation of a slot number; the copying
    // below runs outside it, so writers of different chunks can copy in parallel.
    platform::ExclusiveGuard dirty(m_dirty_lock);
    if (!m_tail || m_tail->count == LOGGING_CHUNK) {
      LogChunk* c = LogChunk::Create(m_chunk_size);
      if (!c) {
        dirty.Unlock();
        m_chunk_lock.UnlockShared();
        Crash(__FILE__, __LINE__, "LogChunk allocation");
      }
      if (m_tail) {
        m_tail->next = c;
      } else {
        m_head = c;
      }
      m_tail = c;
    }
    LogChunk* cur = m_tail;
    // Taken before the dirty lock is let go, so the slot stays mapped while it is filled.
    cur->AddRef();
    if (!(cur->count < LOGGING_CHUNK)) Crash(__FILE__, __LINE__, "cur->count < LOGGING_CHUNK");
    // Reserved slots are counted, including those that lose the race below, so this can exceed the
    // number of changed chunks.
    m_dirty_count.fetch_add(1);
    uint32_t s = cur->count++;
    dirty.Unlock();

    cur->page[s] = chunk;
    uint8_t* slot = cur->Slot(s);
    if (m_options & OPT_PROFILER) Profile(chunk);
    if (zero) {
      std::memset(slot, 0, m_chunk_size);
    } else {
      std::memcpy(slot, reinterpret_cast<const uint8_t*>(entry), m_chunk_size);
    }
    uint64_t want = reinterpret_cast<uint64_t>(slot) | 1;
    uint64_t expected = entry;
    // The copy is published only if the entry is still the one it was copied from. The contents
    // are complete before the exchange, so a reader that follows the new entry finds a whole page.
    if (m_chunks[chunk].compare_exchange_strong(expected, want, std::memory_order_acq_rel)) {
      cur->flag[s] = 1;
      cur->Release();
      m_chunk_lock.UnlockShared();
      return slot;
    }
    // The losing slot is not reused: flag 0 makes PrepareCommit skip it. The retry reloads the
    // entry and, if the winner's copy is still in place, returns that one.
    cur->flag[s] = 0;
    if (m_log)
      Log("-- concurrent page dirtifying cas(m_chunk[%u], comparand:%p, new_value:%p ) == %p\n", chunk,
          reinterpret_cast<void*>(entry), static_cast<void*>(slot), reinterpret_cast<void*>(expected));
    cur->Release();
    m_chunk_lock.UnlockShared();
    m_chunk_lock.LockShared();
    entry = m_chunks[chunk].load(std::memory_order_acquire);
  }
}

// ---- commit preparation ----

int32_t Media::PrepareCommit(LogChunk*& log, bool keep) {
  // Returns 0 when there is nothing to do, 1 when there is, and -1 on corruption. With keep set,
  // as in a rollback, the log stays writable and the table keeps its tags.
  log = m_head;
  // A change to the header alone leaves no log but still needs a commit, hence the comparison with
  // the mapped file.
  if (!log && std::memcmp(hd, m_files[0].base_memory(), m_chunk_size) == 0) return 0;
  if (hd->magic != MediaHeader::MAGIC) {
    Log("** commit#%u header is corrupted  %d\n", m_commit_number, static_cast<int>(hd->magic));
    return -1;
  }
  m_commit_number += 1;
  if (!log) return 1;
  int32_t result = 1;
  for (LogChunk* c = log; c; c = c->next) {
    // Frozen pages must not change while the journal reads them; a stray write through an old
    // pointer now faults.
    if (!keep && !pf::ProtectReadOnly(c->data, uint64_t{LOGGING_CHUNK} * c->chunk_size))
      Crash(__FILE__, __LINE__, "0 != rc");
    for (uint32_t s = 0; s < c->count; ++s) {
      if (!c->flag[s]) continue;
      uint32_t page = c->page[s];
      uint64_t slot = reinterpret_cast<uint64_t>(c->Slot(s));
      // A page number outside the table gives 0, which matches no slot and is reported as
      // corruption.
      uint64_t entry = page < m_chunk_count ? m_chunks[page].load() : 0;
      if (entry != (slot | 1) && entry != slot) {
        Log("** commit#%u log is corrupted %p slot %d\n", m_commit_number, static_cast<void*>(c), s);
        Log("   count=%u max_value=%u\n", c->count, LOGGING_CHUNK);
        Log("   head=%p tail=%p pos=%u\n", static_cast<void*>(m_head), static_cast<void*>(m_tail), s);
        Log("   dirty log %u -> %p and m_chunks[%u] -> %p\n", page, reinterpret_cast<void*>(slot), page,
            reinterpret_cast<void*>(entry));
        result = -1;
        // The spoiled magic makes later preparations fail at the check above; the loop goes on so
        // that every bad entry is logged.
        hd->magic = MediaHeader::SICK_MAGIC;
        continue;
      }
      // Dropping the tag lets readers go on using the slot, while the next write to the chunk
      // makes a new copy.
      if (!keep) m_chunks[page].store(slot, std::memory_order_release);
    }
  }
  // The list now belongs to the caller, and new writes start a fresh one.
  m_head = m_tail = nullptr;
  return result;
}

// ---- commit jobs ----

void CommitJob::Run() {
  uint8_t expected = CREATED;
  if (!state.compare_exchange_strong(expected, RUNNING)) return;
  Media& m = *ctx.m;
  commit_number = m.m_commit_number;
  int32_t rc = Journal::Commit(ctx, log);
  success = rc >= 0 ? 1 : 0;
  if (!success) m.m_failed_commits.fetch_add(1);
  // A commit a test hook stopped part way is a crash the test asked for.
  const bool stopped = ctx.fault != nullptr;
  if (!success || stopped) {
    // The files may hold part of this commit and the chunk table may still
    // point into the frozen log: keep the log, refuse further commits.
    m.m_unusable.store(true);
    if (!stopped || !success)
      m.Log("** commit#%u failed: store %s is not usable anymore; its journal is kept\n", commit_number,
            m.m_path.c_str());
    if (!stopped && !success) std::fprintf(stderr, "** commit#%u of %s failed\n", commit_number, m.m_path.c_str());
  }
  AddRef();
  CommitJob* old = m.m_last_commit.exchange(this);
  if (old) {
    old->Drop();
    old->Release();
  }
  if (m.m_log) m.Log("-- commit#%d done\n", static_cast<int>(commit_number));
  state.store(DONE);
  platform::ExclusiveGuard wait(m.m_commit_wait_lock);
  m.m_pending_commit.store(nullptr);
  m.m_commit_cond.Broadcast();
}

void CommitJob::Drop() {
  Media& m = *ctx.m;
  if (state.load() == DROPPED) {
    m.Log("!! redrop#%d\n", static_cast<int>(commit_number));
    return;
  }
  if (m.m_unusable.load()) {
    // Readers may still be sent into this log by the chunk table.
    if (log) {
      LogChunk* last = log;
      while (last->next) last = last->next;
      last->next = m.m_retained;
      m.m_retained = log;
    }
  } else {
    // Readers that started before the table was pointed back may still read
    // these copies.
    m.RetireLog(log);
  }
  log = nullptr;
  if (ctx.hd == m.hd) tvr::crash(__FILE__, __LINE__, "j.m.hd != j.hd");
  std::free(ctx.hd);
  ctx.hd = nullptr;
  state.store(DROPPED);
}

void Media::WaitPendingCommit() {
  // Reaps a job that finished earlier. The exchange hands the reference to one caller, so two
  // cannot drop the same job.
  CommitJob* last = m_last_commit.exchange(nullptr);
  if (last) {
    last->Drop();
    last->Release();
  }
  uint32_t waits = 0;
  platform::ExclusiveGuard wait(m_commit_wait_lock);
  // The pointer is tested again after each wake, whether from a broadcast or the timeout. The
  // logged time assumes full rounds: three waits print 90ms.
  while (m_pending_commit.load() != nullptr) {
    m_commit_cond.WaitFor(m_commit_wait_lock, 30);
    ++waits;
  }
  wait.Unlock();
  if (waits && m_log) Log("-- pending commit waiting some time %dms\n", static_cast<int>(30 * waits));
  // The job's thread is gone from the Media once it has cleared the pending
  // pointer under the wait lock; reap it now so its log is freed.
  last = m_last_commit.exchange(nullptr);
  if (last) {
    last->Drop();
    last->Release();
  }
}

void Media::Commit(CommitInfo& out) {
  out = CommitInfo{};
  if (m_options & OPT_READ_ONLY) return;
  if (!hd) return;
  platform::ExclusiveGuard commit(m_commit_lock);
  WaitPendingCommit();
  if (m_unusable.load()) {
    Log("** commit refused: store %s is not usable after a failed commit\n", m_path.c_str());
    // Changes handed to a refused commit are lost like those of a failed one.
    if (m_dirty_count.load() != 0) m_failed_commits.fetch_add(1);
    return;
  }
  _LockAll();
  uint64_t bytes = LogSize();
  LogChunk* log = nullptr;
  int32_t r = PrepareCommit(log, false);
  if (r < 0) {
    Log("** store header is corrupted Impossible to write back in such state : magic==0x%x.\n", hd->magic);
    if (m_log)
      std::fprintf(stderr, "** store header is corrupted Impossible to write back in such state : magic==0x%x.\n",
                   hd->magic);
    Log("-- note: when low level algorithm detect a data corruption the header.magic is set to 0xdeadbeef.\n");
    Crash(__FILE__, __LINE__, "commit of a corrupted store");
  }
  if (r == 0) {
    out = CommitInfo{1, 0};
    _UnlockAll();
    return;
  }
  // Every commit advances the sequence, with a journal or without: a journal
  // left behind by a failed removal is then older than the store, and never
  // replayed over it.
  hd->journal_sequence += 1;
  if (m_log) Log("-- starting commit %d %u(blocks)\n", static_cast<int>(m_commit_number), m_dirty_count.load());
  m_dirty_count = 0;
  if (m_head || m_tail) {
    if (m_tail) Crash(__FILE__, __LINE__, "!tail");
    Crash(__FILE__, __LINE__, "!head");
  }
  MediaHeader* fresh = static_cast<MediaHeader*>(std::aligned_alloc(4096, m_chunk_size));
  if (!fresh) Crash(__FILE__, __LINE__, "header copy allocation");
  std::memcpy(fresh, hd, m_chunk_size);
  CommitJob* job = new CommitJob(*this);
  job->AddRef();
  job->ctx.hd = hd;
  hd = fresh;
  job->ctx.files = m_files;
  job->ctx.no_flush = (m_options & OPT_NO_FLUSH) ? 1 : 0;
  job->ctx.use_write = m_mode == MODE_USE_WRITE ? 1 : 0;
  job->ctx.new_files = m_new_files;
  m_new_files.reset();
  job->log = log;
  if (CommitFault* f = InstalledCommitFault(); f && f->Takes(*this)) job->ctx.fault = f;
  bool async = (m_options & OPT_ASYNC_COMMIT) != 0;
  m_pending_commit.store(job);
  if (async && threading::pool::AddTask(job) != 0) async = false;
  if (async) {
    out = CommitInfo{1, bytes};
  } else {
    job->ctx.table_locked = true;
    job->Run();
    out = CommitInfo{job->success, bytes};
  }
  job->Release();
  _UnlockAll();
}

void Media::CommitIfNeeded(CommitInfo& out, uint64_t threshold) {
  out = CommitInfo{};
  if (!hd) return;
  // Bytes become whole chunks, rounded down: with 4096-byte chunks, 1000000 gives 244. A threshold
  // below one chunk gives 0, and any dirty chunk then commits even while another commit is
  // pending. Otherwise a pending commit defers this one with result 2.
  uint32_t n = static_cast<uint32_t>(threshold >> m_log2_chunk);
  uint32_t dirty = m_dirty_count.load();
  bool pending = m_pending_commit.load() != nullptr;
  if ((n == 0 && dirty != 0) || (dirty >= n && !pending)) {
    Commit(out);
    return;
  }
  CommitJob* last = m_last_commit.exchange(nullptr);
  if (last) {
    last->Drop();
    last->Release();
  }
  out = CommitInfo{2, 0};
}

int32_t Media::Rollback() {
  if (m_options & OPT_READ_ONLY) return 1;
  if (!hd) return E_FAIL;
  platform::ExclusiveGuard commit(m_commit_lock);
  WaitPendingCommit();
  if (m_unusable.load()) {
    Log("** rollback refused: store %s is not usable after a failed commit\n", m_path.c_str());
    return E_FAIL;
  }
  _LockAll();
  uint32_t dirty = m_dirty_count.load();
  LogChunk* log = nullptr;
  int32_t r = PrepareCommit(log, true);
  if (r == 0) {
    _UnlockAll();
    return 0;
  }
  if (r < 0) {
    Log("** store header is corrupted Impossible to write back in such state : magic==0x%x.\n", hd->magic);
    Log("-- note: when low level algorithm detect a data corruption the header.magic is set to 0xdeadbeef.\n");
    Crash(__FILE__, __LINE__, "rollback of a corrupted store");
  }
  Log("-- starting rollback %d %u(blocks)\n", static_cast<int>(m_commit_number), dirty);
  for (uint32_t c = 1; c < m_chunk_count; ++c) {
    uint64_t e = m_chunks[c].load();
    if (e & 1) m_chunks[c].store(reinterpret_cast<uint64_t>(FileAddress(c)), std::memory_order_release);
  }
  std::memcpy(hd, m_files[0].base_memory(), m_chunk_size);
  m_dirty_count = 0;
  if (m_chunk_count != hd->max_chunk) {
    Log("-- finishing rollback number of chunk has changed %u <- %u(blocks)\n", m_chunk_count, hd->max_chunk);
    m_chunk_count = hd->max_chunk;
  }
  for (uint32_t i = hd->extension_count; i < MEDIA_COUNT; ++i) m_new_files.reset(i);
  // Growth after the last commit is undone, and so is its step up.
  _ResetExtensionSize();
  m_chunks[0].store(0);
  m_generation.fetch_add(1);
  _UnlockAll();
  // The discarded copies are retired, not freed: a reader may still hold
  // one of them.
  RetireLog(log);
  return 0;
}

// ---- read epochs ----

uint32_t Media::EnterRead() {
  for (;;) {
    const uint64_t e = m_read_epoch.load();
    const uint32_t slot = static_cast<uint32_t>(e & 1);
    m_readers[slot].n.fetch_add(1);
    // Registered in the epoch it read, unless the epoch moved meanwhile: a
    // reclaimer may have looked at that slot already.
    if (m_read_epoch.load() == e) return slot;
    m_readers[slot].n.fetch_sub(1);
  }
}

void Media::LeaveRead(uint32_t slot) {
  if (m_readers[slot].n.fetch_sub(1) == 1 && m_retired_count.load(std::memory_order_relaxed) != 0)
    ReclaimRetired(false);
}

void Media::RetireLog(LogChunk* log) {
  if (!log) return;
  // The chunk table was pointed away from these copies before: a reader
  // registered in a later epoch reads the new addresses.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  {
    std::lock_guard<std::mutex> g(m_retire_lock);
    m_retired.push_back(RetiredLog{log, m_read_epoch.load()});
    m_retired_count.fetch_add(1);
  }
  ReclaimRetired(true);
}

void Media::ReclaimRetired(bool wait) {
  std::unique_lock<std::mutex> g(m_retire_lock, std::defer_lock);
  if (wait) {
    g.lock();
  } else if (!g.try_lock()) {
    return;
  }
  // Epoch e + 1 begins once every reader of e - 1 has left (its slot is the
  // one e + 1 will use); then no reader of an epoch below e remains.
  for (int i = 0; i < 2; ++i) {
    const uint64_t e = m_read_epoch.load();
    if (m_readers[(e + 1) & 1].n.load() != 0) break;
    m_read_epoch.store(e + 1);
  }
  const uint64_t e = m_read_epoch.load();
  LogChunk* free_list = nullptr;
  size_t kept = 0;
  for (RetiredLog& r : m_retired) {
    if (r.epoch + 2 <= e) {
      LogChunk* last = r.log;
      while (last->next) last = last->next;
      last->next = free_list;
      free_list = r.log;
    } else {
      m_retired[kept++] = r;
    }
  }
  m_retired.resize(kept);
  m_retired_count.store(static_cast<uint32_t>(kept));
  g.unlock();
  LogChunk::FreeList(free_list);
}

}  // namespace tvr::store
