#include "support/store_mem_io.h"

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
    m_graveyard.push_back(std::move(ch.bytes));
    ch.bytes = std::move(copy);
  }
  ch.dirty = true;
  if (zero) std::memset(ch.bytes.get(), 0, cs);
  return ch.bytes.get();
}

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
  ch.dirty = false;
  ++m_allocated;
  return c;
}

int32_t MemChunkIo::Free(uint32_t c) {
  if (c == 0 || c >= m_chunks.size() || !m_chunks[c].used) return static_cast<int32_t>(0x80004005);
  m_chunks[c].used = false;
  m_chunks[c].bytes.reset();
  m_free.push_back(c);
  --m_allocated;
  return 0;
}

const store::Inode* MemChunkIo::InodeR(uint32_t n) {
  auto it = m_inodes.find(n);
  return it == m_inodes.end() ? nullptr : &it->second;
}

store::Inode* MemChunkIo::InodeW(uint32_t n) {
  if (read_only) return nullptr;
  auto it = m_inodes.find(n);
  return it == m_inodes.end() ? nullptr : &it->second;
}

void MemChunkIo::Commit() {
  for (Chunk& c : m_chunks) c.dirty = false;
  m_graveyard.clear();
}

store::DataSpaceDescriptor* MemChunkIo::NewTree() {
  uint32_t n = m_next_inode++;
  store::Inode& in = m_inodes[n];
  in.Init(m_log2);
  in.type = store::INODE_BTREE;
  return new store::DataSpaceDescriptor(this, nullptr, n, nullptr);
}

}  // namespace tvr::testing
