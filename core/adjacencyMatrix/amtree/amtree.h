// AMtree<k>: the AM-tree adjacency matrix, a dynamic k²-tree of one
// predicate in one data space (layout in geometry.h). AMtree<4> is the
// production instance (OpenOrCreateAM), AMtree<2> the test instance
// (OpenOrCreateAM_tst); both run the same algorithms.
//
// The box (row0, col0, side) holds every set cell; its k²-tree's node words
// are the bit sequence T (all levels but the last) and L (the last level),
// each in its own page tree. The head copy in memory is authoritative while
// the object lives: release and reopen the object around a store rollback.
//
// Updates reserve their pages first; when the store cannot give them (or
// the store is read-only now, or the stored tree is damaged) the update
// changes nothing, answers false and counts a failure (IAdjacencyMatrix).
// Reads of a damaged tree stop at the damage and never leave its pages.
//
// Not thread-safe: callers hold GetLock() (IAdjacencyMatrix).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/adjacencyMatrix/amtree/flat_words.h"
#include "core/adjacencyMatrix/amtree/geometry.h"
#include "core/adjacencyMatrix/amtree/leaf_index.h"
#include "core/adjacencyMatrix/amtree/page_tree.h"
#include "core/adjacencyMatrix/amtree/pages.h"
#include "tvr/adjacencyMatrix/matrix.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

namespace tvr::amtree {

template <unsigned K>
class AMtree final : public IAdjacencyMatrix {
 public:
  using D = Derived<K>;
  using TTree = PageTree<K, true>;
  using LTree = PageTree<K, false>;

  // Opens the data space `id` of `store`, creating and formatting it when
  // it is new; a store without room leaves the object without storage, and
  // every update tries again.
  AMtree(const store::Store& store, const uuid& id);
  // Opens an existing data space for reading only: allocates nothing and
  // leaves its applicative type alone (the store debugger's inspector).
  explicit AMtree(const store::DataSpace& ds);
  // Binds `existing`, the registered data space `id` of `store`, without
  // writing anything (a reader's open); updates later format it if needed.
  AMtree(const store::Store& store, const uuid& id, const store::DataSpace& existing);

  threading::mutex* GetLock() override { return &m_lock; }
  uint64_t Count() override;
  int32_t Drop() override;
  uint64_t SetMany(TripleBatch& batch) override;
  bool Set(uint32_t row, uint32_t col) override;
  bool Unset(uint32_t row, uint32_t col) override;
  bool Match(const Pattern& pattern, IFindCallback* callback, void* context, uint64_t predicate) override;
  void GetStatic(std::vector<bool>& T, std::vector<bool>& L) const override;
  store::Handle GetHandle() override { return m_pages.ds(); }

  // The cell test.
  bool Test(uint32_t row, uint32_t col) const;
  // Match for each of n keys in turn: rows keys[i] (with `other` as the
  // column when non-zero) when `rows`, else columns keys[i] (with `other`
  // as the row). Keys in ascending order let one probe reuse the path it
  // descended; any order gives the same cells. False when the callback
  // stopped.
  bool MatchKeys(bool rows, const uint64_t* keys, size_t n, uint64_t other, IFindCallback* callback, void* context,
                 uint64_t predicate) const;
  // Whether the head read back is a k²-tree this code can walk.
  bool Sound() const { return m_sound; }
  // False only when row r has no set cell. After enough row probes the
  // object keeps, in memory, one bit per band of rows that hold a cell, so
  // the probes of absent rows (most of a subject's predicates) end here
  // instead of descending the tree; any Set forgets it. Safe under a shared
  // hold of the lock: readers build it, only writers (exclusive) drop it.
  bool MayHoldRow(uint32_t r) const;
  // The leaf indexes of T and L (each null while its root is a leaf page)
  // and their words in memory (null past their bounds), built once enough
  // probes have been made and kept while no update runs. Safe under a
  // shared hold as the row bands are; a probe may use them for as long as
  // it holds the lock.
  struct LeafIndexes {
    const LeafIndex* t = nullptr;
    const LeafIndex* l = nullptr;
    const FlatWords<K>* flat_t = nullptr;
    const FlatWords<K>* flat_l = nullptr;
    LeafIndexes() = default;
    LeafIndexes(const LeafIndexes&) = delete;
    LeafIndexes& operator=(const LeafIndexes&) = delete;
    ~LeafIndexes() {
      delete t;
      delete l;
      delete flat_t;
      delete flat_l;
    }
  };
  const LeafIndexes* Indexes(uint64_t weight = 1) const;

  const Pages& pages() const { return m_pages; }
  Pages& pages() { return m_pages; }
  const TTree& ttree() const { return m_T; }
  const LTree& ltree() const { return m_L; }
  // log_k(side): the levels of the box (0 for an empty box).
  uint32_t Levels() const;
  bool OutOfBound(uint32_t r, uint32_t c) const {
    const uint64_t side = m_pages.side();
    return r < m_pages.row0() || uint64_t{r - m_pages.row0()} >= side || c < m_pages.col0() ||
           uint64_t{c - m_pages.col0()} >= side;
  }

 protected:
  ~AMtree() override {
    ForgetRows();
    ForgetIndexes();
  }

 private:
  // Binds (and on a new data space formats) the storage; 0 or a status.
  int32_t Ready();
  void CheckHead();
  bool Refuse(int32_t status) {
    _Fail(status);
    return false;
  }
  bool Grow(uint32_t row, uint32_t col);
  bool SetInside(uint32_t row, uint32_t col, bool reserved);
  // The bands of rows holding a cell: band b covers the box rows
  // [b << shift, (b + 1) << shift). Built by one full scan.
  struct RowBands {
    uint32_t shift = 0;
    std::vector<uint64_t> bits;
  };
  const RowBands* BuildRows() const;
  // Writers only (exclusive hold): the cells are about to change.
  void ForgetRows() {
    delete m_rows.exchange(nullptr, std::memory_order_acq_rel);
    m_row_probes.store(0, std::memory_order_relaxed);
  }
  // Writers only, before the first change to a page tree.
  void ForgetIndexes() {
    if (m_indexes.load(std::memory_order_relaxed) == nullptr && m_index_probes.load(std::memory_order_relaxed) == 0)
      return;
    delete m_indexes.exchange(nullptr, std::memory_order_acq_rel);
    m_index_probes.store(0, std::memory_order_relaxed);
  }

  store::Store m_store;
  uuid m_id{};
  Pages m_pages{D::LEAF_SIZE};
  TTree m_T{m_pages, HEAD_TTREE};
  LTree m_L{m_pages, HEAD_LTREE};
  threading::mutex m_lock;
  bool m_sound = false;
  bool m_read_only = false;
  mutable std::atomic<const RowBands*> m_rows{nullptr};
  mutable std::atomic<uint64_t> m_row_probes{0};
  mutable std::atomic<const LeafIndexes*> m_indexes{nullptr};
  mutable std::atomic<uint64_t> m_index_probes{0};
};

}  // namespace tvr::amtree
