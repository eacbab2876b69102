// Cell keys of the B-tree matrix (a stored format): two u32 big-endian
// halves, so the trees' byte order is the numeric order of (first, second).
#pragma once

#include <cstdint>

namespace tvr::amb {

inline constexpr uint16_t KEY_WIDTH = 8;

struct Cell {
  uint32_t first;
  uint32_t second;
};

inline void Encode(uint8_t key[8], uint32_t first, uint32_t second) {
  for (int i = 0; i < 4; ++i) {
    key[i] = static_cast<uint8_t>(first >> (24 - 8 * i));
    key[4 + i] = static_cast<uint8_t>(second >> (24 - 8 * i));
  }
}

inline Cell Decode(const void* row) {
  const uint8_t* p = static_cast<const uint8_t*>(row);
  Cell c{0, 0};
  for (int i = 0; i < 4; ++i) {
    c.first = c.first << 8 | p[i];
    c.second = c.second << 8 | p[4 + i];
  }
  return c;
}

}  // namespace tvr::amb
