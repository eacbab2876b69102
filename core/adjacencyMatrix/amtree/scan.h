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
#include "core/adjacencyMatrix/amtree/cursor.h"

namespace tvr::amtree {

enum class ScanKind : uint8_t { Row, Column, Full };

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

// The cell test: one T cursor down the levels.
template <unsigned K>
bool TestCell(const AMtree<K>& m, uint32_t r, uint32_t c) {
  using D = Derived<K>;
  const Pages& pages = m.pages();
  if (!m.Sound() || m.OutOfBound(r, c)) return false;
  PageAccess acc(pages.ds(), pages.geo());
  const uint64_t rr = r - pages.row0(), cc = c - pages.col0();
  uint64_t n = pages.root();
  Cursor<typename AMtree<K>::TTree> t(m.ttree());
  for (uint64_t s = pages.side(); s > K;) {
    s /= K;
    const uint32_t bit = static_cast<uint32_t>((rr / s % K) * K + (cc / s % K));
    typename D::Word word = 0;
    uint64_t ones = 0;
    if (!t.Read(acc, n * D::K2 + bit, word, ones) || !D::Bit(word, bit)) return false;
    n = ones + D::OnesThrough(word, bit);
  }
  const uint64_t t_bits = m.ttree().TotalBits(acc);
  const uint64_t at = n * D::K2 + (rr % K) * K + (cc % K);
  Location loc;
  return at >= t_bits && m.ltree().Locate(acc, at - t_bits, loc) && m.ltree().Test(acc, loc.leaf, loc.pos);
}

}  // namespace tvr::amtree
