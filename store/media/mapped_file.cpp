/*
 * Opens, locks, sizes and maps one file, or takes anonymous memory, and keeps the view and the
 * descriptor together until unmapFile. mapFile first drops any earlier mapping and stores its
 * results only after the last step has succeeded, so a failure leaves the object empty. sync,
 * writeAt and readAt then work on the descriptor, not on the view.
 */
#include "store/media/mapped_file.h"

#include <cstdio>

#include "base/platform/file_map.h"
#include "base/platform/platform.h"
#include "tvr/crash.h"

namespace tvr::store {

namespace pf = tvr::platform;

bool MappedFile::mapFile(const char* path, uint64_t size, uint64_t offset, uint32_t flags) {
  unmapFile();
  m_lock_refused = false;
  if (flags & ANONYMOUS) {
    if (size == 0) return false;
    void* p = pf::MapAnonymous(size);
    if (!p) return false;
    m_view = static_cast<uint8_t*>(p);
    m_size = size;
    m_mapping = 1;
    return true;
  }
  // With GROW masked off, 0x11 becomes READ_ONLY. Two access kinds combined match no case and
  // fail.
  uint32_t kind = flags & ~uint32_t{GROW};
  pf::OpenMode mode;
  pf::MapKind map_kind;
  bool exclusive;
  switch (kind) {
    case READ_ONLY:
      mode = pf::OpenMode::Read;
      map_kind = pf::MapKind::Private;
      exclusive = false;
      break;
    case READ_WRITE:
      mode = pf::OpenMode::ReadWriteCreate;
      map_kind = pf::MapKind::WriteShared;
      exclusive = true;
      break;
    case USE_WRITE:
      mode = pf::OpenMode::ReadWriteCreate;
      map_kind = pf::MapKind::ReadShared;
      exclusive = true;
      break;
    case COPY_ON_WRITE:
      mode = pf::OpenMode::Read;
      map_kind = pf::MapKind::Private;
      exclusive = false;
      break;
    default:
      return false;
  }
  if (size == 0) tvr::crash(__FILE__, __LINE__, "0 <size");
  int fd = pf::FileOpen(path, mode);
  if (fd < 0) return false;
  // A process that was just killed may hold its lock a few milliseconds
  // longer: the kernel can release a dying process's files after its parent
  // has seen it exit.
  bool locked = pf::FileLock(fd, exclusive);
  for (int i = 0; !locked && i < 50; ++i) {
    pf::SleepMs(2);
    locked = pf::FileLock(fd, exclusive);
  }
  if (!locked) {
    m_lock_refused = true;
    pf::FileClose(fd);
    return false;
  }
  uint64_t cur = 0;
  if (!pf::FileSizeOf(fd, cur)) {
    pf::FileClose(fd);
    return false;
  }
  bool writable = kind == READ_WRITE || kind == USE_WRITE;
  // A file of 4096 bytes asked for 8192 is grown in the writable kinds and refused in the others,
  // because touching mapped pages past a file's end raises SIGBUS.
  if (cur < offset + size) {
    if (!writable || !pf::FileGrow(fd, offset + size)) {
      pf::FileClose(fd);
      return false;
    }
  }
  void* p = pf::MapFile(fd, size, offset, map_kind);
  if (!p) {
    pf::FileClose(fd);
    return false;
  }
  // Chunks are read one at a time wherever their data spaces lie: faults
  // that read ahead or map the neighbours made pages resident that nothing
  // read, most of them never-written chunks of a growing store.
  pf::AdviseRandom(p, size);
  m_view = static_cast<uint8_t*>(p);
  m_size = size;
  m_mapping = 1;
  // The descriptor stays open because it carries the lock and serves sync, writeAt and readAt;
  // unmapFile closes it.
  m_file = fd;
  return true;
}

bool MappedFile::unmapFile() {
  if (!m_mapping && !m_view && m_file < 0) return false;
  bool ok = true;
  if (m_view && !pf::Unmap(m_view, m_size)) ok = false;
  if (m_file >= 0) pf::FileClose(m_file);
  m_view = nullptr;
  m_size = 0;
  m_mapping = 0;
  m_file = -1;
  return ok;
}

bool MappedFile::flush(void* address, uint64_t length) { return pf::FlushView(address, length); }

bool MappedFile::sync() {
  if (m_file < 0) return true;
  return pf::FileSync(m_file);
}

bool MappedFile::writeAt(uint64_t offset, const uint8_t* data, uint64_t length) {
  if (m_file < 0) return false;
  return pf::FileWriteAt(m_file, offset, data, length);
}

bool MappedFile::readAt(uint64_t offset, uint8_t* data, uint64_t length) {
  if (m_file < 0) return false;
  uint64_t got = 0;
  // A short read counts as failure, although the bytes that were read are already in `data`.
  return pf::FileReadAt(m_file, offset, data, length, got) && got == length;
}

bool MappedFile::insureSize(const char* path, uint64_t size) {
  int fd = pf::FileOpen(path, pf::OpenMode::ReadWrite);
  bool ok = fd >= 0 && pf::FileGrow(fd, size);
  pf::FileClose(fd);
  if (!ok) std::fprintf(stderr, "Cannot fix size of %s to %lld\n", path, static_cast<long long>(size));
  return ok;
}

}  // namespace tvr::store
