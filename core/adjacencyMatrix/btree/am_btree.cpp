/*
 * Keeps one predicate's cells in a subject-to-object B-tree and, from 300 cells on, in a second
 * tree with the halves swapped. Set and Unset write the subject tree first, adjust m_count, and
 * then use that count to decide whether the object tree is built, updated or dropped. If the
 * second step of a Set is refused, the first is undone so both trees still agree. Refusals are
 * reported through _Fail, because a false return also covers a cell that needed no change.
 */
#include "core/adjacencyMatrix/btree/am_btree.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "core/adjacencyMatrix/btree/cell_key.h"
#include "core/adjacencyMatrix/open_existing.h"
#include "tvr/igraph.h"
#include "tvr/result.h"
#include "tvr/store/cursor.h"
#include "tvr/uuid.h"

namespace tvr {

namespace {


// Opens (creating when absent) one of the matrix's trees; false when the
// store cannot give it.
bool OpenTree(store::Store& store, uint64_t predicate, uint64_t which, btree::BaseBTree& tree) {
  store::DataSpaceDescriptor* d =
      store.OpenBtree(amb::KEY_WIDTH, amb::KEY_WIDTH, uuid::FromHalves(predicate, which));
  if (!d) return false;
  tree._steal(d, amb::KEY_WIDTH, amb::KEY_WIDTH);
  return tree.IsInit();
}

// Why `tree` refused a write: no write access now, or no room. (A tree
// asks for write access to its header before it asks for room.)
int32_t Refusal(const btree::BaseBTree& tree) {
  return !tree.IsNull() && !tree.inode_rw() ? E_FAIL : MATRIX_E_STORE_FULL;
}

}  // namespace

// The subject tree has to open first: its row count becomes m_count, which decides whether the
// object tree is needed at all.
AMBTree::AMBTree(store::Store& store, uint64_t predicate) : m_predicate(predicate), m_store(store) {
  if (!OpenSubjectTree()) return;
  OpenObjectTree(true);
}

AMBTree::AMBTree(store::Store& store, uint64_t predicate, store::DataSpaceDescriptor* so)
    : m_predicate(predicate), m_store(store) {
  m_so._steal(so, amb::KEY_WIDTH, amb::KEY_WIDTH);
  // A tree that does not initialise is closed again and m_count stays 0, so Match reports nothing
  // and Bounds returns false.
  if (!m_so.IsInit()) {
    m_so.Close();
    return;
  }
  m_count = m_so.Count();
  OpenObjectTree(false);
}

void AMBTree::OpenObjectTree(bool create) {
  if (m_count < LAZY_THRESHOLD) return;
  bool open;
  if (create) {
    open = OpenTree(m_store, m_predicate, OBJECT_TO_SUBJECT, m_os);
  } else {
    store::DataSpaceDescriptor* d =
        m_store.FindBtree(amb::KEY_WIDTH, amb::KEY_WIDTH, uuid::FromHalves(m_predicate, OBJECT_TO_SUBJECT));
    if (d) m_os._steal(d, amb::KEY_WIDTH, amb::KEY_WIDTH);
    open = d && m_os.IsInit();
  }
  if (!open || m_os.Count() != m_count) {
    std::fprintf(stderr,
                 "!! matrix %llu: the object-to-subject tree holds %u cells, the subject-to-object tree %llu; "
                 "it is rebuilt on the next update\n",
                 static_cast<unsigned long long>(m_predicate), m_os.Count(),
                 static_cast<unsigned long long>(m_count));
    // Makes ObjectTreeUsable() false, so Match and Bounds do without the tree until a Set that
    // adds a cell rebuilds it.
    m_osStale = true;
  }
}

AMBTree::~AMBTree() {
  m_os.Close();
  m_so.Close();
}

bool AMBTree::OpenSubjectTree() {
  if (!m_so.IsNull()) return true;
  if (!OpenTree(m_store, m_predicate, SUBJECT_TO_OBJECT, m_so)) {
    m_so.Close();
    return false;
  }
  m_count = m_so.Count();
  return true;
}

bool AMBTree::BuildObjectTree() {
  // Read before anything is written: a write invalidates the cursor.
  std::vector<uint64_t> swapped;
  btree::Cursor c = m_so.Iterator();
  if (c.Min() == 1) {
    do {
      const char* row = c.Data();
      if (!row) break;
      const amb::Cell cell = amb::Decode(row);
      // The object goes in the high half, so numeric order equals the object tree's key order.
      // Cell (5, 7) becomes 7 << 32 | 5 and sorts after (9, 6), which becomes 6 << 32 | 9.
      swapped.push_back(uint64_t{cell.second} << 32 | cell.first);
    } while (c.Next() == 1);
  }
  std::sort(swapped.begin(), swapped.end());
  if (m_os.IsNull() && !OpenTree(m_store, m_predicate, OBJECT_TO_SUBJECT, m_os)) {
    m_os.Close();
    return false;
  }
  m_os.RemoveAll();
  for (uint64_t k : swapped) {
    uint8_t key[8];
    amb::Encode(key, static_cast<uint32_t>(k >> 32), static_cast<uint32_t>(k));
    if (m_os._Insert(key) != 1) {
      m_os.Drop();
      return false;
    }
  }
  m_osStale = false;
  return true;
}

void AMBTree::UndoInsert(const uint8_t key[8]) {
  // A removal takes no new chunk, so it cannot be refused for room.
  m_so._Delete(key);
  m_count = m_so.Count();
}

// Returns true only when the cell was added; false means either already present, with no failure
// counted, or refused, with _Fail called.
bool AMBTree::Set(uint32_t row, uint32_t col) {
  if (!OpenSubjectTree()) {
    _Fail(MATRIX_E_STORE_FULL);
    return false;
  }
  uint8_t key[8];
  amb::Encode(key, row, col);
  // The tree answers 0 both for "present" and for "refused": probe only then.
  if (m_so._Insert(key) != 1) {
    if (m_so._Exists(key)) return false;
    _Fail(Refusal(m_so));
    return false;
  }
  ++m_count;
  // With 298 cells before the call, the count is now 299 and the subject tree alone suffices. With
  // 299 before, it reaches 300 and the object tree is built below, this cell included.
  if (m_count < LAZY_THRESHOLD) return true;
  if (!ObjectTreeUsable()) {
    // The 300th cell, or a stale tree to rebuild.
    if (BuildObjectTree()) return true;
    UndoInsert(key);
    _Fail(Refusal(m_os));
    return false;
  }
  uint8_t swapped[8];
  amb::Encode(swapped, col, row);
  // A swapped key that is already there counts as success, since both trees then hold the cell.
  if (m_os._Insert(swapped) == 1 || m_os._Exists(swapped)) return true;
  const int32_t why = Refusal(m_os);
  UndoInsert(key);
  _Fail(why);
  return false;
}

bool AMBTree::Unset(uint32_t row, uint32_t col) {
  if (m_so.IsNull()) return false;
  uint8_t key[8];
  amb::Encode(key, row, col);
  if (m_so._Delete(key) != 1) {
    // Present but not removed: the store takes no write now.
    if (m_so._Exists(key)) _Fail(Refusal(m_so));
    return false;
  }
  --m_count;
  // Cells leave one at a time, so equality catches the step from 300 to 299. The stale mark goes
  // too, as a later build starts from the subject tree.
  if (m_count == LAZY_THRESHOLD - 1) {
    m_os.Drop();
    m_osStale = false;
  } else if (m_count >= LAZY_THRESHOLD && ObjectTreeUsable()) {
    uint8_t swapped[8];
    amb::Encode(swapped, col, row);
    // Absent as well leaves the trees agreeing; a present key always goes.
    m_os._Delete(swapped);
  }
  return true;
}

// Id 0 means "any" in Match, so a pair containing it is never stored and is flagged as not new. A
// pair repeated in the batch is new only at its first successful Set.
uint64_t AMBTree::SetMany(TripleBatch& batch) {
  const size_t n = batch.pairs.size();
  if (batch.isNew.size() < n) batch.isNew.resize(n);
  uint64_t added = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto& [s, o] = batch.pairs[i];
    const bool fresh = s != 0 && o != 0 && Set(static_cast<uint32_t>(s), static_cast<uint32_t>(o));
    batch.isNew[i] = fresh;
    added += fresh;
  }
  return added;
}

// Keys sort by their first half, so the smallest and largest key of a tree give its range without
// a scan. With cells (3, 9) and (8, 2), the rows run from 3 to 8.
bool AMBTree::Bounds(uint32_t& row_lo, uint32_t& row_hi, uint32_t& col_lo, uint32_t& col_hi) {
  auto ends = [](btree::BaseBTree& tree, uint32_t& lo, uint32_t& hi) {
    btree::Cursor c = tree.Iterator();
    const char* first = c.Min() == 1 ? c.Data() : nullptr;
    if (!first) return false;
    lo = amb::Decode(first).first;
    const char* last = c.Max() == 1 ? c.Data() : nullptr;
    if (!last) return false;
    hi = amb::Decode(last).first;
    return lo <= hi;
  };
  if (m_so.IsNull() || m_count == 0 || !ends(m_so, row_lo, row_hi)) return false;
  // Without a usable object tree the columns get the full 32-bit range, which excludes no object.
  if (!ObjectTreeUsable() || !ends(m_os, col_lo, col_hi)) {
    col_lo = 0;
    col_hi = 0xFFFFFFFFu;
  }
  return true;
}

// The result is the subject tree's code alone. A later Set can open the trees anew through
// OpenSubjectTree.
int32_t AMBTree::Drop() {
  m_os.Drop();
  const int32_t rc = m_so.Drop();
  m_count = 0;
  m_osStale = false;
  return rc;
}

IAdjacencyMatrix* OpenOrCreateAMBTree(store::Store& store, uint64_t predicate) {
  return new (std::nothrow) AMBTree(store, predicate);
}

IAdjacencyMatrix* OpenExistingAMBTree(store::Store& store, uint64_t predicate, bool& absent) {
  store::DataSpaceDescriptor* so =
      store.FindBtree(amb::KEY_WIDTH, amb::KEY_WIDTH, uuid::FromHalves(predicate, AMBTree::SUBJECT_TO_OBJECT));
  absent = so == nullptr;
  if (absent) return nullptr;
  IAdjacencyMatrix* m = new (std::nothrow) AMBTree(store, predicate, so);
  if (!m) {
    // The constructor that would have taken over `so` never ran, so a temporary handle adopts the
    // reference and releases it on leaving the block.
    store::Handle release;
    release._adopt(so);
  }
  return m;
}

}  // namespace tvr
