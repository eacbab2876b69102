/*
 * Claims a file name by creating it and tells what kind of thing a path names; the two functions
 * share no state and both turn away a null or empty path.
 */
#include "base/platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tvr::platform {

bool CreateExclusive(const char* path) {
  if (!path || !*path) return false;
  int fd;
  do {
    // O_EXCL makes the existence check and the creation one atomic step, and a symbolic link at
    // the path counts as existing.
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
  if (S_ISLNK(st.st_mode)) return PathKind::SymbolicLink;
  return PathKind::Other;
}

}  // namespace tvr::platform
