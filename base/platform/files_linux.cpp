/*
 * Creates, classifies, identifies and lists files with direct Linux calls. Each function rejects a
 * null argument or an empty path before making a system call, and reports failure through its
 * return value. The opens retry when a signal interrupts them, and set close-on-exec so that a
 * program started by exec does not inherit the descriptor.
 */
#include "base/platform/files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tvr::platform {

bool CreateExclusive(const char* path) {
  if (!path || !*path) return false;
  int fd;
  do {
    // O_EXCL makes the existence check and the creation one atomic step, and refuses even a
    // dangling symbolic link at the path.
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

PathKind KindOfPath(const char* path, bool follow_link) {
  if (!path || !*path) return PathKind::Missing;
  struct stat st;
  int rc = follow_link ? ::stat(path, &st) : ::lstat(path, &st);
  if (rc != 0) return PathKind::Missing;
  if (S_ISREG(st.st_mode)) return PathKind::Regular;
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  // Matches only after lstat, since stat reports the link's target.
  if (S_ISLNK(st.st_mode)) return PathKind::SymbolicLink;
  return PathKind::Other;
}

bool IdentityOfPath(const char* path, FileIdentity& id) {
  if (!path || !*path) return false;
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool IdentityOfStream(std::FILE* stream, FileIdentity& id, PathKind* kind) {
  if (!stream) return false;
  const int fd = ::fileno(stream);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) return false;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  if (kind)
    *kind = S_ISREG(st.st_mode) ? PathKind::Regular : S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other;
  return true;
}

bool ListDirectory(const char* path, std::vector<std::string>& names) {
  names.clear();
  if (!path || !*path) return false;
  DIR* d = ::opendir(path);
  if (!d) return false;
  // readdir returns null both at the end and on an error, so errno is cleared before each call to
  // tell them apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  const bool ok = errno == 0;
  ::closedir(d);
  return ok;
}

std::FILE* OpenForOutput(const char* path) {
  if (!path || !*path) return nullptr;
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "w");
  // On success the stream owns fd and fclose closes it.
  if (!f) ::close(fd);
  return f;
}

}  // namespace tvr::platform
