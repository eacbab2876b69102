// Platform layer: creating files.
#pragma once

namespace tvr::platform {

// Creates an empty file at `path` (mode 0644 less the umask), failing when
// anything exists there already: the way to claim a generated unique name
// without racing another process for it. false when the file exists or
// cannot be created.
bool CreateExclusive(const char* path);

}  // namespace tvr::platform
