// A read cursor over one page tree (T or L).
#pragma once

#include <cstdint>

#include "core/adjacencyMatrix/amtree/page_tree.h"

namespace tvr::amtree {

// The last TTree (or LTree) leaf page reached, with the node pages above it
// and the range of the sequence each of them covers. Another position is
// reached from the lowest of those nodes that covers it, so a scan moving
// through a level climbs and descends only as far as its positions differ.
template <class Tree>
class Cursor {
 public:
  explicit Cursor(const Tree& tree) : m_tree(tree) {}

  // The word holding position p and (TTree) the 1-bits of the sequence
  // before it.
  bool Read(PageAccess& acc, uint64_t p, typename Tree::Word& word, uint64_t& ones_before) {
    if (!m_valid || p - m_start >= m_bits) {
      if (!Seek(acc, p)) return false;
    }
    const uint64_t q = p - m_start;
    if (q >= m_bits) return false;
    word = m_tree.WordAt(acc, m_leaf, q);
    if constexpr (Tree::F == 2) ones_before = m_ones + m_tree.OnesBeforeWord(acc, m_leaf, q);
    return true;
  }

 private:
  struct Level {
    uint64_t page;
    uint64_t start;  // first position below this node page
    uint64_t size;   // its bits (the root's: unbounded)
    uint64_t ones;   // 1-bits before start (TTree)
  };

  bool Seek(PageAccess& acc, uint64_t p) {
    const uint32_t depth = m_tree.Depth();
    if (depth > MAX_DEPTH) return false;
    if (depth == 0) {
      m_leaf = m_tree.RootPage();
      m_start = 0;
      m_bits = m_tree.LeafBits(acc, m_leaf);
      m_ones = 0;
      m_valid = !acc.bad();
      return m_valid;
    }
    uint32_t l = 0;
    if (m_valid && m_depth == depth) {
      // The lowest node page that covers p.
      for (l = depth - 1; l > 0; --l)
        if (p - m_levels[l].start < m_levels[l].size) break;
    } else {
      m_levels[0] = {m_tree.RootPage(), 0, UINT64_MAX, 0};
      m_depth = depth;
    }
    m_valid = false;
    for (;; ++l) {
      const Level& at = m_levels[l];
      const uint8_t* node = acc.R(at.page, NODE_SIZE);
      uint64_t q = p - at.start, start = at.start, ones = at.ones;
      uint32_t i = 0;
      for (;;) {
        const uint64_t bits = Tree::Get(node, i).bits;
        if (bits > q || i == Tree::F - 1 || Tree::Get(node, i + 1).bits == 0) break;
        q -= bits;
        start += bits;
        if constexpr (Tree::F == 2) ones += Tree::Get(node, i).ones;
        ++i;
      }
      const typename Tree::Entry e = Tree::Get(node, i);
      if (acc.bad() || e.child == 0) return false;
      if (l + 1 == depth) {
        m_leaf = e.child;
        m_start = start;
        m_bits = e.bits;
        m_ones = ones;
        m_valid = true;
        return true;
      }
      m_levels[l + 1] = {e.child, start, e.bits, ones};
    }
  }

  const Tree& m_tree;
  bool m_valid = false;
  uint32_t m_depth = 0;
  Level m_levels[MAX_DEPTH];
  uint64_t m_leaf = 0, m_start = 0, m_bits = 0, m_ones = 0;
};

}  // namespace tvr::amtree
