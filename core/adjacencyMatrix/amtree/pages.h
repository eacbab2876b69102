// The page store of one AM-tree: its data space, the in-memory head copy,
// chunk growth and the two free lists.
//
// Every new chunk links its pages of both kinds into their free lists. An
// update first reserves the pages it may need (Reserve): the lists are
// topped up by growing the data space, and a store that cannot grow fails
// the update before anything of the matrix changes. The number of pages on
// each list is counted once (a bounded walk that cuts a damaged list) and
// then kept in memory beside the head copy.
//
// Not thread-safe: the caller holds the matrix lock (exclusively for
// anything that writes).
#pragma once

#include <cstdint>

#include "base/le.h"
#include "core/adjacencyMatrix/amtree/geometry.h"
#include "core/adjacencyMatrix/amtree/page_access.h"
#include "tvr/adjacencyMatrix/matrix.h"
#include "tvr/result.h"
#include "tvr/store/data_space.h"

namespace tvr::amtree {

enum class PageKind : uint8_t { Leaf, Node };

// Status of an update refused for want of room (as the matrices report it).
inline constexpr int32_t E_STORE_FULL = MATRIX_E_STORE_FULL;

class Pages {
 public:
  explicit Pages(uint32_t leaf_size) : m_leaf_size(leaf_size) {}

  // Binds the data space: geometry from its chunk size, head copy from its
  // first 56 bytes (zeros when it is empty). False when the head is not
  // readable or not sound (see Sound()).
  bool Bind(const store::DataSpace& ds, uint32_t k);
  void Unbind();

  bool bound() const { return !m_ds.IsNull(); }
  const store::DataSpace& ds() const { return m_ds; }
  const ChunkGeometry& geo() const { return m_geo; }

  // Head copy.
  uint32_t row0() const { return Get<uint32_t>(HEAD_ROW0); }
  uint32_t col0() const { return Get<uint32_t>(HEAD_COL0); }
  uint64_t side() const { return Get<uint64_t>(HEAD_SIDE); }
  uint64_t root() const { return Get<uint64_t>(HEAD_ROOT); }
  uint64_t TreeRoot(uint64_t desc) const { return Get<uint64_t>(desc); }
  uint32_t TreeDepth(uint64_t desc) const { return Get<uint32_t>(desc + 8); }
  const uint8_t* head() const { return m_head; }

  // Writes to the data space and to the copy.
  void WriteBox(PageAccess& acc, uint32_t row0, uint32_t col0, uint64_t side, uint64_t root);
  void WriteTree(PageAccess& acc, uint64_t desc, uint64_t page, uint32_t depth);

  // Formats chunk 0 and makes both root leaf pages (a new data space).
  int32_t Create();

  // Appends one chunk and links its pages into both lists; 0 or a status.
  int32_t Grow();
  // Tops up the free lists to `leaves` and `nodes` pages; 0 or a status (the
  // lists may have grown even then; nothing else changed).
  int32_t Reserve(uint64_t leaves, uint64_t nodes);
  // Whether this operation may write (false inside a read transaction).
  bool Writable() const;

  // Takes the first page of a list and clears it; 0 when the list is empty
  // (never, after a sufficient Reserve).
  uint64_t Allocate(PageAccess& acc, PageKind kind);
  void Free(PageAccess& acc, PageKind kind, uint64_t page);

  uint64_t FreeCount(PageKind kind);

 private:
  template <class T>
  T Get(uint64_t at) const { return le::Load<T>(m_head + at); }
  uint64_t HeadOf(PageKind kind) const { return kind == PageKind::Leaf ? HEAD_FREE_LEAF : HEAD_FREE_NODE; }
  bool IsPage(PageKind kind, uint64_t page) const {
    return kind == PageKind::Leaf ? m_geo.IsLeaf(page) : m_geo.IsNode(page);
  }
  void Count();

  uint32_t m_leaf_size;
  store::DataSpace m_ds;
  ChunkGeometry m_geo;
  uint8_t m_head[HEADER_SIZE] = {};
  // Pages on each free list; -1 until counted.
  int64_t m_free[2] = {-1, -1};
};

}  // namespace tvr::amtree
