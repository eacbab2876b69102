// The offline store checker: opens a store for maintenance (applying a valid
// journal), checks its header, walks the inode table, every inode's chunk
// tree and every B-tree's nodes, records which inode owns each chunk and
// compares that with the free-chunk bitmap. It reports and counts; it never
// repairs, and it reads a damaged store without trusting any of its numbers.
#pragma once

#include <cstdio>

namespace tvr::store {

// true when no error was found. Prints its findings on standard error.
bool check(const char* path);
// The same, printing on `out`.
bool check(const char* path, std::FILE* out);

}  // namespace tvr::store
