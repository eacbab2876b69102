// The stored layout of an AM-tree data space (a k²-tree of one predicate).
//
// The data space is an array of chunks of S bytes. Chunk 0 begins with the
// 72-byte head; every chunk then holds a leaf area (about half the chunk)
// and a node area. No page crosses a chunk; offset 0 is never a page.
//
// Head (chunk 0, little-endian):
//    0 u32 row0          first row of the box
//    4 u32 col0          first column of the box
//    8 u64 side          side of the box, 0 or a power of k; 0 = empty box
//   16 u64 root          node number of the box's root, always 0
//   24 u64 T rootPage    page tree of the bit sequence T (upper levels)
//   32 u32 T depth       node levels above the leaf pages
//   40 u64 L rootPage    page tree of the bit sequence L (last level)
//   48 u32 L depth
//   56 u64 free-leaf head  singly linked through the pages' first 8 bytes
//   64 u64 free-node head
//   72     first leaf page of chunk 0
// Bytes 36 and 52 (u32 each) are reserved and never read.
//
// Leaf page: `entries` words packed from slot 0 (the rest 0), then the
// overflow page (u64, 0 = none), then one rank byte per group of words:
// the group's 1-bits minus 1, 0 for a group without words. A word's bit i
// is its i-th bit from the most significant end (k² bits). No stored word
// is 0. An overflow page continues its leaf page's words and holds words
// only while the leaf page is full.
//
// Node pages (48 bytes): TTree 2 entries {child, bits, ones} at 0 and 24;
// LTree 3 entries {child, bits} at 0, 16 and 32. Used entries are packed
// from entry 0; an empty entry is all 0.
#pragma once

#include <bit>
#include <cstdint>

#include "base/le.h"

namespace tvr::amtree {

inline constexpr uint32_t APPTYPE_AMTREE = 0x20000;

// Head offsets.
inline constexpr uint64_t HEAD_ROW0 = 0;
inline constexpr uint64_t HEAD_COL0 = 4;
inline constexpr uint64_t HEAD_SIDE = 8;
inline constexpr uint64_t HEAD_ROOT = 16;
inline constexpr uint64_t HEAD_TTREE = 24;
inline constexpr uint64_t HEAD_LTREE = 40;
inline constexpr uint64_t HEAD_FREE_LEAF = 56;
inline constexpr uint64_t HEAD_FREE_NODE = 64;
inline constexpr uint64_t FIRST_LEAF = 72;
inline constexpr uint32_t HEADER_SIZE = 56;  // the part kept in memory
inline constexpr uint32_t NODE_SIZE = 48;

// Deepest page tree an update builds; far beyond what node splits reach
// (each level at least multiplies the leaves by about 1.5).
inline constexpr uint32_t MAX_DEPTH = 64;

template <unsigned K>
struct Geometry;

// Production: u16 words, 256 per leaf page, rank groups of 16 words.
template <>
struct Geometry<4> {
  using Word = uint16_t;
  static constexpr uint32_t K = 4;
  static constexpr uint32_t K2 = 16;
  static constexpr uint32_t ENTRIES = 256;
  static constexpr uint32_t LEAF_SIZE = 536;
  static constexpr uint32_t OVERFLOW_AT = 512;
  static constexpr uint32_t RANK_AT = 520;
  static constexpr uint32_t GROUP_WORDS = 16;
  static constexpr uint32_t GROUPS = 16;
  static constexpr uint32_t MAX_LEVELS = 16;  // side up to 4^16 = 2^32

  static Word Get(const uint8_t* page, uint32_t slot) { return le::Load16(page + 2 * slot); }
  static void Put(uint8_t* page, uint32_t slot, Word w) { le::Store16(page + 2 * slot, w); }
};

// Test: one word in the low 4 bits of a byte, 2 per leaf page, one group.
template <>
struct Geometry<2> {
  using Word = uint8_t;
  static constexpr uint32_t K = 2;
  static constexpr uint32_t K2 = 4;
  static constexpr uint32_t ENTRIES = 2;
  static constexpr uint32_t LEAF_SIZE = 24;
  static constexpr uint32_t OVERFLOW_AT = 8;
  static constexpr uint32_t RANK_AT = 16;
  static constexpr uint32_t GROUP_WORDS = 2;
  static constexpr uint32_t GROUPS = 1;
  static constexpr uint32_t MAX_LEVELS = 32;  // side up to 2^32

  static Word Get(const uint8_t* page, uint32_t slot) { return page[slot] & 0x0F; }
  static void Put(uint8_t* page, uint32_t slot, Word w) { page[slot] = static_cast<uint8_t>(w & 0x0F); }
};

// What both instances derive from their row.
template <unsigned K>
struct Derived : Geometry<K> {
  using G = Geometry<K>;
  static constexpr uint64_t E = uint64_t{G::ENTRIES} * G::K2;  // bits of a full leaf page
  static constexpr uint32_t THRESHOLD = G::ENTRIES * 3 / 4;     // overflow words before a detach
  static constexpr uint64_t DETACHED_BITS = uint64_t{THRESHOLD + 1} * G::K2;

  // Bit i of a word, i counted from the most significant of its k² bits.
  static bool Bit(typename G::Word w, uint32_t i) { return (w >> (G::K2 - 1 - i)) & 1u; }
  static typename G::Word Mask(uint32_t i) { return static_cast<typename G::Word>(1u << (G::K2 - 1 - i)); }
  // 1-bits of w at bits 0..i inclusive.
  static uint32_t OnesThrough(typename G::Word w, uint32_t i) {
    return static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(w >> (G::K2 - 1 - i))));
  }
  static uint32_t Ones(typename G::Word w) { return static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(w))); }
};

// Where the pages of each kind lie in a chunk of S bytes. All in 64 bits.
struct ChunkGeometry {
  uint64_t chunk_size = 0;
  uint8_t log2_chunk = 0;
  uint64_t leaf_size = 0;
  uint64_t leaves_per_chunk = 0;
  uint64_t node_area = 0;  // same offset inside every chunk
  uint64_t nodes_per_chunk = 0;

  static ChunkGeometry For(uint64_t chunk_size, uint8_t log2_chunk, uint64_t leaf_size) {
    ChunkGeometry g;
    g.chunk_size = chunk_size;
    g.log2_chunk = log2_chunk;
    g.leaf_size = leaf_size;
    g.leaves_per_chunk = chunk_size > FIRST_LEAF ? ((chunk_size - FIRST_LEAF) / 2) / leaf_size : 0;
    g.node_area = FIRST_LEAF + g.leaves_per_chunk * leaf_size;
    g.nodes_per_chunk = chunk_size > g.node_area ? (chunk_size - g.node_area) / NODE_SIZE : 0;
    return g;
  }
  uint64_t FirstLeaf(uint64_t chunk) const { return chunk == 0 ? FIRST_LEAF : chunk << log2_chunk; }
  uint64_t FirstNode(uint64_t chunk) const { return (chunk << log2_chunk) + node_area; }
  // Whether `page` is the start of a leaf (or node) page slot.
  bool IsLeaf(uint64_t page) const {
    const uint64_t in = page & (chunk_size - 1);
    const uint64_t base = (page >> log2_chunk) == 0 ? FIRST_LEAF : 0;
    return page != 0 && in >= base && in < base + leaves_per_chunk * leaf_size && (in - base) % leaf_size == 0;
  }
  bool IsNode(uint64_t page) const {
    const uint64_t in = page & (chunk_size - 1);
    return in >= node_area && in < node_area + nodes_per_chunk * NODE_SIZE && (in - node_area) % NODE_SIZE == 0;
  }
};

}  // namespace tvr::amtree
