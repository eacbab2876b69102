// AMBTree::Match: one lookup, a row scan of either tree, or a whole-tree scan.
#include "core/adjacencyMatrix/btree/am_btree.h"
#include "core/adjacencyMatrix/btree/cell_key.h"
#include "tvr/igraph.h"
#include "tvr/store/cursor.h"

namespace tvr {

namespace {

bool Emit(IFindCallback* callback, void* context, uint32_t row, uint64_t predicate, uint32_t col) {
  const uint64_t spo[3] = {row, predicate, col};
  return callback->OnTriple(spo, context);
}

// The rows of `tree` whose first half is `first`, in ascending second half;
// each reported as (first, second), or swapped for the object tree.
bool ScanFirst(const btree::BaseBTree& tree, uint32_t first, bool swap, IFindCallback* callback, void* context,
               uint64_t predicate) {
  uint8_t key[8];
  amb::Encode(key, first, 0);
  btree::Cursor c;
  if (tree._Locate(key, c) == 2) return true;
  while (c.Next() == 1) {
    const char* row = c.Data();
    if (!row) break;
    const amb::Cell cell = amb::Decode(row);
    if (cell.first != first) break;
    const bool go = swap ? Emit(callback, context, cell.second, predicate, cell.first)
                         : Emit(callback, context, cell.first, predicate, cell.second);
    if (!go) return false;
  }
  return true;
}

// Every row of the subject tree, or those of one column.
bool ScanAll(const btree::BaseBTree& tree, bool bound, uint32_t col, IFindCallback* callback, void* context,
             uint64_t predicate) {
  btree::Cursor c = tree.Iterator();
  if (c.Min() != 1) return true;
  do {
    const char* row = c.Data();
    if (!row) break;
    const amb::Cell cell = amb::Decode(row);
    if (bound && cell.second != col) continue;
    if (!Emit(callback, context, cell.first, predicate, cell.second)) return false;
  } while (c.Next() == 1);
  return true;
}

}  // namespace

bool AMBTree::Match(const Pattern& pattern, IFindCallback* callback, void* context, uint64_t predicate) {
  if (!callback || m_so.IsNull()) return true;
  const bool sb = pattern.s != 0, ob = pattern.o != 0;
  const uint32_t s = static_cast<uint32_t>(pattern.s), o = static_cast<uint32_t>(pattern.o);
  if (sb && ob) {
    uint8_t key[8];
    amb::Encode(key, s, o);
    return !m_so._Exists(key) || Emit(callback, context, s, predicate, o);
  }
  if (sb) return ScanFirst(m_so, s, false, callback, context, predicate);
  if (ob && m_count >= LAZY_THRESHOLD && ObjectTreeUsable())
    return ScanFirst(m_os, o, true, callback, context, predicate);
  return ScanAll(m_so, ob, o, callback, context, predicate);
}

}  // namespace tvr
