/*
 * Implements a reference-counted handle on a Media, plus the scopes that bracket reads and
 * transactions on it. Handles that share a Media each hold one reference, and Bind is where a
 * handle swaps one Media for another. Data space and B-tree calls forward to the allocation
 * functions with that Media, and yield an empty or null result when the handle has none. Commits
 * and rollbacks go through the Media too, either directly from the handle or through a
 * Transaction, which enters on construction and leaves in its destructor.
 */
#include "tvr/store/store.h"

#include <cstdio>
#include <cstring>

#include "store/media/media_io.h"
#include "tvr/result.h"

namespace tvr::store {
namespace {


const uint8_t* Bytes(const uuid& id) { return id.bytes; }

}  // namespace

Store Handle::GetStore() const { return Store(GetMedia()); }

Store::Store(const Store& other) : m_media(other.m_media) {
  if (m_media) m_media->AddRef();
}

Store& Store::operator=(const Store& other) {
  Bind(other.m_media);
  return *this;
}

Store::Store(Media* m) : m_media(m) {
  if (m_media) m_media->AddRef();
}

Store::Store(const char* path, uint64_t size, uint8_t log2_chunk, uint64_t max_size) {
  Init(path, size, log2_chunk, max_size);
}

Store::~Store() {
  Media* m = m_media;
  m_media = nullptr;
  if (m) m->Release();
}

// With adopt set, the caller's reference passes to this handle and the count is not raised.
void Store::Bind(Media* m, bool adopt) {
  // The new reference is taken before the old one is released, so rebinding the same Media, as in
  // self-assignment, cannot drop its count to zero midway.
  if (m && !adopt) m->AddRef();
  Media* old = m_media;
  m_media = m;
  if (old) old->Release();
}

int32_t Store::Configure(const char* word) {
  // Creates the Media before any path is known, so options parsed here are already in place when
  // Init reuses the same object.
  if (!m_media) m_media = new Media;
  return m_media->ParseOption(word);
}

int32_t Store::Init(const char* path, uint64_t size, uint8_t log2_chunk, uint64_t max_size) {
  if (!m_media) m_media = new Media;
  if (!path || m_media->Open(path, size, log2_chunk, max_size) != 0) {
    // A failed open also discards the Media, and with it any options set through Configure.
    Bind(nullptr);
    return E_FAIL;
  }
  return 0;
}

DataSpace Store::Open(const uuid& id) {
  DataSpace ds;
  if (m_media) ds._adopt(AllocateSpace(*m_media, Bytes(id), false, 0));
  return ds;
}

DataSpace Store::OpenOrCreate(const uuid& id, uint64_t size) {
  DataSpace ds;
  if (m_media) ds._adopt(AllocateSpace(*m_media, Bytes(id), true, size));
  return ds;
}

// Returns 1 when the space was just sized and zeroed, 0 when an existing one was found, E_FAIL
// otherwise. On input inode is a hint, with 0 meaning none; it is updated when the space is looked
// up by id instead.
int32_t Store::OpenWithInode(DataSpace& ds, uint64_t size, const uuid& id, uint32_t& inode) {
  if (!m_media) return E_FAIL;
  Media& m = *m_media;
  if (!ds.IsNull() && ds.GetInode() == inode && inode != 0) return 0;
  ds.Close();
  Directory* dir = DirectoryOf(m);
  if (!dir) return E_FAIL;
  if (inode != 0) {
    const Inode* in = dir->m_io.InodeR(inode);
    if (in && in->md_size == sizeof(Inode)) {
      // A B-tree inode counts as found, but ds stays closed because no descriptor is adopted for
      // it.
      if (in->type == INODE_BTREE) return 0;
      if (in->type == INODE_FILE) {
        ds._adopt(OpenDescriptor(m, inode, Bytes(id)));
        return 0;
      }
    }
  }
  WriteScope scope(&m);
  if (!scope) return E_FAIL;
  ds._adopt(AllocateSpace(m, Bytes(id), true, 8192));
  if (ds.IsNull()) return E_FAIL;
  inode = ds.GetInode();
  // A non-zero size means the space already has content, which must not be cleared.
  if (ds.Size() != 0) return 0;
  // The memset below writes through the single pointer from GetW(0), so size has to fit in one
  // chunk.
  if (size > ds.ChunkSize()) m.Crash(__FILE__, __LINE__, "size <= chunk_size");
  if (ds.AllocationSize() < size && ds.Expand(size) != 0) return E_FAIL;
  if (ds.SetSize(size) != 0) return E_FAIL;
  if (size) {
    uint8_t* p = ds.GetW(0);
    if (!p) return E_FAIL;
    std::memset(p, 0, size);
  }
  return 1;
}

DataSpaceDescriptor* Store::NewBtree(uint16_t key_width, uint16_t row_width) {
  if (!m_media) return nullptr;
  uuid id;
  id.gen();
  return OpenBtreeSpace(*m_media, key_width, row_width, id.bytes);
}

DataSpaceDescriptor* Store::OpenBtree(uint16_t key_width, uint16_t row_width, const uuid& id) {
  return m_media ? OpenBtreeSpace(*m_media, key_width, row_width, Bytes(id)) : nullptr;
}

DataSpaceDescriptor* Store::FindBtree(uint16_t key_width, uint16_t row_width, const uuid& id) {
  return m_media ? OpenBtreeSpace(*m_media, key_width, row_width, Bytes(id), false) : nullptr;
}

CommitInfo Store::Commit(uint64_t threshold) {
  CommitInfo info;
  if (m_media) m_media->CommitIfNeeded(info, threshold);
  return info;
}

int32_t Store::Rollback() { return m_media ? m_media->Rollback() : E_FAIL; }

void Store::Wait() {
  if (!m_media) return;
  platform::ExclusiveGuard commit(m_media->m_commit_lock);
  m_media->WaitPendingCommit();
}

uint64_t Store::FailedCommits() const { return m_media ? m_media->FailedCommits() : 0; }

ReadScope::ReadScope(Media* m) : m_media(m) {
  if (m_media) m_slot = m_media->EnterRead();
}

ReadScope::~ReadScope() {
  if (m_media) m_media->LeaveRead(m_slot);
}

uint64_t Store::LogSize() const {
  if (!m_media) return 0;
  // 64 bits: a pending log past 4 GiB must not wrap below the commit limit.
  return m_media->LogSize();
}

// Without a Media, s is left untouched; with a Media but no header, it comes back reset.
void Store::GetStatistics(Statistics& s) const {
  if (!m_media) return;
  s = Statistics{};
  // A commit replaces the header copy under all store locks; holding one of
  // them shared keeps the copy read here alive.
  platform::SharedGuard root(m_media->m_root_lock);
  // Writers change the inode table's size and the allocated count under
  // these, in the store's lock order.
  platform::SharedGuard inodes(m_media->m_inode_lock);
  platform::SharedGuard bitmap(m_media->m_bitmap_lock);
  const MediaHeader* hd = m_media->hd;
  if (hd) {
    s.chunk_size = hd->chunk_size;
    // Widened before multiplying: 1048576 chunks of 4096 bytes make 4 GiB, which no longer fits in
    // 32 bits.
    s.allocated = uint64_t{hd->allocated_chunks} * hd->chunk_size;
    s.capacity = uint64_t{hd->max_chunk} * hd->chunk_size;
    s.inode_slots = static_cast<uint32_t>(reinterpret_cast<const Inode*>(hd->root_inode_table)->size / sizeof(Inode));
    // Leaves out the reference held by this handle.
    s.other_references = m_media->RefCount() - 1;
  }
}

const char* Store::GetStoreFileName() const { return m_media ? m_media->Path().c_str() : nullptr; }

// Returns 0 if this was the last reference, 1 if others keep the Media alive.
int32_t Store::Close() {
  Media* m = m_media;
  if (!m) return E_FAIL;
  m_media = nullptr;
  platform::ExclusiveGuard commit(m->m_commit_lock);
  m->WaitPendingCommit();
  // The lock lives inside the Media, which Release may destroy, so it is let go first.
  commit.Unlock();
  return m->Release() == 0 ? 0 : 1;
}

int32_t Store::DropStore() {
  if (!m_media) return E_FAIL;
  const int32_t rc = m_media->DropStore();
  // Refused before anything happened, the handle stays as it was; once the
  // store is closed it is released, whether every file went or not.
  if (rc != 0 && m_media->m_open) return E_FAIL;
  Bind(nullptr);
  return rc == 0 ? 0 : E_FAIL;
}

// No reference is added here, so the Media must be kept alive elsewhere until the destructor has
// run.
Transaction::Transaction(Store& store, ReadMode_t, bool autocommit) : m_media(store.media()) {
  m_autocommit = autocommit ? 1 : 0;
  if (m_media) {
    m_media->EnterTransaction(false);
    m_read_slot = static_cast<uint8_t>(m_media->EnterRead());
  }
}

Transaction::Transaction(Store& store, WriteMode_t, bool autocommit) : m_media(store.media()) {
  m_write = 1;
  m_autocommit = autocommit ? 1 : 0;
  if (m_media) m_media->EnterTransaction(true);
}

Transaction::~Transaction() {
  if (!m_media) return;
  // The autocommit runs while the transaction lock is still held.
  if (m_write && m_autocommit && !m_done) {
    // The outcome is dropped, since a destructor cannot return it; call Commit to learn it.
    CommitInfo info;
    m_media->Commit(info);
  }
  Media* m = m_media;
  m_media = nullptr;
  // Undoes the constructor in reverse order: read slot first, then the transaction.
  if (!m_write) m->LeaveRead(m_read_slot);
  m->LeaveTransaction(m_write != 0);
}

bool Transaction::Commit() {
  if (!m_media || !m_write || m_done) return false;
  CommitInfo info;
  m_media->Commit(info);
  // Set whatever the status, so a failed commit cannot be retried or rolled back through this
  // object, and the destructor does not commit again.
  m_done = 1;
  return info.status != 0;
}

bool Transaction::Rollback() {
  if (!m_media || !m_write || m_done) return false;
  // Marked done first, which keeps the destructor's autocommit from running even if the rollback
  // fails.
  m_done = 1;
  return m_media->Rollback() >= 0;
}

}  // namespace tvr::store
