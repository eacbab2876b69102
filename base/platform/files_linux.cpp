#include "base/platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tvr::platform {

bool CreateExclusive(const char* path) {
  if (!path || !*path) return false;
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace tvr::platform
