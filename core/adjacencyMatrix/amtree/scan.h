// Depth-first scans of an AM-tree: one row, one column or the whole box,
// children in the order of an enumeration table built once per scan. A row
// scan reports by ascending column, a column scan by ascending row, a full
// scan in the k²-tree's recursive block order.
//
// The scan keeps one T cursor per level: each level's words are read in
// ascending position, so every level locates each TTree leaf page once.
// Node numbers outside T and L (a damaged tree) end the branch.
#pragma once

#include <cstdint>

#include "core/adjacencyMatrix/amtree/amtree.h"

namespace tvr::amtree {

enum class ScanKind : uint8_t { Row, Column, Full };

// The last TTree (or LTree) leaf page reached, with its path, to serve
// nearby words: a position a few leaf pages further on is reached by
// stepping along the path, anything else by a new Locate.
template <class Tree>
class Cursor {
 public:
  static constexpr int MAX_STEPS = 8;

  explicit Cursor(const Tree& tree) : m_tree(tree) {}

  // The word holding position p and (TTree) the 1-bits of the sequence
  // before it.
  bool Read(PageAccess& acc, uint64_t p, typename Tree::Word& word, uint64_t& ones_before) {
    if (!m_valid || p < m_start) {
      if (!Seek(acc, p)) return false;
    } else {
      for (int i = 0; p - m_start >= m_bits; ++i)
        if (i == MAX_STEPS || !Step(acc)) {
          if (!Seek(acc, p)) return false;
          break;
        }
    }
    const uint64_t q = p - m_start;
    if (q >= m_bits) return false;
    word = m_tree.WordAt(acc, m_loc.leaf, q);
    if constexpr (Tree::F == 2) ones_before = m_ones + m_tree.OnesBeforeWord(acc, m_loc.leaf, q);
    return true;
  }

 private:
  bool Seek(PageAccess& acc, uint64_t p) {
    m_valid = m_tree.Locate(acc, p, m_loc);
    if (!m_valid) return false;
    m_start = p - m_loc.pos;
    m_bits = m_tree.LeafBits(acc, m_loc.leaf);
    m_ones = m_loc.rank_before;
    return true;
  }
  // Moves to the next leaf page.
  bool Step(PageAccess& acc) {
    Path& path = m_loc.path;
    for (uint32_t l = path.n; l-- > 0;) {
      const uint8_t* node = acc.R(path.step[l].page, NODE_SIZE);
      const uint32_t i = path.step[l].index;
      if (i + 1 >= Tree::F || Tree::Get(node, i + 1).child == 0) continue;
      if constexpr (Tree::F == 2) m_ones += m_tree.LeafOnes(acc, m_loc.leaf);
      m_start += m_bits;
      path.step[l].index = i + 1;
      uint64_t page = Tree::Get(node, i + 1).child;
      for (uint32_t m = l + 1; m < path.n; ++m) {
        path.step[m] = {page, 0};
        page = Tree::Get(acc.R(page, NODE_SIZE), 0).child;
      }
      m_loc.leaf = page;
      m_bits = m_tree.LeafBits(acc, page);
      return !acc.bad() && page != 0;
    }
    return false;
  }

  const Tree& m_tree;
  bool m_valid = false;
  Location m_loc;
  uint64_t m_start = 0, m_bits = 0, m_ones = 0;
};

// Calls visit(row, col) for every set cell of the scan, in its order, until
// visit returns false. Returns false exactly when visit did.
template <unsigned K, class Visit>
bool Scan(const AMtree<K>& m, ScanKind kind, uint32_t row, uint32_t col, Visit&& visit) {
  using D = Derived<K>;
  using TTree = typename AMtree<K>::TTree;
  using LTree = typename AMtree<K>::LTree;
  const Pages& pages = m.pages();
  if (!m.Sound() || pages.side() == 0) return true;
  const uint32_t levels = m.Levels();
  if (levels == 0 || levels > D::MAX_LEVELS) return true;
  struct Choice {
    uint32_t bit;
    uint32_t row, col;
  };
  constexpr uint32_t W = D::K2;
  const uint32_t per = kind == ScanKind::Full ? W : K;
  Choice table[D::MAX_LEVELS][W];
  const uint64_t rr = uint64_t{row} - pages.row0(), cc = uint64_t{col} - pages.col0();
  uint64_t s = pages.side();
  for (uint32_t l = 0; l < levels; ++l) {
    s /= K;
    for (uint32_t j = 0; j < per; ++j) {
      Choice& e = table[l][j];
      switch (kind) {
        case ScanKind::Row:
          e = {static_cast<uint32_t>((rr / s % K) * K + j), 0, static_cast<uint32_t>(j * s)};
          break;
        case ScanKind::Column:
          e = {static_cast<uint32_t>(j * K + (cc / s % K)), static_cast<uint32_t>(j * s), 0};
          break;
        case ScanKind::Full:
          e = {j, static_cast<uint32_t>((j / K) * s), static_cast<uint32_t>((j % K) * s)};
          break;
      }
    }
  }
  struct Frame {
    uint32_t row, col;
    uint64_t node;
    uint32_t next;
    typename D::Word word;
    uint64_t ones_before;
  };
  PageAccess acc(pages.ds(), pages.geo());
  const uint64_t t_bits = m.ttree().TotalBits(acc);
  const uint64_t all_bits = t_bits + m.ltree().TotalBits(acc);
  Cursor<LTree> lcur(m.ltree());
  // One cursor per T level, constructed in place.
  alignas(Cursor<TTree>) unsigned char raw[sizeof(Cursor<TTree>) * D::MAX_LEVELS];
  Cursor<TTree>* tcur = reinterpret_cast<Cursor<TTree>*>(raw);
  for (uint32_t l = 0; l < levels; ++l) new (&tcur[l]) Cursor<TTree>(m.ttree());
  Frame stack[D::MAX_LEVELS];
  uint32_t sp = 0;
  stack[sp++] = {kind == ScanKind::Row ? static_cast<uint32_t>(rr) : 0u,
                 kind == ScanKind::Column ? static_cast<uint32_t>(cc) : 0u, pages.root(), 0, 0, 0};
  while (sp > 0) {
    Frame& f = stack[sp - 1];
    const uint32_t l = sp - 1;
    const Choice* row_of = table[l];
    const uint64_t at = f.node * W;
    if (at >= all_bits) {  // no such node
      --sp;
      continue;
    }
    if (l + 1 == levels) {
      // The node's word lies in L: its bits are cells.
      typename D::Word word = 0;
      uint64_t unused = 0;
      if (at >= t_bits && lcur.Read(acc, at - t_bits, word, unused)) {
        for (uint32_t j = 0; j < per; ++j) {
          if (!D::Bit(word, row_of[j].bit)) continue;
          if (!visit(pages.row0() + f.row + row_of[j].row, pages.col0() + f.col + row_of[j].col)) return false;
        }
      }
      --sp;
      continue;
    }
    if (f.next == 0 && (at >= t_bits || !tcur[l].Read(acc, at, f.word, f.ones_before))) {
      --sp;
      continue;
    }
    uint32_t j = f.next;
    while (j < per && !D::Bit(f.word, row_of[j].bit)) ++j;
    if (j == per) {
      --sp;
      continue;
    }
    f.next = j + 1;
    const uint64_t child = f.ones_before + D::OnesThrough(f.word, row_of[j].bit);
    stack[sp++] = {f.row + row_of[j].row, f.col + row_of[j].col, child, 0, 0, 0};
  }
  return true;
}

// The cell test.
template <unsigned K>
bool TestCell(const AMtree<K>& m, uint32_t r, uint32_t c) {
  using D = Derived<K>;
  const Pages& pages = m.pages();
  if (!m.Sound() || m.OutOfBound(r, c)) return false;
  PageAccess acc(pages.ds(), pages.geo());
  const uint64_t rr = r - pages.row0(), cc = c - pages.col0();
  uint64_t n = pages.root();
  Location loc;
  for (uint64_t s = pages.side(); s > K;) {
    s /= K;
    const uint64_t p = n * D::K2 + (rr / s % K) * K + (cc / s % K);
    if (!m.ttree().Locate(acc, p, loc) || !m.ttree().Test(acc, loc.leaf, loc.pos)) return false;
    n = loc.rank_before + m.ttree().Rank1(acc, loc.leaf, loc.pos);
  }
  const uint64_t t_bits = m.ttree().TotalBits(acc);
  const uint64_t at = n * D::K2 + (rr % K) * K + (cc % K);
  return at >= t_bits && m.ltree().Locate(acc, at - t_bits, loc) && m.ltree().Test(acc, loc.leaf, loc.pos);
}

}  // namespace tvr::amtree
