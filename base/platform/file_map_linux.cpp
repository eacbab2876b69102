// Linux implementation of files, mappings and anonymous memory.
#include "base/platform/file_map.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/platform/lost_writes.h"
#include "base/platform/lost_writes_internal.h"

namespace tvr::platform {

namespace lw = lost_writes::hook;

namespace {

std::atomic<uint64_t> g_op_count{0};
std::atomic<uint64_t> g_op_limit{0};

// Called before the step it counts, so with a limit of 3 two steps happen and the third does not.
// The test is >= because several threads may pass the limit together, and none of them may go on.
void CountOp() {
  uint64_t n = g_op_count.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t limit = g_op_limit.load(std::memory_order_relaxed);
  if (limit != 0 && n >= limit) {
    // A simulated power cut loses what was never made durable first.
    lost_writes::PowerCut();
    kill(getpid(), SIGKILL);
    // Keeps this thread from returning into the operation while the signal takes effect.
    for (;;) pause();
  }
}

// Writes all `length` bytes, at most 1 GiB a call, retrying interrupted
// calls; `write_some(p, count, done)` is one write `done` bytes in. A call
// that writes nothing fails.
template <class WriteSome>
bool WriteFully(const void* data, uint64_t length, WriteSome write_some) {
  const char* p = static_cast<const char*>(data);
  uint64_t done = 0;
  while (done < length) {
    const uint64_t left = length - done;
    ssize_t n = write_some(p + done, left > (1u << 30) ? (1u << 30) : left, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Without this a call that makes no progress would loop forever.
    if (n == 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// Reads until `length` bytes or the end of the file, retrying interrupted
// calls; `read_some(p, count, done)` is one read `done` bytes in.
template <class ReadSome>
bool ReadFully(void* data, uint64_t length, uint64_t& got, ReadSome read_some) {
  got = 0;
  char* p = static_cast<char*>(data);
  while (got < length) {
    ssize_t n = read_some(p + got, length - got, got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of the file is a success with got < length, so a caller that needs every byte must
    // compare got itself.
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

// Counting restarts here, so n is relative to this call. The count is cleared first: an old count
// of 50 meeting a new limit of 10 would kill the process at once.
void SetFileOpLimit(uint64_t n) {
  g_op_count.store(0);
  g_op_limit.store(n);
}
uint64_t FileOpCount() { return g_op_count.load(); }
void FileOpPoint() { CountOp(); }

int FileOpen(const char* path, OpenMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::Read: flags |= O_RDONLY; break;
    case OpenMode::ReadWrite: flags |= O_RDWR; break;
    case OpenMode::ReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
    case OpenMode::CreateTruncate:
      CountOp();
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  lw::Scope rec;
  bool existed = true;
  // Must come before open, which creates or empties the file and so hides whether it was there.
  if (rec && (flags & O_CREAT)) existed = lw::BeforeCreate(path, (flags & O_TRUNC) != 0);
  int fd;
  do {
    fd = open(path, flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (rec) lw::AfterCreate(path, fd, existed);
  struct stat st;
  // open also accepts a directory for reading, so anything but a regular file is turned away here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

void FileClose(int fd) {
  if (fd >= 0) close(fd);
}

bool FileSizeOf(int fd, uint64_t& size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Never shrinks: a file already long enough returns true without counting a step.
bool FileGrow(int fd, uint64_t size) {
  uint64_t cur = 0;
  if (!FileSizeOf(fd, cur)) return false;
  if (cur >= size) return true;
  CountOp();
  lw::Scope rec;
  if (rec) lw::BeforeGrow(fd);
  // Starts at 0, not at cur, so holes in the existing part are filled too. The error comes back as
  // the result, not in errno.
  int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (rc == EOPNOTSUPP || rc == EINVAL) {
    // No fallocate on this file system: write zeros so the blocks exist.
    static const char zeros[65536] = {};
    uint64_t at = cur;
    while (at < size) {
      uint64_t n = size - at < sizeof zeros ? size - at : sizeof zeros;
      // Each chunk is a counted step of its own: growing from 100000 to 200000 bytes writes 65536
      // and then 34464, three steps with the one above.
      if (!FileWriteAt(fd, at, zeros, n)) return false;
      at += n;
    }
    return true;
  }
  return rc == 0;
}

// A size beyond the end lengthens the file with a hole; use FileGrow where the blocks must exist.
bool FileTruncate(int fd, uint64_t size) {
  CountOp();
  lw::Scope rec;
  if (rec) lw::BeforeTruncate(fd, size);
  return ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// The lock belongs to the open file description, so a second open of the same file conflicts even
// within one process. Relocking in the other mode is not atomic: flock drops the old lock first,
// and a refused conversion can leave none.
bool FileLock(int fd, bool exclusive) {
  int rc;
  do {
    rc = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool FileWriteAt(int fd, uint64_t offset, const void* data, uint64_t length) {
  // One step per request, however many pwrite calls it takes.
  CountOp();
  lw::Scope rec;
  if (rec) lw::BeforeWrite(fd, offset, length);
  return WriteFully(data, length, [&](const char* p, uint64_t count, uint64_t done) {
    return pwrite(fd, p, count, static_cast<off_t>(offset + done));
  });
}

bool FileReadAt(int fd, uint64_t offset, void* data, uint64_t length, uint64_t& got) {
  return ReadFully(data, length, got, [&](char* p, uint64_t count, uint64_t done) {
    return pread(fd, p, count, static_cast<off_t>(offset + done));
  });
}

bool FileWrite(int fd, const void* data, uint64_t length) {
  CountOp();
  lw::Scope rec;
  if (rec) {
    // The position has to be read before the write moves it.
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0) lw::BeforeWrite(fd, static_cast<uint64_t>(at), length);
  }
  return WriteFully(data, length, [&](const char* p, uint64_t count, uint64_t) { return write(fd, p, count); });
}

bool FileRead(int fd, void* data, uint64_t length, uint64_t& got) {
  return ReadFully(data, length, got, [&](char* p, uint64_t count, uint64_t) { return read(fd, p, count); });
}

bool FileSeek(int fd, uint64_t offset) {
  return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool FileSync(int fd) {
  CountOp();
  lw::Scope rec;
  int rc;
  do {
    rc = fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  // Reported only on success, since a failed sync makes no promise about the data.
  if (rc == 0 && rec) lw::AfterSync(fd);
  return rc == 0;
}

// Syncing a file does not by itself make its name durable, so this belongs after a create or
// rename. "a/b" syncs "a", "b" syncs "." and "/b" syncs "/", where cutting at the slash would
// leave an empty path.
bool DirectorySyncFor(const char* path) {
  CountOp();
  lw::Scope rec;
  std::string dir(path);
  size_t slash = dir.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir.resize(slash);
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  close(fd);
  if (rc == 0 && rec) lw::AfterDirectorySync(path);
  return rc == 0;
}

bool FileRemove(const char* path) {
  CountOp();
  lw::Scope rec;
  // The hook does the removal itself and its result stands in for that of unlink.
  if (rec) return lw::Remove(path);
  return unlink(path) == 0;
}

bool FileRename(const char* from, const char* to) {
  CountOp();
  lw::Scope rec;
  if (rec) return lw::Rename(from, to);
  return rename(from, to) == 0;
}

// True for a directory as well, unlike PathSize; a dangling symbolic link counts as absent.
bool FileExists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

bool PathSize(const char* path, uint64_t& size) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

std::FILE* OpenNoFollow(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return nullptr;
  }
  std::FILE* f = fdopen(fd, "w");
  // On success the stream owns the descriptor and fclose closes it; on failure it is still ours to
  // close.
  if (!f) close(fd);
  return f;
}

void* MapFile(int fd, uint64_t size, uint64_t offset, MapKind kind) {
  int prot = PROT_READ;
  int flags = MAP_SHARED;
  switch (kind) {
    case MapKind::ReadShared: break;
    case MapKind::WriteShared: prot |= PROT_WRITE; break;
    // Works on a descriptor opened only for reading, as the writes never reach the file;
    // WriteShared needs one opened for writing too.
    case MapKind::Private:
      prot |= PROT_WRITE;
      flags = MAP_PRIVATE;
      break;
  }
  void* p = mmap(nullptr, size, prot, flags, fd, static_cast<off_t>(offset));
  return p == MAP_FAILED ? nullptr : p;
}

bool AdviseRandom(void* address, uint64_t size) { return madvise(address, size, MADV_RANDOM) == 0; }

void* MapAnonymous(uint64_t size) {
  // MAP_NORESERVE sets no swap aside, so success here does not promise that memory will be there
  // on first touch.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool PrepareForWrite(void* address, uint64_t size) {
#ifdef MADV_POPULATE_WRITE
  // A kernel that does not know this advice refuses it, which gives false just as a build without
  // the constant does.
  return size == 0 || madvise(address, size, MADV_POPULATE_WRITE) == 0;
#else
  (void)address;
  (void)size;
  return false;
#endif
}

bool Unmap(void* address, uint64_t size) { return munmap(address, size) == 0; }

bool FlushView(void* address, uint64_t length) {
  CountOp();
  uintptr_t page = static_cast<uintptr_t>(PageSize());
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  // msync wants a page-aligned start, so round down and lengthen by the same amount. With
  // 4096-byte pages, address 0x12345 and length 100 give start 0x12000 and length 937.
  uintptr_t start = a & ~(page - 1);
  return msync(reinterpret_cast<void*>(start), length + (a - start), MS_SYNC) == 0;
}

// Protection changes by whole pages: address must be page-aligned, and the rest of the last page
// changes with it.
bool ProtectReadOnly(void* address, uint64_t length) { return mprotect(address, length, PROT_READ) == 0; }
bool ProtectReadWrite(void* address, uint64_t length) {
  return mprotect(address, length, PROT_READ | PROT_WRITE) == 0;
}

// Reads as zeros only for private anonymous memory; a private file view would show the file's
// bytes again and lose its changes.
bool DecommitMemory(void* address, uint64_t length) { return madvise(address, length, MADV_DONTNEED) == 0; }

uint64_t PageSize() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// If only byte 5000 differs, page 1 differs and the result is 2. A partial last page and pages
// past the 64th are not compared, so a zero result says nothing about them.
uint64_t ChangedPages(const void* copy, const void* target, uint64_t length) {
  const unsigned char* a = static_cast<const unsigned char*>(copy);
  const unsigned char* b = static_cast<const unsigned char*>(target);
  uint64_t mask = 0;
  uint64_t pages = length / 4096;
  if (pages > 64) pages = 64;
  for (uint64_t i = 0; i < pages; ++i) {
    // The 64-bit one matters: shifting a plain int by 32 or more is undefined.
    if (std::memcmp(a + i * 4096, b + i * 4096, 4096) != 0) mask |= uint64_t{1} << i;
  }
  return mask;
}

}  // namespace tvr::platform
