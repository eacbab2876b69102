// The data-space layer on a Media: chunk access for descriptors and trees,
// the inode table, the chunk trees of INODE_FILE inodes and the root
// directory (inode 0, uuid -> inode number).
//
// Locks (the Media's): root-directory lock -> inode-table lock -> bitmap lock
// -> chunk-table lock -> dirty-log lock; the descriptor-list lock is taken
// alone.
#pragma once

#include <cstdint>
#include <cstdio>

#include "store/media/chunk_io.h"
#include "store/media/media.h"
#include "store/space/descriptor.h"
#include "store/space/inode_layout.h"
#include "tvr/store/btree.h"

namespace tvr::store {

// Inode number that names the inode table's own inode (in the header).
inline constexpr uint32_t INODE_TABLE = 0xFFFFFFFFu;

class MediaIo final : public ChunkIo {
 public:
  explicit MediaIo(Media& m) : m_media(m) { m_table = &m; }

  uint8_t Log2Chunk() const override { return static_cast<uint8_t>(m_media.m_log2_chunk); }
  uint32_t MaxChunk() const override { return m_media.m_chunk_count; }
  const uint8_t* Read(uint32_t chunk) override { return m_media.ChunkR(chunk); }
  uint8_t* Write(uint32_t chunk, bool zero) override;
  uint32_t Alloc() override { return m_media.AllocChunk(); }
  bool Room(uint32_t count) override;
  int32_t Free(uint32_t chunk) override { return m_media.FreePage(chunk); }
  const Inode* InodeR(uint32_t number) override;
  Inode* InodeW(uint32_t number) override;
  uint32_t InodeChunk(uint32_t number) override;
  uint32_t Generation() const override { return m_media.m_generation.load(std::memory_order_seq_cst); }
  void Detach(DataSpaceDescriptor* d) override;
  Media* WriteMedia() override { return &m_media; }

  // The same without taking the inode-table lock (the caller holds it).
  uint32_t _InodeChunk(uint32_t number);
  bool ReadTransaction() const {
    return m_media.m_transaction_state.load() == static_cast<uint32_t>(TransactionState::Read);
  }
  Inode* TableInode() { return reinterpret_cast<Inode*>(m_media.hd->root_inode_table); }

  Media& m_media;
};

// The Media's root directory and the owner of its MediaIo.
class Directory final : public RootDirectory {
 public:
  explicit Directory(Media& m) : m_io(m) {}
  ~Directory() override;
  int32_t Create(Media& m) override;
  int32_t Bind(Media& m) override;
  void Close(Media& m) override;
  void ReportOpenDescriptors(Media& m, std::FILE* out) override;

  MediaIo m_io;
  DataSpaceDescriptor* m_root_dsd = nullptr;  // weak: owned here
  btree::BaseBTree m_root;                    // key 16, row 24
};

// Root directory rows: {uuid, u32 inode number, u32 reserved 0}.
struct DirectoryRow {
  uint8_t id[16];
  uint32_t inode;
  uint32_t reserved;
};
static_assert(sizeof(DirectoryRow) == 24, "root directory rows are 24 bytes");

Directory* DirectoryOf(Media& m);

// A descriptor on inode `number` with one reference for the caller: the open
// one when there is one, else a new one.
DataSpaceDescriptor* OpenDescriptor(Media& m, uint32_t number, const uint8_t id[16]);

// Finds (or with `create` makes) the INODE_FILE data space of uuid `id`.
DataSpaceDescriptor* AllocateSpace(Media& m, const uint8_t id[16], bool create, uint64_t size);
// Finds or makes the B-tree data space of uuid `id`, its header prepared for
// the widths.
// create false: an absent uuid gives null, and nothing is written.
DataSpaceDescriptor* OpenBtreeSpace(Media& m, uint16_t key_width, uint16_t row_width, const uint8_t id[16],
                                    bool create = true);
int32_t DropSpace(Media& m, const uint8_t id[16]);

// Inode table (each takes the inode-table lock exclusive).
uint32_t AllocateInode(Media& m);
int32_t FreeInode(Media& m, uint32_t number);

// Grows an INODE_FILE inode to at least `bytes` (the caller holds the
// inode-table lock); S_OK or E_FAIL.
int32_t GrowInode(MediaIo& io, Inode* w, uint64_t bytes);
// Chunk-tree depth for a count of chunks (4 = too large).
uint32_t TreeDepthFor(uint64_t chunks, uint32_t b);

// Inode chunk free lists (exposed for tests).
void FormatInodeChunk(uint8_t* chunk, uint8_t log2_chunk);
uint32_t AllocateInodeSlot(uint8_t* chunk);
void FreeInodeSlot(uint8_t* chunk, uint32_t slot);

}  // namespace tvr::store

namespace tvr {
class Report;
}

namespace tvr::store {

// "Inode:#n", size, allocation, type (with the chunk tree of an INODE_FILE
// inode) and flags, one per line.
void DumpInode(Report& r, Media& m, const Inode& inode, uint32_t number);
// One line per non-zero handle ("  meta#L.p:h" or "  data.p:h", " dirty",
// " allocated" or " free"), each index chunk followed by its own handles.
void DumpChunkTree(Report& r, Media& m, const uint32_t* handles, uint32_t count, uint32_t level, uint32_t fanout);

}  // namespace tvr::store
