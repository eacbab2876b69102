/*
 * Copies and compares byte ranges of a chunked space, and provides an in-memory space with its
 * catalog. Callers of the range functions see one linear offset; the code splits it at chunk
 * borders, since a pointer from GetR or GetW is good only to the end of its chunk. The memory
 * space grows by Append, which adds zeroed chunks, and its size moves within them by SetSize. The
 * catalog shares ownership of its spaces by 16-byte id until Drop makes it forget one.
 */
#include "tvr/store/page_space.h"

#include "base/le.h"
#include "tvr/result.h"

#include <cstdlib>
#include <cstring>

namespace tvr::store {

namespace {
}  // namespace

namespace {

// Splits `size` bytes at `offset` at the chunk borders and hands each piece to
// `piece(at, done, n)` (false when its chunk is missing).
template <class Piece>
int32_t ByChunks(const SpaceAccess& s, uint64_t offset, uint32_t size, Piece piece) {
  if (size == 0) return 0;
  // The second test catches a sum that wraps past 64 bits and would pass the first.
  if (offset + size > s.Size() || offset + size < offset) return E_INVALIDARG;
  uint64_t chunk = s.ChunkSize();
  uint32_t done = 0;
  while (done < size) {
    uint64_t at = offset + done;
    // With 4096-byte chunks, offset 4090 and size 10, room is 6, so the pieces are 6 and then 4
    // bytes.
    uint64_t room = chunk - (at & (chunk - 1));
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(room, size - done));
    // Pieces already handled are not undone, so a failed copy may have moved its first part.
    if (!piece(at, done, n)) return E_INVALIDARG;
    done += n;
  }
  return 0;
}

}  // namespace

int32_t SpaceAccess::CopyTo(uint64_t offset, Blob& out) {
  return ByChunks(*this, offset, out.size, [&](uint64_t at, uint32_t done, uint32_t n) {
    const uint8_t* p = GetR(at);
    if (!p) return false;
    std::memcpy(out.data + done, p, n);
    return true;
  });
}

int32_t SpaceAccess::CopyFrom(uint64_t offset, const Blob& in) {
  return ByChunks(*this, offset, in.size, [&](uint64_t at, uint32_t done, uint32_t n) {
    uint8_t* p = GetW(at);
    if (!p) return false;
    std::memcpy(p, in.data + done, n);
    return true;
  });
}

// Returns the index in b of the first differing byte, or `to` when the slice matches. A bad range
// or a missing chunk gives 0. The offset belongs to b's byte 0, not to `from`.
uint32_t SpaceAccess::CompareSlice(uint64_t offset, const Blob& b, uint32_t from, uint32_t to) {
  if (to > b.size || from > to || offset + to > Size()) return 0;
  uint64_t chunk = ChunkSize();
  uint32_t i = from;
  while (i < to) {
    uint64_t at = offset + i;
    const uint8_t* p = GetR(at);
    if (!p) return 0;
    uint64_t room = chunk - (at & (chunk - 1));
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(room, to - i));
    for (uint32_t k = 0; k < n; ++k)
      if (p[k] != b.data[i + k]) return i + k;
    i += n;
  }
  return to;
}

MemorySpace::MemorySpace(uint8_t log2_chunk, MemoryCatalog* catalog, const uint8_t* id, uint32_t inode)
    : m_log2(log2_chunk < 12 ? 12 : log2_chunk), m_inode(inode), m_catalog(catalog) {
  if (id) std::memcpy(m_id, id, 16);
}

MemorySpace::~MemorySpace() {
  for (uint8_t* c : m_chunks) std::free(c);
}

void MemorySpace::GetId(uint8_t out[16]) const { std::memcpy(out, m_id, 16); }

const uint8_t* MemorySpace::GetR(uint64_t offset) {
  // The bound is the used size, not the allocation. With 4 KiB chunks, offset 5000 is byte 904 of
  // chunk 1.
  if (offset >= m_size) return nullptr;
  return m_chunks[offset >> m_log2] + (offset & ((uint64_t{1} << m_log2) - 1));
}

uint8_t* MemorySpace::GetW(uint64_t offset) {
  if (offset >= m_size) return nullptr;
  return m_chunks[offset >> m_log2] + (offset & ((uint64_t{1} << m_log2) - 1));
}

uint64_t MemorySpace::Append(uint32_t length, uint32_t grow_chunks, uint32_t log2_align) {
  if (m_dropped || log2_align > 32) return ~uint64_t{0};
  uint64_t align = uint64_t{1} << log2_align;
  // Rounds up to the alignment: size 10 with log2_align 3 starts the new range at 16.
  uint64_t offset = (m_size + align - 1) & ~(align - 1);
  uint64_t end = offset + length;
  uint64_t chunk = uint64_t{1} << m_log2;
  if (end > AllocationSize()) {
    // Without a caller's step, growth is by single chunks up to 1 MiB and by 64 chunks beyond it.
    uint64_t unit = grow_chunks ? grow_chunks : (end <= 0x100000 ? 1 : 64);
    unit *= chunk;
    uint64_t target = (end + unit - 1) / unit * unit;
    if (target > m_limit) return ~uint64_t{0};
    while (AllocationSize() < target) {
      void* c = std::aligned_alloc(4096, chunk);
      // Chunks added before the failure stay for a later call; the size has not moved yet.
      if (!c) return ~uint64_t{0};
      std::memset(c, 0, chunk);
      m_chunks.push_back(static_cast<uint8_t*>(c));
    }
  }
  m_size = end;
  return offset;
}

bool MemorySpace::SetApplicativeType(uint32_t tag) {
  if (m_type == 0 || m_type == tag) {
    m_type = tag;
    return true;
  }
  return false;
}

int32_t MemorySpace::Drop() {
  if (m_dropped) return E_FAIL;
  m_dropped = true;
  for (uint8_t* c : m_chunks) std::free(c);
  m_chunks.clear();
  m_size = 0;
  // Comes last: erasing the catalog's reference may destroy this object.
  if (m_catalog) m_catalog->Forget(m_id);
  return 0;
}

int32_t MemorySpace::SetSize(uint64_t bytes) {
  if (m_dropped || bytes > AllocationSize()) return E_FAIL;
  uint64_t chunk = uint64_t{1} << m_log2;
  // Bytes cut off are cleared, so growing again within the allocation shows zeros.
  for (uint64_t at = bytes; at < m_size; ++at) m_chunks[at >> m_log2][at & (chunk - 1)] = 0;
  m_size = bytes;
  return 0;
}

SpaceCatalog* MemorySpace::Catalog() const { return m_catalog; }

SpacePtr MemoryCatalog::Open(const uint8_t id[16]) {
  auto it = m_spaces.find(std::string(reinterpret_cast<const char*>(id), 16));
  if (it == m_spaces.end()) return nullptr;
  return it->second;
}

SpacePtr MemoryCatalog::OpenOrCreate(const uint8_t id[16]) {
  std::string k(reinterpret_cast<const char*>(id), 16);
  auto it = m_spaces.find(k);
  if (it != m_spaces.end()) return it->second;
  // Inode numbers and NewId draw on one counter, so Create uses two values.
  auto s = std::make_shared<MemorySpace>(m_log2, this, id, m_next++);
  m_spaces[k] = s;
  return s;
}

void MemoryCatalog::NewId(uint8_t out[16]) {
  std::memset(out, 0, 16);
  le::Store32(out, m_next++);
  out[15] = 0xD1;
}

std::shared_ptr<MemorySpace> MemoryCatalog::Create() {
  uint8_t id[16];
  NewId(id);
  return std::static_pointer_cast<MemorySpace>(OpenOrCreate(id));
}

void MemoryCatalog::Forget(const uint8_t id[16]) {
  m_spaces.erase(std::string(reinterpret_cast<const char*>(id), 16));
}

}  // namespace tvr::store
