/*
 * Prints the failed expression and its source position to stderr, flushes, and aborts without
 * returning.
 */
#include "tvr/crash.h"

#include <cstdio>
#include <cstdlib>

namespace tvr {

bool crash(const char* file, int line, const char* expression) {
  std::fprintf(stderr, "\nassertion failed: %s at %s:%u\n\n\n", expression, file,
               static_cast<unsigned>(line));
  std::fflush(stderr);
  std::abort();
}

}  // namespace tvr
