// The store debugger's view of AM-tree data spaces ("index::AMTREE"): Check
// runs the structural check (check.h), Dump prints every set cell, Analyse
// the box, sizes and page usage. Every AM-tree data space is read with the
// production geometry (k = 4), whichever factory made it: the descriptor an
// inspector gets carries no identifier to tell them apart. Everything read is
// bounded by the data space (scans and walks stop at damage).
#include <map>
#include <bitset>

#include "core/adjacencyMatrix/amtree/check.h"
#include "core/adjacencyMatrix/amtree/scan.h"
#include "tvr/report.h"
#include "tvr/store/debug.h"

namespace tvr::amtree {

namespace {

template <unsigned K>
void DumpCells(const store::DataSpace& ds, Report& r) {
  SR<AMtree<K>> m = SR<AMtree<K>>::adopt(new AMtree<K>(ds));
  Scan(*m, ScanKind::Full, 0, 0, [&](uint64_t row, uint64_t col) {
    r << row << ", " << col << endl;
    return true;
  });
}

// 16-byte units used in each 4 KiB page of the data space.
using Usage = std::map<uint64_t, std::bitset<256>>;

// Rounds the start down and the length up to 16-byte units; bytes must not be 0, or bytes - 1
// wraps. A production leaf page at offset 72 with 520 bytes gives 519 / 16 + 1 = 33 units, 4 to 36
// of page 0.
void Mark(Usage& usage, uint64_t offset, uint64_t bytes) {
  const uint64_t units = (bytes - 1) / 16 + 1;
  uint64_t page = offset & ~uint64_t{4095};
  uint64_t unit = (offset & 4095) / 16;
  for (uint64_t i = 0; i < units; ++i, ++unit) {
    // A range may run past a 4 KiB boundary: 48 bytes at offset 4080 set unit 255 of page 0, then
    // units 0 and 1 of page 4096.
    if (unit == 256) {
      unit = 0;
      page += 4096;
    }
    // Setting a bit twice counts once, so neighbours sharing a unit do not inflate the usage. The
    // map entry is created here, so untouched pages have none.
    usage[page].set(unit);
  }
}

template <unsigned K>
void AnalyseTree(const store::DataSpace& ds, Report& r) {
  using D = Derived<K>;
  SR<AMtree<K>> m = SR<AMtree<K>>::adopt(new AMtree<K>(ds));
  uint64_t min_row = UINT64_MAX, max_row = 0, min_col = UINT64_MAX, max_col = 0, cells = 0;
  if (m->pages().side() != 0) {
    Scan(*m, ScanKind::Full, 0, 0, [&](uint64_t row, uint64_t col) {
      min_row = std::min(min_row, row);
      max_row = std::max(max_row, row);
      min_col = std::min(min_col, col);
      max_col = std::max(max_col, col);
      ++cells;
      return true;
    });
  }
  const uint64_t size = ds.Size();
  r << "data_space size: " << _HumanReadableSize(static_cast<double>(size), "iB") << endl;
  r << "size: " << cells << endl;
  if (cells != 0) r << "number of bit per entry: " << size * 8 / cells << endl;
  r << "box is (" << min_row << ", " << max_row << ") x (" << min_col << ", " << max_col << ")" << endl;
  r << "matrix bit size: " << ((max_col - min_col) * (max_row - min_row)) / 8 << endl;
  r << "allocationSize " << ds.AllocationSize() << endl;
  r << "size " << size << endl;
  // Analyse returns early for a data space of size 0, so this division has a nonzero divisor.
  r << "tripleCost (bits) " << ds.AllocationSize() * 8 / size << endl;
  r << "TTree depth " << m->pages().TreeDepth(HEAD_TTREE) << endl;
  r << "LTree depth " << m->pages().TreeDepth(HEAD_LTREE) << endl;
  // A leaf page counts its words and overflow field, a node page 48 bytes.
  const uint64_t leaf_bytes = D::OVERFLOW_AT + 8;
  Usage usage;
  PageAccess acc(ds, m->pages().geo());
  auto none = [](uint64_t) {};
  auto node = [&](uint64_t page) { Mark(usage, page, NODE_SIZE); };
  auto leaf = [&](uint64_t page) {
    Mark(usage, page, leaf_bytes);
    // Node pages hold no entry for an overflow page, so Walk does not visit it and it is marked
    // through its leaf page. The stored offset is used only if it is the start of a leaf slot.
    const uint64_t ov = Leaf<K>::Overflow(acc.R(page, D::LEAF_SIZE));
    if (ov != 0 && m->pages().geo().IsLeaf(ov)) Mark(usage, ov, leaf_bytes);
  };
  if (m->Sound()) {
    // Passing node as the after callback alone marks each node page once. A walk that stops early
    // keeps the marks made so far.
    m->ttree().Walk(acc, none, node, leaf);
    m->ltree().Walk(acc, none, node, leaf);
  }
  r << "leaf size " << leaf_bytes << endl;
  r << "node size " << uint64_t{NODE_SIZE} << endl;
  // A page has 0 to 256 used units, hence 257 counters; 128 units print as 128 * 100 / 256 = 50.
  int32_t histogram[257] = {};
  for (const auto& [page, units] : usage) ++histogram[units.count()];
  for (int32_t i = 0; i <= 256; ++i)
    if (histogram[i] != 0)
      r << "treeUsage - We have " << histogram[i] << " pages with  un taux de remplissage de " << i * 100 / 256
        << endl;
}

class AMtreeInspector final : public store::Inspector {
 public:
  bool Check(store::DataSpace& ds, uint32_t inode) override {
    Report r(stderr);
    if (ds.Size() == 0) {
      r << "empty AMTree" << endl;
      return true;
    }
    CheckResult c;
    if (CheckStructure<4>(ds, c)) {
      r << "AM-tree of inode " << inode << " is sound: " << c.cells << " cells, " << c.leaf_pages << " leaf pages, "
        << c.node_pages << " node pages" << endl;
      return true;
    }
    // A host's test tree (OpenOrCreateAM_tst) has the same type and other
    // pages: sound as that, it is no damage, though Dump and Analyse read
    // it with the production geometry.
    CheckResult t;
    if (CheckStructure<2>(ds, t)) {
      r << "AM-tree of inode " << inode << " is sound as a test tree (k = 2): " << t.cells << " cells" << endl;
      return true;
    }
    r << "!! AM-tree of inode " << inode << " is damaged: " << c.why.c_str() << endl;
    return false;
  }
  bool Dump(store::DataSpace& ds, const store::DebugArgs&, int) override {
    Report r(stderr);
    if (ds.Size() == 0) {
      r << "empty AMTree" << endl;
    } else {
      DumpCells<4>(ds, r);
    }
    return true;
  }
  bool Analyse(store::DataSpace& ds, uint32_t) override {
    Report r(stderr);
    if (ds.Size() == 0) {
      r << "empty AMTree" << endl;
    } else {
      AnalyseTree<4>(ds, r);
    }
    return true;
  }
};

// The local static is built on the first call, so it does not depend on the initialisation order
// of namespace-scope objects.
store::Inspector& GetInspector() {
  static AMtreeInspector inspector;
  return inspector;
}

const store::ApplicativeType kAMtreeType(0, APPTYPE_AMTREE, "index::AMTREE", GetInspector);

}  // namespace

}  // namespace tvr::amtree
