/*
 * Gives byte-level access to a data space: an offset is split into a chunk index and a position in
 * the chunk, and the descriptor in m_dsd resolves the index to a chunk handle. Reads and writes
 * are bounded by the inode's size, while growth works on its allocation, which may be larger.
 * Space is therefore grown first and becomes reachable once Append or SetSize raises the size. The
 * copy and compare methods walk chunk by chunk on top of GetR and GetW.
 */
#include "tvr/store/data_space.h"

#include <algorithm>
#include <cstring>

#include "store/media/media_io.h"
#include "tvr/result.h"

namespace tvr::store {
namespace {


MediaIo* IoOf(DataSpaceDescriptor* d) {
  return d && d->m_media ? &DirectoryOf(*d->m_media)->m_io : nullptr;
}

// Grows the space of d to at least bytes under the inode-table lock.
int32_t Grow(DataSpaceDescriptor* d, uint64_t bytes) {
  MediaIo* io = IoOf(d);
  if (!io) return E_FAIL;
  // Append calls this with its own WriteScope open, so scopes on one Media have to nest.
  WriteScope scope(&io->m_media);
  if (!scope) return E_FAIL;
  Media& m = io->m_media;
  platform::SharedGuard inodes(m.m_inode_lock);
  // The variant without locking is needed because the guard above already holds the inode-table
  // lock.
  uint32_t h = io->_InodeChunk(d->m_inode);
  uint8_t* p = h ? io->Write(h, false) : nullptr;
  // Inodes are 64 bytes. In 64 KiB chunks inode 1030 lies at 65920 & 65535 = 384, the seventh slot
  // of its chunk.
  Inode* w = p ? reinterpret_cast<Inode*>(p + ((uint64_t{d->m_inode} * 64) & d->m_offset_mask)) : nullptr;
  int32_t rc = GrowInode(*io, w, bytes);
  return rc;
}

}  // namespace

const uint8_t* DataSpace::GetR(uint64_t offset) const {
  if (!m_dsd) return nullptr;
  // One generation for the inode and the chunk: the hot path of every read.
  const uint32_t gen = m_dsd->Generation();
  const Inode* in = m_dsd->InodeAt(gen);
  // The size is checked on every call, not only when the cache misses.
  if (!in || offset >= in->size) return nullptr;
  // With 64 KiB chunks, offset 70000 is chunk index 1 and position 4464. The returned pointer is
  // valid up to the end of that chunk only, so longer ranges need a new call per chunk.
  uint32_t h = m_dsd->ResolveAt(offset >> m_dsd->m_log2_chunk, gen, in);
  const uint8_t* page = h ? m_dsd->ReadChunk(h) : nullptr;
  return page ? page + (offset & m_dsd->m_offset_mask) : nullptr;
}

uint8_t* DataSpace::GetW(uint64_t offset) const {
  if (!m_dsd) return nullptr;
  const uint32_t gen = m_dsd->Generation();
  const Inode* in = m_dsd->InodeAt(gen);
  // Bytes that are allocated but lie at or past the size cannot be written through here.
  if (!in || offset >= in->size) return nullptr;
  uint32_t h = m_dsd->ResolveAt(offset >> m_dsd->m_log2_chunk, gen, in);
  uint8_t* page = h ? m_dsd->WriteChunk(h) : nullptr;
  return page ? page + (offset & m_dsd->m_offset_mask) : nullptr;
}

uint8_t* DataSpace::GetFreshW(uint64_t offset) const {
  if (!m_dsd) return nullptr;
  const Inode* in = m_dsd->inode();
  if (!in || offset >= in->size) return nullptr;
  uint32_t h = m_dsd->Resolve(offset >> m_dsd->m_log2_chunk);
  uint8_t* page = h ? m_dsd->m_io->Write(h, true) : nullptr;
  return page ? page + (offset & m_dsd->m_offset_mask) : nullptr;
}

int32_t DataSpace::CopyTo(uint64_t offset, Blob& out) const {
  if (!m_dsd) return E_INVALIDARG;
  const uint64_t n = out.size;
  // The first test catches a sum that wraps around 64 bits. An empty copy must still start within
  // the size.
  if (offset + n < offset || offset + n > Size()) return E_INVALIDARG;
  if (n == 0) return 0;
  if (!out.data) return E_INVALIDARG;
  uint64_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    // Limits each step to one chunk: 1000 bytes from offset 65000 with 64 KiB chunks are copied as
    // 536 and then 464.
    const uint64_t room = m_dsd->ChunkSize() - (at & m_dsd->m_offset_mask);
    const uint64_t len = std::min(room, n - done);
    const uint8_t* p = GetR(at);
    if (!p) return E_INVALIDARG;
    std::memcpy(out.data + done, p, len);
    done += len;
  }
  return 0;
}

int32_t DataSpace::CopyFrom(uint64_t offset, const Blob& in) {
  if (!m_dsd) return E_INVALIDARG;
  const uint64_t n = in.size;
  // A copy never extends the space; the range must already be inside the size.
  if (offset + n < offset || offset + n > Size()) return E_INVALIDARG;
  if (n == 0) return 0;
  if (!in.data) return E_INVALIDARG;
  // All chunks or none: a copy across chunks is not cut short by a reader.
  WriteScope scope(m_dsd->m_media);
  if (!scope) return E_FAIL;
  uint64_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    const uint64_t room = m_dsd->ChunkSize() - (at & m_dsd->m_offset_mask);
    const uint64_t len = std::min(room, n - done);
    uint8_t* p = GetW(at);
    if (!p) return E_FAIL;
    std::memcpy(p, in.data + done, len);
    done += len;
  }
  return 0;
}

// Byte i of b is compared with the byte at offset + i, so offset belongs to b.data[0] and not to
// from. Returns the index of the first difference, or to when the slice matches; 0 also stands for
// bad arguments or an unreadable chunk.
uint32_t DataSpace::CompareSlice(uint64_t offset, const Blob& b, uint32_t from, uint32_t to) const {
  if (!m_dsd || to > b.size || from > to || offset + to > Size() || (to > from && !b.data)) return 0;
  uint32_t i = from;
  while (i < to) {
    const uint64_t at = offset + i;
    const uint8_t* p = GetR(at);
    if (!p) return 0;
    const uint64_t room = m_dsd->ChunkSize() - (at & m_dsd->m_offset_mask);
    const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(room, to - i));
    for (uint32_t k = 0; k < len; ++k, ++i)
      if (p[k] != b.data[i]) return i;
  }
  return to;
}

uint64_t DataSpace::Append(uint32_t length, uint32_t grow_chunks, uint32_t log2_align) {
  constexpr uint64_t NONE = 0xFFFFFFFFFFFFFFFFull;
  MediaIo* io = IoOf(m_dsd);
  if (!io || log2_align >= 63) return NONE;
  WriteScope scope(&io->m_media);
  if (!scope) return NONE;
  const Inode* in = m_dsd->inode();
  if (!in || in->type != INODE_FILE) return NONE;
  const uint64_t align = uint64_t{1} << log2_align;
  // Rounds the size up to the alignment: size 100 with log2_align 4 gives offset 112.
  const uint64_t offset = (in->size + align - 1) & ~(align - 1);
  const uint64_t end = offset + length;
  if (end > in->allocation) {
    const uint64_t cs = m_dsd->ChunkSize();
    // Without grow_chunks, growth goes by single chunks up to an end of 1 MiB and by 64 chunks
    // beyond. With 64 KiB chunks, an end of 1100000 is rounded up to 4194304.
    const uint64_t unit = (grow_chunks ? grow_chunks : (end <= 0x100000 ? 1 : 64)) * cs;
    const uint64_t target = (end + unit - 1) / unit * unit;
    if (Grow(m_dsd, target) != 0) return NONE;
  }
  Inode* w = m_dsd->inode_rw();
  if (!w) return NONE;
  // Raised last, so a failed growth leaves the size as it was.
  w->size = end;
  return offset;
}

int32_t DataSpace::Expand(uint64_t bytes) { return m_dsd ? Grow(m_dsd, bytes) : E_FAIL; }

int32_t DataSpace::SetSize(uint64_t bytes) {
  if (!m_dsd) return E_FAIL;
  const Inode* in = m_dsd->inode();
  // Only the size field changes here, so Expand must come first when the allocation is too small.
  if (!in || bytes > in->allocation) return E_FAIL;
  Inode* w = m_dsd->inode_rw();
  if (!w) return E_FAIL;
  w->size = bytes;
  return 0;
}

int32_t DataSpace::Drop() {
  if (!m_dsd || !m_dsd->m_media) return E_FAIL;
  WriteScope scope(m_dsd->m_media);
  if (!scope) return E_FAIL;
  // Must run before Close, as both the media and the id are taken from the descriptor. The space
  // is closed even when the drop fails, and rc carries the result out.
  int32_t rc = DropSpace(*m_dsd->m_media, m_dsd->m_id);
  m_dsd->ClearCache();
  Close();
  return rc;
}

}  // namespace tvr::store
