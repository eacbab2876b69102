// An in-memory chunk source for tree tests. With copy-on-write on, the first
// write to a chunk after Commit() moves it to a new buffer and poisons the old
// one, so any page pointer kept across a write reads garbage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "store/media/chunk_io.h"
#include "store/space/descriptor.h"

namespace tvr::testing {

class MemChunkIo : public store::ChunkIo {
 public:
  explicit MemChunkIo(uint8_t log2_chunk, bool cow = true, uint32_t max_chunks = 1u << 20);
  ~MemChunkIo() override;

  uint8_t Log2Chunk() const override { return m_log2; }
  uint32_t MaxChunk() const override { return m_max; }
  const uint8_t* Read(uint32_t chunk) override;
  uint8_t* Write(uint32_t chunk, bool zero) override;
  uint32_t Alloc() override;
  bool Room(uint32_t count) override;
  int32_t Free(uint32_t chunk) override;
  const store::Inode* InodeR(uint32_t number) override;
  store::Inode* InodeW(uint32_t number) override;
  uint32_t InodeChunk(uint32_t number) override;

  // Marks every chunk clean: the next write to each copies it again.
  void Commit();
  // Chunks allocated through Alloc (inode chunks are not counted).
  uint32_t Allocated() const { return m_allocated; }
  // A new B-tree inode and a descriptor on it (one reference for the caller).
  store::DataSpaceDescriptor* NewTree();
  bool read_only = false;  // Write returns null, as inside a read transaction
  bool refuse_free = false;  // Free fails and the chunk stays allocated

 private:
  struct Chunk {
    std::unique_ptr<uint8_t[]> bytes;
    bool dirty = false;
    bool used = false;
  };
  uint8_t m_log2;
  bool m_cow;
  uint32_t m_max;
  uint32_t m_allocated = 0;
  std::vector<Chunk> m_chunks;
  std::vector<std::unique_ptr<uint8_t[]>> m_graveyard;
  std::vector<uint32_t> m_free;
  std::map<uint32_t, uint32_t> m_inode_chunks;  // inode number -> chunk
  uint32_t m_next_inode = 1;
};

}  // namespace tvr::testing
