// AM-tree reads: the cell test, Match over the four pattern shapes, Count
// and GetStatic.
#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "core/adjacencyMatrix/amtree/scan.h"
#include "tvr/igraph.h"

namespace tvr::amtree {

template <unsigned K>
bool AMtree<K>::Test(uint32_t r, uint32_t c) const {
  return TestCell(*this, r, c);
}

namespace {
// Row probes before the bands are built, plus one per this many L bits (a
// build is a full scan: large matrices wait longer for it to pay off).
constexpr uint64_t kRowProbesBeforeBands = 512;
constexpr uint64_t kLBitsPerProbe = 64;
// At most this many bands (64 KiB of bits); wider boxes share a band
// among neighbouring rows.
constexpr uint32_t kMaxBandsLog2 = 19;
}  // namespace

template <unsigned K>
bool AMtree<K>::MayHoldRow(uint32_t r) const {
  // Without a walkable tree the scans themselves answer (and read nothing).
  if (!m_sound || !m_pages.bound() || m_pages.side() == 0) return true;
  const RowBands* bands = m_rows.load(std::memory_order_acquire);
  if (bands == nullptr) {
    const uint64_t probes = m_row_probes.fetch_add(1, std::memory_order_relaxed) + 1;
    if (probes < kRowProbesBeforeBands) return true;
    PageAccess acc(m_pages.ds(), m_pages.geo());
    if (probes < kRowProbesBeforeBands + m_L.TotalBits(acc) / kLBitsPerProbe) return true;
    bands = BuildRows();
    if (bands == nullptr) return true;
  }
  const uint64_t at = uint64_t{r} - m_pages.row0();
  if (r < m_pages.row0() || at >= m_pages.side()) return false;
  const uint64_t b = at >> bands->shift;
  return b / 64 < bands->bits.size() && ((bands->bits[b / 64] >> (b % 64)) & 1) != 0;
}

namespace {
// Probes before the leaf indexes and copies are built, plus one per this
// many words of T and L: a build reads every leaf page (about 1 µs per
// full page), which a row probe's savings (about as much) repay after
// about as many probes, so reads among frequent updates lose little.
constexpr uint64_t kProbesBeforeIndexes = 4;
constexpr uint64_t kWordsPerIndexProbe = 256;
}  // namespace

template <unsigned K>
auto AMtree<K>::Indexes(uint64_t weight) const -> const LeafIndexes* {
  const LeafIndexes* ix = m_indexes.load(std::memory_order_acquire);
  if (ix != nullptr || !m_sound || !m_pages.bound() || m_pages.side() == 0) return ix;
  if (m_T.Depth() == 0 && m_L.Depth() == 0) return nullptr;  // one leaf page each: nothing to spare
  const uint64_t probes = m_index_probes.fetch_add(weight, std::memory_order_relaxed) + weight;
  if (probes < kProbesBeforeIndexes) return nullptr;
  PageAccess acc(m_pages.ds(), m_pages.geo());
  const uint64_t words = (m_T.TotalBits(acc) + m_L.TotalBits(acc)) / D::K2;
  if (probes < kProbesBeforeIndexes + words / kWordsPerIndexProbe) return nullptr;
  auto* built = new (std::nothrow) LeafIndexes;
  if (built == nullptr) return nullptr;
  built->t = LeafIndex::Build(m_T, acc);
  built->l = LeafIndex::Build(m_L, acc);
  built->flat_t = FlatWords<K>::Build(m_T, acc, true);
  built->flat_l = FlatWords<K>::Build(m_L, acc, false);
  // A tree with node pages but no index is damaged: its probes read pages.
  const LeafIndexes* none = nullptr;
  if (!m_indexes.compare_exchange_strong(none, built, std::memory_order_acq_rel)) {
    delete built;  // another reader built them first
    return none;
  }
  return built;
}

template <unsigned K>
auto AMtree<K>::BuildRows() const -> const RowBands* {
  if (!m_sound || m_pages.side() == 0) return nullptr;
  auto* bands = new (std::nothrow) RowBands;
  if (bands == nullptr) return nullptr;
  uint32_t log2 = 0;
  while ((uint64_t{1} << log2) < m_pages.side()) ++log2;
  bands->shift = log2 > kMaxBandsLog2 ? log2 - kMaxBandsLog2 : 0;
  const uint64_t n = ((m_pages.side() - 1) >> bands->shift) + 1;
  try {
    bands->bits.assign((n + 63) / 64, 0);
  } catch (const std::bad_alloc&) {
    delete bands;
    return nullptr;
  }
  const uint32_t row0 = m_pages.row0();
  const uint32_t shift = bands->shift;
  uint64_t* bits = bands->bits.data();
  Probe<K> probe(*this);
  probe.Full([&](uint32_t row, uint32_t) {
    const uint64_t b = uint64_t{row - row0} >> shift;
    bits[b / 64] |= uint64_t{1} << (b % 64);
    return true;
  });
  // Readers may race to build: the first one's bands stay.
  const RowBands* none = nullptr;
  if (!m_rows.compare_exchange_strong(none, bands, std::memory_order_acq_rel)) {
    delete bands;
    return none;
  }
  return bands;
}

template <unsigned K>
bool AMtree<K>::Match(const Pattern& pattern, IFindCallback* callback, void* context, uint64_t predicate) {
  const uint64_t s = pattern.s, o = pattern.o;
  auto report = [&](uint64_t row, uint64_t col) {
    const uint64_t spo[3] = {row, predicate, col};
    return callback->OnTriple(spo, context);
  };
  if (s != 0 && !MayHoldRow(static_cast<uint32_t>(s))) return true;
  if (s != 0 && o != 0) {
    if (!TestCell(*this, static_cast<uint32_t>(s), static_cast<uint32_t>(o))) return true;
    const uint64_t spo[3] = {s, predicate, o};
    return callback->OnTriple(spo, context);
  }
  const uint64_t side = m_pages.side();
  if (side == 0) return true;
  if (s != 0) {
    const uint32_t r = static_cast<uint32_t>(s);
    if (r < m_pages.row0() || uint64_t{r - m_pages.row0()} >= side) return true;
    return Scan(*this, ScanKind::Row, r, 0, report);
  }
  if (o != 0) {
    const uint32_t c = static_cast<uint32_t>(o);
    if (c < m_pages.col0() || uint64_t{c - m_pages.col0()} >= side) return true;
    return Scan(*this, ScanKind::Column, 0, c, report);
  }
  return Scan(*this, ScanKind::Full, 0, 0, report);
}

template <unsigned K>
bool AMtree<K>::MatchKeys(bool rows, const uint64_t* keys, size_t n, uint64_t other, IFindCallback* callback,
                          void* context, uint64_t predicate) const {
  if (n == 0) return true;
  Probe<K> probe(*this, n);
  if (rows && other == 0 && n > 1 && n <= UINT32_MAX) {
    // Many whole rows: one walk for all of them when they come ascending,
    // its cells then put in row order (a row's own stay by column).
    std::vector<uint64_t> in;
    in.reserve(n);
    bool ascending = true;
    for (size_t i = 0; i < n && ascending; ++i) {
      ascending = i == 0 || keys[i] > keys[i - 1];
      const uint64_t k = keys[i];
      if (k != 0 && k <= UINT32_MAX && k >= m_pages.row0() && k - m_pages.row0() < m_pages.side() &&
          MayHoldRow(static_cast<uint32_t>(k)))
        in.push_back(k - m_pages.row0());
    }
    if (ascending) {
      // Put in row order by counting: a row's own cells come by column.
      std::vector<std::pair<uint32_t, uint32_t>> cells;  // (row's index, column)
      std::vector<uint32_t> start(in.size() + 1, 0);
      probe.Rows(in.data(), static_cast<uint32_t>(in.size()), [&](uint32_t, uint32_t col, uint32_t i) {
        cells.emplace_back(i, col);
        ++start[i + 1];
        return true;
      });
      for (size_t i = 1; i < start.size(); ++i) start[i] += start[i - 1];
      std::vector<uint32_t> cols(cells.size());
      for (const auto& [i, col] : cells) cols[start[i]++] = col;
      size_t at = 0;
      for (size_t i = 0; i < in.size(); ++i) {
        const uint64_t row = in[i] + m_pages.row0();
        for (; at < start[i]; ++at) {
          const uint64_t spo[3] = {row, predicate, cols[at]};
          if (!callback->OnTriple(spo, context)) return false;
        }
      }
      return true;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = keys[i];
    if (key == 0) continue;  // no term
    const uint64_t s = rows ? key : other, o = rows ? other : key;
    if (s != 0 && !MayHoldRow(static_cast<uint32_t>(s))) continue;
    auto report = [&](uint64_t row, uint64_t col) {
      const uint64_t spo[3] = {row, predicate, col};
      return callback->OnTriple(spo, context);
    };
    bool go = true;
    if (s != 0 && o != 0) {
      if (probe.Test(static_cast<uint32_t>(s), static_cast<uint32_t>(o))) {
        const uint64_t spo[3] = {s, predicate, o};
        go = callback->OnTriple(spo, context);
      }
    } else if (rows) {
      go = probe.Row(static_cast<uint32_t>(s), report);
    } else {
      go = probe.Column(static_cast<uint32_t>(o), report);
    }
    if (!go) return false;
  }
  return true;
}

// Every set cell is one 1-bit of L.
template <unsigned K>
uint64_t AMtree<K>::Count() {
  if (!m_sound || m_pages.side() == 0) return 0;
  PageAccess acc(m_pages.ds(), m_pages.geo());
  uint64_t n = 0;
  auto none = [](uint64_t) {};
  // No running total is kept, so the cost of each call grows with the number of leaves in L.
  m_L.Walk(acc, none, none, [&](uint64_t leaf) { n += m_L.LeafOnes(acc, leaf); });
  return n;
}

template <unsigned K>
void AMtree<K>::GetStatic(std::vector<bool>& T, std::vector<bool>& L) const {
  auto dump = [this](const auto& tree, std::vector<bool>& out) {
    out.clear();
    // The output is cleared before this test, so an unsound tree yields empty vectors, not old
    // contents.
    if (!m_sound) return;
    PageAccess acc(m_pages.ds(), m_pages.geo());
    auto none = [](uint64_t) {};
    auto words = [&](uint64_t page) {
      const uint8_t* p = acc.R(page, D::LEAF_SIZE);
      const uint32_t used = Leaf<K>::Used(p);
      for (uint32_t i = 0; i < used; ++i) {
        const typename D::Word w = Leaf<K>::Get(p, i);
        for (uint32_t b = 0; b < D::K2; ++b) out.push_back(D::Bit(w, b));
      }
    };
    tree.Walk(acc, none, none, [&](uint64_t leaf) {
      const uint64_t ov = Leaf<K>::Overflow(acc.R(leaf, D::LEAF_SIZE));
      words(leaf);
      // Words in the overflow page are appended directly after the leaf's own, before the walk
      // moves on.
      if (ov != 0) words(ov);
    });
  };
  dump(m_T, T);
  dump(m_L, L);
}

template bool AMtree<2>::Test(uint32_t, uint32_t) const;
template bool AMtree<4>::Test(uint32_t, uint32_t) const;
template bool AMtree<2>::Match(const Pattern&, IFindCallback*, void*, uint64_t);
template bool AMtree<4>::Match(const Pattern&, IFindCallback*, void*, uint64_t);
template bool AMtree<2>::MatchKeys(bool, const uint64_t*, size_t, uint64_t, IFindCallback*, void*, uint64_t) const;
template bool AMtree<4>::MatchKeys(bool, const uint64_t*, size_t, uint64_t, IFindCallback*, void*, uint64_t) const;
template uint64_t AMtree<2>::Count();
template uint64_t AMtree<4>::Count();
template void AMtree<2>::GetStatic(std::vector<bool>&, std::vector<bool>&) const;
template void AMtree<4>::GetStatic(std::vector<bool>&, std::vector<bool>&) const;

}  // namespace tvr::amtree
