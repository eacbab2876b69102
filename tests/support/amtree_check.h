// An independent reader of the AM-tree's stored format for tests: walks both
// page trees and checks every invariant the updates keep.
//  - node entries are packed, their bits (and, in T, ones) equal the totals
//    of their subtrees, every leaf page lies at the same depth;
//  - leaf pages hold no zero word before their last word, rank bytes are
//    each group's 1-bits minus 1 (0 without words), an overflow page holds
//    words only behind a full leaf page and at most three quarters of a
//    page;
//  - no page is used twice, free pages are not in a tree, every page is a
//    page slot of its kind;
//  - T and L form a k²-tree: T's 1-bits number the nodes below the root.
// Also returns T, L and the number of set cells.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/adjacencyMatrix/amtree/geometry.h"
#include "tvr/store/data_space.h"

namespace tvr::testing {

template <unsigned K>
class AMtreeChecker {
 public:
  using D = amtree::Derived<K>;

  explicit AMtreeChecker(const store::Handle& h) : m_ds(h.descriptor()) {}

  // shape: also check that T and L form a k²-tree (off for bare page trees).
  bool Check(std::string& why, bool shape = true) {
    m_why.clear();
    if (m_ds.IsNull()) return Fail("no data space");
    m_geo = amtree::ChunkGeometry::For(m_ds.ChunkSize(), m_ds.Log2ChunkSize(), D::LEAF_SIZE);
    if (m_ds.Size() < amtree::FIRST_LEAF || m_ds.Size() % m_ds.ChunkSize() != 0) {
      Fail("bad size");
      return Out(why);
    }
    T.clear();
    L.clear();
    m_used.clear();
    Tree(amtree::HEAD_TTREE, true, T);
    if (m_why.empty()) Tree(amtree::HEAD_LTREE, false, L);
    if (m_why.empty()) FreeList(amtree::HEAD_FREE_LEAF, true);
    if (m_why.empty()) FreeList(amtree::HEAD_FREE_NODE, false);
    if (m_why.empty() && shape) Shape();
    return Out(why);
  }

  std::vector<bool> T, L;
  uint64_t cells = 0;
  uint64_t leaf_pages = 0, node_pages = 0, depth_t = 0, depth_l = 0;

 private:
  bool Out(std::string& why) {
    why = m_why;
    return m_why.empty();
  }
  bool Fail(const std::string& w) {
    if (m_why.empty()) m_why = w;
    return false;
  }
  template <class V>
  V At(uint64_t off) {
    V v{};
    const uint8_t* p = m_ds.GetR(off);
    if (!p) {
      Fail("offset " + std::to_string(off) + " outside the data space");
      return v;
    }
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  bool Claim(uint64_t page, bool leaf) {
    if (!(leaf ? m_geo.IsLeaf(page) : m_geo.IsNode(page)))
      return Fail(std::string(leaf ? "leaf" : "node") + " page " + std::to_string(page) + " is not a page slot");
    if (!m_used.insert(page).second) return Fail("page " + std::to_string(page) + " used twice");
    return true;
  }
  typename D::Word Word(uint64_t page, uint32_t slot) {
    const uint8_t* p = m_ds.GetR(page);
    return p ? D::Get(p, slot) : 0;
  }

  // Words of one leaf page (checked) appended to out; its word count.
  uint32_t LeafWords(uint64_t page, std::vector<bool>& out, uint64_t& ones) {
    uint32_t used = 0;
    while (used < D::ENTRIES && Word(page, used) != 0) ++used;
    for (uint32_t i = used; i < D::ENTRIES; ++i)
      if (Word(page, i) != 0) Fail("leaf " + std::to_string(page) + ": a word after a zero slot");
    for (uint32_t g = 0; g < D::GROUPS; ++g) {
      uint32_t n = 0;
      for (uint32_t i = g * D::GROUP_WORDS; i < (g + 1) * D::GROUP_WORDS; ++i) n += D::Ones(Word(page, i));
      const uint8_t want = n ? static_cast<uint8_t>(n - 1) : 0;
      if (At<uint8_t>(page + D::RANK_AT + g) != want)
        Fail("leaf " + std::to_string(page) + ": rank byte " + std::to_string(g) + " is wrong");
      ones += n;
    }
    for (uint32_t i = 0; i < used; ++i)
      for (uint32_t b = 0; b < D::K2; ++b) out.push_back(D::Bit(Word(page, i), b));
    return used;
  }

  struct Totals {
    uint64_t bits = 0, ones = 0;
  };
  Totals Leaf(uint64_t page, std::vector<bool>& out) {
    Totals t;
    if (!Claim(page, true)) return t;
    ++leaf_pages;
    const uint32_t used = LeafWords(page, out, t.ones);
    t.bits = uint64_t{used} * D::K2;
    const uint64_t ov = At<uint64_t>(page + D::OVERFLOW_AT);
    if (ov != 0) {
      if (!Claim(ov, true)) return t;
      ++leaf_pages;
      if (At<uint64_t>(ov + D::OVERFLOW_AT) != 0) Fail("an overflow page with an overflow page");
      const uint32_t more = LeafWords(ov, out, t.ones);
      if (more != 0 && used != D::ENTRIES) Fail("overflow words behind a leaf page that is not full");
      if (more > D::THRESHOLD) Fail("an overflow page past the detach threshold");
      t.bits += uint64_t{more} * D::K2;
    }
    return t;
  }
  Totals Node(uint64_t page, uint32_t levels, bool is_t, std::vector<bool>& out) {
    Totals t;
    if (!Claim(page, false)) return t;
    ++node_pages;
    const uint32_t f = is_t ? 2 : 3, es = is_t ? 24 : 16;
    bool ended = false;
    uint32_t used = 0;
    for (uint32_t i = 0; i < f; ++i) {
      const uint64_t child = At<uint64_t>(page + i * es), bits = At<uint64_t>(page + i * es + 8);
      const uint64_t ones = is_t ? At<uint64_t>(page + i * es + 16) : 0;
      if (child == 0) {
        if (bits != 0 || ones != 0) Fail("node " + std::to_string(page) + ": an empty entry with counts");
        ended = true;
        continue;
      }
      if (ended) Fail("node " + std::to_string(page) + ": entries not packed");
      ++used;
      const Totals c = levels > 1 ? Node(child, levels - 1, is_t, out) : Leaf(child, out);
      if (c.bits != bits || (is_t && c.ones != ones))
        Fail("node " + std::to_string(page) + " entry " + std::to_string(i) + ": counts differ from its subtree");
      if (bits == 0) Fail("node " + std::to_string(page) + ": an entry without bits");
      t.bits += c.bits;
      t.ones += c.ones;
      if (!m_why.empty()) return t;
    }
    if (used == 0) Fail("node " + std::to_string(page) + " has no entry");
    return t;
  }
  void Tree(uint64_t desc, bool is_t, std::vector<bool>& out) {
    const uint64_t root = At<uint64_t>(desc);
    const uint32_t depth = At<uint32_t>(desc + 8);
    (is_t ? depth_t : depth_l) = depth;
    if (depth > amtree::MAX_DEPTH) {
      Fail("absurd depth");
      return;
    }
    if (depth == 0) {
      Leaf(root, out);
    } else {
      Node(root, depth, is_t, out);
    }
  }
  void FreeList(uint64_t head, bool leaf) {
    uint64_t page = At<uint64_t>(head);
    uint64_t n = 0;
    const uint64_t limit = m_ds.Size() / 16;
    while (page != 0 && m_why.empty()) {
      if (++n > limit) {
        Fail("a free list that loops");
        return;
      }
      if (!Claim(page, leaf)) return;
      page = At<uint64_t>(page);
    }
  }
  // The k²-tree: every 1-bit of T names one further node; L holds the cells.
  void Shape() {
    uint64_t t_ones = 0;
    for (bool b : T) t_ones += b;
    cells = 0;
    for (bool b : L) cells += b;
    const uint64_t side = At<uint64_t>(amtree::HEAD_SIDE);
    const uint64_t words = (T.size() + L.size()) / D::K2;
    if (L.empty()) {
      if (!T.empty()) Fail("T without L");
      return;
    }
    if (t_ones + 1 != words) Fail("T's 1-bits do not number the nodes below the root");
    for (size_t w = 0; w < words; ++w) {
      bool any = false;
      for (uint32_t b = 0; b < D::K2; ++b) any |= (w * D::K2 + b < T.size() ? T[w * D::K2 + b] : L[w * D::K2 + b - T.size()]);
      if (!any) Fail("a zero word");
    }
    if (side <= K && !T.empty()) Fail("T words in a box of one level");
  }

  store::DataSpace m_ds;
  amtree::ChunkGeometry m_geo;
  std::set<uint64_t> m_used;
  std::string m_why;
};

}  // namespace tvr::testing
