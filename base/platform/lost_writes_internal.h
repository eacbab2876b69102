// The file layer's hooks into the power-loss recorder (file_map_linux.cpp).
#pragma once

#include <cstdint>

namespace tvr::platform::lost_writes::hook {

// Held around a recorded operation and its system call, so that a power cut
// never falls between the two. Recursive: FileGrow writes through
// FileWriteAt.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  explicit operator bool() const { return m_on; }

 private:
  bool m_on;
};

// Each is called inside a Scope that is on, before the change is made.
void BeforeWrite(int fd, uint64_t offset, uint64_t length);
void BeforeTruncate(int fd, uint64_t new_size);
void BeforeGrow(int fd);
// CreateTruncate of `path`: snapshots an existing file; returns whether the
// file existed (so that AfterOpen can record a creation).
bool BeforeCreate(const char* path, bool truncate);
void AfterCreate(const char* path, int fd, bool existed);
void AfterSync(int fd);
void AfterDirectorySync(const char* path);
// Replace the system calls while recording: the removed file is kept under
// a hidden name until its directory is synced.
bool Remove(const char* path);
bool Rename(const char* from, const char* to);

}  // namespace tvr::platform::lost_writes::hook
