// A read cursor over one page tree (T or L).
#pragma once

#include <cstdint>

#include "core/adjacencyMatrix/amtree/leaf_index.h"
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

  bool Valid() const { return m_valid; }
  // Finds leaf pages through `index` (of this tree, unchanged since it was
  // built) instead of the node pages; null goes back to the node pages.
  void Use(const LeafIndex* index) {
    m_index = index;
    m_valid = false;
    m_depth = 0;
  }
  // Takes over another cursor's path on the same tree: the next Read climbs
  // from there instead of descending from the root again.
  void Follow(const Cursor& other) {
    m_valid = other.m_valid;
    m_depth = other.m_depth;
    for (uint32_t l = 0; l < m_depth && l < MAX_DEPTH; ++l) m_levels[l] = other.m_levels[l];
    m_leaf = other.m_leaf;
    m_lp = other.m_lp;
    m_ovp = other.m_ovp;
    m_ov_pinned = other.m_ov_pinned;
    m_epoch = other.m_epoch;
    m_leaf_ones = other.m_leaf_ones;
    // The counts are written when a page is pinned, and only then read.
    if (other.m_lp != nullptr)
      for (uint32_t g = 0; g < D::GROUPS; ++g) m_group_ones[g] = other.m_group_ones[g];
    if (other.m_ovp != nullptr)
      for (uint32_t g = 0; g < D::GROUPS; ++g) m_ov_group_ones[g] = other.m_ov_group_ones[g];
    m_start = other.m_start;
    m_bits = other.m_bits;
    m_ones = other.m_ones;
  }

  // The word holding position p and (TTree) the 1-bits of the sequence
  // before it.
  bool Read(PageAccess& acc, uint64_t p, typename Tree::Word& word, uint64_t& ones_before) {
    if (!m_valid || p - m_start >= m_bits) {
      if (!Seek(acc, p)) return false;
    }
    const uint64_t q = p - m_start;
    if (q >= m_bits) return false;
    if (q < Tree::E) {
      // Inside the leaf page itself: its pointer and the 1-bits before each
      // of its groups are kept while no chunk pointer can have moved.
      if (m_epoch != acc.epoch() || m_lp == nullptr) Pin(acc);
      const uint32_t slot = static_cast<uint32_t>(q / D::K2);
      word = LeafOps::Get(m_lp, slot);
      if constexpr (Tree::F == 2) {
        const uint32_t g = slot / LeafOps::GW;
        ones_before = m_ones + m_group_ones[g] + LeafOps::Count(m_lp, g * LeafOps::GW, slot);
      }
      return true;
    }
    if (m_epoch != acc.epoch() || m_lp == nullptr) Pin(acc);
    if (!m_ov_pinned) PinOverflow(acc);
    if (m_ovp != nullptr && q - Tree::E < Tree::E) {
      // In the overflow page, kept like the leaf page.
      const uint32_t slot = static_cast<uint32_t>((q - Tree::E) / D::K2);
      word = LeafOps::Get(m_ovp, slot);
      if constexpr (Tree::F == 2) {
        const uint32_t g = slot / LeafOps::GW;
        ones_before = m_ones + m_leaf_ones + m_ov_group_ones[g] + LeafOps::Count(m_ovp, g * LeafOps::GW, slot);
      }
      return true;
    }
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
    m_lp = nullptr;
    if (m_index != nullptr) {
      LeafIndex::Leaf leaf;
      uint64_t bits = 0;
      m_depth = 0;  // no node path
      m_valid = m_index->Find(p, leaf, bits);
      if (!m_valid) return false;
      m_leaf = leaf.page;
      m_start = leaf.start;
      m_bits = bits;
      m_ones = leaf.ones;
      return true;
    }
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

  using D = typename Tree::D;
  using LeafOps = typename Tree::LeafOps;

  // The leaf page; its overflow page only once a position lies past it.
  void Pin(PageAccess& acc) {
    m_lp = acc.R(m_leaf, D::LEAF_SIZE);
    m_ovp = nullptr;
    m_ov_pinned = false;
    m_epoch = acc.epoch();
    if constexpr (Tree::F == 2) {
      // As Leaf::OnesBefore counts them: each rank byte is its group's
      // 1-bits minus 1.
      uint32_t n = 0;
      for (uint32_t g = 0; g < D::GROUPS; ++g) {
        m_group_ones[g] = n;
        n += uint32_t{LeafOps::Rank(m_lp, g)} + 1;
      }
    }
  }
  void PinOverflow(PageAccess& acc) {
    const uint64_t ov = LeafOps::Overflow(m_lp);
    m_ovp = ov != 0 ? acc.R(ov, D::LEAF_SIZE) : nullptr;
    m_ov_pinned = true;
    if constexpr (Tree::F == 2) {
      uint32_t o = 0;
      if (m_ovp) {
        for (uint32_t g = 0; g < D::GROUPS; ++g) {
          m_ov_group_ones[g] = o;
          o += uint32_t{LeafOps::Rank(m_ovp, g)} + 1;
        }
      }
      m_leaf_ones = m_ovp ? LeafOps::Ones(m_lp) : 0;  // read only beside an overflow page
    }
  }

  const Tree& m_tree;
  const LeafIndex* m_index = nullptr;
  const uint8_t* m_lp = nullptr;   // the leaf page, while m_epoch holds
  const uint8_t* m_ovp = nullptr;  // its overflow page, or null
  bool m_ov_pinned = false;        // m_ovp is known
  uint64_t m_epoch = 0;
  uint64_t m_leaf_ones = 0;
  // Left unset until a page is pinned: cursors are made by the dozen per
  // probe, most of them never read.
  uint32_t m_group_ones[D::GROUPS];
  uint32_t m_ov_group_ones[D::GROUPS];
  bool m_valid = false;
  uint32_t m_depth = 0;
  Level m_levels[MAX_DEPTH];
  uint64_t m_leaf = 0, m_start = 0, m_bits = 0, m_ones = 0;
};

}  // namespace tvr::amtree
