/*
 * Implements a handle as one counted reference on a shared DataSpaceDescriptor, or none when
 * empty. Copies add a reference, moves transfer it, and Close gives it back, which may destroy the
 * descriptor. The accessors go through the descriptor to the inode and return zero, null or false
 * when the handle is empty or the inode is unreachable.
 */
#include "tvr/store/handle.h"

#include <cstring>

#include "store/space/descriptor.h"
#include "store/space/inode.h"

namespace tvr::store {

Handle::Handle(DataSpaceDescriptor* d) : m_dsd(d) {
  if (m_dsd) m_dsd->AddRef();
}

Handle::Handle(const Handle& other) : m_dsd(other.m_dsd) {
  if (m_dsd) m_dsd->AddRef();
}

Handle::Handle(Handle&& other) noexcept : m_dsd(other.m_dsd) { other.m_dsd = nullptr; }

Handle& Handle::operator=(const Handle& other) {
  _rebind(other.m_dsd);
  return *this;
}

Handle& Handle::operator=(Handle&& other) noexcept {
  // Without this test a self-move would clear the handle and release its reference.
  if (this != &other) {
    DataSpaceDescriptor* old = m_dsd;
    m_dsd = other.m_dsd;
    other.m_dsd = nullptr;
    if (old) old->Release();
  }
  return *this;
}

Handle::~Handle() { Close(); }

void Handle::Close() {
  DataSpaceDescriptor* d = m_dsd;
  // Cleared before the release, so closing again, as the destructor does, has no effect.
  m_dsd = nullptr;
  if (d) d->Release();
}

// Takes over a reference the caller already owns, so unlike _rebind it adds none.
void Handle::_adopt(DataSpaceDescriptor* d) {
  DataSpaceDescriptor* old = m_dsd;
  m_dsd = d;
  if (old) old->Release();
}

void Handle::_rebind(DataSpaceDescriptor* d) {
  // The new reference comes first: rebinding to the descriptor already held
  // must never let it reach zero in between.
  if (d) d->AddRef();
  DataSpaceDescriptor* old = m_dsd;
  m_dsd = d;
  if (old) old->Release();
}

uint64_t Handle::Size() const {
  const Inode* in = inode();
  return in ? in->size : 0;
}

uint64_t Handle::AllocationSize() const {
  const Inode* in = inode();
  return in ? in->allocation : 0;
}

uint64_t Handle::ChunkSize() const { return m_dsd ? m_dsd->ChunkSize() : 0; }

uint8_t Handle::Log2ChunkSize() const { return m_dsd ? m_dsd->m_log2_chunk : 0; }

uuid Handle::GetId() const {
  uuid id{};
  if (m_dsd) std::memcpy(id.bytes, m_dsd->m_id, 16);
  return id;
}

bool Handle::GetIdBytes(uint8_t out[16]) const {
  if (!m_dsd) return false;
  std::memcpy(out, m_dsd->m_id, 16);
  return true;
}

// An empty handle also gives 0, which is the root directory's inode number.
uint32_t Handle::GetInode() const { return m_dsd ? m_dsd->m_inode : 0; }

Media* Handle::GetMedia() const { return m_dsd ? m_dsd->m_media : nullptr; }

uint32_t Handle::ApplicativeType() const {
  const Inode* in = inode();
  return in ? in->applicative_type : 0;
}

bool Handle::SetApplicativeType(uint32_t tag) {
  const Inode* in = inode();
  if (!in) return false;
  // The tag can be set once: 0 means unset, repeating the stored tag succeeds without a write, and
  // a different one is refused.
  if (in->applicative_type == tag) return true;
  if (in->applicative_type != 0) return false;
  Inode* w = inode_rw();
  if (!w) return false;
  w->applicative_type = tag;
  return true;
}

const Inode* Handle::inode() const { return m_dsd ? m_dsd->inode() : nullptr; }

Inode* Handle::inode_rw() const { return m_dsd ? m_dsd->inode_rw() : nullptr; }

}  // namespace tvr::store
