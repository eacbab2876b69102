// AMBTree: the adjacency matrix of one predicate in B-trees of the store.
//
// Stored form (two B-tree data spaces, 8-byte keys that are the whole row):
//   {predicate, 2}  subject-to-object: subject u32 BE, object u32 BE
//   {predicate, 1}  object-to-subject: object u32 BE, subject u32 BE
// Big-endian halves make the trees' byte order the numeric order of
// (first, second). The object-to-subject tree only answers bound-object
// queries, so it is kept only from LAZY_THRESHOLD cells on: built in one
// pass when the 300th cell is set, dropped (emptied) when the count falls to
// 299.
//
// Invariants: m_count == rows of the subject-to-object tree; while
// m_count >= 300 and the object tree is not stale, it holds exactly the
// swapped keys. A stored object tree that does not match (its row count
// differs) is marked stale on open: bound-object queries then scan the
// subject tree, and the next update rebuilds it.
//
// Full store: an update that the store refuses changes nothing. A cell whose
// second insertion (or the lazy build) is refused is taken out of the first
// tree again, and the refusal is counted through IAdjacencyMatrix's failure
// count; nothing ends the process.
//
// No internal locking (see tvr/adjacencyMatrix/matrix.h): m_count and the
// tree handles change only under the caller's exclusive hold of m_lock.
#pragma once

#include <cstdint>
#include <string>

#include "tvr/adjacencyMatrix/matrix.h"
#include "tvr/store/btree.h"
#include "tvr/store/store.h"
#include "tvr/threading.h"

namespace tvr {

class AMBTree final : public IAdjacencyMatrix {
 public:
  static constexpr uint64_t LAZY_THRESHOLD = 300;
  static constexpr uint64_t SUBJECT_TO_OBJECT = 2;  // second half of the uuid
  static constexpr uint64_t OBJECT_TO_SUBJECT = 1;

  AMBTree(store::Store& store, uint64_t predicate);
  // Takes over `so`, the stored subject-to-object tree (a reference the
  // caller owned), and opens the object tree only when it exists: a
  // reader's open, which writes nothing.
  AMBTree(store::Store& store, uint64_t predicate, store::DataSpaceDescriptor* so);

  threading::mutex* GetLock() override { return &m_lock; }
  uint64_t Count() override { return m_count; }
  int32_t Drop() override;
  uint64_t SetMany(TripleBatch& batch) override;
  bool Set(uint32_t row, uint32_t col) override;
  bool Unset(uint32_t row, uint32_t col) override;
  bool Match(const Pattern& pattern, IFindCallback* callback, void* context, uint64_t predicate) override;
  store::Handle GetHandle() override { return store::Handle(m_so.descriptor()); }

  // The smallest and largest subject of its cells, and of its objects when
  // the object tree answers (else 0 and 0xFFFFFFFF); false when it holds no
  // cell. A few B-tree descents.
  bool Bounds(uint32_t& row_lo, uint32_t& row_hi, uint32_t& col_lo, uint32_t& col_hi);

  // For tests and diagnostics.
  bool ObjectTreeOpen() const { return !m_os.IsNull(); }
  bool ObjectTreeStale() const { return m_osStale; }
  uint32_t ObjectTreeRows() const { return m_os.Count(); }
  // True when the invariants above hold (both trees pass their structure
  // check, the count matches, the object tree mirrors the subject tree);
  // otherwise false with what is wrong in `why`.
  bool Verify(std::string& why);

 private:
  ~AMBTree() override;

  // Opens the subject tree when it has no handle (at first, after Drop, or
  // after the store refused it); false when the store cannot give it.
  bool OpenSubjectTree();
  // After the subject tree is open: the object tree when the count needs it.
  void OpenObjectTree(bool create);
  // Opens the object tree and fills it from the subject tree in ascending
  // key order (from scratch: rows left in it are removed first). On failure
  // the object tree is emptied and closed again; false.
  bool BuildObjectTree();
  // Takes the key back out of the subject tree after a refused second step.
  void UndoInsert(const uint8_t key[8]);
  bool ObjectTreeUsable() const { return !m_os.IsNull() && !m_osStale; }

  threading::mutex m_lock;
  const uint64_t m_predicate;
  uint64_t m_count = 0;
  store::Store m_store;
  // Declared in this order so the object tree's handle closes first.
  btree::BaseBTree m_so;
  btree::BaseBTree m_os;
  bool m_osStale = false;
};

}  // namespace tvr
