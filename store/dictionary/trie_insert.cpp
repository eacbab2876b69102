// Insertion into the term trie: the walk, edge splits, bud conversion, node
// growth from kind to kind, long keys kept as a prefix plus a hash.
//
// The insertion first probes the trie read-only (under the dictionary's
// shared lock); only an absent key upgrades the lock, reserves the term's
// slot, and then walks again writing. Nodes are addressed by unit index and
// re-read after every allocation, so no pointer outlives a write.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/limited_message.h"
#include "base/le.h"
#include "store/dictionary/buddy.h"
#include "store/dictionary/dictionary_internal.h"
#include "store/dictionary/trie.h"
#include "store/dictionary/trie_internal.h"
#include "store/dictionary/trie_memo.h"
#include "store/media/media.h"
#include "tvr/result.h"
#include "tvr/store/dictionary.h"

namespace tvr::trie {

namespace {


// Where the rest of the key attaches. A node is named by unit alone, as in Pos{leaf}; a bud has no
// node of its own, so it is named by the parent and label whose link slot holds it.
struct Pos {
  uint32_t unit = 0;  // the node; 0 for a bud
  bool bud = false;
  uint32_t parent = 0;  // a bud's parent node
  uint8_t label = 0;
  uint32_t id = 0;  // a bud's id
};

struct Pair {
  uint8_t label;
  uint32_t link;
};

// Serves one insertion: Run walks the key while m_p counts the bytes already placed, and the
// helpers write nodes under the current Pos. R and W check the unit and crash on a null address,
// so their callers use the result unchecked. A pointer taken before Alloc is fetched again
// afterwards.
class Builder {
 public:
  // ds: the trie's space, or a memo over it.
  Builder(Trie& t, store::SpaceAccess& ds, AddContext& ctx, const Blob& key)
      : m_t(t), m_ds(ds), m_a{ds, t}, m_ctx(ctx), m_key(key.data), m_len(key.size), m_blob(key) {}

  void Run();

 private:
  const Node* R(uint32_t u) const { return m_a.nodeOrCrash(u); }
  Node* W(uint32_t u) {
    uint8_t* p = u ? m_ds.GetW(uint64_t(u) << 4) : nullptr;
    if (!p) m_t.crash(__FILE__, __LINE__, "NULL != node");
    return reinterpret_cast<Node*>(p);
  }
  uint8_t* BW(uint32_t b) { return reinterpret_cast<uint8_t*>(W(b)); }

  uint32_t Alloc(uint32_t size);
  void Release(uint32_t unit, uint32_t size);
  uint32_t NewLeaf(const uint8_t* bytes, unsigned n, uint32_t id, uint32_t hash);
  uint8_t* LinkSlotW(uint32_t u, uint8_t c);
  std::vector<Pair> Pairs(uint32_t u);
  uint32_t AddLink(uint32_t u, uint8_t c, uint32_t link, uint32_t pos);
  void SetPairs(uint32_t u, unsigned kind, const std::vector<Pair>& pairs, bool reuse);
  void Insert256(uint32_t u, uint8_t c, uint32_t link, uint32_t pos);
  uint32_t Split(uint32_t u, unsigned i);
  uint32_t ConvertBud(const Pos& bud);
  void AddChildByte(Pos& ap, uint8_t c, uint32_t pos);
  void AddBud(Pos& ap, uint8_t c, uint32_t id, uint32_t pos);
  Pos Terminal(uint32_t u, const uint8_t* b, unsigned n, uint32_t id, uint32_t pos);
  void AppendTail(Pos& ap, uint32_t id);
  void BringTermIn(uint32_t u, const Blob& term, uint32_t from, uint32_t id, uint32_t hash);
  void Restore(Pos& ap, const Blob& term, uint32_t agree);

  Trie& m_t;
  store::SpaceAccess& m_ds;
  Access m_a;
  AddContext& m_ctx;
  const uint8_t* m_key;
  uint32_t m_len;
  const Blob& m_blob;
  // Number of key bytes consumed so far, which is also the index of the next byte to place.
  uint32_t m_p = 0;
  // First unit of the page that allocations come from; meaningful once m_have_page is set, so the
  // pool table is consulted just once per insertion unless the page runs out.
  uint32_t m_page = 0;
  bool m_have_page = false;
};

// Returns the unit index of a block of size bytes. The first call picks a page, later calls stay
// on it, and a page that cannot serve the request is replaced by a grown one, which is also
// recorded in the pool table for later insertions.
uint32_t Builder::Alloc(uint32_t size) {
  uint32_t pools = m_t.rhead().pools;
  if (!m_have_page) {
    // Pool 0 receives every node; the table entry names its current page.
    const uint8_t* table = m_ds.GetR(uint64_t(pools) << 4);
    if (!table) m_t.crash(__FILE__, __LINE__, "NULL != _pools");
    uint32_t page = le::Load32(table);
    const alloc::Buddy* b = page ? reinterpret_cast<const alloc::Buddy*>(m_ds.GetR(uint64_t(page) << 4)) : nullptr;
    // The largest free block must cover the request: with free_size() 2 it is 16 << 2 = 64 bytes,
    // enough for a 64-byte link block but not for a 128-byte dispatch, which would grow a page.
    if (b && b->IsValid() && b->free_list() != 0 && (16u << b->free_size()) >= size) {
      m_page = page;
    } else {
      m_page = m_t.Grow();
      le::Store32(m_ds.GetW(uint64_t(pools) << 4), m_page);
    }
    m_have_page = true;
  }
  alloc::Buddy* b = reinterpret_cast<alloc::Buddy*>(m_ds.GetW(uint64_t(m_page) << 4));
  void* blk = b->Alloc(size);
  if (!blk) {
    m_page = m_t.Grow();
    le::Store32(m_ds.GetW(uint64_t(pools) << 4), m_page);
    b = reinterpret_cast<alloc::Buddy*>(m_ds.GetW(uint64_t(m_page) << 4));
    blk = b->Alloc(size);
    if (!blk) m_t.crash(__FILE__, __LINE__, "NULL != tmp");
  }
  // Slot 0 of a page is its buddy header, so a block can never lie there; the sum below is a unit
  // index because m_page is the page's first unit.
  uint32_t slot = alloc::offset(*b, blk);
  if (slot == 0) m_t.crash(__FILE__, __LINE__, "0 != offset");
  return m_page + slot;
}

// A page has 256 units, so the upper bits of the unit name the page and the low 8 bits the place
// in it: unit 0x312 lies on the page at 0x300, 0x12 * 16 = 288 bytes in. The size must be the one
// the block was allocated with.
void Builder::Release(uint32_t unit, uint32_t size) {
  alloc::Buddy* b = reinterpret_cast<alloc::Buddy*>(m_ds.GetW(uint64_t(unit & ~255u) << 4));
  if (!b) m_t.crash(__FILE__, __LINE__, "NULL != block");
  uint8_t* blk = reinterpret_cast<uint8_t*>(b) + (uint64_t(unit & 255) << 4);
  std::memset(blk, 0xAE, size);
  if (!b->IsValid()) m_t.crash(__FILE__, __LINE__, "buddy.IsValid()");
  b->Free(blk, size);
}

// n must be at most 6. id 0 means that no key ends here, and hash 0 that the leaf holds its bytes
// in full. The source bytes must lie outside the trie space, since Alloc runs before they are
// copied.
uint32_t Builder::NewLeaf(const uint8_t* bytes, unsigned n, uint32_t id, uint32_t hash) {
  uint32_t u = Alloc(16);
  Node* l = W(u);
  l->id = id;
  l->link = hash;
  l->kind_count = 0;
  l->set_kind(LEAF_T);
  l->set_count(n);
  l->low = 0;
  std::memset(l->bytes, 0, 6);
  std::memcpy(l->bytes, bytes, n);
  return u;
}

// Finds the four stored bytes that hold the link for label c, so that a link can be replaced in
// place; null when the node has no such child. ConvertBud uses it to swap a bud for a leaf.
uint8_t* Builder::LinkSlotW(uint32_t u, uint8_t c) {
  Node* n = W(u);
  switch (n->kind()) {
    case CHAIN_T:
      return c == n->low ? reinterpret_cast<uint8_t*>(&n->link) : nullptr;
    case BINARY_T:
      // A binary node keeps its first child in low and link, the second label in bytes[1] and the
      // second link in bytes[2..5]. bytes[0] stays the node's own key byte.
      if (c == n->low) return reinterpret_cast<uint8_t*>(&n->link);
      return c == n->bytes[1] ? &n->bytes[2] : nullptr;
    case NWAY3_T:
    case NWAY4_T:
      for (unsigned i = 0; i < n->kind(); ++i)
        if (n->bytes[2 + i] == c) return BW(n->link) + 4 * i;
      return nullptr;
    case NWAY5_T:
    case NWAY6_T:
    case NWAY12_T: {
      unsigned cnt = n->kind() == NWAY12_T ? n->bytes[1] : n->kind();
      uint8_t* b = BW(n->link);
      // The labels open the block and the links follow at byte 8, or at byte 16 for the 12-way
      // kind, whose child count is kept in bytes[1].
      for (unsigned i = 0; i < cnt && i < 12; ++i)
        if (b[i] == c) return b + (n->kind() == NWAY12_T ? 16 : 8) + 4 * i;
      return nullptr;
    }
    case NWAY16_T:
      // The 16-way kind covers labels sharing one high nibble, held in low; the low nibble indexes
      // the links directly and the mask tells which are in use.
      if ((n->low & 0xF0) != (c & 0xF0) || !((n->mask() >> (c & 15)) & 1)) return nullptr;
      return BW(n->link) + 4 * (c & 15);
    case INTERLEAVED_T: {
      // Two-step dispatch: label 0x6B takes the 8-byte entry 6 at byte 48, tests bit 11 of its
      // mask, then reads link 11 at byte 44 of the 64-byte block the entry points to.
      unsigned s = c >> 4;
      if (!((n->mask() >> s) & 1)) return nullptr;
      uint8_t* d = BW(n->link) + 8 * s;
      if (!((le::Load16(d) >> (c & 15)) & 1)) return nullptr;
      return BW(le::Load32(d + 4)) + 4 * (c & 15);
    }
    default:
      return nullptr;
  }
}

// Copies the children out of the node, leaving out empty positions. The copy lets AddLink and
// SetPairs clear or replace the block without losing links.
std::vector<Pair> Builder::Pairs(uint32_t u) {
  const Node* n = R(u);
  std::vector<Pair> out;
  uint32_t total = m_a.positions(n);
  for (uint32_t k = 0; k < total; ++k) {
    Pair pr;
    if (m_a.at(u, n, k, pr.label, pr.link) && pr.link) out.push_back(pr);
  }
  return out;
}

// Writes the children of a node of kind 3..8 into a fresh (or, with reuse,
// its current) block; releases the block of the former kind.
void Builder::SetPairs(uint32_t u, unsigned kind, const std::vector<Pair>& pairs, bool reuse) {
  // reuse is valid only when both kinds have the same block size, as from 3 to 4 (16 bytes), 5 to
  // 6 (32) or 12 to 12 (64). The block is zeroed before the pairs are written, so the pairs must
  // have been collected beforehand. The node's id and byte count are left as they are.
  const Node* old = R(u);
  unsigned oldKind = old->kind();
  uint32_t oldBlock = blockSize(oldKind) ? old->link : 0;
  uint32_t size = blockSize(kind);
  uint32_t blk = reuse ? oldBlock : Alloc(size);
  uint8_t* b = BW(blk);
  std::memset(b, 0, size);
  Node* n = W(u);
  uint8_t held = n->bytes[0];
  std::memset(n->bytes + 1, 0, 5);
  n->bytes[0] = held;
  n->set_kind(kind);
  n->link = blk;
  switch (kind) {
    case NWAY3_T:
    case NWAY4_T:
      for (size_t i = 0; i < pairs.size(); ++i) {
        n->bytes[2 + i] = pairs[i].label;
        le::Store32(b + 4 * i, pairs[i].link);
      }
      n->low = pairs[0].label;
      break;
    case NWAY5_T:
    case NWAY6_T:
    case NWAY12_T: {
      unsigned base = kind == NWAY12_T ? 16 : 8;
      for (size_t i = 0; i < pairs.size(); ++i) {
        b[i] = pairs[i].label;
        le::Store32(b + base + 4 * i, pairs[i].link);
      }
      if (kind == NWAY12_T) n->bytes[1] = static_cast<uint8_t>(pairs.size());
      n->low = pairs[0].label;
      break;
    }
    case NWAY16_T: {
      uint16_t mask = 0;
      for (const Pair& pr : pairs) {
        le::Store32(b + 4 * (pr.label & 15), pr.link);
        mask = static_cast<uint16_t>(mask | (1u << (pr.label & 15)));
      }
      // Here low is the shared high nibble and not the smallest label: labels 0x63 to 0x6F give
      // low 0x60, and label 0x63 sets mask bit 3.
      n->low = pairs[0].label & 0xF0;
      n->set_mask(mask);
      break;
    }
    default:
      m_t.crash(__FILE__, __LINE__, "kind with a block");
  }
  // The old block is released last, once the node already links to the new one. A binary node has
  // no block, so oldBlock is 0 and nothing is freed.
  if (!reuse && oldBlock) Release(oldBlock, blockSize(oldKind));
}

// Puts link under label c of an interleaved node. The high nibble picks a dispatch entry, the low
// nibble a link in that entry's block, which is created for the first label of its nibble. A label
// already present is treated as corruption.
void Builder::Insert256(uint32_t u, uint8_t c, uint32_t link, uint32_t pos) {
  unsigned s = c >> 4, bit = c & 15;
  uint32_t d = R(u)->link;
  uint8_t* disp = BW(d) + 8 * s;
  if ((le::Load16(disp) >> bit) & 1) {
    std::string text = "-- corrupted interleaved " + Pretty(m_key, m_len) + "@" + std::to_string(pos) + "\n" +
                       NodeLine(m_a, u, nullptr, 0);
    std::fputs(text.c_str(), stderr);
    m_t.crash(__FILE__, __LINE__, "0 == (disp->slots[slot].mask & (1 << (bit)))");
  }
  uint32_t sub = le::Load32(disp + 4);
  if (!sub) {
    sub = Alloc(64);
    le::Store32(BW(d) + 8 * s + 4, sub);
  }
  uint8_t* sb = BW(sub);
  if (le::Load32(sb + 4 * bit) != 0) m_t.crash(__FILE__, __LINE__, "old == 0");
  le::Store32(sb + 4 * bit, link);
  // The dispatch address is taken again because the Alloc above may have run since it was first
  // read.
  disp = BW(d) + 8 * s;
  le::Store16(disp, static_cast<uint16_t>(le::Load16(disp) | (1u << bit)));
  Node* n = W(u);
  n->set_mask(static_cast<uint16_t>(n->mask() | (1u << s)));
  // low is a lower bound of the labels; after a 16-way node was converted it can be a nibble base
  // such as 0x60 that is not itself a label.
  if (c < n->low) n->low = c;
  // Reads the child back through the lookup path, so that a mismatch between the written layout
  // and what searches expect stops here.
  if (m_a.child(u, R(u), c) != link)
    m_t.crash(__FILE__, __LINE__, "iNodeIndex == (Nav::down::apply<INTERLEAVED_T>(*this, c))");
}

// Adds the child link under label c; the node that took it (a chain holding
// several bytes is split first, and its last byte's node takes the child).
uint32_t Builder::AddLink(uint32_t u, uint8_t c, uint32_t link, uint32_t pos) {
  const Node* n = R(u);
  switch (n->kind()) {
    case LEAF_T: {
      // The link word of a leaf is its hash, and a chain needs the same word for its child. A
      // hashed leaf must therefore have been expanded by Restore or BringTermIn first.
      if (n->link) m_t.crash(__FILE__, __LINE__, "!node->hash()");
      if (n->count() > MAX_COUNT_LEAF_OR_CHAIN)
        m_t.crash(__FILE__, __LINE__, "node->count() <= MAX_COUNT_LEAF_OR_CHAIN");
      Node* w = W(u);
      w->set_kind(CHAIN_T);
      w->link = link;
      w->low = c;
      return u;
    }
    case CHAIN_T: {
      // The wider kinds use bytes[1] onwards for labels, masks or links, so the node may keep just
      // one key byte. A chain "abc" is split at 2: the old unit keeps "ab", and the new node with
      // "c" and the former child becomes the one that takes c.
      if (n->count() > 1) {
        u = Split(u, n->count() - 1);
        n = R(u);
      }
      if (c == n->low) {
        std::string text = "Append will crash when appending " + HexByte(c) + "into " + NodeLine(m_a, u, nullptr, 0) +
                           Pretty(m_key, m_len) + "\n" + std::string(pos, ' ') + "^ here\n";
        std::fputs(text.c_str(), stderr);
        m_t.crash(__FILE__, __LINE__, "c != chain label");
      }
      // Beyond the third key byte a second child makes a binary node; at positions 0 to 2 the node
      // goes straight to the 256-way form and skips the steps between.
      if (pos > 2) {
        Node* w = W(u);
        uint8_t ol = w->low;
        uint32_t olink = w->link;
        w->set_kind(BINARY_T);
        // The smaller label goes to low. The old label and link were saved first because this
        // overwrites both.
        if (c <= ol) {
          w->low = c;
          w->link = link;
          w->bytes[1] = ol;
          w->set_link2(olink);
        } else {
          w->bytes[1] = c;
          w->set_link2(link);
        }
        return u;
      }
      uint8_t ol = n->low;
      uint32_t olink = n->link;
      uint32_t d = Alloc(128);
      Node* w = W(u);
      w->set_kind(INTERLEAVED_T);
      w->link = d;
      w->low = ol;
      std::memset(w->bytes + 1, 0, 5);
      Insert256(u, ol, olink, pos);
      Insert256(u, c, link, pos);
      return u;
    }
    case INTERLEAVED_T:
      Insert256(u, c, link, pos);
      return u;
    case NWAY16_T: {
      uint8_t low = n->low;
      // True when c has the node's high nibble. With low 0x60, label 0x6B gives 0x6F ^ 0x60 = 15
      // and fits; 0x71 gives 0x71 ^ 0x60 = 17 and 0x5F gives 0x6F ^ 0x5F = 48, so both need the
      // dispatch form.
      if ((std::max<unsigned>(low + 15u, c) ^ std::min<unsigned>(c, low)) < 16) {
        uint8_t* b = BW(n->link);
        le::Store32(b + 4 * (c & 15), link);
        Node* w = W(u);
        w->set_mask(static_cast<uint16_t>(w->mask() | (1u << (c & 15))));
        return u;
      }
      // The 16-label block becomes one slot of a 256-way dispatch.
      uint32_t sub = n->link;
      uint16_t mask = n->mask();
      uint32_t d = Alloc(128);
      // The 64-byte link block already has the layout of a dispatch sub-block, so it is linked in
      // unchanged with its mask, and nothing is copied or released.
      uint8_t* disp = BW(d) + 8 * (low >> 4);
      le::Store16(disp, mask);
      le::Store32(disp + 4, sub);
      Node* w = W(u);
      w->set_kind(INTERLEAVED_T);
      w->link = d;
      w->set_mask(static_cast<uint16_t>(1u << (low >> 4)));
      w->low = std::min(c, low);
      Insert256(u, c, link, pos);
      return u;
    }
    default:
      break;
  }
  // binary and the label-array kinds: insert in order, grow the kind.
  std::vector<Pair> pairs = Pairs(u);
  size_t at = 0;
  while (at < pairs.size() && pairs[at].label <= c) ++at;
  pairs.insert(pairs.begin() + static_cast<long>(at), Pair{c, link});
  unsigned kind = n->kind();
  switch (kind) {
    case BINARY_T:
      SetPairs(u, NWAY3_T, pairs, false);
      break;
    case NWAY3_T:
      SetPairs(u, NWAY4_T, pairs, true);
      break;
    case NWAY4_T:
      SetPairs(u, NWAY5_T, pairs, false);
      break;
    case NWAY5_T:
      SetPairs(u, NWAY6_T, pairs, true);
      break;
    case NWAY6_T:
      SetPairs(u, NWAY12_T, pairs, false);
      break;
    case NWAY12_T: {
      // A 12-way node with room is rewritten in place. The thirteenth child forces a choice: one
      // shared high nibble fits the 16-way kind, anything wider needs the dispatch.
      if (pairs.size() <= 12) {
        SetPairs(u, NWAY12_T, pairs, true);
        break;
      }
      uint8_t lo = pairs.front().label, hi = pairs.back().label;
      if ((lo >> 4) == (hi >> 4)) {
        SetPairs(u, NWAY16_T, pairs, false);
        break;
      }
      uint32_t old = R(u)->link;
      uint32_t d = Alloc(128);
      Node* w = W(u);
      w->set_kind(INTERLEAVED_T);
      w->link = d;
      w->low = lo;
      std::memset(w->bytes + 1, 0, 5);
      for (const Pair& pr : pairs) Insert256(u, pr.label, pr.link, pos);
      // Released after the loop has moved the children from the copied pairs into the new
      // dispatch.
      Release(old, 64);
      break;
    }
    default:
      m_t.crash(__FILE__, __LINE__, "node kind");
  }
  return u;
}

// Cuts a leaf or chain after its first i bytes, with 0 < i < count. Unit u keeps the prefix, so
// the link from its parent stays valid, and becomes a chain to a new node with the other bytes.
// That node, which is returned, inherits the id, the link or hash, and the kind, because the old
// key still ends or continues there.
uint32_t Builder::Split(uint32_t u, unsigned i) {
  const Node* n = R(u);
  unsigned orig = n->count();
  unsigned ct = n->kind();
  if (!(ct == LEAF_T || ct == CHAIN_T)) m_t.crash(__FILE__, __LINE__, "ct == LEAF_T || ct == CHAIN_T");
  if (!(i < orig)) m_t.crash(__FILE__, __LINE__, "pos < orig_count");
  if (i == 0) m_t.crash(__FILE__, __LINE__, "0 != split.common_.m_count");
  uint32_t su = Alloc(16);
  if (!su) m_t.crash(__FILE__, __LINE__, "NULL != split_index");
  // Read again after Alloc, then copied by value, because u is overwritten below while its old
  // contents are still needed.
  n = R(u);
  Node copy = *n;
  Node* s = W(su);
  s->id = copy.id;
  s->link = copy.link;
  s->kind_count = 0;
  s->set_kind(ct);
  s->set_count(orig - i);
  s->low = copy.low;
  std::memset(s->bytes, 0, 6);
  std::memcpy(s->bytes, copy.bytes + i, orig - i);
  Node* w = W(u);
  w->set_count(i);
  w->id = 0;
  std::memset(w->bytes + i, 0, 6 - i);
  w->set_kind(CHAIN_T);
  w->link = su;
  w->low = copy.bytes[i];
  return su;
}

// Gives a bud a node so that it can have children: a leaf with the label as its single byte and
// the bud's id. The parent's slot must still hold exactly this bud; otherwise the recorded
// position is stale and the trie is not touched further.
uint32_t Builder::ConvertBud(const Pos& bud) {
  if (!bud.bud) m_t.crash(__FILE__, __LINE__, "isBud()");
  uint32_t leaf = NewLeaf(&bud.label, 1, bud.id, 0);
  uint8_t* slot = LinkSlotW(bud.parent, bud.label);
  if (!slot || le::Load32(slot) != (bud.id | BUD_BIT)) m_t.crash(__FILE__, __LINE__, "updated");
  le::Store32(slot, leaf);
  return leaf;
}

// Extends the path by one byte and moves ap to the node that holds it. A leaf with room takes the
// byte in place, but not if it has an id: the id marks a key ending at its last byte, and
// appending would lengthen that key.
void Builder::AddChildByte(Pos& ap, uint8_t c, uint32_t pos) {
  if (ap.bud) ap = Pos{ConvertBud(ap)};
  const Node* n = R(ap.unit);
  if (n->kind() == LEAF_T && n->count() < MAX_COUNT_LEAF_OR_CHAIN && !n->id) {
    if (n->link) m_t.crash(__FILE__, __LINE__, "!node->hash()");
    Node* w = W(ap.unit);
    w->bytes[w->count()] = c;
    w->set_count(w->count() + 1);
    return;
  }
  uint32_t leaf = NewLeaf(&c, 1, 0, 0);
  AddLink(ap.unit, c, leaf, pos);
  ap = Pos{leaf};
}

// Places the last byte of a key together with its id. If the byte fits into an open leaf, the leaf
// gets the id; otherwise the byte becomes a bud link, which costs no node.
void Builder::AddBud(Pos& ap, uint8_t c, uint32_t id, uint32_t pos) {
  if (ap.bud) ap = Pos{ConvertBud(ap)};
  const Node* n = R(ap.unit);
  if (n->kind() == LEAF_T && n->count() < MAX_COUNT_LEAF_OR_CHAIN && !n->id && !n->link) {
    Node* w = W(ap.unit);
    w->bytes[w->count()] = c;
    w->set_count(w->count() + 1);
    w->id = id;
    return;
  }
  uint32_t parent = AddLink(ap.unit, c, id | BUD_BIT, pos);
  ap = Pos{0, true, parent, c, id};
}

// Ends a key with n bytes under u: the first n - 1 go into a leaf and the last becomes a bud, so 6
// bytes make a 5-byte leaf and a bud. With n of 1 the bud hangs on u itself, which must be a
// childless leaf, or the check for a chain parent fails.
Pos Builder::Terminal(uint32_t u, const uint8_t* b, unsigned n, uint32_t id, uint32_t pos) {
  if (n > 1) {
    uint32_t leaf = NewLeaf(b, n - 1, 0, 0);
    AddLink(u, b[0], leaf, pos);
    u = leaf;
    pos += n - 1;
  }
  uint32_t parent = AddLink(u, b[n - 1], id | BUD_BIT, pos);
  if (R(parent)->kind() != CHAIN_T) m_t.crash(__FILE__, __LINE__, "newNav.parentOfBud().node_type() == CHAIN_T");
  return Pos{0, true, parent, b[n - 1], id};
}

// Writes the rest of the key in full. The odd bytes go first so that what follows comes in sixes:
// with 15 left, 3 join the current leaf or a new one, 6 fill a leaf, and the last 6 go through
// Terminal. ap must be a leaf on entry.
void Builder::AppendTail(Pos& ap, uint32_t id) {
  uint32_t rest = m_len - m_p;
  uint32_t full = rest / 6, head = rest - 6 * full;
  if (head > 0) {
    const Node* n = R(ap.unit);
    if (n->count() + head > MAX_COUNT_LEAF_OR_CHAIN || n->id) {
      if (full > 0) {
        uint32_t leaf = NewLeaf(m_key + m_p, head, 0, 0);
        AddLink(ap.unit, m_key[m_p], leaf, m_p);
        ap = Pos{leaf};
      } else {
        ap = Terminal(ap.unit, m_key + m_p, head, id, m_p);
      }
    } else {
      Node* w = W(ap.unit);
      // Without full groups after it, the final byte is held back to become the bud: 3 remaining
      // bytes append 2 here and leave 1 to Terminal.
      unsigned take = full > 0 ? head : head - 1;
      std::memcpy(w->bytes + w->count(), m_key + m_p, take);
      w->set_count(w->count() + take);
      if (full == 0) ap = Terminal(ap.unit, m_key + m_p + take, 1, id, m_p + take);
    }
    m_p += head;
  }
  for (uint32_t f = 0; f + 1 < full; ++f) {
    uint32_t leaf = NewLeaf(m_key + m_p, 6, 0, 0);
    AddLink(ap.unit, m_key[m_p], leaf, m_p);
    ap = Pos{leaf};
    m_p += 6;
  }
  if (full > 0) {
    ap = Terminal(ap.unit, m_key + m_p, 6, id, m_p);
    m_p += 6;
  }
  if (m_p != m_len) m_t.crash(__FILE__, __LINE__, "i == len");
}

// The bytes of a stored term from `from` on go under node u: a terminal when
// at most 6 remain, else a leaf of the next 6 with the term's hash.
void Builder::BringTermIn(uint32_t u, const Blob& term, uint32_t from, uint32_t id, uint32_t hash) {
  uint32_t r = term.size - from;
  if (r == 0) m_t.crash(__FILE__, __LINE__, "upto <= dataLength");
  if (r <= MAX_COUNT_LEAF_OR_CHAIN) {
    // Both forms carry the term's old id, so an existing key keeps its id while its place in the
    // trie moves down.
    Terminal(u, term.data + from, r, id, from);
  } else {
    uint32_t leaf = NewLeaf(term.data + from, 6, id, hash);
    AddLink(u, term.data[from], leaf, from);
  }
}

// Expands a hashed leaf that the new key has run through. The agree bytes shared by both keys are
// written out, the stored term gets its own end, and m_p advances past the shared part, leaving ap
// where the new key goes on.
void Builder::Restore(Pos& ap, const Blob& term, uint32_t agree) {
  uint32_t upto = m_p + agree;
  if (upto > term.size) m_t.crash(__FILE__, __LINE__, "upto <= dataLength");
  Node* w = W(ap.unit);
  if (w->kind() != LEAF_T) m_t.crash(__FILE__, __LINE__, "node_type() == LEAF_T");
  uint32_t formerId = w->id, formerHash = w->link;
  // Id and hash must be cleared first: with the id set no byte could be appended to the leaf, and
  // with the hash set AddLink would refuse a child.
  w->id = 0;
  w->link = 0;
  // The stored term is a prefix of the new key, so its last byte takes the former id and the new
  // key continues from there. Otherwise the two part at upto, and the term's next bytes go under
  // the shared path.
  if (upto == term.size) {
    for (uint32_t q = m_p; q + 1 < term.size; ++q) AddChildByte(ap, term.data[q], q);
    AddBud(ap, term.data[term.size - 1], formerId, term.size - 1);
    m_p = upto;
    return;
  }
  for (uint32_t q = m_p; q < upto; ++q) AddChildByte(ap, term.data[q], q);
  m_p = upto;
  BringTermIn(ap.unit, term, upto, formerId, formerHash);
}

// Repeats the walk of ProbeKey, now writing. It finds the point where the key leaves the trie,
// splitting a node or expanding a hashed leaf there, then takes the new id and adds the remaining
// bytes. The key must be absent: an existing one ends in a crash check.
void Builder::Run() {
  store::DictionaryInternal* dict = m_ctx.dictionary;
  uint32_t u = m_t.rhead().top;
  Pos ap;
  bool done = false, split = false;
  while (m_p < m_len) {
    uint8_t c = m_key[m_p];
    uint32_t l = m_a.child(u, R(u), c);
    if (!l) break;
    if (isBud(l)) {
      ap = Pos{0, true, u, c, budId(l)};
      ++m_p;
      done = true;
      break;
    }
    const Node* n = R(l);
    // The first byte of a child equals the label that led to it, so comparison starts at 1.
    unsigned m = n->count(), i = 1;
    uint32_t start = m_p;
    ++m_p;
    while (i < m && m_p < m_len && n->bytes[i] == m_key[m_p]) ++i, ++m_p;
    if (i < m) {
      // The split below would leave a hashed leaf with a single byte. The term's next bytes are
      // therefore brought in first: for a 6-byte leaf entered at key byte 6 that differs in its
      // last byte, they come from byte 12 on.
      if (n->kind() == LEAF_T && n->link && dict && i == m - 1) {
        if (!n->id) m_t.crash(__FILE__, __LINE__, "holder->has_id()");
        Blob term;
        if (dict->Extract(n->id, term) != 0) m_t.crash(__FILE__, __LINE__, "stored term of a hashed leaf");
        uint32_t formerId = n->id, formerHash = n->link;
        Node* w = W(l);
        w->id = 0;
        w->link = 0;
        BringTermIn(l, term, start + m, formerId, formerHash);
      }
      Split(l, i);
      ap = Pos{l};
      done = split = true;
      break;
    }
    u = l;
  }
  if (!done) ap = Pos{u};
  // A full match of a hashed leaf says nothing about the bytes behind it, so the stored term is
  // read to find where the two keys really part.
  if (!split && !ap.bud) {
    const Node* n = R(ap.unit);
    if (n->kind() == LEAF_T && n->link) {
      if (!dict) m_t.crash(__FILE__, __LINE__, "NULL != bnt.dictionary");
      if (!n->id) m_t.crash(__FILE__, __LINE__, "old_index_id != ID_UNUSED");
      Blob term;
      if (dict->Extract(n->id, term) != 0) m_t.crash(__FILE__, __LINE__, "stored term of a hashed leaf");
      uint32_t agree = 0;
      while (m_p + agree < m_len && m_p + agree < term.size && m_key[m_p + agree] == term.data[m_p + agree]) ++agree;
      Restore(ap, term, agree);
    }
  }
  uint32_t newid = dict ? dict->_NextId() : m_ctx.id;
  m_ctx.id = newid;
  if (!ap.bud && ap.unit == 0) m_t.crash(__FILE__, __LINE__, "add_point.index != 0");
  // The key ends at the last byte of an existing node, perhaps one just split, so that node simply
  // receives the id.
  if (m_p == m_len) {
    if (ap.bud) m_t.crash(__FILE__, __LINE__, "index_id == newid");
    Node* w = W(ap.unit);
    if (w->id && w->id != newid) m_t.crash(__FILE__, __LINE__, "index_id == newid");
    w->id = newid;
    return;
  }
  if (m_p + 1 == m_len) {
    AddBud(ap, m_key[m_p], newid, m_p);
    m_p = m_len;
    return;
  }
  // More than one byte is left here, and the code below needs a leaf. A bud or a node with
  // children is given a new one-byte leaf, which also moves an insertion at the top node off it.
  if (ap.bud || R(ap.unit)->kind() != LEAF_T) {
    AddChildByte(ap, m_key[m_p], m_p);
    ++m_p;
  }
  if (R(ap.unit)->kind() != LEAF_T) m_t.crash(__FILE__, __LINE__, "add_point.node_type() == LEAF_T");
  // Long tails are cut to 12 bytes in two leaves, the second with id and hash. A 40-byte key new
  // under the top node stores 1 + 12 bytes here, and the other 27 are read from the dictionary
  // when needed, so this form requires one.
  if (m_len - m_p >= 24 && dict) {
    uint32_t a = NewLeaf(m_key + m_p, 6, 0, 0);
    AddLink(ap.unit, m_key[m_p], a, m_p);
    m_p += 6;
    uint32_t b = NewLeaf(m_key + m_p, 6, newid, KeyHash(m_blob));
    AddLink(a, m_key[m_p], b, m_p);
    m_p += 6;
    ap = Pos{b};
    return;
  }
  AppendTail(ap, newid);
}

struct Probe {
  bool present = false;
  uint32_t id = 0;
  uint32_t neighbour = 0;
  uint32_t matched = 0;
};

// Looks the key up without writing and, when it is absent, reports how much of it is known and
// which key it extends. Run depends on the same stopping points, so a change to one walk must be
// matched in the other.
Probe ProbeKey(const Trie& t, store::SpaceAccess& ds, const Blob& key, const store::DictionaryInternal* dict) {
  Access a{ds, t};
  a.EnableCache();
  Probe r;
  uint32_t u = t.rhead().top;
  const Node* n = a.nodeOrCrash(u);
  const uint8_t* k = key.data;
  uint32_t len = key.size, p = 0;
  while (p < len) {
    uint32_t l = a.child(u, n, k[p]);
    if (!l) break;
    if (isBud(l)) {
      ++p;
      // A bud has no children: the key either ends with it and is present, or extends the bud's
      // key, which is then the neighbour.
      if (p == len) {
        r.present = true;
        r.id = budId(l);
      } else {
        r.neighbour = budId(l);
        r.matched = p;
      }
      return r;
    }
    const Node* c = a.nodeOrCrash(l);
    unsigned m = c->count(), i = matchChild(c, k, len, p);
    // The key stops or differs inside a node, where no key ends, so neighbour stays 0.
    if (i < m) {
      r.matched = p;
      return r;
    }
    u = l;
    n = c;
  }
  if (n->kind() == LEAF_T && n->link) {
    if (!dict) t.crash(__FILE__, __LINE__, "NULL != bnt.dictionary");
    if (!n->id) t.crash(__FILE__, __LINE__, "old_index_id != ID_UNUSED");
    Blob term;
    if (dict->Extract(n->id, term) != 0) t.crash(__FILE__, __LINE__, "stored term of a hashed leaf");
    uint32_t agree = 0;
    while (p + agree < len && p + agree < term.size && k[p + agree] == term.data[p + agree]) ++agree;
    // Equal length and equal bytes decide presence, with the leaf's hash as a further condition.
    // If the stored term is instead a proper prefix of the key, it becomes the neighbour below.
    if (term.size == len && p + agree == len && KeyHash(key) == n->link) {
      r.present = true;
      r.id = n->id;
      return r;
    }
    r.matched = p + agree;
    r.neighbour = p + agree == term.size ? n->id : 0;
    return r;
  }
  // An empty key skips the loop and arrives here with the top node, so it counts as present when
  // that node has an id.
  if (p == len && n->id) {
    r.present = true;
    r.id = n->id;
    return r;
  }
  r.neighbour = n->id;
  r.matched = p;
  return r;
}

}  // namespace

// Probes first and writes only for an absent key. Refusals for a full dictionary, missing space or
// a failed reservation return before the Builder runs, so they leave the nodes untouched.
int32_t Trie::Add(const Blob& key, AddContext& context, PageMemo* memo, std::optional<store::WriteScope>* held) {
  store::DictionaryInternal* dict = context.dictionary;
  std::optional<store::WriteScope> own;
  // With held the write scope outlives this call and the caller decides when it ends; otherwise it
  // closes on return.
  std::optional<store::WriteScope>& scope = held ? *held : own;
  // Without a dictionary no count tells other writers apart: no memo.
  if (!dict) memo = nullptr;
  std::optional<MemoSpace> seen_space;
  if (memo) seen_space.emplace(*m_ds, *memo);
  store::SpaceAccess& ds = memo ? static_cast<store::SpaceAccess&>(*seen_space) : *m_ds;
  for (;;) {
    uint32_t seen = dict ? dict->Modifications() : 0;
    if (memo) memo->Serve(m_ds.get(), seen);
    Probe pr = ProbeKey(*this, ds, key, dict);
    if (pr.present) {
      context.existing = pr.id;
      return E_FAIL;
    }
    context.existing = 0;
    context.neighbour = pr.neighbour;
    context.matched = pr.matched;
    // A new key writes several pages: all of them or, inside a read
    // transaction, none. Found keys need no scope.
    if (!scope) {
      scope.emplace(m_ds ? m_ds->GetMedia() : nullptr);
      if (!*scope) return E_FAIL;
    }
    if (dict && !context.upgraded) {
      // A failed upgrade means the probe result can no longer be relied on, so the loop reads the
      // count and probes again. The scope is already open by then and is not opened twice.
      if (!dict->_Upgrade(context, seen)) continue;
      // Only this add changes the trie from here on, through the memo.
      if (memo) memo->Advance(seen + 1);
    } else if (memo) {
      memo->Serve(m_ds.get(), dict->Modifications());
    }
    break;
  }
  uint64_t next = dict ? dict->Count() + 1 : context.id;
  // Bit 31 of a link marks a bud, so an id must fit below it, and 0 is taken as the sign for no
  // id.
  if (next > store::MAX_ID || next == 0) {
    std::fprintf(stderr, "** dictionary is full: id %llu does not fit in 31 bits, term refused\n",
                 static_cast<unsigned long long>(next));
    return E_FAIL;
  }
  // The pages this add may take are made sure of before anything changes,
  // so a store that cannot grow refuses the term instead of stopping the
  // process half-way through it. An add takes one node per 6 key bytes at
  // most, plus a few nodes and blocks.
  {
    const uint64_t size = m_ds->Size();
    // A 3000-byte key asks for 2 + 3000 / 1024 = 4 pages.
    const uint64_t room = alloc::PAGE_SIZE * (2 + uint64_t{key.size} / 1024);
    if (m_ds->AllocationSize() < size + room) {
      const uint64_t at = m_ds->Append(static_cast<uint32_t>(room), 0, 12);
      // The append serves to obtain the room; the size is set back at once so that the space does
      // not count pages that hold nothing yet.
      if (at == ~uint64_t{0} || m_ds->SetSize(size) != 0) {
        LimitedMessage("dictionary trie cannot grow", "** dictionary trie cannot grow: term refused\n");
        return E_FAIL;
      }
    }
  }
  // This comes before Run, which may end the key in a hashed leaf whose missing bytes are read
  // back from the dictionary.
  if (dict && !dict->_Reserve(key, context)) return E_FAIL;
  Builder b(*this, ds, context, key);
  b.Run();
  return 0;
}

}  // namespace tvr::trie
