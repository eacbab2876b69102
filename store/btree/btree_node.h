// Node pages of a B-tree (stored format, little-endian):
//   0 u16 n, 2 u16 nway, 4 u16 row_width, 6 u16 key_width, 8 u8 leaf,
//   16 u32 child[nway + 1], 20 + 4 * nway rows[nway].
// The tree's own header (BTreeHeader) is the first 32 bytes of its inode.
// The layout and the capacity rule below are the single definition that the
// tree and the store checker both read nodes by.
//
// A BTreeNode lives on the stack of one operation. It caches the page
// pointer; the first change asks for the private copy and keeps it, so a node
// must never be held by two references while one of them writes.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/le.h"
#include "store/media/chunk_io.h"
#include "tvr/crash.h"
#include "tvr/store/btree.h"

namespace tvr::btree {

inline constexpr uint32_t INVALID_HANDLE = 0;

// Byte offsets of a node page's fields.
enum : uint32_t { NODE_N = 0, NODE_NWAY = 2, NODE_ROW_WIDTH = 4, NODE_KEY_WIDTH = 6, NODE_LEAF = 8 };
constexpr uint64_t NodeChildAt(uint32_t i) { return NODE_HEADER + 4 * uint64_t{i}; }
constexpr uint64_t NodeRowsAt(uint32_t nway) { return NodeChildAt(nway + 1); }

// Row capacity of a node of chunk_size bytes for rows of row_width: 0 when
// no usable node has this geometry (fewer than five rows, as a split would
// then leave a node with no row; or more than a u16 count can hold). It
// never asserts: the checker asks it about geometries read from damaged
// stores.
constexpr uint32_t NodeCapacityFor(uint64_t chunk_size, uint32_t row_width) {
  if (chunk_size < NodeRowsAt(0)) return 0;
  const uint64_t q = (chunk_size - NodeRowsAt(0)) / (uint64_t{row_width} + 4);
  return q < 5 || q > 0xFFFF ? 0 : static_cast<uint32_t>(q);
}

// The fixed fields of a node page, as read: nothing in them is trusted.
struct NodeHead {
  uint16_t n, nway, row_width, key_width;
  uint8_t leaf;

  static NodeHead Of(const uint8_t* p) {
    return {le::Load16(p + NODE_N), le::Load16(p + NODE_NWAY), le::Load16(p + NODE_ROW_WIDTH),
            le::Load16(p + NODE_KEY_WIDTH), p[NODE_LEAF]};
  }
  void WriteTo(uint8_t* p) const {
    le::Store16(p + NODE_N, n);
    le::Store16(p + NODE_NWAY, nway);
    le::Store16(p + NODE_ROW_WIDTH, row_width);
    le::Store16(p + NODE_KEY_WIDTH, key_width);
    p[NODE_LEAF] = leaf;
  }
};

// A node read from a store file is outside input: before an operation uses
// it, it must lie in the store, be readable and have its tree's geometry.
// Operations that meet a node failing this fail cleanly (not found, 0);
// the geometry invariant below stays for the nodes that passed. A node at
// rest holds fewer than nway rows (only an insertion in progress fills one,
// and makes room before it returns): a full node on entry would end the
// process at the next insertion into it.
inline bool NodeSound(store::ChunkIo* io, uint32_t h, const BTreeHeader& tree) {
  if (h == INVALID_HANDLE || h >= io->MaxChunk()) return false;
  const uint8_t* p = io->Read(h);
  if (!p) return false;
  const NodeHead x = NodeHead::Of(p);
  return x.n < x.nway && x.nway == tree.nway && x.row_width == tree.row_width && x.key_width == tree.key_width &&
         x.leaf <= 1;
}

class BTreeNode {
 public:
  BTreeNode() = default;
  BTreeNode(store::ChunkIo* io, uint32_t handle) : m_io(io), m_handle(handle) {}

  uint32_t Handle() const { return m_handle; }
  void Reset() {
    m_handle = INVALID_HANDLE;
    m_page = nullptr;
    m_writable = false;
  }
  void Set(store::ChunkIo* io, uint32_t handle) {
    m_io = io;
    m_handle = handle;
    m_page = nullptr;
    m_writable = false;
  }

  const uint8_t* get() {
    if (!m_page) {
      if (m_handle == INVALID_HANDLE) crash(__FILE__, __LINE__, "INVALID_HANDLE != handle");
      m_page = m_io->Read(m_handle);
      if (!m_page) crash(__FILE__, __LINE__, "INVALID_HANDLE != handle");
      Validate(m_page);
    }
    return m_page;
  }
  uint8_t* rw() {
    if (!m_writable) {
      if (m_handle == INVALID_HANDLE) crash(__FILE__, __LINE__, "INVALID_HANDLE != handle");
      uint8_t* p = m_io->Write(m_handle, false);
      if (!p) crash(__FILE__, __LINE__, "node page is not writable");
      Validate(p);
      m_page = p;
      m_writable = true;
    }
    return const_cast<uint8_t*>(m_page);
  }
  // After a zero-filled private copy was taken elsewhere (new nodes).
  void Adopt(uint8_t* page) {
    m_page = page;
    m_writable = true;
  }

  uint16_t n() { return u16(NODE_N); }
  uint16_t nway() { return u16(NODE_NWAY); }
  uint16_t row_width() { return u16(NODE_ROW_WIDTH); }
  uint16_t key_width() { return u16(NODE_KEY_WIDTH); }
  bool leaf() { return get()[NODE_LEAF] != 0; }

  void set_n(uint16_t v) { le::Store16(rw() + NODE_N, v); }
  void set_leaf(bool v) { rw()[NODE_LEAF] = v ? 1 : 0; }

  uint32_t child(uint32_t i) { return le::Load32(get() + NodeChildAt(i)); }
  void set_child(uint32_t i, uint32_t h) { le::Store32(rw() + NodeChildAt(i), h); }
  uint32_t* children_w() { return reinterpret_cast<uint32_t*>(rw() + NODE_HEADER); }

  // Row i without bounds checks (callers check against n).
  const uint8_t* row(uint32_t i) {
    const uint8_t* p = get();
    return p + rows_offset(p) + static_cast<uint64_t>(i) * u16at(p, NODE_ROW_WIDTH);
  }
  uint8_t* row_w(uint32_t i) {
    uint8_t* p = rw();
    return p + rows_offset(p) + static_cast<uint64_t>(i) * u16at(p, NODE_ROW_WIDTH);
  }

  // The checked child accessor: an inner node, i <= n, non-zero handle.
  uint32_t checked_child(uint32_t i) {
    if (!(i <= n())) crash(__FILE__, __LINE__, "i <= gt.n");
    if (!(0 < nway())) crash(__FILE__, __LINE__, "0 < gt.nway");
    if (!(0 == leaf())) crash(__FILE__, __LINE__, "0 == gt.leaf");
    uint32_t h = child(i);
    if (!(INVALID_HANDLE != h)) crash(__FILE__, __LINE__, "INVALID_HANDLE != va");
    return h;
  }

  // Searches key over the node's key width: true when found; i is the row
  // found, or the first row greater than the key.
  bool Search(const void* key, uint16_t& pos) {
    const uint8_t* p = get();
    const uint16_t cnt = u16at(p, NODE_N);
    const uint16_t cap = u16at(p, NODE_NWAY);
    if (!(0 < cap)) crash(__FILE__, __LINE__, "0 < gt.nway");
    if (cnt == 0) {
      pos = 0;
      return false;
    }
    const uint16_t rw_ = u16at(p, NODE_ROW_WIDTH);
    const uint16_t kw = u16at(p, NODE_KEY_WIDTH);
    const uint8_t* rows = p + NodeRowsAt(cap);
    int c = std::memcmp(key, rows + static_cast<uint64_t>(cnt - 1) * rw_, kw);
    if (c == 0) {
      pos = cnt - 1;
      return true;
    }
    if (c > 0) {
      pos = cnt;
      return false;
    }
    uint32_t low = 0, high = cnt - 1u;
    while (low < high) {
      uint32_t mid = (low + high) / 2;
      int m = std::memcmp(key, rows + static_cast<uint64_t>(mid) * rw_, kw);
      if (m == 0) {
        pos = static_cast<uint16_t>(mid);
        return true;
      }
      if (m < 0)
        high = mid;
      else
        low = mid + 1;
    }
    pos = static_cast<uint16_t>(low);
    return false;
  }

 private:
  // A page read from a store file is outside input: its geometry must keep
  // every row and child inside the chunk before anything is read through it.
  void Validate(const uint8_t* p) const {
    const NodeHead x = NodeHead::Of(p);
    const uint64_t end = NodeRowsAt(x.nway) + uint64_t{x.nway} * x.row_width;
    if (!(x.n <= x.nway && x.key_width <= x.row_width && x.row_width > 0 &&
          end <= (uint64_t{1} << m_io->Log2Chunk())))
      crash(__FILE__, __LINE__, "n <= nway && 20 + nway * (row_width + 4) <= chunk_size");
  }
  uint16_t u16(uint32_t off) { return u16at(get(), off); }
  static uint16_t u16at(const uint8_t* p, uint32_t off) { return le::Load16(p + off); }
  static uint64_t rows_offset(const uint8_t* p) { return NodeRowsAt(u16at(p, NODE_NWAY)); }

  store::ChunkIo* m_io = nullptr;
  const uint8_t* m_page = nullptr;
  uint32_t m_handle = INVALID_HANDLE;
  bool m_writable = false;
};

}  // namespace tvr::btree
