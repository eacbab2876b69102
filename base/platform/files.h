// Platform layer: creating files.
#pragma once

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

}  // namespace tvr::platform
