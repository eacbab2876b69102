// Node access shared by the trie's lookup, insertion, slices and checks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "base/le.h"
#include "store/dictionary/trie.h"

namespace tvr::trie {

inline bool isBud(uint32_t link) { return (link & BUD_BIT) != 0; }
inline uint32_t budId(uint32_t link) { return link & ~BUD_BIT; }

// Block sizes of the kinds that keep their children outside the node.
inline uint32_t blockSize(unsigned kind) {
  switch (kind) {
    case NWAY3_T:
    case NWAY4_T:
      return 16;
    case NWAY5_T:
    case NWAY6_T:
      return 32;
    case NWAY12_T:
    case NWAY16_T:
      return 64;
    case INTERLEAVED_T:
      return 128;
    default:
      return 0;
  }
}

// Read access to nodes and blocks of one trie space.
struct Access {
  store::SpaceAccess& ds;
  const Trie& trie;
  // Read-only walks (under the shared lock, so nothing writes meanwhile)
  // remember the last chunk they read and skip the space's lookup for it.
  bool cached = false;
  mutable const uint8_t* m_base = nullptr;
  mutable uint64_t m_lo = 0, m_span = 0;
  uint64_t m_chunk = 0, m_size = 0;

  void EnableCache() {
    cached = true;
    m_chunk = ds.ChunkSize();
    m_size = ds.Size();
  }
  const uint8_t* read(uint64_t off) const {
    if (cached && off - m_lo < m_span) return m_base + (off - m_lo);
    const uint8_t* p = ds.GetR(off);
    if (cached && p) {
      m_lo = off & ~(m_chunk - 1);
      m_base = p - (off - m_lo);
      uint64_t end = m_lo + m_chunk < m_size ? m_lo + m_chunk : m_size;
      m_span = end - m_lo;
    }
    return p;
  }
  const Node* node(uint32_t unit) const {
    const uint8_t* p = unit ? read(uint64_t(unit) << 4) : nullptr;
    return reinterpret_cast<const Node*>(p);
  }
  // A node the walks can trust: inside the space, of a known kind, holding
  // at most the bytes a node has (a damaged trie stops here, never reads
  // beyond its pages).
  const Node* nodeOrCrash(uint32_t unit) const {
    const Node* n = node(unit);
    if (!n) trie.crash(__FILE__, __LINE__, "NULL != node");
    if (n->kind() > INTERLEAVED_T || n->count() > MAX_COUNT_LEAF_OR_CHAIN)
      trie.crash(__FILE__, __LINE__, "node->count() <= MAX_COUNT_LEAF_OR_CHAIN");
    return n;
  }
  // A block addressed by unit index; inside the node's page when it lies there.
  // size: the block's bytes; 0 for the node's own block of its kind.
  const uint8_t* block(uint32_t unit, const Node* n, uint32_t b, uint32_t size = 0) const {
    // Blocks never cross their page, nor start on its header.
    if (size == 0) size = blockSize(n->kind());
    if ((b & 255) == 0 || (b & 255) + size / 16 > 256) trie.crash(__FILE__, __LINE__, "NULL != block");
    if (((unit ^ b) >> 8) == 0)
      return reinterpret_cast<const uint8_t*>(n) - (uint64_t(unit & 255) << 4) + (uint64_t(b & 255) << 4);
    const uint8_t* p = b ? read(uint64_t(b) << 4) : nullptr;
    if (!p) trie.crash(__FILE__, __LINE__, "NULL != block");
    return p;
  }
  // The child link under label c, 0 when none.
  uint32_t child(uint32_t unit, const Node* n, uint8_t c) const;
  // Number of child positions and the child at position k (label, link; link 0 = none).
  uint32_t positions(const Node* n) const;
  bool at(uint32_t unit, const Node* n, uint32_t k, uint8_t& label, uint32_t& link) const;
  // Position of label c in the enumeration (of the child, or where it would go).
  uint32_t positionOf(uint32_t unit, const Node* n, uint8_t c) const;
};

// Enters child `c` by key byte k[p]: moves p past it and past each further
// byte of the child that matches the key; the number of the child's bytes
// matched (c->count() when the key runs through the whole child).
inline unsigned matchChild(const Node* c, const uint8_t* k, uint32_t len, uint32_t& p) {
  const unsigned m = c->count();
  unsigned i = 1;
  ++p;
  while (i < m && p < len && c->bytes[i] == k[p]) ++i, ++p;
  return i;
}

// The node line of the diagnostics.
std::string NodeLine(const Access& a, uint32_t value, const Node* parent, uint8_t label);
std::string HexByte(uint8_t b);
// The report's forms: `pretty` bytes, and a Blob as "{pretty}#size".
std::string Pretty(const uint8_t* b, uint32_t n);
std::string BlobForm(const uint8_t* b, uint32_t n, uint32_t type = 0);

}  // namespace tvr::trie
