// One descriptor per open inode, shared by every handle on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "store/media/chunk_io.h"
#include "store/media/media.h"

namespace tvr::store {

class Media;

// The chunk cache grows with the data space up to this many slots (a power
// of two, 8 bytes each): a store may hold tens of thousands of small spaces,
// and a large one probed at random (a term trie) thrashes a cache that
// covers only a small part of it.
enum : uint32_t { DESCRIPTOR_CACHE_SLOTS = 65536, DESCRIPTOR_CACHE_FIRST_SLOTS = 4 };

class DataSpaceDescriptor {
 public:
  // Starts with one reference, owned by the creator. Inode 0 is weak: not
  // attached to its source and holding no reference on it.
  DataSpaceDescriptor(ChunkIo* io, Media* media, uint32_t inode, const uint8_t id[16]);
  ~DataSpaceDescriptor();
  DataSpaceDescriptor(const DataSpaceDescriptor&) = delete;
  DataSpaceDescriptor& operator=(const DataSpaceDescriptor&) = delete;

  void AddRef() { m_cRef.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  // The inode record; null when unreachable. inode_rw gives its chunk a
  // private copy first (null when nothing may be written now).
  const Inode* inode() const;
  Inode* inode_rw() const;
  uint64_t ChunkSize() const { return uint64_t{1} << m_log2_chunk; }

  // Chunk index -> media handle, through the cache for INODE_FILE spaces.
  // Handles are cached, not addresses: a handle stays right across a
  // chunk's copy-on-write and a commit (only the chunk table entry moves),
  // so the address is read from the table on every access and the
  // page-lifetime rule covers it. Handles change with the chunk tree only:
  // a rollback (a new generation) or a drop.
  uint32_t Resolve(uint64_t chunk_index) { return ResolveAt(chunk_index, Generation(), nullptr); }
  // The source's generation and chunk bytes, read inline from the Media's
  // chunk table when the source is the store's own.
  uint32_t Generation() const {
    return m_table ? m_table->m_generation.load(std::memory_order_seq_cst) : m_io->Generation();
  }
  const uint8_t* ReadChunk(uint32_t h) const { return m_table ? m_table->ChunkR(h) : m_io->Read(h); }
  // A chunk that already has its private copy is written in place; any
  // other goes through the source (copy-on-write, read transactions).
  uint8_t* WriteChunk(uint32_t h) const {
    if (m_table && m_table->m_transaction_state.load() != static_cast<uint32_t>(TransactionState::Read) &&
        h != 0 && h < m_table->m_chunk_count) {
      const uint64_t e = m_table->m_chunks[h].load(std::memory_order_acquire);
      if (e & 1) return reinterpret_cast<uint8_t*>(e & ~uint64_t{1});
    }
    return m_io->Write(h, false);
  }
  // The same for a caller that has read the generation and, when not null,
  // the inode already.
  uint32_t ResolveAt(uint64_t chunk_index, uint32_t gen, const Inode* in);
  const Inode* InodeAt(uint32_t gen) const;
  // Forgets cached chunk handles (after growth, drop or rollback).
  void ClearCache();

  std::atomic<uint32_t> m_cRef{1};
  uint32_t m_offset_mask = 0;
  uint32_t m_inode = 0;
  uint8_t m_id[16] = {};
  uint8_t m_log2_chunk = 12;
  uint8_t m_weak = 0;
  // Chunk cache of an INODE_FILE space: word 0 its slot count, word 1 the
  // smaller array it replaced (kept until the descriptor goes, since a
  // racing reader may still hold it), then the slots.
  std::atomic<std::atomic<uint64_t>*> m_cache{nullptr};
  Media* m_media = nullptr;
  ChunkIo* m_io = nullptr;
  Media* m_table = nullptr;  // m_io's, when it reads the Media's table
  // Bumped by every write to a B-tree on this inode, so that cursors can
  // tell that their path went stale.
  std::atomic<uint64_t> m_writes{0};
  // (generation << 32) | media handle of the inode's chunk.
  mutable std::atomic<uint64_t> m_inode_chunk{0};
  std::atomic<uint32_t> m_cache_gen{0};
  // Set when the data space is dropped: its inode may be handed out again,
  // so nothing is read or written through this descriptor any more.
  std::atomic<bool> m_dropped{false};

 private:
  uint64_t InodeChunk(uint32_t gen) const;
  // The cache, grown when index i is past its slots; the one held when no
  // larger can be made.
  std::atomic<uint64_t>* CacheFor(uint64_t i);
};

// Resolves chunk index i of an INODE_FILE inode through its chunk tree;
// 0 when the chunk is absent. A handle at or beyond max_chunk is corruption.
uint32_t ResolveChunk(ChunkIo& io, const Inode& inode, uint64_t i);

}  // namespace tvr::store
