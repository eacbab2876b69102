// Depth-first scans of an AM-tree: one row, one column or the whole box,
// each node's children by ascending bit index among the bits the scan
// follows (a mask per level). A row scan reports by ascending column, a
// column scan by ascending row, a full scan in the k²-tree's recursive
// block order.
//
// A Probe keeps one T cursor per level, an L cursor and its chunk pointers
// across the scans and cell tests it runs, so probes of nearby keys (rows
// or columns in ascending order) climb and descend the page trees only as
// far as their positions differ. Within one scan each level's words are
// read in ascending position, and a level first used takes over the path of
// the level above (the top levels of the box share T's first leaf pages).
// Once the matrix has built its leaf indexes, the cursors find leaf pages
// through them and no node page is read.
//
// A Probe holds page pointers: it lives within one call, under the matrix
// lock, and no write or commit may happen while it does. Node numbers
// outside T and L (a damaged tree) end the branch.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>

#include "core/adjacencyMatrix/amtree/amtree.h"
#include "core/adjacencyMatrix/amtree/cursor.h"

namespace tvr::amtree {

enum class ScanKind : uint8_t { Row, Column, Full };

template <unsigned K>
class Probe {
 public:
  using D = Derived<K>;
  using TTree = typename AMtree<K>::TTree;
  using LTree = typename AMtree<K>::LTree;

  // weight: how many probes this one stands for (a walk over many keys), so
  // that the kept state a matrix builds after enough probes comes as soon
  // for a few large walks as for many small ones.
  explicit Probe(const AMtree<K>& m, uint64_t weight = 1)
      : m_m(m), m_pages(m.pages()), m_acc(m_pages.ds(), m_pages.geo()), m_lcur(m.ltree()), m_ltest(m.ltree()),
        m_ttest(m.ttree()) {
    m_levels = m.Sound() && m_pages.side() != 0 ? m.Levels() : 0;
    if (m_levels > D::MAX_LEVELS) m_levels = 0;
    // side is a power of k: every level's side is a shift.
    if (m_levels != 0 && m_pages.side() != uint64_t{1} << (LOG2K * m_levels)) m_levels = 0;
    if (m_levels == 0) return;
    const typename AMtree<K>::LeafIndexes* ix = m.Indexes(weight);
    const LeafIndex* tindex = ix ? ix->t : nullptr;
    const LeafIndex* lindex = ix ? ix->l : nullptr;
    m_flat = ix ? ix->flat_t : nullptr;
    m_flat_l = ix ? ix->flat_l : nullptr;
    m_tindex = tindex;
    m_tbits = m_flat ? m_flat->TotalBits() : tindex ? tindex->TotalBits() : m.ttree().TotalBits(m_acc);
    m_allbits = m_tbits + (m_flat_l   ? m_flat_l->TotalBits()
                           : lindex ? lindex->TotalBits()
                                    : m.ltree().TotalBits(m_acc));
    m_tcur = reinterpret_cast<Cursor<TTree>*>(m_raw);
    if (tindex) m_ttest.Use(tindex);
    if (lindex) {
      m_lcur.Use(lindex);
      m_ltest.Use(lindex);
    }
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Whether the box holds the row (column) at all.
  bool HasRow(uint32_t r) const {
    return m_levels != 0 && r >= m_pages.row0() && uint64_t{r - m_pages.row0()} < m_pages.side();
  }
  bool HasColumn(uint32_t c) const {
    return m_levels != 0 && c >= m_pages.col0() && uint64_t{c - m_pages.col0()} < m_pages.side();
  }

  // Calls visit(row, col) for every set cell of the scan, in its order,
  // until visit returns false. Returns false exactly when visit did.
  template <class Visit>
  bool Row(uint32_t r, Visit&& visit) {
    return HasRow(r) ? Run(ScanKind::Row, r, 0, visit) : true;
  }
  template <class Visit>
  bool Column(uint32_t c, Visit&& visit) {
    return HasColumn(c) ? Run(ScanKind::Column, 0, c, visit) : true;
  }
  template <class Visit>
  bool Full(Visit&& visit) {
    return m_levels != 0 ? Run(ScanKind::Full, 0, 0, visit) : true;
  }

  // The cells of many rows in one walk: rows[0..n) are box rows (offsets
  // from row0) in strictly ascending order. Each node is visited once for
  // all the rows it holds; cells come in the walk's block order (a row's
  // own cells by ascending column). visit(row, col, i), i the row's index
  // in rows, returns false to stop, as for Row.
  template <class Visit>
  bool Rows(const uint64_t* rows, uint32_t n, Visit&& visit) {
    if (m_levels == 0 || n == 0) return true;
    constexpr uint32_t W = D::K2;
    struct Frame {
      uint32_t row, col;
      uint64_t node;
      uint32_t word, pending;
      uint64_t ones_before;
      uint32_t lo, hi;        // the rows of this square: rows[lo..hi)
      uint32_t split[K + 1];  // those of row band b: rows[split[b]..split[b + 1])
    };
    const uint32_t row0 = m_pages.row0(), col0 = m_pages.col0();
    Frame stack[D::MAX_LEVELS];
    uint32_t sp = 0;
    {
      Frame& root = stack[sp++];
      root.row = root.col = 0;
      root.node = m_pages.root();
      root.word = root.pending = 0;
      root.ones_before = 0;
      root.lo = 0;
      root.hi = n;
    }
    while (sp > 0) {
      Frame& f = stack[sp - 1];
      const uint32_t l = sp - 1;
      const uint32_t sh = Shift(l);
      const uint64_t at = f.node * W;
      if (at >= m_allbits) {
        --sp;
        continue;
      }
      if (f.word == 0) {
        typename D::Word word = 0;
        const bool last = l + 1 == m_levels;
        bool ok;
        if (last) {
          ok = at >= m_tbits && ReadL(m_lcur, at - m_tbits, word);
        } else {
          ok = at < m_tbits && ReadT(l, at, word, f.ones_before);
        }
        if (!ok || word == 0) {
          --sp;
          continue;
        }
        // Follow only the row bands that hold some of the rows. Every row
        // is passed once per level: the walk costs nodes plus rows x levels.
        uint32_t mask = 0;
        if (f.hi - f.lo == 1) {
          // One row, the common case below the top levels: its band alone.
          const uint32_t b = static_cast<uint32_t>((rows[f.lo] - f.row) >> sh);
          for (uint32_t j = 0; j <= K; ++j) f.split[j] = j <= b ? f.lo : f.hi;
          mask = ((1u << K) - 1) << (W - K - b * K);
        } else {
          uint32_t idx = f.lo;
          f.split[0] = f.lo;
          for (uint32_t b = 0; b < K; ++b) {
            const uint64_t end = f.row + (uint64_t{b + 1} << sh);
            while (idx < f.hi && rows[idx] < end) ++idx;
            f.split[b + 1] = idx;
            if (f.split[b] < idx) mask |= ((1u << K) - 1) << (W - K - b * K);
          }
        }
        f.word = word;
        f.pending = word & mask;
        if (last) {
          // Cells by ascending row, each with its row's place in rows.
          uint32_t bits = f.pending, at_row = f.lo;
          while (bits != 0) {
            const uint32_t i = TakeFirst(bits);
            const uint32_t r = f.row + i / K;
            while (at_row + 1 < f.hi && rows[at_row] < r) ++at_row;
            if (!visit(row0 + r, col0 + f.col + i % K, at_row)) return false;
          }
          --sp;
          continue;
        }
      }
      if (f.pending == 0) {
        --sp;
        continue;
      }
      const uint32_t i = TakeFirst(f.pending);
      const uint64_t child = ChildAt(f.word, f.ones_before, i);
      const uint32_t crow = f.row + static_cast<uint32_t>(uint64_t{i / K} << sh);
      Frame& c = stack[sp++];
      c.row = crow;
      c.col = f.col + static_cast<uint32_t>(uint64_t{i % K} << sh);
      c.node = child;
      c.word = c.pending = 0;
      c.ones_before = 0;
      c.lo = f.split[i / K];
      c.hi = f.split[i / K + 1];
    }
    return true;
  }

  // The cell test, one T cursor down the levels.
  bool Test(uint32_t r, uint32_t c) {
    if (m_levels == 0 || m_m.OutOfBound(r, c)) return false;
    const uint64_t rr = r - m_pages.row0(), cc = c - m_pages.col0();
    uint64_t n = m_pages.root();
    for (uint32_t l = 0; l + 1 < m_levels; ++l) {
      const uint32_t sh = Shift(l);
      const uint32_t bit = static_cast<uint32_t>(((rr >> sh) % K) * K + ((cc >> sh) % K));
      typename D::Word word = 0;
      uint64_t ones = 0;
      const bool read = m_flat ? m_flat->Read(n * D::K2 + bit, word, ones) : m_ttest.Read(m_acc, n * D::K2 + bit, word, ones);
      if (!read || !D::Bit(word, bit)) return false;
      n = ones + D::OnesThrough(word, bit);
    }
    const uint64_t at = n * D::K2 + (rr % K) * K + (cc % K);
    if (at < m_tbits || at >= m_allbits) return false;
    typename D::Word word = 0;
    return ReadL(m_ltest, at - m_tbits, word) && D::Bit(word, static_cast<uint32_t>(at % D::K2));
  }

 private:
  static constexpr uint32_t LOG2K = K == 4 ? 2 : 1;
  static_assert(K == 2 || K == 4);

  // The first set bit of a node word still in bits (bit 0 is the word's top
  // left cell), taken out of bits.
  static uint32_t TakeFirst(uint32_t& bits) {
    constexpr uint32_t W = D::K2;
    const uint32_t i = static_cast<uint32_t>(std::countl_zero(bits)) - (32 - W);
    bits &= ~(1u << (W - 1 - i));
    return i;
  }
  // The node of the child behind bit i of a T word whose node has ones_before
  // 1-bits of T before it.
  static uint64_t ChildAt(uint32_t word, uint64_t ones_before, uint32_t i) {
    return ones_before + static_cast<uint32_t>(std::popcount(word >> (D::K2 - 1 - i)));
  }

  // The cells of an L word's set bits, in bit order (ascending row, then
  // column) from the cell (row, col) of its top left; false when visit stops.
  template <class Visit>
  static bool VisitCells(uint32_t bits, uint32_t row, uint32_t col, Visit& visit) {
    while (bits != 0) {
      const uint32_t i = TakeFirst(bits);
      if (!visit(row + i / K, col + i % K)) return false;
    }
    return true;
  }

  // The T word at position at for a scan at level l, and the 1-bits of T
  // before it. A level's cursor is made when first needed and takes over
  // the path of the level above.
  bool ReadT(uint32_t l, uint64_t at, typename D::Word& word, uint64_t& ones) {
    if (m_flat) return m_flat->Read(at, word, ones);
    return ReadTPages(l, at, word, ones);
  }
  bool ReadTPages(uint32_t l, uint64_t at, typename D::Word& word, uint64_t& ones) {
    if (!(m_made >> l & 1)) {
      Cursor<TTree>* cur = new (&m_tcur[l]) Cursor<TTree>(m_m.ttree());
      if (m_tindex) cur->Use(m_tindex);
      m_made |= uint64_t{1} << l;
    }
    Cursor<TTree>& cur = m_tcur[l];
    if (!cur.Valid() && l > 0 && (m_made >> (l - 1) & 1)) cur.Follow(m_tcur[l - 1]);
    return cur.Read(m_acc, at, word, ones);
  }

  bool ReadL(Cursor<LTree>& cur, uint64_t p, typename D::Word& word) {
    if (m_flat_l) return m_flat_l->ReadWord(p, word);
    uint64_t unused = 0;
    return cur.Read(m_acc, p, word, unused);
  }

  // log2 of the side of the children at level l.
  uint32_t Shift(uint32_t l) const { return LOG2K * (m_levels - 1 - l); }

  template <class Visit>
  bool Run(ScanKind kind, uint32_t row, uint32_t col, Visit& visit) {
    constexpr uint32_t W = D::K2;
    // The bits of a node's word this scan follows at each level: one row
    // band (row scan), one column band (column scan) or all; bit i of a
    // word is its i-th from the most significant end. Taking them by count
    // of leading zeros keeps the table order: ascending bit index.
    uint32_t mask[D::MAX_LEVELS];
    const uint64_t rr = uint64_t{row} - m_pages.row0(), cc = uint64_t{col} - m_pages.col0();
    for (uint32_t l = 0; l < m_levels; ++l) {
      const uint32_t sh = Shift(l);
      uint32_t m = 0;
      switch (kind) {
        case ScanKind::Row:
          m = ((1u << K) - 1) << (W - K - static_cast<uint32_t>((rr >> sh) % K) * K);
          break;
        case ScanKind::Column:
          for (uint32_t j = 0; j < K; ++j) m |= 1u << (W - 1 - (j * K + static_cast<uint32_t>((cc >> sh) % K)));
          break;
        case ScanKind::Full:
          m = (1u << W) - 1;
          break;
      }
      mask[l] = m;
    }
    struct Frame {
      uint32_t row, col;  // the square's offsets in the box
      uint64_t node;
      uint32_t word;      // 0 until read
      uint32_t pending;   // bits still to follow
      uint64_t ones_before;
    };
    const uint32_t row0 = m_pages.row0(), col0 = m_pages.col0();
    Frame stack[D::MAX_LEVELS];
    uint32_t sp = 0;
    stack[sp++] = {0, 0, m_pages.root(), 0, 0, 0};
    while (sp > 0) {
      Frame& f = stack[sp - 1];
      const uint32_t l = sp - 1;
      const uint64_t at = f.node * W;
      if (at >= m_allbits) {  // no such node
        --sp;
        continue;
      }
      if (l + 1 == m_levels) {
        // The node's word lies in L: its bits are cells.
        typename D::Word word = 0;
        if (at >= m_tbits && ReadL(m_lcur, at - m_tbits, word)) {
          if (!VisitCells(word & mask[l], row0 + f.row, col0 + f.col, visit)) return false;
        }
        --sp;
        continue;
      }
      if (f.word == 0) {
        typename D::Word word = 0;
        if (at >= m_tbits || !ReadT(l, at, word, f.ones_before) || word == 0) {
          --sp;
          continue;
        }
        f.word = word;
        f.pending = word & mask[l];
      }
      if (f.pending == 0) {
        --sp;
        continue;
      }
      const uint32_t i = TakeFirst(f.pending);
      const uint64_t child = ChildAt(f.word, f.ones_before, i);
      const uint32_t sh = Shift(l);
      stack[sp++] = {f.row + static_cast<uint32_t>(uint64_t{i / K} << sh),
                     f.col + static_cast<uint32_t>(uint64_t{i % K} << sh), child, 0, 0, 0};
    }
    return true;
  }

  const AMtree<K>& m_m;
  const Pages& m_pages;
  PageAccess m_acc;
  uint32_t m_levels = 0;
  uint64_t m_tbits = 0, m_allbits = 0;
  const FlatWords<K>* m_flat = nullptr;
  const FlatWords<K>* m_flat_l = nullptr;
  const LeafIndex* m_tindex = nullptr;
  uint64_t m_made = 0;  // bit l: m_tcur[l] is constructed
  Cursor<LTree> m_lcur, m_ltest;
  Cursor<TTree> m_ttest;
  // One cursor per T level, constructed in place when first read (levels
  // unused stay raw).
  alignas(Cursor<TTree>) unsigned char m_raw[sizeof(Cursor<TTree>) * D::MAX_LEVELS];
  Cursor<TTree>* m_tcur = nullptr;
};

// One scan through a Probe of its own.
template <unsigned K, class Visit>
bool Scan(const AMtree<K>& m, ScanKind kind, uint32_t row, uint32_t col, Visit&& visit) {
  Probe<K> probe(m);
  switch (kind) {
    case ScanKind::Row:
      return probe.Row(row, visit);
    case ScanKind::Column:
      return probe.Column(col, visit);
    case ScanKind::Full:
      break;
  }
  return probe.Full(visit);
}

template <unsigned K>
bool TestCell(const AMtree<K>& m, uint32_t r, uint32_t c) {
  Probe<K> probe(m);
  return probe.Test(r, c);
}

}  // namespace tvr::amtree
