// One bit sequence of an AM-tree (T or L) in its page tree: leaf pages of
// words (each with an optional overflow page) under node pages that count
// the bits (and, in the TTree, the 1-bits) below each entry.
//
// Growth: a leaf page's overflow page leaves as a new leaf page once it
// holds more than three quarters of a page. The entry of the new page goes
// right after its leaf page's entry; a full node page passes its last entry
// to its right sibling when that sibling (under the same parent) has a free
// slot, else into a new node page inserted right after it in the parent,
// up to a new root. Every insert thus touches at most two pages per level,
// and the tree stays balanced and logarithmic in any insertion order.
// Shrinking frees pages left without words or entries; an empty tree is a
// single empty leaf page again.
//
// Positions are bit positions in the sequence. Not thread-safe: the caller
// holds the matrix lock; pages are fetched per call through a PageAccess.
#pragma once

#include <cstdint>

#include "base/le.h"
#include "core/adjacencyMatrix/amtree/geometry.h"
#include "core/adjacencyMatrix/amtree/leaf.h"
#include "core/adjacencyMatrix/amtree/page_access.h"
#include "core/adjacencyMatrix/amtree/pages.h"

namespace tvr::amtree {

// The node pages from a root to a leaf page, root first.
struct Path {
  struct Step {
    uint64_t page;
    uint32_t index;
  };
  uint32_t n = 0;
  Step step[MAX_DEPTH];
};

// Where Locate found a position.
struct Location {
  uint64_t leaf = 0;
  uint64_t pos = 0;          // inside the leaf page (>= E: in its overflow page)
  uint64_t rank_before = 0;  // 1-bits before the leaf page (TTree)
  Path path;
};

template <unsigned K, bool IsT>
class PageTree {
 public:
  using D = Derived<K>;
  using Word = typename D::Word;
  using LeafOps = Leaf<K>;
  static constexpr uint32_t F = IsT ? 2 : 3;     // entries per node page
  static constexpr uint32_t ES = IsT ? 24 : 16;  // bytes per entry
  static constexpr uint64_t E = D::E;

  struct Entry {
    uint64_t child = 0;
    uint64_t bits = 0;
    uint64_t ones = 0;
  };

  PageTree(Pages& pages, uint64_t desc) : m_pages(pages), m_desc(desc) {}

  uint64_t RootPage() const { return m_pages.TreeRoot(m_desc); }
  uint32_t Depth() const { return m_pages.TreeDepth(m_desc); }

  static Entry Get(const uint8_t* node, uint32_t i) {
    Entry e;
    e.child = le::Load64(node + i * ES);
    e.bits = le::Load64(node + i * ES + 8);
    if constexpr (IsT) e.ones = le::Load64(node + i * ES + 16);
    return e;
  }
  static void Put(uint8_t* node, uint32_t i, const Entry& e) {
    le::Store64(node + i * ES, e.child);
    le::Store64(node + i * ES + 8, e.bits);
    if constexpr (IsT) le::Store64(node + i * ES + 16, e.ones);
  }
  static void Add(uint8_t* node, uint32_t i, int64_t bits, int64_t ones) {
    Entry e = Get(node, i);
    e.bits += static_cast<uint64_t>(bits);
    e.ones += static_cast<uint64_t>(ones);
    Put(node, i, e);
  }

  // Finds position p. False when the tree is damaged (a page out of bounds,
  // an absurd depth).
  bool Locate(PageAccess& acc, uint64_t p, Location& loc) const {
    const uint32_t depth = Depth();
    if (depth > MAX_DEPTH) return false;
    uint64_t page = RootPage();
    uint64_t rank = 0;
    loc.path.n = 0;
    for (uint32_t level = 0; level < depth; ++level) {
      const uint8_t* node = acc.R(page, NODE_SIZE);
      uint32_t i = 0;
      for (;;) {
        const uint64_t bits = Get(node, i).bits;
        if (bits > p || i == F - 1 || Get(node, i + 1).bits == 0) break;
        p -= bits;
        if constexpr (IsT) rank += Get(node, i).ones;
        ++i;
      }
      loc.path.step[loc.path.n++] = {page, i};
      page = Get(node, i).child;
    }
    loc.leaf = page;
    loc.pos = p;
    loc.rank_before = rank;
    return !acc.bad() && page != 0;
  }

  // Length of the sequence in bits.
  uint64_t TotalBits(PageAccess& acc) const {
    if (Depth() == 0) return LeafBits(acc, RootPage());
    const uint8_t* node = acc.R(RootPage(), NODE_SIZE);
    uint64_t n = 0;
    for (uint32_t i = 0; i < F; ++i) n += Get(node, i).bits;
    return n;
  }
  // Bits and 1-bits of a leaf page with its overflow page.
  uint64_t LeafBits(PageAccess& acc, uint64_t leaf) const {
    const uint8_t* lp = acc.R(leaf, D::LEAF_SIZE);
    uint64_t words = LeafOps::Used(lp);
    const uint64_t ov = LeafOps::Overflow(lp);
    if (ov != 0) words += LeafOps::Used(acc.R(ov, D::LEAF_SIZE));
    return words * D::K2;
  }
  uint64_t LeafOnes(PageAccess& acc, uint64_t leaf) const {
    const uint8_t* lp = acc.R(leaf, D::LEAF_SIZE);
    uint64_t n = LeafOps::Ones(lp);
    const uint64_t ov = LeafOps::Overflow(lp);
    if (ov != 0) n += LeafOps::Ones(acc.R(ov, D::LEAF_SIZE));
    return n;
  }

  // The word holding leaf position q (0 past the words).
  Word WordAt(PageAccess& acc, uint64_t leaf, uint64_t q) const {
    const uint8_t* lp = acc.R(leaf, D::LEAF_SIZE);
    if (q < E) return LeafOps::Get(lp, static_cast<uint32_t>(q / D::K2));
    const uint64_t ov = LeafOps::Overflow(lp);
    if (ov == 0 || q - E >= E) return 0;
    return LeafOps::Get(acc.R(ov, D::LEAF_SIZE), static_cast<uint32_t>((q - E) / D::K2));
  }
  bool Test(PageAccess& acc, uint64_t leaf, uint64_t q) const {
    return D::Bit(WordAt(acc, leaf, q), static_cast<uint32_t>(q % D::K2));
  }
  // 1-bits of the leaf page before the word holding q.
  uint64_t OnesBeforeWord(PageAccess& acc, uint64_t leaf, uint64_t q) const {
    const uint8_t* lp = acc.R(leaf, D::LEAF_SIZE);
    if (q < E) return LeafOps::OnesBefore(lp, static_cast<uint32_t>(q / D::K2));
    const uint64_t n = LeafOps::Ones(lp);
    const uint64_t ov = LeafOps::Overflow(lp);
    if (ov == 0 || q - E >= E) return n + (ov ? LeafOps::Ones(acc.R(ov, D::LEAF_SIZE)) : 0);
    return n + LeafOps::OnesBefore(acc.R(ov, D::LEAF_SIZE), static_cast<uint32_t>((q - E) / D::K2));
  }
  // 1-bits of the leaf page at positions 0..q inclusive.
  uint64_t Rank1(PageAccess& acc, uint64_t leaf, uint64_t q) const {
    return OnesBeforeWord(acc, leaf, q) + D::OnesThrough(WordAt(acc, leaf, q), static_cast<uint32_t>(q % D::K2));
  }

  // Sets the 0 bit at loc (its word exists, or the tree is empty).
  bool SetBit(PageAccess& acc, const Location& loc) {
    uint8_t* lp = acc.W(loc.leaf, D::LEAF_SIZE);
    uint8_t* page = lp;
    uint64_t q = loc.pos;
    if (q >= E) {
      const uint64_t ov = LeafOps::Overflow(lp);
      if (ov == 0) return false;
      page = acc.W(ov, D::LEAF_SIZE);
      q -= E;
    }
    if (q >= E) return false;
    const uint32_t slot = static_cast<uint32_t>(q / D::K2);
    const Word w = LeafOps::Get(page, slot);
    if (w == 0 && slot != LeafOps::Used(page)) return false;
    D::Put(page, slot, static_cast<Word>(w | D::Mask(static_cast<uint32_t>(q % D::K2))));
    LeafOps::Recount(page, slot / D::GROUP_WORDS);
    for (uint32_t l = loc.path.n; l-- > 0;) {
      uint8_t* node = acc.W(loc.path.step[l].page, NODE_SIZE);
      Add(node, loc.path.step[l].index, w == 0 ? D::K2 : 0, 1);
    }
    return !acc.bad();
  }

  // Inserts a word holding only bit q mod k² at loc (word position q div k²
  // of the leaf page). The caller reserved the pages (Need).
  bool InsertWord(PageAccess& acc, const Location& loc) {
    uint8_t* lp = acc.W(loc.leaf, D::LEAF_SIZE);
    const uint64_t q = loc.pos;
    const Word w = D::Mask(static_cast<uint32_t>(q % D::K2));
    Word carry;
    uint32_t ov_slot = 0;
    if (q < E) {
      carry = LeafOps::Insert(lp, static_cast<uint32_t>(q / D::K2), w);
    } else {
      carry = w;
      ov_slot = static_cast<uint32_t>((q - E) / D::K2);
      if (ov_slot >= D::ENTRIES) return false;
    }
    bool pending = false;
    Entry x;
    if (carry != 0) {
      uint64_t ov = LeafOps::Overflow(lp);
      if (ov == 0) {
        ov = m_pages.Allocate(acc, PageKind::Leaf);
        if (ov == 0) return false;
        LeafOps::SetOverflow(lp, ov);
      }
      uint8_t* op = acc.W(ov, D::LEAF_SIZE);
      LeafOps::Insert(op, ov_slot, carry);
      const uint32_t used = LeafOps::Used(op);
      if (used > D::THRESHOLD) {
        // The overflow page leaves as a ready-made leaf page.
        x = {ov, uint64_t{used} * D::K2, IsT ? LeafOps::Ones(op) : 0};
        LeafOps::SetOverflow(lp, 0);
        pending = true;
      }
    }
    const Path& path = loc.path;
    for (uint32_t l = path.n; l-- > 0;) {
      uint8_t* node = acc.W(path.step[l].page, NODE_SIZE);
      const uint32_t i = path.step[l].index;
      Add(node, i, D::K2, IsT ? 1 : 0);
      if (!pending) continue;
      Add(node, i, -static_cast<int64_t>(x.bits), -static_cast<int64_t>(x.ones));
      const Entry pushed = Get(node, F - 1);
      for (uint32_t j = F - 1; j > i + 1; --j) Put(node, j, Get(node, j - 1));
      if (i + 1 < F) {
        Put(node, i + 1, x);
      }
      const Entry y = i + 1 < F ? pushed : x;
      if (y.child == 0) {
        pending = false;
        continue;
      }
      if (l > 0 && ShiftIntoSibling(acc, path.step[l - 1], y)) {
        pending = false;
        continue;
      }
      const uint64_t m = m_pages.Allocate(acc, PageKind::Node);
      if (m == 0) return false;
      Put(acc.W(m, NODE_SIZE), 0, y);
      x = {m, y.bits, y.ones};
    }
    if (pending) return NewRoot(acc, x);
    return !acc.bad();
  }

  // Clears the 1 bit at loc; true in `removed` when its word became 0 and
  // was removed. False when the tree is damaged.
  bool ClearBit(PageAccess& acc, const Location& loc, bool& removed) {
    uint8_t* lp = acc.W(loc.leaf, D::LEAF_SIZE);
    uint8_t* page = lp;
    uint64_t q = loc.pos;
    if (q >= E) {
      const uint64_t ov = LeafOps::Overflow(lp);
      if (ov == 0) return false;
      page = acc.W(ov, D::LEAF_SIZE);
      q -= E;
    }
    if (q >= E) return false;
    const uint32_t slot = static_cast<uint32_t>(q / D::K2);
    const Word w = static_cast<Word>(LeafOps::Get(page, slot) & ~D::Mask(static_cast<uint32_t>(q % D::K2)));
    removed = w == 0;
    if (!removed) {
      D::Put(page, slot, w);
      LeafOps::Recount(page, slot / D::GROUP_WORDS);
    } else {
      LeafOps::Remove(page, slot);
      const uint64_t ov = LeafOps::Overflow(lp);
      if (page == lp && ov != 0) {
        // Keep the leaf page full while its overflow page has words.
        uint8_t* op = acc.W(ov, D::LEAF_SIZE);
        const Word first = LeafOps::Get(op, 0);
        if (first != 0) {
          LeafOps::Remove(op, 0);
          D::Put(lp, D::ENTRIES - 1, first);
          LeafOps::Recount(lp, (D::ENTRIES - 1) / D::GROUP_WORDS);
        }
      }
    }
    const Path& path = loc.path;
    for (uint32_t l = path.n; l-- > 0;) {
      uint8_t* node = acc.W(path.step[l].page, NODE_SIZE);
      const uint32_t i = path.step[l].index;
      Add(node, i, removed ? -static_cast<int64_t>(D::K2) : 0, IsT ? -1 : 0);
      const Entry e = Get(node, i);
      if (e.bits != 0) continue;
      if (l + 1 == path.n) {
        FreeLeaf(acc, e.child);
      } else {
        m_pages.Free(acc, PageKind::Node, e.child);
      }
      for (uint32_t j = i; j + 1 < F; ++j) Put(node, j, Get(node, j + 1));
      Put(node, F - 1, Entry{});
    }
    if (path.n != 0 && TotalBits(acc) == 0) {
      // The tree is empty: back to a single empty leaf page.
      m_pages.Free(acc, PageKind::Node, RootPage());
      const uint64_t leaf = m_pages.Allocate(acc, PageKind::Leaf);
      if (leaf == 0) return false;
      m_pages.WriteTree(acc, m_desc, leaf, 0);
    }
    return !acc.bad();
  }

  // Pages an update of `inserts` InsertWord calls may allocate.
  void Need(PageAccess& acc, uint64_t inserts, uint64_t& leaves, uint64_t& nodes) const {
    leaves = nodes = 0;
    if (inserts == 0) return;
    const uint64_t d = Depth();
    if (d == 0) {
      const uint64_t words = LeafBits(acc, RootPage()) / D::K2;
      if (words + inserts <= D::ENTRIES) return;
      if (words + inserts <= D::ENTRIES + D::THRESHOLD) {
        leaves = 1;
        return;
      }
    }
    leaves = inserts;
    nodes = inserts * (d + 1) + inserts * (inserts - 1) / 2;
  }

  // Visits the pages depth first: before(node) and after(node) around the
  // subtree of each node page, leaf(page) for each leaf page from left to
  // right. False when the walk met a damaged page or went on too long.
  template <class Before, class After, class LeafV>
  bool Walk(PageAccess& acc, Before&& before, After&& after, LeafV&& leaf) const {
    const uint32_t depth = Depth();
    if (depth > MAX_DEPTH) return false;
    if (depth == 0) {
      leaf(RootPage());
      return !acc.bad();
    }
    struct Item {
      uint64_t page;
      uint32_t levels;
      bool expanded;
    };
    Item stack[MAX_DEPTH * F + 1];
    uint32_t sp = 0;
    stack[sp++] = {RootPage(), depth, false};
    // No sound tree has more pages than fit in its data space.
    uint64_t budget = acc.size() / D::LEAF_SIZE + acc.size() / NODE_SIZE + 1;
    while (sp > 0) {
      if (budget-- == 0 || acc.bad()) return false;
      Item& top = stack[sp - 1];
      if (top.expanded) {
        after(top.page);
        --sp;
        continue;
      }
      const uint64_t page = top.page;
      const uint32_t levels = top.levels;
      const uint8_t* node = acc.R(page, NODE_SIZE);
      Entry kids[F];
      for (uint32_t i = 0; i < F; ++i) kids[i] = Get(node, i);
      if (levels > 1) {
        before(page);
        top.expanded = true;
        for (uint32_t i = F; i-- > 0;)
          if (kids[i].child != 0) stack[sp++] = {kids[i].child, levels - 1, false};
      } else {
        --sp;
        before(page);
        for (uint32_t i = 0; i < F; ++i)
          if (kids[i].child != 0) leaf(kids[i].child);
        after(page);
      }
    }
    return !acc.bad();
  }

 private:
  // Moves y into the first slot of the right sibling of the page at `parent`
  // when that sibling has a free slot.
  bool ShiftIntoSibling(PageAccess& acc, const Path::Step& parent, const Entry& y) {
    const uint32_t j = parent.index;
    if (j + 1 >= F) return false;
    uint8_t* q = acc.W(parent.page, NODE_SIZE);
    const uint64_t r = Get(q, j + 1).child;
    if (r == 0) return false;
    uint8_t* rp = acc.W(r, NODE_SIZE);
    if (Get(rp, F - 1).child != 0) return false;
    for (uint32_t k = F - 1; k > 0; --k) Put(rp, k, Get(rp, k - 1));
    Put(rp, 0, y);
    Add(q, j, -static_cast<int64_t>(y.bits), -static_cast<int64_t>(y.ones));
    Add(q, j + 1, static_cast<int64_t>(y.bits), static_cast<int64_t>(y.ones));
    return true;
  }

  bool NewRoot(PageAccess& acc, const Entry& x) {
    const uint64_t old = RootPage();
    const uint32_t depth = Depth();
    if (depth + 1 > MAX_DEPTH) return false;
    Entry first{old, 0, 0};
    if (depth == 0) {
      first.bits = LeafBits(acc, old);
      first.ones = IsT ? LeafOnes(acc, old) : 0;
    } else {
      const uint8_t* node = acc.R(old, NODE_SIZE);
      for (uint32_t i = 0; i < F; ++i) {
        first.bits += Get(node, i).bits;
        first.ones += Get(node, i).ones;
      }
    }
    const uint64_t root = m_pages.Allocate(acc, PageKind::Node);
    if (root == 0) return false;
    uint8_t* rp = acc.W(root, NODE_SIZE);
    Put(rp, 0, first);
    Put(rp, 1, x);
    m_pages.WriteTree(acc, m_desc, root, depth + 1);
    return !acc.bad();
  }

  void FreeLeaf(PageAccess& acc, uint64_t leaf) {
    const uint64_t ov = LeafOps::Overflow(acc.R(leaf, D::LEAF_SIZE));
    m_pages.Free(acc, PageKind::Leaf, leaf);
    if (ov != 0) m_pages.Free(acc, PageKind::Leaf, ov);
  }

  Pages& m_pages;
  uint64_t m_desc;
};

}  // namespace tvr::amtree
