// Files, file mappings and anonymous memory for the store.
//
// File descriptors are plain ints (-1 = none). Every operation that changes
// a file on disk (writes, syncs, renames, removals, growth) and every page
// copied into a mapped view (reported through FileOpPoint) is counted, so a
// crash test can stop a process exactly at the n-th step of a commit.
//
// Thread safety: all functions may be called from any thread; a descriptor
// or a view must not be closed or unmapped while another thread uses it.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tvr::platform {

enum class OpenMode {
  Read,             // existing file, reading
  ReadWrite,        // existing file, reading and writing
  ReadWriteCreate,  // opened or created, reading and writing
  CreateTruncate,   // created or emptied, reading and writing
};

// -1 on failure. Descriptors are closed on exec.
int FileOpen(const char* path, OpenMode mode);
void FileClose(int fd);
bool FileSizeOf(int fd, uint64_t& size);
// Makes the file at least `size` bytes long with its blocks really reserved
// (no sparse holes: a full disk must fail here, not as SIGBUS later).
bool FileGrow(int fd, uint64_t size);
bool FileTruncate(int fd, uint64_t size);
// Non-blocking advisory lock over the whole file (exclusive or shared);
// false when another open file description holds a conflicting lock.
bool FileLock(int fd, bool exclusive);

// Positioned and sequential I/O; writes loop until every byte is written.
bool FileWriteAt(int fd, uint64_t offset, const void* data, uint64_t length);
bool FileReadAt(int fd, uint64_t offset, void* data, uint64_t length, uint64_t& got);
bool FileWrite(int fd, const void* data, uint64_t length);
// Reads up to length bytes (fewer only at the end of the file).
bool FileRead(int fd, void* data, uint64_t length, uint64_t& got);
bool FileSeek(int fd, uint64_t offset);
// Makes the file's data (and the metadata needed to read it) durable.
bool FileSync(int fd);
// Makes the directory entry of `path` durable (syncs its parent directory).
bool DirectorySyncFor(const char* path);

bool FileRemove(const char* path);
bool FileRename(const char* from, const char* to);
bool FileExists(const char* path);
// Size of the file at path; false when it cannot be read.
bool PathSize(const char* path, uint64_t& size);
// Opens a regular file for writing (truncated) without following a symbolic
// link in the last component; nullptr on failure.
std::FILE* OpenNoFollow(const char* path);

enum class MapKind {
  ReadShared,   // read-only view of the file
  WriteShared,  // writes reach the file
  Private,      // copy-on-write: writes stay in this process
};
// Maps `size` bytes of the file at `offset` (a multiple of the page size);
// nullptr on failure. The file must be at least offset + size long.
void* MapFile(int fd, uint64_t size, uint64_t offset, MapKind kind);
// Tells the system that a view is read in no order: no read-ahead and no
// neighbouring pages mapped on a fault. Only a hint; false when refused.
bool AdviseRandom(void* address, uint64_t size);
// Zeroed read-write memory, reserved lazily; nullptr on failure.
void* MapAnonymous(uint64_t size);
// Makes the pages of a range of anonymous memory present and writable in one
// call, instead of one fault per page on first write. Only a hint; false
// when the system cannot (the pages then come on first touch as before).
bool PrepareForWrite(void* address, uint64_t size);
bool Unmap(void* address, uint64_t size);
// Writes the dirty pages of a range of a shared view to its file and waits.
bool FlushView(void* address, uint64_t length);
bool ProtectReadOnly(void* address, uint64_t length);
bool ProtectReadWrite(void* address, uint64_t length);
// Gives the pages of anonymous memory back; they read as zeros afterwards.
bool DecommitMemory(void* address, uint64_t length);
uint64_t PageSize();

// Write-watch substitute: bit i of the result is set when 4 KiB page i of
// `copy` differs from page i of `target`. length is a multiple of 4 KiB and
// at most 64 pages.
uint64_t ChangedPages(const void* copy, const void* target, uint64_t length);

// Step counting for crash tests. With a limit n > 0 the process kills itself
// (SIGKILL, no clean-up) when its n-th counted step is about to happen.
void SetFileOpLimit(uint64_t n);
uint64_t FileOpCount();
// Counts one step that is not a system call (a page copied into a view).
void FileOpPoint();

}  // namespace tvr::platform
