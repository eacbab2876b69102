// The data-space layer's side of the Media: chunk access for descriptors,
// the root directory (uuid -> inode) and the open-descriptor list.
#include <cstring>

#include "base/le.h"
#include "store/media/media_io.h"
#include "tvr/crash.h"
#include "tvr/result.h"
#include "tvr/store/media_header.h"

namespace tvr::store {

// ---- MediaIo -----------------------------------------------------------------

uint8_t* MediaIo::Write(uint32_t chunk, bool zero) {
  if (ReadTransaction()) return nullptr;
  if (chunk == 0 || chunk >= m_media.m_chunk_count) return nullptr;
  if (!zero && m_media.IsDirty(chunk)) return const_cast<uint8_t*>(m_media.ChunkR(chunk));
  return m_media.DirtifyPage(chunk, zero);
}

uint32_t MediaIo::_InodeChunk(uint32_t n) {
  if (n == 0 || n == INODE_TABLE || !m_media.hd) return 0;
  const Inode* t = TableInode();
  const uint32_t per = m_media.m_chunk_size / 64;
  if (uint64_t{n} * 64 >= t->size || n % per == 0) return 0;
  return ResolveChunk(*this, *t, (uint64_t{n} * 64) >> m_media.m_log2_chunk);
}

uint32_t MediaIo::InodeChunk(uint32_t n) {
  platform::SharedGuard inodes(m_media.m_inode_lock);
  uint32_t h = _InodeChunk(n);
  return h;
}

const Inode* MediaIo::InodeR(uint32_t n) {
  if (!m_media.hd) return nullptr;
  if (n == 0) return reinterpret_cast<const Inode*>(m_media.hd->root_directory);
  if (n == INODE_TABLE) return TableInode();
  uint32_t h = InodeChunk(n);
  const uint8_t* p = h ? Read(h) : nullptr;
  return p ? reinterpret_cast<const Inode*>(p + ((uint64_t{n} * 64) & (m_media.m_chunk_size - 1))) : nullptr;
}

bool MediaIo::Room(uint32_t count) {
  Media& m = m_media;
  if (!m.hd) return false;
  platform::SharedGuard bitmap_read(m.m_bitmap_lock);
  const bool free = uint64_t{count} <= uint64_t{m.hd->total_chunks} - m.hd->allocated_chunks;
  bitmap_read.Unlock();
  if (free) return true;
  // Reserving makes the room real (the store grows when it can); the
  // allocations that follow take their own reservations.
  if (m_media.ReserveChunks(count) != 0) return false;
  platform::ExclusiveGuard bitmap(m_media.m_bitmap_lock);
  m_media.hd->allocated_chunks -= count;
  return true;
}

Inode* MediaIo::InodeW(uint32_t n) {
  if (!m_media.hd || ReadTransaction()) return nullptr;
  // The header copy is private: its inodes are written in place.
  if (n == 0) return reinterpret_cast<Inode*>(m_media.hd->root_directory);
  if (n == INODE_TABLE) return TableInode();
  uint32_t h = InodeChunk(n);
  uint8_t* p = h ? Write(h, false) : nullptr;
  return p ? reinterpret_cast<Inode*>(p + ((uint64_t{n} * 64) & (m_media.m_chunk_size - 1))) : nullptr;
}

void MediaIo::Detach(DataSpaceDescriptor* d) {
  Media& m = m_media;
  Media::DescriptorShard& shard = m.DescriptorsOf(d->m_inode);
  platform::ExclusiveGuard descriptors(shard.lock);
  auto [first, last] = shard.map.equal_range(d->m_inode);
  for (auto it = first; it != last; ++it)
    if (it->second == d) {
      shard.map.erase(it);
      break;
    }
  descriptors.Unlock();
  m.Release();
}

// ---- descriptors -------------------------------------------------------------

Directory* DirectoryOf(Media& m) { return static_cast<Directory*>(m.m_root_directory); }

DataSpaceDescriptor* OpenDescriptor(Media& m, uint32_t n, const uint8_t id[16]) {
  Directory* dir = DirectoryOf(m);
  if (!dir || n == 0 || n == INODE_TABLE) return nullptr;
  Media::DescriptorShard& shard = m.DescriptorsOf(n);
  auto find = [&]() -> DataSpaceDescriptor* {
    auto [first, last] = shard.map.equal_range(n);
    for (auto it = first; it != last; ++it) {
      DataSpaceDescriptor* d = it->second;
      // A descriptor names one data space: its inode and its uuid.
      if (d->m_dropped.load() || (id && std::memcmp(d->m_id, id, 16) != 0)) continue;
      uint32_t c = d->m_cRef.load();
      while (c != 0 && !d->m_cRef.compare_exchange_weak(c, c + 1)) {
      }
      if (c != 0) return d;  // a descriptor on its way out is skipped
    }
    return nullptr;
  };
  // Shared: the count is raised by compare-and-swap, and only the list's
  // changes need the part to themselves.
  platform::SharedGuard descriptors(shard.lock);
  DataSpaceDescriptor* found = find();
  descriptors.Unlock();
  if (found) return found;
  // Built outside the list lock: construction reads the inode.
  auto* fresh = new DataSpaceDescriptor(&dir->m_io, &m, n, id);
  platform::ExclusiveGuard descriptors_again(shard.lock);
  found = find();
  if (!found) {
    shard.map.emplace(n, fresh);
    m.AddRef();
  }
  descriptors_again.Unlock();
  if (found) {
    delete fresh;
    return found;
  }
  return fresh;
}

// ---- the root directory ------------------------------------------------------

namespace {

bool Lookup(Directory& dir, const uint8_t id[16], DirectoryRow& row) {
  std::memset(&row, 0, sizeof row);
  std::memcpy(row.id, id, 16);
  return dir.m_root._Locate(&row);
}

uint8_t InodeType(Directory& dir, uint32_t n) {
  const Inode* in = n ? dir.m_io.InodeR(n) : nullptr;
  return in ? in->type : 0xFF;
}

RootDirectory* MakeDirectory(Media& m) { return new Directory(m); }

struct InstallFactory {
  InstallFactory() { SetRootDirectoryFactory(MakeDirectory); }
} g_install_factory;

}  // namespace

Directory::~Directory() {
  m_root.Close();
  delete m_root_dsd;
}

int32_t Directory::Create(Media& m) {
  Inode* rd = reinterpret_cast<Inode*>(m.hd->root_directory);
  rd->Init(static_cast<uint8_t>(m.m_log2_chunk));
  rd->type = INODE_BTREE;
  Inode* it = reinterpret_cast<Inode*>(m.hd->root_inode_table);
  it->Init(static_cast<uint8_t>(m.m_log2_chunk));
  it->type = INODE_FILE;
  if (it->md_size != sizeof(Inode)) crash(__FILE__, __LINE__, "sizeof(Inode) == hd->root_inode_table.md_size");
  return 0;
}

int32_t Directory::Bind(Media& m) {
  if (m_root_dsd) return 0;
  // A root directory of other widths is damage in the file: refuse the store
  // instead of stopping on the width assertions.
  const auto* h = reinterpret_cast<const btree::BTreeHeader*>(m.hd->root_directory);
  const uint16_t nway = btree::NodeCapacity(m.m_chunk_size, 24);
  if ((h->key_width && h->key_width != 16) || (h->row_width && h->row_width != 24) || (h->nway && h->nway != nway)) {
    std::fprintf(stderr, "** root directory of %s is damaged\n", m.Path().c_str());
    return E_FAIL;
  }
  m_root_dsd = new DataSpaceDescriptor(&m_io, nullptr, 0, nullptr);
  m_root._bind(m_root_dsd, 16, 24);
  return 0;
}

void Directory::Close(Media&) {
  m_root.Close();
  delete m_root_dsd;
  m_root_dsd = nullptr;
}

void Directory::ReportOpenDescriptors(Media& m, std::FILE* out) {
  for (Media::DescriptorShard& shard : m.m_descriptors) {
    platform::SharedGuard descriptors(shard.lock);
    for (const auto& entry : shard.map) std::fprintf(out, "-- inode#%d is open\n", entry.first);
  }
}

namespace {
int32_t FreeTree(Media& m, MediaIo& io, uint32_t h, uint32_t level, uint32_t b);
}  // namespace

DataSpaceDescriptor* AllocateSpace(Media& m, const uint8_t id[16], bool create, uint64_t size) {
  Directory* dir = DirectoryOf(m);
  if (!dir || !m.hd) return nullptr;
  DirectoryRow row;
  platform::SharedGuard root_read(m.m_root_lock);
  uint32_t found = Lookup(*dir, id, row) ? row.inode : 0;
  if (found && InodeType(*dir, found) != INODE_FILE) found = 0;
  DataSpaceDescriptor* d = found ? OpenDescriptor(m, found, id) : nullptr;
  root_read.Unlock();
  if (d || !create) return d;
  // Creating writes the inode table, the chunk tree and the directory.
  WriteScope scope(&m);
  if (!scope) return nullptr;
  platform::ExclusiveGuard root(m.m_root_lock);
  if (Lookup(*dir, id, row)) {
    // Another thread made it meanwhile, or the uuid names a B-tree: then
    // no data space of that uuid can be made.
    d = InodeType(*dir, row.inode) == INODE_FILE ? OpenDescriptor(m, row.inode, id) : nullptr;
    return d;
  }
  uint32_t n = AllocateInode(m);
  if (n == 0) return nullptr;
  if (size != 0) {
    platform::SharedGuard inodes(m.m_inode_lock);
    uint32_t h = dir->m_io._InodeChunk(n);
    uint8_t* p = h ? dir->m_io.Write(h, false) : nullptr;
    Inode* w = p ? reinterpret_cast<Inode*>(p + ((uint64_t{n} * 64) & (m.m_chunk_size - 1))) : nullptr;
    int32_t rc = GrowInode(dir->m_io, w, size);
    inodes.Unlock();
    if (rc != 0) {
      FreeInode(m, n);
      return nullptr;
    }
  }
  std::memset(&row, 0, sizeof row);
  std::memcpy(row.id, id, 16);
  row.inode = n;
  if (!(dir->m_root._Insert(&row) == 1)) {
    // The row is absent (looked up under this lock): only a store that
    // cannot give the directory a node refuses it. Undo the new space.
    DirectoryRow again;
    if (Lookup(*dir, id, again)) m.Crash(__FILE__, __LINE__, "root_directory.Insert(m) == 1");
    const Inode* in = dir->m_io.InodeR(n);
    const Inode copy = in ? *in : Inode{};
    FreeInode(m, n);
    if (in && copy.type == INODE_FILE && copy.log2_chunk == m.m_log2_chunk && copy.tree_depth < INODE_FILE_TREE_DEPTH)
      for (uint32_t s = 0; s < INODE_ROOT_SLOTS; ++s)
        FreeTree(m, dir->m_io, copy.payload[s], copy.tree_depth, copy.log2_chunk - 2u);
    return nullptr;
  }
  d = OpenDescriptor(m, n, id);
  return d;
}

namespace {
// d bound as a tree of these widths (its header prepared for them), or null
// with d released when it holds other non-zero widths.
DataSpaceDescriptor* BoundOrRefused(DataSpaceDescriptor* d, uint16_t kw, uint16_t rw) {
  if (!d) return nullptr;
  btree::BaseBTree t;
  t._bind(d, kw, rw);
  if (!t.IsNull()) return d;
  Handle refused;
  refused._adopt(d);
  return nullptr;
}
}  // namespace

DataSpaceDescriptor* OpenBtreeSpace(Media& m, uint16_t kw, uint16_t rw, const uint8_t id[16], bool create) {
  Directory* dir = DirectoryOf(m);
  if (!dir || !m.hd) return nullptr;
  DirectoryRow row;
  DataSpaceDescriptor* d = nullptr;
  if (!create) {
    // A reader's open: shared, and an absent tree stays absent.
    platform::SharedGuard look(m.m_root_lock);
    if (!Lookup(*dir, id, row) || InodeType(*dir, row.inode) != INODE_BTREE) return nullptr;
    d = OpenDescriptor(m, row.inode, id);
    look.Unlock();
    return BoundOrRefused(d, kw, rw);
  }
  platform::ExclusiveGuard root(m.m_root_lock);
  if (Lookup(*dir, id, row)) {
    if (InodeType(*dir, row.inode) == INODE_BTREE) d = OpenDescriptor(m, row.inode, id);
  } else if (WriteScope scope(&m); scope) {
    uint32_t n = AllocateInode(m);
    Inode* w = n ? dir->m_io.InodeW(n) : nullptr;
    if (w) {
      w->type = INODE_BTREE;
      std::memcpy(row.id, id, 16);
      row.inode = n;
      row.reserved = 0;
      if (dir->m_root._Insert(&row) == 1) {
        d = OpenDescriptor(m, n, id);
      } else {
        // As for data spaces: absent here, so refused for want of room.
        DirectoryRow again;
        if (Lookup(*dir, id, again)) m.Crash(__FILE__, __LINE__, "root_directory.Insert(m) == 1");
        FreeInode(m, n);
      }
    }
  }
  root.Unlock();
  return BoundOrRefused(d, kw, rw);
}

namespace {

int32_t FreeTree(Media& m, MediaIo& io, uint32_t h, uint32_t level, uint32_t b) {
  if (h == 0) return 0;
  int32_t rc = 0;
  if (h >= m.m_chunk_count) return E_FAIL;
  if (level > 0) {
    const uint32_t entries = uint32_t{1} << b;
    for (uint32_t e = 0; e < entries; ++e) {
      const uint8_t* page = io.Read(h);
      if (!page) return E_FAIL;
      const uint32_t child = le::Load32(page + uint64_t{e} * 4);
      if (!child) continue;
      int32_t r = FreeTree(m, io, child, level - 1, b);
      if (rc == 0) rc = r;
      uint8_t* wp = io.Write(h, false);
      if (wp) std::memset(wp + uint64_t{e} * 4, 0, 4);
    }
  }
  if (!MediaHeader::IsAllocated(m, h)) return rc ? rc : E_FAIL;
  int32_t r = m.FreePage(h);
  return rc ? rc : r;
}

}  // namespace

int32_t DropSpace(Media& m, const uint8_t id[16]) {
  Directory* dir = DirectoryOf(m);
  if (!dir || !m.hd) return E_FAIL;
  DirectoryRow row;
  WriteScope scope(&m);
  if (!scope) return E_FAIL;
  platform::ExclusiveGuard root(m.m_root_lock);
  if (!Lookup(*dir, id, row)) return E_FAIL;
  int32_t rc = 0;
  const Inode* in = row.inode ? dir->m_io.InodeR(row.inode) : nullptr;
  if (!in) {
    dir->m_root._Delete(&row);
    return E_FAIL;
  }
  const Inode copy = *in;
  const auto* bh = reinterpret_cast<const btree::BTreeHeader*>(&copy);
  if (copy.type == INODE_BTREE && bh->key_width && bh->row_width) {
    // A B-tree's payload is no chunk tree: its nodes go back through the tree.
    btree::BaseBTree t;
    t._steal(OpenDescriptor(m, row.inode, id), bh->key_width, bh->row_width);
    t.RemoveAll();
  }
  dir->m_root._Delete(&row);
  // Handles still open on the space fail from now on: the inode goes back
  // to the table and a new space may get it.
  Media::DescriptorShard& shard = m.DescriptorsOf(row.inode);
  platform::ExclusiveGuard descriptors(shard.lock);
  auto [first, last] = shard.map.equal_range(row.inode);
  for (auto it = first; it != last; ++it) it->second->m_dropped.store(true, std::memory_order_release);
  descriptors.Unlock();
  rc = FreeInode(m, row.inode);
  if (copy.type == INODE_FILE && copy.log2_chunk == m.m_log2_chunk) {
    const uint32_t b = copy.log2_chunk - 2u;
    for (uint32_t s = 0; s < INODE_ROOT_SLOTS && copy.tree_depth < INODE_FILE_TREE_DEPTH; ++s) {
      int32_t r = FreeTree(m, dir->m_io, copy.payload[s], copy.tree_depth, b);
      if (rc == 0) rc = r;
    }
  }
  return rc;
}

}  // namespace tvr::store
