// AM-tree cell updates: Set (with the growth of the box), SetMany, Unset.
#include "core/adjacencyMatrix/amtree/amtree.h"
#include "core/adjacencyMatrix/amtree/cursor.h"
#include "tvr/crash.h"
#include "tvr/igraph.h"

namespace tvr::amtree {

template <unsigned K>
bool AMtree<K>::Set(uint32_t r, uint32_t c) {
  if (m_rows.load(std::memory_order_relaxed) != nullptr || m_row_probes.load(std::memory_order_relaxed) != 0)
    ForgetRows();
  ForgetIndexes();
  const int32_t rc = Ready();
  if (rc != 0) return Refuse(rc);
  if (OutOfBound(r, c)) return Grow(r, c);
  return SetInside(r, c, false);
}

// Grows the box by factors of k until it covers (r, c), then sets the cell.
// Everything this may allocate is reserved first.
template <unsigned K>
bool AMtree<K>::Grow(uint32_t r, uint32_t c) {
  if (!m_pages.Writable()) return Refuse(E_ACCESSDENIED);
  PageAccess acc(m_pages.ds(), m_pages.geo());
  // The emptiness test reads the first word of L only.
  Location first;
  if (!m_L.Locate(acc, 0, first)) return Refuse(E_FAIL);
  const bool empty = m_pages.side() == 0 || m_L.WordAt(acc, first.leaf, 0) == 0;
  uint64_t row0 = m_pages.row0(), col0 = m_pages.col0();
  uint64_t side = m_pages.side() == 0 ? 1 : m_pages.side();
  const uint64_t old_side = side;
  uint64_t steps = 0;
  auto outside = [&](uint64_t r0, uint64_t c0, uint64_t s) { return r < r0 || r - r0 >= s || c < c0 || c - c0 >= s; };
  // An empty box (side 0) stands for (0, 0, 1), which always grows once.
  while (steps == 0 || outside(row0, col0, side)) {
    if (side >= (uint64_t{1} << 32)) return Refuse(E_FAIL);
    const uint64_t ns = side * K;
    row0 -= row0 % ns;
    col0 -= col0 % ns;
    side = ns;
    ++steps;
  }
  uint32_t levels = 0;
  for (uint64_t s = side; s > 1; s /= K) ++levels;
  uint64_t tl = 0, tn = 0, ll = 0, ln = 0;
  m_T.Need(acc, (empty ? 0 : steps) + (levels - 1), tl, tn);
  m_L.Need(acc, 1, ll, ln);
  const int32_t rc = m_pages.Reserve(tl + ll, tn + ln);
  if (rc != 0) return Refuse(rc);
  acc.Reset();
  row0 = m_pages.row0();
  col0 = m_pages.col0();
  side = old_side;
  for (uint64_t step = 0; step < steps; ++step) {
    const uint64_t ns = side * K;
    const uint64_t dr = row0 % ns, dc = col0 % ns;
    if (!empty) {
      // The new root's only word, holding the old root's band.
      Location loc;
      if (!m_T.Locate(acc, (dc / side) + (dr / side) * K, loc) || !m_T.InsertWord(acc, loc)) return Refuse(E_FAIL);
    }
    row0 -= dr;
    col0 -= dc;
    side = ns;
    m_pages.WriteBox(acc, static_cast<uint32_t>(row0), static_cast<uint32_t>(col0), side, m_pages.root());
  }
  if (acc.bad()) return Refuse(E_FAIL);
  if (OutOfBound(r, c)) crash(__FILE__, __LINE__, "! OutOfBound (r, c)");
  return SetInside(r, c, true);
}

// Descends from the root; reads until the first 0 bit on the cell's path,
// then sets it and inserts one word per level below it.
template <unsigned K>
bool AMtree<K>::SetInside(uint32_t r, uint32_t c, bool reserved) {
  PageAccess acc(m_pages.ds(), m_pages.geo());
  const uint64_t rr = r - m_pages.row0(), cc = c - m_pages.col0();
  const uint32_t levels = Levels();
  uint64_t n = m_pages.root();
  uint64_t s = m_pages.side();
  uint32_t level = 0;
  Location loc;
  bool inserting = false;
  Cursor<TTree> cursor(m_T);
  for (; s > K; ++level) {
    s /= K;
    const uint32_t bit = static_cast<uint32_t>((rr / s % K) * K + (cc / s % K));
    const uint64_t p = n * D::K2 + bit;
    if (!inserting) {
      // Reading: the cursor climbs only as far as the positions differ.
      typename D::Word word = 0;
      uint64_t ones = 0;
      const bool inside = cursor.Read(acc, p, word, ones);
      if (inside && D::Bit(word, bit)) {
        n = ones + D::OnesThrough(word, bit);
        continue;
      }
      if (!m_T.Locate(acc, p, loc)) return Refuse(E_FAIL);
      // The first new bit: from here on every level gets a new word.
      if (!reserved) {
        if (!m_pages.Writable()) return Refuse(E_ACCESSDENIED);
        uint64_t tl = 0, tn = 0, ll = 0, ln = 0;
        m_T.Need(acc, levels - 2 - level, tl, tn);
        m_L.Need(acc, 1, ll, ln);
        const uint64_t before = acc.size();
        const int32_t rc = m_pages.Reserve(tl + ll, tn + ln);
        if (rc != 0) return Refuse(rc);
        if (m_pages.ds().Size() != before) {
          acc.Reset();
          if (!m_T.Locate(acc, p, loc)) return Refuse(E_FAIL);
        }
        reserved = true;
      }
      n = loc.rank_before + m_T.Rank1(acc, loc.leaf, loc.pos) + 1;
      if (!m_T.SetBit(acc, loc)) return Refuse(E_FAIL);
      inserting = true;
      continue;
    }
    if (!m_T.Locate(acc, p, loc)) return Refuse(E_FAIL);
    n = loc.rank_before + m_T.OnesBeforeWord(acc, loc.leaf, loc.pos) + 1;
    if (!m_T.InsertWord(acc, loc)) return Refuse(E_FAIL);
  }
  const uint64_t t_bits = m_T.TotalBits(acc);
  const uint64_t at = n * D::K2 + (rr % K) * K + (cc % K);
  if (at < t_bits || !m_L.Locate(acc, at - t_bits, loc)) return Refuse(E_FAIL);
  if (inserting) {
    if (!m_L.InsertWord(acc, loc)) return Refuse(E_FAIL);
    return acc.bad() ? Refuse(E_FAIL) : true;
  }
  if (m_L.Test(acc, loc.leaf, loc.pos)) return false;
  if (!reserved && !m_pages.Writable()) return Refuse(E_ACCESSDENIED);
  if (!m_L.SetBit(acc, loc)) return Refuse(E_FAIL);
  return acc.bad() ? Refuse(E_FAIL) : true;
}

template <unsigned K>
uint64_t AMtree<K>::SetMany(TripleBatch& batch) {
  const size_t n = batch.pairs.size();
  if (batch.isNew.size() < n) batch.isNew.resize(n);
  uint64_t added = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto& [s, o] = batch.pairs[i];
    const bool fresh = s != 0 && o != 0 && Set(static_cast<uint32_t>(s), static_cast<uint32_t>(o));
    batch.isNew[i] = fresh;
    added += fresh ? 1 : 0;
  }
  return added;
}

// Reads the cell's path, keeping the T position of each level; clears the L
// bit and then, while a word became 0, the T bit above it. Removals at a
// deeper level lie after every shallower level's position, so those
// positions stay valid.
template <unsigned K>
bool AMtree<K>::Unset(uint32_t r, uint32_t c) {
  if (!m_sound || !m_pages.bound() || m_read_only) return false;
  if (OutOfBound(r, c)) return false;
  PageAccess acc(m_pages.ds(), m_pages.geo());
  const uint64_t rr = r - m_pages.row0(), cc = c - m_pages.col0();
  uint64_t positions[D::MAX_LEVELS];
  uint32_t depth = 0;
  uint64_t n = m_pages.root();
  Location loc;
  Cursor<TTree> cursor(m_T);
  for (uint64_t s = m_pages.side(); s > K;) {
    s /= K;
    const uint32_t bit = static_cast<uint32_t>((rr / s % K) * K + (cc / s % K));
    const uint64_t p = n * D::K2 + bit;
    typename D::Word word = 0;
    uint64_t ones = 0;
    if (!cursor.Read(acc, p, word, ones) || !D::Bit(word, bit)) return false;
    positions[depth++] = p;
    n = ones + D::OnesThrough(word, bit);
  }
  const uint64_t t_bits = m_T.TotalBits(acc);
  const uint64_t at = n * D::K2 + (rr % K) * K + (cc % K);
  if (at < t_bits || !m_L.Locate(acc, at - t_bits, loc) || !m_L.Test(acc, loc.leaf, loc.pos)) return false;
  if (!m_pages.Writable()) return Refuse(E_ACCESSDENIED);
  ForgetIndexes();
  bool removed = false;
  if (!m_L.ClearBit(acc, loc, removed)) return Refuse(E_FAIL);
  while (removed && depth > 0) {
    if (!m_T.Locate(acc, positions[--depth], loc) || !m_T.ClearBit(acc, loc, removed)) return Refuse(E_FAIL);
  }
  return acc.bad() ? Refuse(E_FAIL) : true;
}

template bool AMtree<2>::Set(uint32_t, uint32_t);
template bool AMtree<4>::Set(uint32_t, uint32_t);
template bool AMtree<2>::Unset(uint32_t, uint32_t);
template bool AMtree<4>::Unset(uint32_t, uint32_t);
template uint64_t AMtree<2>::SetMany(TripleBatch&);
template uint64_t AMtree<4>::SetMany(TripleBatch&);

}  // namespace tvr::amtree
