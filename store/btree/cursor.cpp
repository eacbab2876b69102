#include "tvr/store/cursor.h"

#include <cstring>

#include "store/btree/btree_node.h"
#include "store/space/descriptor.h"
#include "tvr/crash.h"
#include "tvr/result.h"

namespace tvr::btree {

struct CursorLevel {
  uint32_t handle;
  uint16_t pos;
};

// Paths hold media handles, not page pointers: pages are looked up again on
// every move, so copy-on-write and commits never leave a cursor reading a
// stale copy. Any write to the tree makes the cursor unpositioned.
struct CursorBody {
  store::DataSpaceDescriptor* d = nullptr;
  uint16_t slot = 0xFFFF;
  uint16_t depth = 0;
  uint16_t cref = 1;
  // For an inner node on top: 1 when the gap lies just before row pos, 0 when
  // just before child pos.
  uint8_t before_row = 0;
  uint64_t stamp = 0;
  // The store's rollback generation when placed: a rollback may free every
  // node of the path.
  uint32_t generation = 0;
  CursorLevel path[MAX_CURSOR_PATH];

  store::ChunkIo* io() const { return d->m_io; }
  const BTreeHeader* hdr() const { return reinterpret_cast<const BTreeHeader*>(d->inode()); }

  void Clear() {
    for (uint16_t i = 0; i < depth; ++i) path[i] = CursorLevel{0, 0xFFFF};
    depth = 0;
    slot = 0xFFFF;
    before_row = 0;
  }
  bool Live() {
    if (stamp != d->m_writes.load(std::memory_order_relaxed) || generation != io()->Generation()) {
      Clear();
      return false;
    }
    return true;
  }
  void Start() {
    Clear();
    stamp = d->m_writes.load(std::memory_order_relaxed);
    generation = io()->Generation();
  }
  void Push(uint32_t h, uint16_t pos) {
    if (!(depth < MAX_CURSOR_PATH)) crash(__FILE__, __LINE__, "depth < MAX_CURSOR_PATH");
    if (!(INVALID_HANDLE != h)) crash(__FILE__, __LINE__, "INVALID_HANDLE != x.Handle()");
    path[depth++] = CursorLevel{h, pos};
  }
  CursorLevel& Top() {
    if (!(0 != depth)) crash(__FILE__, __LINE__, "0 != depth");
    return path[depth - 1];
  }
  void Pop() {
    if (!(0 != depth)) crash(__FILE__, __LINE__, "0 != depth");
    --depth;
    path[depth] = CursorLevel{0, 0xFFFF};
  }
  // Whether Next or Previous may move: the tree is unchanged since the cursor
  // was placed, it stands somewhere and has not run off an end (which
  // clears it).
  bool CanStep() {
    if (!Live() || depth == 0 || !HasRows()) return false;
    if (Top().pos == 0xFFFF) {
      Clear();
      return false;
    }
    return true;
  }
  // After the top leaf is used up: pops to the first ancestor with a
  // separator left at its position and puts the cursor on it; false (at the
  // end) when no ancestor has one.
  bool ClimbToSeparator() {
    Pop();
    while (depth > 0) {
      CursorLevel& t = Top();
      if (t.pos < Node(t.handle).n()) {
        slot = t.pos;
        return true;
      }
      Pop();
    }
    slot = 0xFFFF;
    return false;
  }
  BTreeNode Node(uint32_t h) const { return BTreeNode(io(), h); }
  // A node about to be entered is sound (see NodeSound); a damaged one ends
  // the walk as if the tree ended there.
  bool Sound(uint32_t h) {
    const BTreeHeader* t = hdr();
    if (t && NodeSound(io(), h, *t) && depth < MAX_CURSOR_PATH) return true;
    Clear();
    return false;
  }
  bool HasRows() {
    const BTreeHeader* h = hdr();
    return h && (h->flags & BTREE_VALID) && h->count > 0;
  }
};

Cursor::Cursor(store::DataSpaceDescriptor* d) {
  if (!d) return;
  m_body = new CursorBody;
  m_body->d = d;
  d->AddRef();
}

Cursor::Cursor(const Cursor& other) : m_body(other.m_body) {
  if (m_body) {
    ++m_body->cref;
    if (!(0 != m_body->cref)) crash(__FILE__, __LINE__, "0 != cref");
  }
}

Cursor::Cursor(Cursor&& other) noexcept : m_body(other.m_body) { other.m_body = nullptr; }

Cursor& Cursor::operator=(const Cursor& other) {
  if (m_body == other.m_body) return *this;
  Cursor copy(other);
  std::swap(m_body, copy.m_body);
  return *this;
}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    Cursor gone(std::move(*this));
    m_body = other.m_body;
    other.m_body = nullptr;
  }
  return *this;
}

Cursor::~Cursor() {
  if (!m_body) return;
  if (--m_body->cref == 0) {
    m_body->Clear();
    m_body->d->Release();
    delete m_body;
  }
  m_body = nullptr;
}

int Cursor::Min() {
  if (!m_body) return E_FAIL;
  CursorBody& b = *m_body;
  b.Start();
  if (!b.HasRows()) return 0;
  uint32_t h = b.hdr()->root;
  for (;;) {
    if (!b.Sound(h)) return 0;
    b.Push(h, 0);
    BTreeNode x = b.Node(h);
    if (x.leaf()) break;
    h = x.child(0);
  }
  b.slot = 0;
  b.Top().pos = 1;
  return 1;
}

int Cursor::Max() {
  if (!m_body) return E_FAIL;
  CursorBody& b = *m_body;
  b.Start();
  if (!b.HasRows()) return 0;
  uint32_t h = b.hdr()->root;
  for (;;) {
    if (!b.Sound(h)) return 0;
    BTreeNode x = b.Node(h);
    const uint16_t n = x.n();
    b.Push(h, n);
    if (x.leaf()) {
      if (n == 0) {
        b.Clear();
        return 0;
      }
      b.slot = static_cast<uint16_t>(n - 1);
      b.Top().pos = static_cast<uint16_t>(n - 1);
      return 1;
    }
    h = x.child(n);
  }
}

long Cursor::Seek(const void* key, uint16_t) const {
  if (!m_body) return E_FAIL;
  CursorBody& b = *m_body;
  b.Start();
  if (!key || !b.HasRows()) return 0;
  uint32_t h = b.hdr()->root;
  for (;;) {
    if (!b.Sound(h)) return 0;
    BTreeNode x = b.Node(h);
    uint16_t i;
    const bool found = x.Search(key, i);
    b.Push(h, i);
    if (found) {
      b.slot = i;
      b.before_row = 1;
      return 0;
    }
    if (!x.leaf()) {
      h = x.child(i);
      continue;
    }
    if (i < x.n()) {
      b.slot = i;
      return 1;
    }
    // Past the end of this leaf: the next row is the separator above the
    // first ancestor whose child index is not its last.
    if (!b.ClimbToSeparator()) return 0;
    b.before_row = 1;
    return 1;
  }
}

int Cursor::Next() {
  if (!m_body) return 0;
  CursorBody& b = *m_body;
  if (!b.CanStep()) return 0;
  {
    CursorLevel& t = b.Top();
    BTreeNode x = b.Node(t.handle);
    if (!x.leaf()) {
      if (b.before_row) {
        b.slot = t.pos;
        t.pos = static_cast<uint16_t>(t.pos + 1);
        b.before_row = 0;
        return 1;
      }
      uint32_t h = x.child(t.pos);
      for (;;) {
        if (!b.Sound(h)) return 0;
        b.Push(h, 0);
        BTreeNode c = b.Node(h);
        if (c.leaf()) break;
        h = c.child(0);
      }
    }
  }
  CursorLevel& leaf = b.Top();
  BTreeNode l = b.Node(leaf.handle);
  if (leaf.pos < l.n()) {
    b.slot = leaf.pos;
    leaf.pos = static_cast<uint16_t>(leaf.pos + 1);
    return 1;
  }
  if (!b.ClimbToSeparator()) return 0;
  CursorLevel& t = b.Top();
  t.pos = static_cast<uint16_t>(t.pos + 1);
  b.before_row = 0;
  return 1;
}

int Cursor::Previous() {
  if (!m_body) return 0;
  CursorBody& b = *m_body;
  if (!b.CanStep()) return 0;
  bool pop = false;
  {
    CursorLevel& t = b.Top();
    BTreeNode x = b.Node(t.handle);
    if (!x.leaf()) {
      if (!b.before_row) {
        if (t.pos > 0) {
          t.pos = static_cast<uint16_t>(t.pos - 1);
          b.slot = t.pos;
          b.before_row = 1;
          return 1;
        }
        pop = true;
      } else {
        uint32_t h = x.child(t.pos);
        for (;;) {
          if (!b.Sound(h)) return 0;
          BTreeNode c = b.Node(h);
          const uint16_t n = c.n();
          b.Push(h, n);
          if (c.leaf()) break;
          h = c.child(n);
        }
      }
    }
  }
  if (!pop) {
    CursorLevel& leaf = b.Top();
    if (leaf.pos > 0) {
      leaf.pos = static_cast<uint16_t>(leaf.pos - 1);
      b.slot = leaf.pos;
      return 1;
    }
  }
  b.Pop();
  while (b.depth > 0) {
    CursorLevel& t = b.Top();
    if (t.pos > 0) {
      t.pos = static_cast<uint16_t>(t.pos - 1);
      b.slot = t.pos;
      b.before_row = 1;
      return 1;
    }
    b.Pop();
  }
  b.slot = 0xFFFF;
  return 0;
}

const char* Cursor::Data() const {
  if (!m_body) return nullptr;
  CursorBody& b = *m_body;
  if (!b.Live() || b.depth == 0 || b.slot == 0xFFFF) return nullptr;
  BTreeNode x = b.Node(b.Top().handle);
  if (b.slot >= x.n()) return nullptr;
  return reinterpret_cast<const char*>(x.row(b.slot));
}

int Cursor::IsValid() const {
  if (!m_body) return 0;
  CursorBody& b = *m_body;
  if (!b.Live() || b.depth == 0 || b.slot == 0xFFFF || !b.HasRows()) return 0;
  return 1;
}

}  // namespace tvr::btree
