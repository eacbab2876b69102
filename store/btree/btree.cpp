/*
 * Stores fixed-width rows in a B-tree whose nodes are media chunks and whose header lives in the
 * inode; inner nodes hold real rows, not just copies of keys. Writes and deletes take a write
 * scope, get the header writable and run PathSound before the recursive work in Tree starts.
 * Changes happen at the bottom, and each parent repairs its child on the way back up, by rotation,
 * split or merge. A node may hold nway rows only in the middle of an insertion; at rest it holds
 * fewer. The root keeps its handle when the tree gains or loses a level.
 */
#include "tvr/store/btree.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "store/btree/btree_node.h"
#include "store/media/media.h"
#include "store/space/descriptor.h"
#include "tvr/crash.h"
#include "tvr/result.h"
#include "tvr/store/cursor.h"

namespace tvr::btree {
namespace {

std::atomic<int> g_trace{0};

// The header is read straight from the inode bytes. This view is for reading; changes go through
// inode_rw().
const BTreeHeader* hdr_of(const store::DataSpaceDescriptor* d) {
  return d ? reinterpret_cast<const BTreeHeader*>(d->inode()) : nullptr;
}

// One header field, 0 while the tree has no header.
template <class T>
T header_field(const store::DataSpaceDescriptor* d, T BTreeHeader::*field) {
  const BTreeHeader* h = hdr_of(d);
  return h ? h->*field : T{0};
}

// Descends a valid tree from its root to the row of `key`: true with its node
// and slot, false when the key is not stored (or the tree is not valid).
bool find_row(const store::DataSpaceDescriptor* d, const void* key, BTreeNode& x, uint16_t& i) {
  const BTreeHeader* h = hdr_of(d);
  if (!h || !(h->flags & BTREE_VALID)) return false;
  store::ChunkIo* io = d->m_io;
  x.Set(io, h->root);
  // The depth limit also ends the walk when damaged child handles form a loop.
  for (uint32_t depth = 0; depth < MAX_CURSOR_PATH; ++depth) {
    if (!NodeSound(io, x.Handle(), *h)) return false;  // damage in the file
    // Rows sit on every level, so a match in an inner node ends the search. Otherwise i is the
    // slot where the key would go, and child i covers that gap: with keys 10 and 20, key 15 gives
    // i = 1.
    if (x.Search(key, i)) return true;
    if (x.leaf()) return false;
    x.Set(io, x.child(i));
  }
  return false;
}

// Whether the nodes a write for `key` reads are sound: the path down to the
// key's leaf and, on each level, the siblings beside it that rotations,
// borrows and merges touch. Damage is said once per operation and the
// write is refused before anything changes.
bool PathSound(const store::DataSpaceDescriptor* d, const BTreeHeader& h, const void* key) {
  store::ChunkIo* io = d->m_io;
  uint32_t at = h.root;
  for (uint32_t depth = 0; depth < MAX_CURSOR_PATH; ++depth) {
    if (!NodeSound(io, at, h)) break;
    BTreeNode x(io, at);
    uint16_t i;
    x.Search(key, i);
    if (x.leaf()) return true;
    const uint32_t n = x.n();
    bool ok = true;
    int leaf = -1;
    // Covers children i-1 to i+1, cut off at the ends: i = 0 looks at children 0 and 1, i = n at
    // n-1 and n.
    for (uint32_t k = i > 0 ? i - 1u : 0u; ok && k <= n && k <= i + 1u; ++k) {
      const uint32_t c = x.child(k);
      ok = NodeSound(io, c, h);
      if (ok) {
        const int l = io->Read(c)[NODE_LEAF];
        // Neighbours must be all leaves or all inner nodes, because a rotation or merge moves
        // child handles according to one node's type. -1 means that none has been read yet.
        ok = leaf < 0 || l == leaf;
        leaf = l;
      }
    }
    if (!ok) {
      // The message names the child on the key's path even when the bad node is its sibling.
      at = x.child(i);
      break;
    }
    at = x.child(i);
  }
  std::fprintf(stderr, "** B-tree of inode %u is damaged near node #%u: write refused\n", d->m_inode, at);
  return false;
}

// The context of one tree operation. The writable header pointer stays good
// for the whole operation: node changes never touch the inode's chunk.
struct Tree {
  store::DataSpaceDescriptor* d;
  store::ChunkIo* io;
  // Set by the caller after construction. NewNode, FreeNode and FreeAll go through it, so an
  // operation that changes the tree must set it first; Check leaves it null because it only reads.
  BTreeHeader* hw = nullptr;
  uint32_t chunk_size;
  uint16_t nway, row_width, key_width, half;

  explicit Tree(store::DataSpaceDescriptor* desc, const BTreeHeader& h)
      : d(desc), io(desc->m_io), chunk_size(static_cast<uint32_t>(desc->ChunkSize())),
        nway(h.nway), row_width(h.row_width), key_width(h.key_width),
        // (nway - 1) / 2 keeps a merge of two minimal siblings and their
        // separator below nway for even capacities as well.
        half(static_cast<uint16_t>((h.nway - 1) / 2)) {}

  BTreeNode node(uint32_t h) const { return BTreeNode(io, h); }

  // Running out of space here would leave a change half done, so it is fatal. Callers ask Room()
  // beforehand to refuse the operation while nothing has changed.
  BTreeNode NewNode(bool leaf) {
    uint32_t h = io->Alloc();
    if (!(h != 0)) crash(__FILE__, __LINE__, "handle !=0");
    uint8_t* p = io->Write(h, true);
    if (!p) crash(__FILE__, __LINE__, "handle !=0");
    NodeHead{0, nway, row_width, key_width, static_cast<uint8_t>(leaf ? 1 : 0)}.WriteTo(p);
    hw->allocation += chunk_size;
    BTreeNode n(io, h);
    n.Adopt(p);
    return n;
  }

  // The allocation counts the chunks the tree holds: a chunk that could not
  // be freed is still held.
  void FreeNode(uint32_t h) {
    if (io->Free(h) != 0) return;
    // The counter is unsigned, so it stops at 0 instead of wrapping.
    hw->allocation = hw->allocation >= chunk_size ? hw->allocation - chunk_size : 0;
  }

  // Opens an empty (zeroed) row at i in a node that is not full.
  void OpenRow(BTreeNode& x, uint16_t i) {
    // Moves rows only, not children, so it is for leaves. The node may reach nway rows here; the
    // parent's MakeRoom, or SplitRoot for the root, brings it back below.
    uint16_t n = x.n();
    if (!(n != nway)) crash(__FILE__, __LINE__, "n != nway");
    if (!(n >= i)) crash(__FILE__, __LINE__, "n > iIndex");
    uint8_t* r = x.row_w(i);
    // With n = 5 and i = 2, rows 2 to 4 move to 3 to 5. The ranges overlap, hence memmove.
    std::memmove(r + row_width, r, static_cast<size_t>(n - i) * row_width);
    std::memset(r, 0, row_width);
    x.set_n(static_cast<uint16_t>(n + 1));
  }

  // For leaves only, like OpenRow. The last slot is cleared so that no stale row stays behind the
  // count.
  void RemoveRow(BTreeNode& x, uint16_t i) {
    uint16_t n = x.n();
    if (!(n > i)) crash(__FILE__, __LINE__, "n > iIndex");
    uint8_t* r = x.row_w(i);
    std::memmove(r, r + row_width, static_cast<size_t>(n - i - 1) * row_width);
    std::memset(x.row_w(static_cast<uint16_t>(n - 1)), 0, row_width);
    x.set_n(static_cast<uint16_t>(n - 1));
  }

  // ---- writing rows -------------------------------------------------------

  int Write(BTreeNode& x, const uint8_t* row, int mode, int depth) {
    // Mode 0 inserts, 1 updates, 2 replaces. The result is -1 for an insert whose key exists, 0
    // for an update whose key is missing, 3 for a replace that overwrote a row, 2 for an update in
    // an inner node, and 1 otherwise. The row itself serves as the search key.
    if (depth >= static_cast<int>(MAX_CURSOR_PATH)) crash(__FILE__, __LINE__, "depth < MAX_CURSOR_PATH");
    uint16_t i;
    bool found = x.Search(row, i);
    if (x.leaf()) {
      if (mode == 0 && found) return -1;
      if (mode == 1 && !found) return 0;
      if (!found) OpenRow(x, i);
      std::memcpy(x.row_w(i), row, row_width);
      // An update in a leaf also gives 1, as an insertion does. That is harmless above: the leaf
      // did not grow, so MakeRoom returns at once.
      return (mode == 2 && found) ? 3 : 1;
    }
    if (found) {
      if (mode == 0) return -1;
      std::memcpy(x.row_w(i), row, row_width);
      return mode == 1 ? 2 : 3;
    }
    BTreeNode c = node(x.checked_child(i));
    int rc = Write(c, row, mode, depth + 1);
    if (mode == 0 && !(1 == rc || -1 == rc)) crash(__FILE__, __LINE__, "1 == rc || -1 == rc");
    if (mode == 2 && !(1 == rc || 3 == rc)) crash(__FILE__, __LINE__, "1 == rc || 3 == rc");
    // Only 1 can mean that the child grew; with the other results there is nothing to repair.
    if (rc != 1) return rc;
    // A split below adds a row to x, which may now be full itself. The caller one level up handles
    // that in the same way, and _write handles the root.
    MakeRoom(x, i, c);
    if (!(c.n() < c.nway())) crash(__FILE__, __LINE__, "wi.get().n < wi.get().nway");
    return 1;
  }

  // Separator `sep` of x goes down to the end of its left child l, the first
  // row (and first child) of the right child r goes up in its place.
  void RotateLeft(BTreeNode& x, uint16_t sep, BTreeNode& l, BTreeNode& r, bool inner) {
    // Example: left [1,2], separator 5, right [7,9] become left [1,2,5], separator 7, right [9].
    // The separator has to go down before its slot is overwritten.
    const uint16_t ln = l.n();
    std::memcpy(l.row_w(ln), x.row(sep), row_width);
    // The right node's first subtree lies between the old separator and the row going up, so it
    // belongs after the left node's new last row.
    if (inner) l.set_child(ln + 1u, r.child(0));
    l.set_n(static_cast<uint16_t>(ln + 1));
    std::memcpy(x.row_w(sep), r.row(0), row_width);
    const uint16_t rn = r.n();
    uint8_t* r0 = r.row_w(0);
    std::memmove(r0, r0 + row_width, static_cast<size_t>(rn - 1) * row_width);
    std::memset(r.row_w(rn - 1u), 0, row_width);
    if (inner) {
      uint32_t* rc = r.children_w();
      // The right node had rn + 1 children. The rn that remain move down one slot, and the freed
      // last slot is zeroed.
      std::memmove(rc, rc + 1, static_cast<size_t>(rn) * 4);
      rc[rn] = 0;
    }
    r.set_n(static_cast<uint16_t>(rn - 1));
  }

  // Separator `sep` of x goes down to the front of its right child r, the
  // last row (and last child) of the left child l goes up in its place.
  void RotateRight(BTreeNode& x, uint16_t sep, BTreeNode& l, BTreeNode& r, bool inner) {
    // The right node needs a free slot. MakeRoom tests for one, and Fix passes a right node that
    // is below half.
    const uint16_t rn = r.n();
    uint8_t* r0 = r.row_w(0);
    std::memmove(r0 + row_width, r0, static_cast<size_t>(rn) * row_width);
    std::memcpy(r0, x.row(sep), row_width);
    const uint16_t ln = l.n();
    if (inner) {
      uint32_t* rc = r.children_w();
      std::memmove(rc + 1, rc, static_cast<size_t>(rn + 1) * 4);
      // The left node's last subtree holds keys between its last row and the old separator, so it
      // becomes the first child on the right.
      rc[0] = l.child(ln);
      l.set_child(ln, 0);
    }
    r.set_n(static_cast<uint16_t>(rn + 1));
    std::memcpy(x.row_w(sep), l.row(ln - 1u), row_width);
    std::memset(l.row_w(ln - 1u), 0, row_width);
    l.set_n(static_cast<uint16_t>(ln - 1));
  }

  // Child c = child i of x may have filled up: hand a row to a sibling with
  // room through x, or split it.
  void MakeRoom(BTreeNode& x, uint16_t i, BTreeNode& c) {
    // Called after each insertion below, though most calls find nothing to do. A rotation is tried
    // first because it needs no new node and leaves the row count of x as it is.
    if (c.n() < nway) return;
    if (x.leaf()) crash(__FILE__, __LINE__, "!gt.leaf");
    const bool inner = !c.leaf();
    if (i > 0) {
      BTreeNode l = node(x.checked_child(i - 1));
      uint16_t ln = l.n();
      // The sibling must still be below nway after taking a row: with nway = 8, one holding 6 rows
      // may take another, one holding 7 may not.
      if (ln < nway - 1) {
        RotateLeft(x, static_cast<uint16_t>(i - 1), l, c, inner);
        return;
      }
    }
    if (i < x.n()) {
      BTreeNode r = node(x.checked_child(i + 1));
      uint16_t rn = r.n();
      if (rn < nway - 1) {
        RotateRight(x, i, c, r, inner);
        return;
      }
    }
    Split(x, i, c);
  }

  void Split(BTreeNode& x, uint16_t i, BTreeNode& y) {
    // With nway = 8, t is 3: y keeps rows 0 to 2, row 3 goes up into x, and z gets the 4 rows from
    // 4 to 7.
    const uint16_t t = half;
    const uint16_t xn = x.n();
    const uint32_t orgn = uint32_t{xn} + y.n();
    if (!(i <= xn)) crash(__FILE__, __LINE__, "i <= x.n");
    if (!(xn < nway)) crash(__FILE__, __LINE__, "x.n < nway");
    if (!(y.n() == nway)) crash(__FILE__, __LINE__, "y.n == nway");
    const bool inner = !y.leaf();
    // The new node stands beside y on the same level, so it takes the same leaf type.
    BTreeNode z = NewNode(!inner);
    if (!(y.Handle() != z.Handle())) crash(__FILE__, __LINE__, "ynode.Handle() != znode.Handle()");
    const uint16_t zn = static_cast<uint16_t>(nway - t - 1);
    std::memcpy(z.row_w(0), y.row(t + 1u), static_cast<size_t>(zn) * row_width);
    if (inner) {
      std::memcpy(z.children_w(), y.children_w() + t + 1, static_cast<size_t>(zn + 1) * 4);
    }
    z.set_n(zn);
    // x opens row i for y's middle row, and child i + 1 for z.
    uint8_t* xr = x.row_w(i);
    std::memmove(xr + row_width, xr, static_cast<size_t>(xn - i) * row_width);
    std::memcpy(xr, y.row(t), row_width);
    uint32_t* xc = x.children_w();
    // Child i stays y. Children i+1 to xn move one slot right, which frees i+1 for z, the subtree
    // just after the new separator.
    std::memmove(xc + i + 2, xc + i + 1, static_cast<size_t>(xn - i) * 4);
    xc[i + 1] = z.Handle();
    x.set_n(static_cast<uint16_t>(xn + 1));
    // y keeps rows 0 .. t-1; the rest of its page is cleared.
    std::memset(y.row_w(t), 0, static_cast<size_t>(nway - t) * row_width);
    if (inner) {
      // Equal handles would mean that one subtree hangs under two parents.
      if (!(z.child(0) != y.child(t))) crash(__FILE__, __LINE__, "z.child(0) != y.child(y.n)");
      std::memset(y.children_w() + t + 1, 0, static_cast<size_t>(nway - t) * 4);
    }
    y.set_n(t);
    if (!(x.child(i) == y.Handle())) crash(__FILE__, __LINE__, "x.child(i) == ynode.Handle()");
    if (!(x.child(i + 1u) == z.Handle())) crash(__FILE__, __LINE__, "x.child(i+1) == znode.Handle()");
    // Splitting only moves rows: the total over x, y and z must match the total from before.
    if (!(orgn == uint32_t{x.n()} + y.n() + z.n())) crash(__FILE__, __LINE__, "orgn == newn");
  }

  // The full root is split in place: it keeps its media handle.
  void SplitRoot(BTreeNode& r) {
    // The root has no sibling and no parent to take a row, so the tree grows a level here. With 8
    // rows, 4 go left, row 4 stays as the only root row and 3 go right. The handle in the header
    // needs no change.
    const uint16_t n = r.n();
    const uint16_t m = n / 2;
    const bool inner = !r.leaf();
    BTreeNode l = NewNode(!inner);
    BTreeNode g = NewNode(!inner);
    std::memcpy(l.row_w(0), r.row(0), static_cast<size_t>(m) * row_width);
    const uint16_t gn = static_cast<uint16_t>(n - m - 1);
    std::memcpy(g.row_w(0), r.row(m + 1u), static_cast<size_t>(gn) * row_width);
    if (inner) {
      std::memcpy(l.children_w(), r.children_w(), static_cast<size_t>(m + 1) * 4);
      std::memcpy(g.children_w(), r.children_w() + m + 1, static_cast<size_t>(gn + 1) * 4);
    }
    l.set_n(m);
    g.set_n(gn);
    // The middle row is saved first because the next step clears the page it lies in.
    std::vector<uint8_t> mid(r.row(m), r.row(m) + row_width);
    std::memset(r.row_w(0), 0, static_cast<size_t>(nway) * row_width);
    std::memcpy(r.row_w(0), mid.data(), row_width);
    uint32_t* rc = r.children_w();
    std::memset(rc, 0, static_cast<size_t>(nway + 1) * 4);
    rc[0] = l.Handle();
    rc[1] = g.Handle();
    // The root may have been a leaf until now. The new children took its old type earlier, so the
    // flag can change only after they are made.
    r.set_leaf(false);
    r.set_n(1);
  }

  // ---- deleting rows ------------------------------------------------------

  int Delete(BTreeNode& x, const uint8_t* key, int depth) {
    // Returns 1 when a row was removed and 0 when the key is missing. Each level calls Fix on the
    // child it went into once the removal below is done.
    if (depth >= static_cast<int>(MAX_CURSOR_PATH)) crash(__FILE__, __LINE__, "depth < MAX_CURSOR_PATH");
    uint16_t i;
    bool found = x.Search(key, i);
    if (x.leaf()) {
      if (!found) return 0;
      RemoveRow(x, i);
      uint16_t ii;
      // Keys are unique, so a second match after the removal would mean a broken node.
      if (!(!x.Search(key, ii))) crash(__FILE__, __LINE__, "0 != get().Locate(k, ii)");
      return 1;
    }
    if (!found) {
      uint32_t ch = x.checked_child(i);
      BTreeNode c = node(ch);
      if (!Delete(c, key, depth + 1)) return 0;
      if (!(x.child(i) == ch)) crash(__FILE__, __LINE__, "child(i).handle == fp.handle");
      Fix(x, i);
      return 1;
    }
    // A row in an inner node separates two subtrees and cannot just be taken out. The smallest row
    // of the subtree to its right replaces it: deleting 20 when that subtree starts at 23 puts 23
    // in its place.
    uint32_t ch = x.checked_child(i + 1u);
    BTreeNode c = node(ch);
    std::vector<uint8_t> smallest(row_width);
    DeleteMin(c, smallest.data(), depth + 1);
    // Repairs below may change the contents of c but must not change its handle in x.
    if (!(x.child(i + 1u) == ch)) crash(__FILE__, __LINE__, "n1.handle == child(i + 1).handle");
    std::memcpy(x.row_w(i), smallest.data(), row_width);
    // Runs after row i has been replaced. A rotation or merge may carry that separator down into a
    // child, and the deleted row would go with it.
    Fix(x, static_cast<uint16_t>(i + 1));
    return 1;
  }

  // Follows the first child down to a leaf and copies the row out before removing it. Each level
  // then repairs its child 0, as Delete does.
  void DeleteMin(BTreeNode& x, uint8_t* out, int depth) {
    if (depth >= static_cast<int>(MAX_CURSOR_PATH)) crash(__FILE__, __LINE__, "depth < MAX_CURSOR_PATH");
    if (x.leaf()) {
      if (!(0 < x.n())) crash(__FILE__, __LINE__, "0 < gt.n");
      std::memcpy(out, x.row(0), row_width);
      RemoveRow(x, 0);
      return;
    }
    BTreeNode c = node(x.checked_child(0));
    DeleteMin(c, out, depth + 1);
    Fix(x, 0);
  }

  // Child i of x may have fallen below half: borrow from a sibling (the right
  // one first), else merge with one.
  void Fix(BTreeNode& x, uint16_t i) {
    if (x.leaf()) crash(__FILE__, __LINE__, "!gt.leaf");
    BTreeNode c = node(x.checked_child(i));
    const uint16_t cn = c.n();
    // half is the least fill for a child; with nway = 8 that is 3 rows.
    if (cn >= half) return;
    const bool inner = !c.leaf();
    const uint16_t xn = x.n();
    bool done = false;
    if (i < xn) {
      BTreeNode r = node(x.checked_child(i + 1u));
      const uint16_t rn = r.n();
      // Only a sibling above half may lend, so that it does not fall below the limit itself.
      if (rn > half) {
        RotateLeft(x, i, c, r, inner);
        done = true;
      }
    }
    if (!done && i > 0) {
      BTreeNode l = node(x.checked_child(i - 1u));
      const uint16_t ln = l.n();
      if (ln > half) {
        RotateRight(x, static_cast<uint16_t>(i - 1u), l, c, inner);
        done = true;
      }
    }
    // Merge takes the index of the left node of the pair. Child 2 merges with child 1, so the
    // index is 1; child 0 has no left neighbour and merges with child 1. The chunk of c may be
    // freed here, so c must not be used afterwards.
    if (!done) Merge(x, i > 0 ? static_cast<uint16_t>(i - 1) : uint16_t{0});
    // Checks the whole subtree of x, so a repair costs more the higher it happens.
    if (!(0 < NodeCheck(x.Handle(), 0))) crash(__FILE__, __LINE__, "0 < Check()");
  }

  void Merge(BTreeNode& x, uint16_t j) {
    BTreeNode l = node(x.checked_child(j));
    BTreeNode r = node(x.checked_child(j + 1u));
    if (!(r.leaf() == l.leaf())) crash(__FILE__, __LINE__, "R.leaf == L.leaf");
    const uint16_t ln = l.n(), rn = r.n();
    // From Fix, one node is below half and the other at most half. With nway = 8 that is at most 2
    // + 3 + 1 = 6 rows, separator included.
    if (!(uint32_t{rn} + ln + 1 <= nway)) crash(__FILE__, __LINE__, "Rn + Ln + 1 <= nway");
    const bool inner = !l.leaf();
    const uint16_t xn = x.n();
    if (xn > 1) {
      // The separator comes down between the two halves: [1], 5 and [7,9] become [1,5,7,9]. The
      // first child on the right then follows it at ln + 1.
      std::memcpy(l.row_w(ln), x.row(j), row_width);
      std::memcpy(l.row_w(ln + 1u), r.row(0), static_cast<size_t>(rn) * row_width);
      if (inner) {
        std::memcpy(l.children_w() + ln + 1, r.children_w(), static_cast<size_t>(rn + 1) * 4);
      }
      l.set_n(static_cast<uint16_t>(ln + 1 + rn));
      uint8_t* xr = x.row_w(j);
      std::memmove(xr, xr + row_width, static_cast<size_t>(xn - j - 1) * row_width);
      std::memset(x.row_w(xn - 1u), 0, row_width);
      uint32_t* xc = x.children_w();
      // Drops child j + 1, the emptied right node. With xn = 3 and j = 1, only child 3 moves, to
      // slot 2.
      std::memmove(xc + j + 1, xc + j + 2, static_cast<size_t>(xn - j - 1) * 4);
      xc[xn] = 0;
      x.set_n(static_cast<uint16_t>(xn - 1));
      FreeNode(r.Handle());
      return;
    }
    // x holds one row: it absorbs both children and the tree loses a level,
    // the root keeping its handle.
    const uint32_t lh = l.Handle(), rh = r.Handle();
    // The separator is saved because the left node's rows are about to overwrite it.
    std::vector<uint8_t> sep(x.row(j), x.row(j) + row_width);
    std::vector<uint32_t> kids;
    if (inner) {
      for (uint32_t k = 0; k <= ln; ++k) kids.push_back(l.child(k));
      for (uint32_t k = 0; k <= rn; ++k) kids.push_back(r.child(k));
    }
    std::memcpy(x.row_w(0), l.row(0), static_cast<size_t>(ln) * row_width);
    std::memcpy(x.row_w(ln), sep.data(), row_width);
    std::memcpy(x.row_w(ln + 1u), r.row(0), static_cast<size_t>(rn) * row_width);
    uint32_t* xc = x.children_w();
    std::memset(xc, 0, static_cast<size_t>(nway + 1) * 4);
    if (inner) std::memcpy(xc, kids.data(), kids.size() * 4);
    // x now stands where its children stood, so it takes their type and becomes a leaf when they
    // were leaves.
    x.set_leaf(!inner);
    x.set_n(static_cast<uint16_t>(ln + 1 + rn));
    if (inner) {
      if (!(x.child(ln) == l.child(ln))) crash(__FILE__, __LINE__, "cur.child(Ln) == L.child(Ln)");
      if (!(x.child(ln + 1u) == r.child(0))) crash(__FILE__, __LINE__, "cur.child(Ln + 1) == R.child(0)");
    }
    // Freed last, since the checks above still read both nodes.
    FreeNode(lh);
    FreeNode(rh);
  }

  // ---- structure check ----------------------------------------------------

  // Reads a node for the checker without trusting it: null when the handle
  // or the page is unusable.
  const uint8_t* Peek(uint32_t h) {
    // The handle is tested before it is read. A full node is refused too, so the checker must not
    // run in the middle of an insertion.
    if (h == 0 || h >= io->MaxChunk()) return nullptr;
    const uint8_t* p = io->Read(h);
    if (!p) return nullptr;
    const NodeHead x = NodeHead::Of(p);
    if (x.nway != nway || x.n >= nway) return nullptr;  // at rest n < nway
    return p;
  }
  static uint16_t PN(const uint8_t* p) { return le::Load16(p + NODE_N); }
  static uint32_t PC(const uint8_t* p, uint32_t i) { return le::Load32(p + NodeChildAt(i)); }

  // Checks that all children of a node have one type and one height, going down recursively. Empty
  // nodes bring a warning, not a failure. On success, height tells the caller how deep the subtree
  // is.
  bool StructCheck(uint32_t xh, uint32_t& height, int depth) {
    const uint8_t* x = Peek(xh);
    if (!x || depth >= static_cast<int>(MAX_CURSOR_PATH)) {
      std::printf("#%u contains error\n", xh);
      return false;
    }
    const uint16_t n = PN(x);
    height = 0;
    if (n == 0) std::printf("[W] BT-DRP: #%u is empty it must be drop\n", xh);
    if (x[NODE_LEAF]) return true;
    int expected_leaf = -1;
    bool fail = false, defect = false;
    for (uint32_t k = 0; k <= n; ++k) {
      const uint8_t* c = Peek(PC(x, k));
      if (!c) {
        // The loop goes on after a bad child, so one run reports the others as well.
        fail = defect = true;
        continue;
      }
      if (PN(c) == 0) continue;
      if (expected_leaf < 0) {
        expected_leaf = c[NODE_LEAF];
      } else if (c[NODE_LEAF] != expected_leaf) {
        std::printf("[E] BT-LEAF: #%u : leaf type does not match { leaf=%u, n=%u}\n", PC(x, k),
                    unsigned{c[NODE_LEAF]}, unsigned{PN(c)});
        fail = defect = true;
      }
    }
    int64_t expected_height = -1;
    bool empty_seen = false;
    if (expected_leaf == 1) {
      // A node just above the leaves counts as 0, the same as a leaf. The two cannot be confused,
      // since siblings of different type were already caught by the loop above.
      height = 0;
    } else if (!fail) {
      for (uint32_t k = 0; k <= n; ++k) {
        const uint32_t ch = PC(x, k);
        // Not null here: this loop runs only when the first one could read every child.
        const uint8_t* c = Peek(ch);
        if (PN(c) == 0) {
          std::printf("[W] BT-DRP: #%u is empty it must be drop\n", ch);
          empty_seen = true;
          continue;
        }
        uint32_t h = 0;
        if (!StructCheck(ch, h, depth + 1)) {
          std::printf("[I] BT-BAL: #%u child %u (#%u), stopping analysis because the node is unbalanced \n",
                      xh, k, ch);
          // Sets fail but not defect: the child has printed its own report, so the levels above do
          // not dump themselves as well.
          fail = true;
          break;
        }
        if (expected_height < 0) {
          expected_height = h;
        } else if (h != expected_height) {
          std::printf("[E] BT-HGT: #%u child %u (#%u) balance : { height=%u }\n", xh, k, ch, h);
          fail = defect = true;
        }
      }
      height = expected_height < 0 ? 0 : static_cast<uint32_t>(expected_height) + 1;
    }
    if (defect || empty_seen) {
      if (fail) std::printf("#%u contains error\n", xh);
      std::printf("#%u { child.leaf=%u, child.height=%u, n=%u } \n", xh,
                  expected_leaf < 0 ? 0u : static_cast<unsigned>(expected_leaf),
                  expected_height < 0 ? 0u : static_cast<unsigned>(expected_height), unsigned{n});
      for (uint32_t k = 0; k <= n; ++k) std::printf("\t[%u] = #%u\n", k, PC(x, k));
      std::printf("#%u end of dump\n", xh);
    }
    return !fail;
  }

  // Returns 1 for a sound subtree, 0 otherwise. The header comes from the descriptor, so this also
  // works while hw is null.
  int NodeCheck(uint32_t xh, int depth) {
    const BTreeHeader* th = hdr_of(d);
    if (!th || !NodeSound(io, xh, *th)) {
      std::printf("[E] BT-NODE: #%u is damaged or not of this tree's geometry\n", xh);
      return 0;
    }
    uint32_t height;
    if (!StructCheck(xh, height, depth)) return 0;
    // StructCheck has just read this node successfully, so Peek gives a page.
    const uint8_t* x = Peek(xh);
    if (x[NODE_LEAF]) return 1;
    const uint16_t n = PN(x);
    int ok = 1;
    for (uint32_t k = 0; k <= n; ++k) {
      const uint32_t ch = PC(Peek(xh), k);
      if (!NodeCheck(ch, depth + 1)) ok = 0;
    }
    return ok;
  }

  void FreeAll(uint32_t h, int depth) {
    // A damaged subtree is left where it is: nothing is read through it.
    if (depth >= static_cast<int>(MAX_CURSOR_PATH) || !NodeSound(io, h, *hw)) return;
    BTreeNode x = node(h);
    if (!x.leaf()) {
      const uint16_t n = x.n();
      // Children go first, because their handles are read from this node before its chunk is
      // freed.
      for (uint32_t k = 0; k <= n; ++k) {
        uint32_t ch = BTreeNode(io, h).child(k);
        if (ch == 0 && k == n) continue;
        FreeAll(ch, depth + 1);
      }
    }
    FreeNode(h);
  }
};

}  // namespace

int trace(int level) {
  // -1 only asks for the level; any other value sets it. The level then in force is returned.
  if (level != -1) g_trace.store(level);
  return g_trace.load();
}

uint16_t NodeCapacity(uint32_t chunk_size, uint16_t row_width) {
  return static_cast<uint16_t>(NodeCapacityFor(chunk_size, row_width));
}

void BaseBTree::_bind(store::DataSpaceDescriptor* d, uint16_t kw, uint16_t rw) {
  _rebind(d);
  _prepare(kw, rw);
}

void BaseBTree::_steal(store::DataSpaceDescriptor* d, uint16_t kw, uint16_t rw) {
  _adopt(d);
  _prepare(kw, rw);
}

void BaseBTree::_prepare(uint16_t kw, uint16_t rw) {
  if (!m_dsd) return;
  const BTreeHeader* h = hdr_of(m_dsd);
  if (!h) return;
  const uint32_t cs = static_cast<uint32_t>(m_dsd->ChunkSize());
  const uint16_t w = NodeCapacity(cs, rw);
  // The flag the header should carry: a tree is valid once a row width fits the chunk and a root
  // exists.
  const uint8_t valid = (w != 0 && h->root != 0) ? BTREE_VALID : 0;
  // When everything matches, the header is not taken writable, so opening an existing tree writes
  // nothing.
  if (h->key_width == kw && h->row_width == rw && h->nway == w && (h->flags & BTREE_VALID) == valid) return;
  // A tree stored with other widths (or a damaged header) is not opened:
  // rows of the caller's width would be read and written as rows of another.
  if ((h->key_width && h->key_width != kw) || (h->row_width && h->row_width != rw) || (h->nway && h->nway != w)) {
    std::fprintf(stderr,
                 "** B-tree of inode %u holds rows of %u bytes with keys of %u (%u a node), not rows of %u with keys "
                 "of %u (%u a node): refused\n",
                 m_dsd->m_inode, h->row_width, h->key_width, h->nway, rw, kw, w);
    Close();
    return;
  }
  BTreeHeader* hw = reinterpret_cast<BTreeHeader*>(m_dsd->inode_rw());
  if (!hw) return;
  hw->row_width = rw;
  hw->key_width = kw;
  hw->nway = w;
  hw->flags = static_cast<uint8_t>((hw->flags & ~BTREE_VALID) | ((w != 0 && hw->root != 0) ? BTREE_VALID : 0));
}

// Does nothing to a tree that already has a root, and reports 0 for it. _write calls this while
// holding a write scope of its own.
int32_t BaseBTree::Create() {
  const BTreeHeader* h = hdr_of(m_dsd);
  if (!h) return E_FAIL;
  store::WriteScope scope(m_dsd->m_io->WriteMedia());
  if (!scope) return E_FAIL;
  if (h->nway != 0 && h->root == 0) {
    BTreeHeader* hw = reinterpret_cast<BTreeHeader*>(m_dsd->inode_rw());
    // Asked before NewNode, which crashes when no chunk can be had.
    if (!hw || !m_dsd->m_io->Room(1)) return E_FAIL;
    Tree t(m_dsd, *hw);
    // Needed before NewNode, which adds the new chunk to the header's allocation.
    t.hw = hw;
    BTreeNode root = t.NewNode(true);
    hw->root = root.Handle();
    hw->flags |= BTREE_VALID;
    m_dsd->m_writes.fetch_add(1, std::memory_order_relaxed);
  }
  return IsValid();
}

// Tells only that the node geometry is known; the root may still be missing, which IsValid
// reports.
bool BaseBTree::IsInit() const {
  const BTreeHeader* h = hdr_of(m_dsd);
  return h && h->nway != 0;
}

int32_t BaseBTree::IsValid() const {
  // 0 means valid, so callers compare with 0 instead of using the result as a truth value.
  const BTreeHeader* h = hdr_of(m_dsd);
  return (h && (h->flags & BTREE_VALID)) ? 0 : E_FAIL;
}

uint32_t BaseBTree::Count() const { return header_field(m_dsd, &BTreeHeader::count); }
uint16_t BaseBTree::KeyWidth() const { return header_field(m_dsd, &BTreeHeader::key_width); }
uint16_t BaseBTree::RowWidth() const { return header_field(m_dsd, &BTreeHeader::row_width); }
uint16_t BaseBTree::Nway() const { return header_field(m_dsd, &BTreeHeader::nway); }
uint32_t BaseBTree::Root() const { return header_field(m_dsd, &BTreeHeader::root); }

int BaseBTree::_write(const void* row, int mode) {
  if (!row || !m_dsd) return 0;
  // Admitted, every node this write touches can be written; refused, nothing
  // was (readers are inside a read transaction).
  store::WriteScope scope(m_dsd->m_io->WriteMedia());
  if (!scope) return 0;
  const BTreeHeader* h = hdr_of(m_dsd);
  if (!h) return 0;
  if (!(h->flags & BTREE_VALID)) {
    // An update has nothing to find in a tree without a root. The other modes create the root on
    // first use, provided the geometry is set.
    if (mode == 1 || h->nway == 0) return 0;
    if (Create() != 0) return 0;
  }
  // The header is taken writable first: inside a read transaction nothing
  // can be written and the call fails before touching any node.
  BTreeHeader* hw = reinterpret_cast<BTreeHeader*>(m_dsd->inode_rw());
  if (!hw) return 0;
  if (mode != 1 && hw->nway != 0) {
    // The nodes an insertion may take: a split on every level and two for
    // the root, counted from the rows with nodes at their least fill.
    uint32_t need = 3;
    // With nway = 8 and 100 rows, fan is 4 and the loop passes 100, 25 and 6, so need rises from 3
    // to 6. Asking now lets the write be refused before any node changes.
    const uint32_t fan = hw->nway >= 4 ? hw->nway / 2u : 2u;
    for (uint64_t c = hw->count; c >= fan; c /= fan) ++need;
    if (!m_dsd->m_io->Room(need)) return 0;
  }
  if (!PathSound(m_dsd, *hw, row)) return 0;
  Tree t(m_dsd, *hw);
  t.hw = hw;
  m_dsd->m_writes.fetch_add(1, std::memory_order_relaxed);
  BTreeNode root = t.node(hw->root);
  int rc = t.Write(root, static_cast<const uint8_t*>(row), mode, 0);
  // The root has no parent that could call MakeRoom for it, so a full one is split here.
  if (rc == 1 && root.n() == t.nway) t.SplitRoot(root);
  switch (mode) {
    case 0:
      if (!(2 != rc)) crash(__FILE__, __LINE__, "2 != rcInsert");
      if (!(3 != rc)) crash(__FILE__, __LINE__, "3 != rcInsert");
      // -1, an existing key, becomes 0 for the caller, and the counters stay as they are.
      if (rc != 1) return 0;
      hw->count += 1;
      hw->size += t.row_width;
      return 1;
    case 1:
      // 0 when the key is missing, 1 or 2 when the row was changed, depending on its level. The
      // row count does not change.
      return rc;
    default:
      if (!(2 != rc)) crash(__FILE__, __LINE__, "2 != rcReplace");
      if (!(-1 != rc)) crash(__FILE__, __LINE__, "-1 != rcReplace");
      if (!(1 == rc || 3 == rc)) crash(__FILE__, __LINE__, "1 == rcReplace || 3 == rcReplace");
      // Only a new row counts; 3 means that a stored one was overwritten.
      if (rc == 1) {
        hw->count += 1;
        hw->size += t.row_width;
      }
      return 1;
  }
}

int BaseBTree::_Insert(const void* row) { return _write(row, 0); }
int BaseBTree::_Update(const void* row) { return _write(row, 1); }
int BaseBTree::_Replace(const void* row) { return _write(row, 2); }

int BaseBTree::_Delete(const void* key) {
  if (!key || !m_dsd) return 0;
  store::WriteScope scope(m_dsd->m_io->WriteMedia());
  if (!scope) return 0;
  const BTreeHeader* h = hdr_of(m_dsd);
  if (!h || !(h->flags & BTREE_VALID)) return 0;
  // Looked up first, so a missing key leaves the header and the write counter alone.
  if (!_Exists(key)) return 0;
  BTreeHeader* hw = reinterpret_cast<BTreeHeader*>(m_dsd->inode_rw());
  if (!hw || !PathSound(m_dsd, *hw, key)) return 0;
  Tree t(m_dsd, *hw);
  t.hw = hw;
  m_dsd->m_writes.fetch_add(1, std::memory_order_relaxed);
  BTreeNode root = t.node(hw->root);
  if (!t.Delete(root, static_cast<const uint8_t*>(key), 0)) return 0;
  hw->count -= 1;
  hw->size = hw->size >= t.row_width ? hw->size - t.row_width : hw->size;
  return 1;
}

bool BaseBTree::_Exists(const void* key) const {
  if (!key || !m_dsd) return false;
  BTreeNode x;
  uint16_t i;
  return find_row(m_dsd, key, x, i);
}

// The buffer brings the key in and takes the row out, so it must have room for a whole row. It is
// unchanged when the key is not found.
bool BaseBTree::_Locate(void* buffer) const {
  if (!buffer || !m_dsd) return false;
  BTreeNode x;
  uint16_t i;
  if (!find_row(m_dsd, buffer, x, i)) return false;
  std::memcpy(buffer, x.row(i), x.row_width());
  return true;
}

int BaseBTree::_Locate(const void* key, Cursor& cursor) const {
  // Reset first, so that a failed call does not leave the cursor at an old position. 2 stands for
  // a null key or an invalid tree; otherwise the result is that of Seek.
  cursor = Iterator();
  if (!key || IsValid() != 0) return 2;
  return static_cast<int>(cursor.Seek(key, KeyWidth()));
}

Cursor BaseBTree::Iterator() const { return m_dsd ? Cursor(m_dsd) : Cursor(); }

// Prints what it finds and returns 1 for a sound tree. A tree without a root gives 0, as damage
// does.
int BaseBTree::Check() {
  const BTreeHeader* h = hdr_of(m_dsd);
  if (!h || !(h->flags & BTREE_VALID)) return 0;
  Tree t(m_dsd, *h);
  return t.NodeCheck(h->root, 0);
}

void BaseBTree::RemoveAll() {
  const BTreeHeader* h = hdr_of(m_dsd);
  if (!h || !(h->flags & BTREE_VALID)) return;
  store::WriteScope scope(m_dsd->m_io->WriteMedia());
  if (!scope) return;
  BTreeHeader* hw = reinterpret_cast<BTreeHeader*>(m_dsd->inode_rw());
  if (!hw) return;
  Tree t(m_dsd, *hw);
  t.hw = hw;
  m_dsd->m_writes.fetch_add(1, std::memory_order_relaxed);
  // Has to run before the root is cleared, since it starts from that handle. FreeNode lowers the
  // allocation along the way.
  t.FreeAll(hw->root, 0);
  hw->root = 0;
  hw->count = 0;
  // The widths and nway stay in the header, so the next insertion can create a new root.
  hw->flags &= static_cast<uint8_t>(~BTREE_VALID);
  hw->size = 0;
}

int32_t BaseBTree::Drop() {
  // Freeing the nodes needs the descriptor, so it comes before Close.
  RemoveAll();
  Close();
  return 0;
}

}  // namespace tvr::btree
