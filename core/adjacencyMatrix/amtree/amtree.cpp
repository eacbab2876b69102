// AM-tree lifecycle: creation, opening, the head check, Drop.
#include "core/adjacencyMatrix/amtree/amtree.h"

#include <cstdio>

namespace tvr::amtree {

template <unsigned K>
AMtree<K>::AMtree(const store::Store& store, const uuid& id) : m_store(store), m_id(id) {
  (void)Ready();
  // A damaged head makes the matrix read as empty and refuse updates: say
  // so once, or the predicate would lose its triples silently.
  if (m_pages.bound() && m_pages.ds().Size() != 0 && !m_sound)
    std::fprintf(stderr, "!! matrix %llu: the head of its AM-tree (data space {%llu, %llu}) is damaged; it reads as empty\n",
                 static_cast<unsigned long long>(id.low()), static_cast<unsigned long long>(id.low()),
                 static_cast<unsigned long long>(id.high()));
}

// Ready refuses at once for such an object, so the null m_store is never used to create storage.
// An empty space fails the head check and stays unsound.
template <unsigned K>
AMtree<K>::AMtree(const store::DataSpace& ds) : m_read_only(true) {
  if (m_pages.Bind(ds, K)) CheckHead();
}

template <unsigned K>
AMtree<K>::AMtree(const store::Store& store, const uuid& id, const store::DataSpace& existing)
    : m_store(store), m_id(id) {
  // A space made but never formatted reads as empty until the first update.
  if (m_pages.Bind(existing, K) && existing.Size() != 0) CheckHead();
}

// Set calls this before each update, so a formatted space returns the stored verdict without
// checking the head again. When Create fails, the space stays bound with size 0, and the next call
// goes straight to formatting.
template <unsigned K>
int32_t AMtree<K>::Ready() {
  if (m_read_only) return E_ACCESSDENIED;
  if (m_pages.bound() && m_pages.ds().Size() != 0) return m_sound ? 0 : E_FAIL;
  if (!m_pages.bound()) {
    store::DataSpace ds = m_store.OpenOrCreate(m_id, 4096);
    if (ds.IsNull()) return E_STORE_FULL;
    if (!m_pages.Bind(ds, K)) {
      m_sound = false;
      return E_FAIL;
    }
    ds.SetApplicativeType(APPTYPE_AMTREE);
  }
  if (m_pages.ds().Size() == 0) {
    const int32_t rc = m_pages.Create();
    if (rc != 0) return rc;
    store::DataSpace ds = m_pages.ds();  // bound by a reader's open, untyped
    ds.SetApplicativeType(APPTYPE_AMTREE);
  }
  // OpenOrCreate may have found a space that already holds a tree, so the head is checked even
  // when nothing was formatted here.
  CheckHead();
  return m_sound ? 0 : E_FAIL;
}

// The verdict starts as false, so each early return leaves the tree refused.
template <unsigned K>
void AMtree<K>::CheckHead() {
  m_sound = false;
  const store::DataSpace& ds = m_pages.ds();
  const ChunkGeometry& g = m_pages.geo();
  if (ds.IsNull() || ds.Size() < FIRST_LEAF || ds.Size() % g.chunk_size != 0) return;
  const uint64_t side = m_pages.side();
  // The side must be 0 or a power of K up to 2^32. For K = 4, side 64 is reached by 1, 4, 16, 64,
  // while side 32 is passed over and rejected. The loop's bound keeps s from overflowing on a
  // damaged side.
  if (side != 0) {
    uint64_t s = 1;
    while (s < side && s <= (uint64_t{1} << 32)) s *= K;
    if (s != side || side > (uint64_t{1} << 32)) return;
  }
  if (m_pages.root() != 0) return;
  for (uint64_t desc : {HEAD_TTREE, HEAD_LTREE}) {
    const uint32_t depth = m_pages.TreeDepth(desc);
    const uint64_t page = m_pages.TreeRoot(desc);
    if (depth > MAX_DEPTH || page >= ds.Size()) return;
    // A tree of depth 0 has a leaf page as its root; a deeper one must start at a node page.
    if (depth == 0 ? !g.IsLeaf(page) : !g.IsNode(page)) return;
  }
  m_sound = true;
}

// For K = 4 a side of 64 gives 3 levels; sides 0 and 1 give 0.
template <unsigned K>
uint32_t AMtree<K>::Levels() const {
  uint32_t n = 0;
  for (uint64_t s = m_pages.side(); s > 1; s /= K) ++n;
  return n;
}

template <unsigned K>
int32_t AMtree<K>::Drop() {
  ForgetRows();
  ForgetIndexes();
  // Open is used rather than OpenOrCreate, so dropping a matrix without storage does not create
  // any.
  store::DataSpace ds = m_pages.bound() ? m_pages.ds() : m_store.Open(m_id);
  if (ds.IsNull()) return 0;  // no storage to discard
  // The local handle outlives the unbinding. A later Set finds nothing bound and creates the space
  // anew.
  m_pages.Unbind();
  m_sound = false;
  return ds.Drop();
}

// The member definitions above are visible only in this source file, so both instances are
// generated here for the rest of the program to link against.
template class AMtree<2>;
template class AMtree<4>;

}  // namespace tvr::amtree
