// The store debugger's inspection commands (ls, usage, ph, pi, pd, p, pb,
// check, analyse, d, prof, expand_media), registered in the debugger's
// command registry at load. Helpers shared with their tests.
#pragma once

#include <cstdint>

#include "tvr/store/debug.h"

namespace tvr::store::inspect_cmd {

// Numbers above every chunk and inode number read as this one.
inline constexpr uint64_t kNumberLimit = uint64_t{1} << 32;

// A decimal number (at most kNumberLimit); text that is not one reads 0.
uint64_t Number(const char* word);

// The range chosen by words 1 and 2: [first, end). `current` (the state's
// current inode or chunk) becomes the end.
struct Range {
  uint64_t first;
  uint64_t end;
};
Range ReadRange(const DebugArgs& args, uint64_t& current);

}  // namespace tvr::store::inspect_cmd
