// The offline store checker: checks the header as it lies in the file, opens
// the store for maintenance (applying a valid journal), walks the inode
// table, every inode's chunk tree and every B-tree's nodes, records which
// inode owns each chunk and compares that with the free-chunk bitmap and
// with each inode's allocation. It reports and counts; it never repairs, and
// it reads a damaged store without trusting any of its numbers.
#pragma once

#include <cstdio>

namespace tvr::store {

enum class CheckStatus {
  Sound = 0,      // no error found (a file the store opens as new included)
  Damaged = 1,    // errors found
  NotOpened = 3,  // nothing to check: missing, not a regular file, held by a writer
};

// Checks the store at `path`, printing on `out` (standard error when null).
CheckStatus CheckStore(const char* path, std::FILE* out);

// true when no error was found. Prints its findings on standard error.
bool check(const char* path);
// The same, printing on `out`.
bool check(const char* path, std::FILE* out);

}  // namespace tvr::store
