// The 64-byte inode that describes one data space (stored format,
// little-endian). Inode 0 lives in the store header and is the root directory;
// every other inode lives in the inode table. The kinds (INODE_FILE,
// INODE_BTREE) are public, in tvr/store/handle.h.
#pragma once

#include <cstdint>

#include "tvr/store/handle.h"

namespace tvr::store {

enum : uint32_t { INODE_FILE_TREE_DEPTH = 4, INODE_ROOT_SLOTS = 8 };

struct Inode {
  uint64_t size;        // bytes in use
  uint64_t allocation;  // bytes backed by chunks
  // INODE_FILE: root handles of the chunk tree. INODE_BTREE: bytes 16..31 of
  // the B-tree header (the header's first 16 bytes are size and allocation).
  uint32_t payload[8];
  uint32_t applicative_type;
  uint32_t reserved0;
  uint16_t flags;
  uint8_t reserved1;
  uint8_t tree_depth;
  uint8_t log2_chunk;
  uint8_t md_size;         // 64
  uint8_t log2_handles;    // log2_chunk - 2
  uint8_t type;            // INODE_FILE or INODE_BTREE

  // Zeroes the inode and sets the geometry bytes.
  void Init(uint8_t log2chunk) {
    *this = Inode{};
    log2_chunk = log2chunk;
    md_size = 64;
    log2_handles = static_cast<uint8_t>(log2chunk - 2);
  }
};
static_assert(sizeof(Inode) == 64, "the inode is a 64-byte stored record");

}  // namespace tvr::store
