// AMBTree::Verify: the matrix's invariants, for tests and diagnostics.
#include <algorithm>
#include <string>
#include <vector>

#include "core/adjacencyMatrix/btree/am_btree.h"
#include "core/adjacencyMatrix/btree/cell_key.h"
#include "tvr/store/cursor.h"

namespace tvr {

namespace {

// Packs a row into one integer with its leading half on top, so integer order is the tree's key
// order. With swap, object tree row (7, 3) becomes 3 << 32 | 7, the value subject tree row (3, 7)
// gives. An empty tree gives an empty vector.
std::vector<uint64_t> Rows(const btree::BaseBTree& tree, bool swap) {
  std::vector<uint64_t> out;
  btree::Cursor c = tree.Iterator();
  if (c.Min() != 1) return out;
  do {
    const char* row = c.Data();
    if (!row) break;
    const amb::Cell k = amb::Decode(row);
    out.push_back(swap ? uint64_t{k.second} << 32 | k.first : uint64_t{k.first} << 32 | k.second);
  } while (c.Next() == 1);
  return out;
}

}  // namespace

// Faults found in an open tree are appended to why, so one call can report several; an empty why
// is the success result.
bool AMBTree::Verify(std::string& why) {
  why.clear();
  if (m_so.IsNull()) {
    if (m_count != 0) why = "no subject-to-object tree but a count of " + std::to_string(m_count);
    return why.empty();
  }
  // A tree without a root yet (or since a drop) holds no rows.
  if (m_so.IsValid() == 0 ? m_so.Check() != 1 : m_so.Count() != 0)
    why += "the subject-to-object tree fails its structure check; ";
  if (m_count != m_so.Count())
    why += "count " + std::to_string(m_count) + " but " + std::to_string(m_so.Count()) + " rows; ";
  const std::vector<uint64_t> so = Rows(m_so, false);
  if (so.size() != m_so.Count()) why += "the row walk disagrees with the stored row count; ";
  // Equal neighbours fail too, so a duplicate row is reported as out of order.
  for (size_t i = 1; i < so.size(); ++i)
    if (so[i - 1] >= so[i]) {
      why += "rows out of order; ";
      break;
    }
  // From the threshold on, a closed or stale object tree is accepted, because Match then scans the
  // subject tree.
  if (m_count < LAZY_THRESHOLD) {
    if (!m_os.IsNull()) why += "object-to-subject tree open below the threshold; ";
  } else if (ObjectTreeUsable()) {
    if (m_os.IsValid() != 0 || m_os.Check() != 1) why += "the object-to-subject tree fails its structure check; ";
    std::vector<uint64_t> os = Rows(m_os, true);
    // The swapped keys arrive in object order and must be sorted before they can equal the subject
    // tree's walk.
    std::sort(os.begin(), os.end());
    if (os != so) why += "the object-to-subject tree does not mirror the subject-to-object tree; ";
  }
  return why.empty();
}

}  // namespace tvr
