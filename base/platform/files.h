// Platform layer: creating files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace tvr::platform {

// Creates an empty file at `path` (mode 0644 less the umask), failing when
// anything exists there already: the way to claim a generated unique name
// without racing another process for it. false when the file exists or
// cannot be created.
bool CreateExclusive(const char* path);

enum class PathKind { Missing, Regular, Directory, SymbolicLink, Other };
// What `path` names, found without opening it (so a FIFO or a device is never
// opened). With follow_link false a symbolic link in the last component is
// reported as SymbolicLink; with true it is followed (a dangling link is
// Missing).
PathKind KindOfPath(const char* path, bool follow_link);

// The file a path names (links followed), by device and inode: two paths
// name one file exactly when their identities are equal.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// false when nothing is there (a dangling link included).
bool IdentityOfPath(const char* path, FileIdentity& id);
// The file an open stream writes to or reads from; false when it has none.
// `kind`, when given, gets what that file is (Regular, Directory or Other).
bool IdentityOfStream(std::FILE* stream, FileIdentity& id, PathKind* kind = nullptr);

// The names of the entries of a directory, without "." and ".."; false
// when it cannot be read.
bool ListDirectory(const char* path, std::vector<std::string>& names);

// Opens `path` for writing as a shell's ">" does: links followed, a missing
// file created (0666 less the umask), a regular file truncated, a device or a
// FIFO opened as it is (a FIFO waits for its reader). nullptr for a directory
// or when it cannot be opened.
std::FILE* OpenForOutput(const char* path);

}  // namespace tvr::platform
