// The leaf pages of one page tree (T or L) in sequence order, each with the
// position of its first bit and (TTree) the 1-bits before it: a position's
// leaf page is then found in memory, through a table of buckets of 4,096
// bits, instead of by a descent through the node pages (a TTree of a large
// matrix is a binary tree of a dozen node levels, and a row scan seeks
// again at every level of the box).
//
// Read from the node pages of the last node level only. It names pages by
// offset, never by address, and holds only while the tree is unchanged: the
// matrix object keeps it beside its row bands and any update forgets it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "core/adjacencyMatrix/amtree/geometry.h"
#include "core/adjacencyMatrix/amtree/page_access.h"

namespace tvr::amtree {

class LeafIndex {
 public:
  struct Leaf {
    uint64_t start;  // first position of the leaf page
    uint64_t ones;   // 1-bits before it (TTree; 0 in an LTree)
    uint64_t page;
  };
  static constexpr uint32_t BUCKET_LOG2 = 12;

  uint64_t TotalBits() const { return m_total; }
  size_t Leaves() const { return m_leaves.empty() ? 0 : m_leaves.size() - 1; }

  // The leaf page holding position p and its bits; false past the end.
  bool Find(uint64_t p, Leaf& out, uint64_t& bits) const {
    if (p >= m_total) return false;
    const uint64_t b = p >> BUCKET_LOG2;
    size_t i = m_buckets[b];
    const size_t end = b + 1 < m_buckets.size() ? m_buckets[b + 1] : Leaves() - 1;
    // Few leaf pages start inside one bucket, unless many were emptied.
    if (end - i > 8) {
      auto it = std::upper_bound(m_leaves.begin() + static_cast<ptrdiff_t>(i),
                                 m_leaves.begin() + static_cast<ptrdiff_t>(end) + 1, p,
                                 [](uint64_t v, const Leaf& l) { return v < l.start; });
      i = static_cast<size_t>(it - m_leaves.begin()) - 1;
    } else {
      while (m_leaves[i + 1].start <= p) ++i;
    }
    out = m_leaves[i];
    bits = m_leaves[i + 1].start - out.start;
    return true;
  }

  // Reads the tree's node pages; null for a tree whose root is a leaf page
  // (nothing to spare), a damaged one, or without memory.
  template <class Tree>
  static LeafIndex* Build(const Tree& tree, PageAccess& acc) {
    const uint32_t depth = tree.Depth();
    if (depth == 0 || depth > MAX_DEPTH) return nullptr;
    auto* ix = new (std::nothrow) LeafIndex;
    if (ix == nullptr) return nullptr;
    if (!ix->Fill(tree, acc, depth)) {
      delete ix;
      return nullptr;
    }
    return ix;
  }

 private:
  template <class Tree>
  bool Fill(const Tree& tree, PageAccess& acc, uint32_t depth) {
    struct Item {
      uint64_t page;
      uint32_t levels;  // node levels from this page down to the leaves
    };
    Item stack[MAX_DEPTH * Tree::F + 1];
    uint32_t sp = 0;
    stack[sp++] = {tree.RootPage(), depth};
    // No sound tree has more pages than fit in its data space.
    uint64_t budget = acc.size() / Tree::D::LEAF_SIZE + acc.size() / NODE_SIZE + 1;
    uint64_t at = 0, ones = 0;
    try {
      while (sp > 0) {
        if (budget-- == 0) return false;
        const Item it = stack[--sp];
        const uint8_t* node = acc.R(it.page, NODE_SIZE);
        if (acc.bad()) return false;
        // The entries a descent can reach: up to the first one without bits.
        uint32_t used = 1;
        while (used < Tree::F && Tree::Get(node, used).bits != 0) ++used;
        if (it.levels > 1) {
          for (uint32_t i = used; i-- > 0;) {
            const uint64_t child = Tree::Get(node, i).child;
            if (child == 0) return false;
            stack[sp++] = {child, it.levels - 1};
          }
          continue;
        }
        for (uint32_t i = 0; i < used; ++i) {
          const typename Tree::Entry e = Tree::Get(node, i);
          if (e.child == 0 || e.bits == 0 || e.bits > UINT64_MAX - at) return false;
          m_leaves.push_back({at, ones, e.child});
          at += e.bits;
          ones += e.ones;
        }
      }
      // A damaged tree may count more bits than its data space has bytes.
      if (m_leaves.empty() || at != tree.TotalBits(acc) || acc.bad() || at / 8 > acc.size()) return false;
      m_total = at;
      m_leaves.push_back({at, ones, 0});
      const uint64_t buckets = ((at - 1) >> BUCKET_LOG2) + 1;
      m_buckets.resize(buckets);
      size_t i = 0;
      for (uint64_t b = 0; b < buckets; ++b) {
        // The first leaf page that ends after the bucket's first position.
        while (m_leaves[i + 1].start <= b << BUCKET_LOG2) ++i;
        m_buckets[b] = static_cast<uint32_t>(i);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    return Leaves() <= UINT32_MAX;
  }

  std::vector<Leaf> m_leaves;  // then one past the last: {total bits, total 1-bits}
  std::vector<uint32_t> m_buckets;
  uint64_t m_total = 0;
};

}  // namespace tvr::amtree
