/*
 * Walks a stored tree page by page until a rule is broken, leaving the first fault and some counts
 * in CheckResult. Run copies the head, descends T, then L, follows the two free lists and compares
 * word totals last. The walks share one bitmap of page slots, so a page met twice, in whatever
 * structure, ends the check. T's words are also counted in sequence order, level by level, and the
 * final comparison with L relies on that count.
 */
#include "core/adjacencyMatrix/amtree/check.h"

#include <vector>

#include "base/le.h"
#include "core/adjacencyMatrix/amtree/geometry.h"
#include "core/adjacencyMatrix/amtree/leaf.h"
#include "core/adjacencyMatrix/amtree/page_access.h"

namespace tvr::amtree {

namespace {

// One object serves one check: Run clears the result but not the level counters, so CheckStructure
// builds a new Checker per call.
template <unsigned K>
class Checker {
 public:
  using D = Derived<K>;
  using Word = typename D::Word;

  Checker(const store::DataSpace& ds, CheckResult& out, bool shape) : m_ds(ds), m_out(out), m_shape(shape) {}

  bool Run() {
    // Sound() means an empty why, so a fault left in a reused result would make the later steps
    // skip.
    m_out = CheckResult{};
    if (m_ds.IsNull()) return Fail("no data space");
    const uint64_t cs = m_ds.ChunkSize();
    m_size = m_ds.Size();
    if (m_size == 0) return true;
    // Claim and ChunkGeometry mask with the chunk size minus 1, which yields the offset in a chunk
    // only for a power of two.
    if (cs < 4096 || (cs & (cs - 1)) != 0) return Fail("chunk size " + std::to_string(cs));
    if (m_size < FIRST_LEAF || m_size % cs != 0) return Fail("size " + std::to_string(m_size) + " is no whole chunks");
    // Page offsets are 32-bit: no tree grows beyond 4 GiB.
    if (m_size > (uint64_t{1} << 32)) return Fail("size " + std::to_string(m_size) + " beyond 4 GiB");
    m_geo = ChunkGeometry::For(cs, m_ds.Log2ChunkSize(), D::LEAF_SIZE);
    if (m_geo.leaves_per_chunk == 0 || m_geo.nodes_per_chunk == 0) return Fail("chunk size " + std::to_string(cs));
    m_slots = m_geo.leaves_per_chunk + m_geo.nodes_per_chunk;
    // Rounded up to whole 64-bit words. With k = 4 and 4096-byte chunks there are 3 leaf and 50
    // node slots per chunk, so two chunks need 106 bits, or two words.
    m_used.assign((m_size / cs * m_slots + 63) / 64, 0);
    PageAccess acc(m_ds, m_geo);
    m_acc = &acc;
    const uint8_t* h = acc.HeadR();
    if (acc.bad()) return Fail("head not readable");
    uint8_t head[FIRST_LEAF];
    for (uint32_t i = 0; i < FIRST_LEAF; ++i) head[i] = h[i];
    Head(head);
    if (Sound()) Tree(le::Load64(head + HEAD_TTREE), le::Load32(head + HEAD_TTREE + 8), true);
    if (Sound()) Tree(le::Load64(head + HEAD_LTREE), le::Load32(head + HEAD_LTREE + 8), false);
    if (Sound()) FreeList(le::Load64(head + HEAD_FREE_LEAF), true);
    if (Sound()) FreeList(le::Load64(head + HEAD_FREE_NODE), false);
    if (Sound() && m_shape) Shape();
    if (Sound() && acc.bad()) Fail("a page outside the data space");
    m_acc = nullptr;
    return Sound();
  }

 private:
  bool Sound() const { return m_out.why.empty(); }
  bool Fail(const std::string& why) {
    if (m_out.why.empty()) m_out.why = why;
    return false;
  }
  static std::string At(uint64_t page) { return std::to_string(page); }

  void Head(const uint8_t* head) {
    if (le::Load32(head + HEAD_ROW0) != 0 || le::Load32(head + HEAD_COL0) != 0) {
      Fail("the box does not start at (0, 0): (" + std::to_string(le::Load32(head + HEAD_ROW0)) + ", " +
           std::to_string(le::Load32(head + HEAD_COL0)) + ")");
      return;
    }
    if (le::Load64(head + HEAD_ROOT) != 0) {
      Fail("root node " + std::to_string(le::Load64(head + HEAD_ROOT)) + " is not 0");
      return;
    }
    m_side = le::Load64(head + HEAD_SIDE);
    m_levels = 0;
    if (m_side != 0) {
      uint64_t s = 1;
      // The level bound keeps s within 2^32, so no stored side can overflow it. For k = 4, side 64
      // takes s through 4, 16 and 64 and gives 3 levels; side 48 also ends at 64 and fails.
      while (s < m_side && m_levels < D::MAX_LEVELS) {
        s *= K;
        ++m_levels;
      }
      if (s != m_side) {
        Fail("side " + std::to_string(m_side) + " is no power of " + std::to_string(K) + " up to 2^32");
        return;
      }
    }
    m_out.depth_t = le::Load32(head + HEAD_TTREE + 8);
    m_out.depth_l = le::Load32(head + HEAD_LTREE + 8);
    // NodePage recurses once per level, so this also bounds the stack a stored depth can use.
    if (m_out.depth_t > MAX_DEPTH || m_out.depth_l > MAX_DEPTH) Fail("a page tree deeper than " + std::to_string(MAX_DEPTH));
  }

  // Marks a page slot as used; false (and the fault) when it is no page
  // slot of its kind inside the data space, or already used.
  bool Claim(uint64_t page, bool leaf) {
    const uint64_t chunk = page >> m_geo.log2_chunk;
    const bool slot = leaf ? m_geo.IsLeaf(page) : m_geo.IsNode(page);
    if (page >= m_size || !slot)
      return Fail(std::string(leaf ? "leaf" : "node") + " page " + At(page) + " is no page slot of the data space");
    const uint64_t in = page & (m_geo.chunk_size - 1);
    // Leaf slots are numbered before node slots within a chunk. For k = 4 in chunk 0, page 608
    // gives (608 - 72) / 536 = 1; with 3 leaf slots per chunk, the first node page gets index 3.
    const uint64_t index = leaf ? (in - (chunk == 0 ? FIRST_LEAF : 0)) / m_geo.leaf_size
                                : m_geo.leaves_per_chunk + (in - m_geo.node_area) / NODE_SIZE;
    const uint64_t bit = chunk * m_slots + index;
    uint64_t& w = m_used[bit / 64];
    if (w & (uint64_t{1} << (bit % 64))) return Fail("page " + At(page) + " is used twice");
    w |= uint64_t{1} << (bit % 64);
    return true;
  }

  struct Totals {
    uint64_t bits = 0, ones = 0;
  };

  // The words of one leaf or overflow page: their count, 1-bits into t.
  uint32_t Words(uint64_t page, bool is_t, Totals& t) {
    const uint8_t* p = m_acc->R(page, D::LEAF_SIZE);
    uint32_t used = 0;
    while (used < D::ENTRIES && Leaf<K>::Get(p, used) != 0) ++used;
    for (uint32_t i = used; i < D::ENTRIES; ++i)
      if (Leaf<K>::Get(p, i) != 0) {
        Fail("leaf page " + At(page) + ": a word after a zero slot");
        return used;
      }
    for (uint32_t g = 0; g < D::GROUPS; ++g) {
      uint32_t n = 0;
      for (uint32_t i = g * D::GROUP_WORDS; i < (g + 1) * D::GROUP_WORDS; ++i) n += D::Ones(Leaf<K>::Get(p, i));
      // A full group for k = 4 has up to 16 * 16 = 256 1-bits, which fits a byte only as 255.
      if (Leaf<K>::Rank(p, g) != (n ? n - 1 : 0)) {
        Fail("leaf page " + At(page) + ": rank byte " + std::to_string(g) + " is wrong");
        return used;
      }
      t.ones += n;
    }
    for (uint32_t i = 0; i < used; ++i) Feed(Leaf<K>::Get(p, i), is_t);
    t.bits += uint64_t{used} * D::K2;
    return used;
  }

  Totals LeafPage(uint64_t page, bool is_t) {
    Totals t;
    if (!Claim(page, true)) return t;
    ++m_out.leaf_pages;
    const uint32_t used = Words(page, is_t, t);
    if (!Sound()) return t;
    const uint64_t ov = Leaf<K>::Overflow(m_acc->R(page, D::LEAF_SIZE));
    if (ov == 0) return t;
    if (!Claim(ov, true)) return t;
    ++m_out.leaf_pages;
    if (Leaf<K>::Overflow(m_acc->R(ov, D::LEAF_SIZE)) != 0) {
      Fail("overflow page " + At(ov) + " has an overflow page");
      return t;
    }
    const uint32_t more = Words(ov, is_t, t);
    if (more != 0 && used != D::ENTRIES) Fail("overflow page " + At(ov) + ": words behind a leaf page that is not full");
    if (more > D::THRESHOLD) Fail("overflow page " + At(ov) + ": past the detach threshold");
    return t;
  }

  // levels counts the node levels from this page down, so at 1 the children are leaf pages.
  // Passing it down holds the leaf pages to one depth.
  Totals NodePage(uint64_t page, uint32_t levels, bool is_t) {
    Totals t;
    if (!Claim(page, false)) return t;
    ++m_out.node_pages;
    const uint32_t f = is_t ? 2 : 3, es = is_t ? 24 : 16;
    // The entries are copied out before the recursion reads other pages, so p is not needed
    // afterwards. In the LTree ones stays 0, which lets the empty-entry test below serve both
    // trees.
    uint64_t child[3], bits[3], ones[3] = {};
    const uint8_t* p = m_acc->R(page, NODE_SIZE);
    for (uint32_t i = 0; i < f; ++i) {
      child[i] = le::Load64(p + i * es);
      bits[i] = le::Load64(p + i * es + 8);
      if (is_t) ones[i] = le::Load64(p + i * es + 16);
    }
    bool ended = false;
    for (uint32_t i = 0; i < f && Sound(); ++i) {
      if (child[i] == 0) {
        if (bits[i] != 0 || ones[i] != 0) Fail("node page " + At(page) + ": an empty entry with counts");
        ended = true;
        continue;
      }
      if (ended) {
        Fail("node page " + At(page) + ": entries not packed");
        break;
      }
      const Totals c = levels > 1 ? NodePage(child[i], levels - 1, is_t) : LeafPage(child[i], is_t);
      if (!Sound()) break;
      if (c.bits == 0) Fail("node page " + At(page) + " entry " + std::to_string(i) + ": no bits below it");
      if (c.bits != bits[i] || (is_t && c.ones != ones[i]))
        Fail("node page " + At(page) + " entry " + std::to_string(i) + ": counts differ from its subtree");
      t.bits += c.bits;
      t.ones += c.ones;
    }
    if (Sound() && child[0] == 0) Fail("node page " + At(page) + " has no entry");
    return t;
  }

  void Tree(uint64_t root, uint32_t depth, bool is_t) {
    // A tree without words still needs a root page: page 0 fails Claim, while a root leaf page
    // holding no words passes.
    const Totals t = depth == 0 ? LeafPage(root, is_t) : NodePage(root, depth, is_t);
    if (!is_t) m_out.cells = t.ones;
    m_words[is_t ? 0 : 1] = t.bits / D::K2;
  }

  void FreeList(uint64_t page, bool leaf) {
    // A list that loops back ends here too, because Claim finds the page's bit already set.
    while (page != 0 && Sound()) {
      if (!Claim(page, leaf)) {
        // Assigned directly, since Fail would keep the text Claim has just set.
        m_out.why = std::string("free ") + (leaf ? "leaf" : "node") + " list: " + m_out.why;
        return;
      }
      page = le::Load64(m_acc->R(page, 8));
    }
  }

  // T's words level by level: level 0 is the root's word, each level then
  // has as many words as the level above has 1-bits.
  void Feed(Word w, bool is_t) {
    if (!is_t || !m_shape || !Sound()) return;
    if (m_levels < 2 || m_level + 1 >= m_levels) {
      Fail("T holds more words than the levels of a box of side " + std::to_string(m_side));
      return;
    }
    m_next += D::Ones(w);
    // A root word with 3 1-bits makes level 1 three words long; if those hold 7 in total, level 2
    // has 7 words. Words passes on nonzero words only, so a finished level leaves m_remaining at 1
    // or more and the decrement cannot wrap.
    if (--m_remaining == 0) {
      ++m_level;
      m_remaining = m_next;
      m_next = 0;
    }
  }

  void Shape() {
    const uint64_t t_words = m_words[0], l_words = m_words[1];
    if (m_side == 0 || l_words == 0) {
      // An empty box, or a matrix whose cells were all unset.
      if (t_words != 0 || l_words != 0) Fail("words in an empty matrix");
      return;
    }
    // A T that stops inside a level leaves m_level short and fails here. In a box of one level T
    // is empty and m_remaining is still 1, so L must hold exactly one word.
    if (m_level + 1 != m_levels)
      Fail("T ends at level " + std::to_string(m_level) + " of a box of " + std::to_string(m_levels) + " levels");
    else if (l_words != m_remaining)
      Fail("L holds " + std::to_string(l_words) + " words, the last level of T names " + std::to_string(m_remaining));
  }

  const store::DataSpace& m_ds;
  CheckResult& m_out;
  bool m_shape;
  ChunkGeometry m_geo;
  // Points at a local of Run, so the helpers that read pages work only during its walks.
  PageAccess* m_acc = nullptr;
  uint64_t m_size = 0, m_slots = 0;
  std::vector<uint64_t> m_used;
  uint64_t m_side = 0;
  uint32_t m_levels = 0;
  uint64_t m_words[2] = {};
  // The level T's words are read at, the words it still has, and the
  // 1-bits seen in it so far.
  uint32_t m_level = 0;
  uint64_t m_remaining = 1, m_next = 0;
};

}  // namespace

template <unsigned K>
bool CheckStructure(const store::DataSpace& ds, CheckResult& out, bool shape) {
  return Checker<K>(ds, out, shape).Run();
}

// The template is defined in this source file, so other files can link only against the instances
// named here.
template bool CheckStructure<2>(const store::DataSpace&, CheckResult&, bool);
template bool CheckStructure<4>(const store::DataSpace&, CheckResult&, bool);

}  // namespace tvr::amtree
