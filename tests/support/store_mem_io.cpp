/*
 * Keeps chunks as heap buffers addressed by number, where number 0 stands for failure or absence.
 * A chunk is clean after Alloc and after Commit; with copy-on-write, Write moves a clean chunk to
 * a new buffer and marks it dirty, and further writes stay in place until the next Commit. Inode
 * access goes through the same Read and Write, by way of a map from inode number to chunk, so tree
 * headers move just as pages do.
 */
#include "support/store_mem_io.h"

#include "tvr/result.h"

#include <cstring>

namespace tvr::testing {

MemChunkIo::MemChunkIo(uint8_t log2_chunk, bool cow, uint32_t max_chunks)
    : m_log2(log2_chunk), m_cow(cow), m_max(max_chunks) {
  m_chunks.resize(1);  // chunk 0 never exists
}

MemChunkIo::~MemChunkIo() = default;

const uint8_t* MemChunkIo::Read(uint32_t c) {
  if (c == 0 || c >= m_chunks.size() || !m_chunks[c].used) return nullptr;
  return m_chunks[c].bytes.get();
}

uint8_t* MemChunkIo::Write(uint32_t c, bool zero) {
  if (read_only) return nullptr;
  if (c == 0 || c >= m_chunks.size() || !m_chunks[c].used) return nullptr;
  Chunk& ch = m_chunks[c];
  const size_t cs = size_t{1} << m_log2;
  if (m_cow && !ch.dirty) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[cs]);
    std::memcpy(copy.get(), ch.bytes.get(), cs);
    std::memset(ch.bytes.get(), 0xA5, cs);  // stale readers see garbage
    // The poisoned buffer is kept until Commit instead of being deleted here, so a stale pointer
    // reads the 0xA5 fill and not freed memory.
    m_graveyard.push_back(std::move(ch.bytes));
    ch.bytes = std::move(copy);
  }
  ch.dirty = true;
  if (zero) std::memset(ch.bytes.get(), 0, cs);
  return ch.bytes.get();
}

// Takes the most recently freed number first and extends the table only when none is free. Slot 0
// counts towards m_max, so a limit of 4 gives chunks 1 to 3.
uint32_t MemChunkIo::Alloc() {
  uint32_t c;
  if (!m_free.empty()) {
    c = m_free.back();
    m_free.pop_back();
  } else {
    if (m_chunks.size() >= m_max) return 0;
    c = static_cast<uint32_t>(m_chunks.size());
    m_chunks.emplace_back();
  }
  Chunk& ch = m_chunks[c];
  const size_t cs = size_t{1} << m_log2;
  ch.bytes.reset(new uint8_t[cs]);
  std::memset(ch.bytes.get(), 0, cs);
  ch.used = true;
  // Clean although new: under copy-on-write even the first write to a fresh chunk moves it, so a
  // pointer read before that write goes stale too.
  ch.dirty = false;
  ++m_allocated;
  return c;
}

bool MemChunkIo::Room(uint32_t count) {
  // Numbers never handed out plus freed ones: with a limit of 4, a table of 3 slots and one freed
  // chunk, there is room for 2.
  const uint64_t fresh = m_chunks.size() < m_max ? m_max - m_chunks.size() : 0;
  return m_free.size() + fresh >= count;
}

int32_t MemChunkIo::Free(uint32_t c) {
  if (refuse_free) return E_FAIL;
  // A chunk that holds a tree's inode is refused, since the inode map would still point to it.
  for (auto& kv : m_inode_chunks)
    if (kv.second == c) return E_FAIL;
  if (c == 0 || c >= m_chunks.size() || !m_chunks[c].used) return E_FAIL;
  m_chunks[c].used = false;
  m_chunks[c].bytes.reset();
  m_free.push_back(c);
  --m_allocated;
  return 0;
}

uint32_t MemChunkIo::InodeChunk(uint32_t n) {
  auto it = m_inode_chunks.find(n);
  return it == m_inode_chunks.end() ? 0 : it->second;
}

const store::Inode* MemChunkIo::InodeR(uint32_t n) {
  uint32_t c = InodeChunk(n);
  const uint8_t* p = c ? Read(c) : nullptr;
  // The mask keeps the inode's offset within its chunk. With 4096-byte chunks, inode 193 lies at
  // 193 * 64 = 12352, which masks to 64, the second slot.
  return p ? reinterpret_cast<const store::Inode*>(p + ((uint64_t{n} * 64) & ((1u << m_log2) - 1))) : nullptr;
}

store::Inode* MemChunkIo::InodeW(uint32_t n) {
  uint32_t c = InodeChunk(n);
  uint8_t* p = c ? Write(c, false) : nullptr;
  return p ? reinterpret_cast<store::Inode*>(p + ((uint64_t{n} * 64) & ((1u << m_log2) - 1))) : nullptr;
}

void MemChunkIo::Commit() {
  for (Chunk& c : m_chunks) c.dirty = false;
  // Frees the poisoned buffers, so pointers from before an earlier write must not be read at all
  // after this.
  m_graveyard.clear();
}

store::DataSpaceDescriptor* MemChunkIo::NewTree() {
  // Each tree's inode gets a chunk of its own (slot 1), so that the header
  // goes through copy-on-write like every other page.
  uint32_t n = m_next_inode++;
  uint32_t c = Alloc();
  // Takes back the count made by Alloc, so that Allocated() leaves inode chunks out.
  --m_allocated;
  const uint32_t per_chunk = (1u << m_log2) / 64;
  // The number encodes the place: with 64 inodes per chunk, chunk 3 gives 3 * 64 + 1 = 193, which
  // InodeR and InodeW turn back into slot 1.
  const uint32_t number = c * per_chunk + 1;
  m_inode_chunks[number] = c;
  (void)n;
  store::Inode* in = InodeW(number);
  in->Init(m_log2);
  in->type = store::INODE_BTREE;
  return new store::DataSpaceDescriptor(this, nullptr, number, nullptr);
}

}  // namespace tvr::testing
