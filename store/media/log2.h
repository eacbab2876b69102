// Floor of log2 for sizes and chunk counts (0 and 1 give 0).
#pragma once

#include <cstdint>

namespace tvr::store {

inline uint32_t FloorLog2(uint64_t v) {
  uint32_t r = 0;
  while (v > 1) {
    v >>= 1;
    ++r;
  }
  return r;
}

}  // namespace tvr::store
