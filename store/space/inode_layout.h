// The layout of an inode chunk: slot 0 holds the chunk header, the free slots
// are chained as free-list nodes of one slot each.
#pragma once

#include <cstdint>

namespace tvr::store {

// Slots of a free-list node in an inode chunk.
inline constexpr uint32_t INODE_FREE_ENTRIES = 14;

struct InodeChunkHeader {
  uint32_t log2_chunk;
  uint32_t inode_count;
  uint32_t free_inode_count;
  uint32_t free_inode;
};

struct FreeNode {
  uint32_t next;
  uint32_t count;
  uint32_t entries[INODE_FREE_ENTRIES];
};
static_assert(sizeof(FreeNode) == 64, "a free-list node fills one inode slot");

}  // namespace tvr::store
