/*
 * Stores a tree's pages in a data space that grows by whole chunks. Free leaves and free nodes
 * form two linked lists: the head in chunk 0 holds each list's first offset, and a free page's
 * first eight bytes hold the next one, with 0 ending the list. Bind comes first, then Create for
 * an empty space; Reserve goes before Allocate, which never grows the space. Box and tree records
 * are written to both the data space and m_head, but list heads change only in the data space.
 */
#include "core/adjacencyMatrix/amtree/pages.h"

#include <cstring>

#include "base/le.h"

namespace tvr::amtree {

namespace {

alignas(16) const uint8_t kZeroPage[PageAccess::MAX_PAGE] = {};

}  // namespace

// Lets a failed read carry on with zeros instead of a null pointer; the flag keeps the failure for
// the caller to check later.
const uint8_t* PageAccess::Bad() {
  m_bad = true;
  return kZeroPage;
}

uint8_t* PageAccess::Scratch() {
  // Writes that cannot land anywhere: per thread, cleared on every use so
  // that a later read through it sees zeros too.
  alignas(16) static thread_local uint8_t scratch[MAX_PAGE];
  std::memset(scratch, 0, sizeof scratch);
  m_bad = true;
  return scratch;
}

bool Pages::Bind(const store::DataSpace& ds, uint32_t k) {
  (void)k;
  m_ds = ds;
  m_free[0] = m_free[1] = -1;
  std::memset(m_head, 0, sizeof m_head);
  if (m_ds.IsNull()) return false;
  const uint64_t cs = m_ds.ChunkSize();
  m_geo = ChunkGeometry::For(cs, m_ds.Log2ChunkSize(), m_leaf_size);
  // Without pages of both kinds in a chunk, the loop in Reserve could grow the space and still
  // never reach its target.
  if (cs < 4096 || m_geo.leaves_per_chunk == 0 || m_geo.nodes_per_chunk == 0) return false;
  const uint64_t size = m_ds.Size();
  // An empty space binds successfully with an all-zero head; Create formats it afterwards.
  if (size == 0) return true;
  const uint8_t* p = size >= FIRST_LEAF ? m_ds.GetR(0) : nullptr;
  if (!p || size % cs != 0) return false;
  std::memcpy(m_head, p, HEADER_SIZE);
  return true;
}

void Pages::Unbind() {
  m_ds.Close();
  std::memset(m_head, 0, sizeof m_head);
  m_free[0] = m_free[1] = -1;
}

// The copy changes even if acc has gone bad, so callers check acc.bad() before relying on it.
void Pages::WriteBox(PageAccess& acc, uint32_t row0, uint32_t col0, uint64_t side, uint64_t root) {
  uint8_t box[24];
  le::Store32(box + HEAD_ROW0, row0);
  le::Store32(box + HEAD_COL0, col0);
  le::Store64(box + HEAD_SIDE, side);
  le::Store64(box + HEAD_ROOT, root);
  std::memcpy(acc.HeadW(), box, sizeof box);
  std::memcpy(m_head, box, sizeof box);
}

// desc is the byte offset of a 12-byte record in the head: the root page in 8 bytes, then the
// depth in 4, as TreeRoot and TreeDepth read it.
void Pages::WriteTree(PageAccess& acc, uint64_t desc, uint64_t page, uint32_t depth) {
  uint8_t d[12];
  le::Store64(d, page);
  le::Store32(d + 8, depth);
  std::memcpy(acc.HeadW() + desc, d, sizeof d);
  std::memcpy(m_head + desc, d, sizeof d);
}

bool Pages::Writable() const { return m_ds.Size() >= FIRST_LEAF && m_ds.GetW(0) != nullptr; }

int32_t Pages::Create() {
  if (m_ds.IsNull()) return E_FAIL;
  if (m_ds.Size() != 0) return 0;
  const int32_t rc = Grow();
  if (rc != 0) return rc;
  PageAccess acc(m_ds, m_geo);
  const uint64_t t = Allocate(acc, PageKind::Leaf);
  const uint64_t l = Allocate(acc, PageKind::Leaf);
  if (t == 0 || l == 0) return E_FAIL;
  WriteTree(acc, HEAD_TTREE, t, 0);
  WriteTree(acc, HEAD_LTREE, l, 0);
  WriteBox(acc, 0, 0, 0, 0);
  return acc.bad() ? E_FAIL : 0;
}

int32_t Pages::Grow() {
  if (m_ds.IsNull()) return E_FAIL;
  const uint64_t cs = m_geo.chunk_size;
  const uint64_t n = m_ds.Size();
  // The second test keeps n + cs from wrapping around to a small size.
  if (n % cs != 0 || n > UINT64_MAX - cs) return E_FAIL;
  if (m_ds.AllocationSize() < n + cs && m_ds.Expand(n + cs) != 0) return E_STORE_FULL;
  if (m_ds.SetSize(n + cs) != 0) return E_STORE_FULL;
  const uint64_t c = n / cs;
  // The new chunk's old bytes are never read: its pages are formatted when
  // taken from the free lists, and the head is cleared below.
  uint8_t* chunk = m_ds.GetFreshW(c * cs);
  uint8_t* head = c == 0 ? chunk : m_ds.GetW(0);
  if (!chunk || !head) return E_FAIL;
  // The new pages go in front of whatever each list still holds.
  const uint64_t old_leaf = le::Load64(head + HEAD_FREE_LEAF);
  const uint64_t old_node = le::Load64(head + HEAD_FREE_NODE);
  const uint64_t first_leaf = m_geo.FirstLeaf(c);
  for (uint64_t i = 0; i < m_geo.leaves_per_chunk; ++i) {
    const uint64_t page = first_leaf + i * m_geo.leaf_size;
    // The last new page links to the old first page. Three leaves of 512 bytes from offset 1024
    // chain as 1024, 1536, 2048, old_leaf.
    const uint64_t next = i + 1 < m_geo.leaves_per_chunk ? page + m_geo.leaf_size : old_leaf;
    le::Store64(chunk + (page - c * cs), next);
  }
  const uint64_t first_node = m_geo.FirstNode(c);
  for (uint64_t i = 0; i < m_geo.nodes_per_chunk; ++i) {
    const uint64_t page = first_node + i * NODE_SIZE;
    const uint64_t next = i + 1 < m_geo.nodes_per_chunk ? page + NODE_SIZE : old_node;
    le::Store64(chunk + (page - c * cs), next);
  }
  le::Store64(head + HEAD_FREE_LEAF, first_leaf);
  le::Store64(head + HEAD_FREE_NODE, first_node);
  if (c == 0) {
    m_free[0] = static_cast<int64_t>(m_geo.leaves_per_chunk);
    m_free[1] = static_cast<int64_t>(m_geo.nodes_per_chunk);
  } else {
    // An uncounted list stays at -1; adding to it would hide the older pages from Count.
    if (m_free[0] >= 0) m_free[0] += static_cast<int64_t>(m_geo.leaves_per_chunk);
    if (m_free[1] >= 0) m_free[1] += static_cast<int64_t>(m_geo.nodes_per_chunk);
  }
  return 0;
}

void Pages::Count() {
  const uint64_t chunks = m_geo.chunk_size ? m_ds.Size() / m_geo.chunk_size : 0;
  for (int kind = 0; kind < 2; ++kind) {
    if (m_free[kind] >= 0) continue;
    const PageKind pk = kind == 0 ? PageKind::Leaf : PageKind::Node;
    // No sound list is longer than this, so the walk ends even on a cycle: with 2 chunks of 15
    // leaves, a 31st link is cut.
    const uint64_t limit = chunks * (kind == 0 ? m_geo.leaves_per_chunk : m_geo.nodes_per_chunk);
    PageAccess acc(m_ds, m_geo);
    const uint8_t* hp = acc.HeadR();
    uint64_t page = acc.bad() ? 0 : le::Load64(hp + HeadOf(pk));
    uint64_t link = HeadOf(pk);  // where `page` was read from; 0 = the head
    bool in_head = true;
    int64_t n = 0;
    while (page != 0) {
      const uint8_t* p = IsPage(pk, page) && static_cast<uint64_t>(n) < limit ? acc.R(page, 8) : nullptr;
      if (!p || acc.bad()) {
        // A damaged list: keep the sound front, drop the rest.
        if (in_head) {
          le::Store64(acc.HeadW() + HeadOf(pk), 0);
        } else {
          le::Store64(acc.W(link, 8), 0);
        }
        break;
      }
      ++n;
      link = page;
      in_head = false;
      page = le::Load64(p);
    }
    m_free[kind] = n;
  }
}

// May write, since the first count can cut a damaged list.
uint64_t Pages::FreeCount(PageKind kind) {
  Count();
  return static_cast<uint64_t>(m_free[kind == PageKind::Leaf ? 0 : 1]);
}

int32_t Pages::Reserve(uint64_t leaves, uint64_t nodes) {
  if (m_ds.IsNull()) return E_FAIL;
  Count();
  // Each Grow adds both kinds, so the scarcer one decides. With 15 leaves a chunk and 4 free,
  // asking for 20 takes two rounds: 19, then 34.
  while (static_cast<uint64_t>(m_free[0]) < leaves || static_cast<uint64_t>(m_free[1]) < nodes) {
    const int32_t rc = Grow();
    if (rc != 0) return rc;
  }
  return 0;
}

uint64_t Pages::Allocate(PageAccess& acc, PageKind kind) {
  const int k = kind == PageKind::Leaf ? 0 : 1;
  uint8_t* head = acc.HeadW();
  if (acc.bad()) return 0;
  const uint64_t page = le::Load64(head + HeadOf(kind));
  // Returns 0 without marking acc bad, so callers must test the result itself.
  if (page == 0 || !IsPage(kind, page)) return 0;
  const uint32_t bytes = kind == PageKind::Leaf ? m_leaf_size : NODE_SIZE;
  uint8_t* p = acc.W(page, bytes);
  if (acc.bad()) return 0;
  // The next offset must be read out before the page is cleared.
  le::Store64(head + HeadOf(kind), le::Load64(p));
  std::memset(p, 0, bytes);
  // Testing for more than 0 leaves -1 alone and keeps 0 from dropping to -1, which means
  // uncounted.
  if (m_free[k] > 0) --m_free[k];
  return page;
}

void Pages::Free(PageAccess& acc, PageKind kind, uint64_t page) {
  if (!IsPage(kind, page)) {
    acc.MarkBad();
    return;
  }
  const int k = kind == PageKind::Leaf ? 0 : 1;
  uint8_t* head = acc.HeadW();
  uint8_t* p = acc.W(page, kind == PageKind::Leaf ? m_leaf_size : NODE_SIZE);
  if (acc.bad()) return;
  // The page must not already be on the list. It goes to the front, so it is the next one
  // allocated; its other bytes stay until Allocate clears them.
  le::Store64(p, le::Load64(head + HeadOf(kind)));
  le::Store64(head + HeadOf(kind), page);
  if (m_free[k] >= 0) ++m_free[k];
}

}  // namespace tvr::amtree
