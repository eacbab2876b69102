/*
 * Lays out and walks a byte trie kept in a page space, where a link is the number of a 16-byte
 * unit or a bud that carries a term id by itself. Access hides the node kinds behind child,
 * positions and at, and the three searches step down through it from the head's top node. A leaf
 * may keep only a hash in its link; the rest of the term is then compared through the dictionary
 * passed in by the caller. Bind must succeed before any walk, since the head is read from the
 * bound space.
 */
#include "store/dictionary/trie.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/le.h"
#include "store/dictionary/buddy.h"
#include "store/dictionary/dictionary_internal.h"
#include "store/dictionary/trie_internal.h"
#include "store/dictionary/trie_memo.h"
#include "tvr/crash.h"
#include "tvr/report.h"
#include "tvr/result.h"
#include "tvr/store/dictionary.h"

namespace tvr::trie {

namespace {
}

const char* KindName(unsigned kind) {
  // The order must follow the numeric values of the kinds, with BUD_T last, because the kind is
  // used directly as the index.
  static const char* const names[] = {"leaf",    "chain",   "binary",   "nway[3]",  "nway[4]", "nway[5]",
                                      "nway[6]", "nway[12]", "nway[16]", "nway[256]", "bud"};
  return kind <= BUD_T ? names[kind] : "invalid";
}

uint32_t KeyHash(const Blob& key) {
  uint32_t h = key.hash();
  // A leaf whose link is 0 is taken as having no hash, so a hash that comes out as 0 is replaced
  // by a nonzero constant.
  return h ? h : HASH_OF_ZERO;
}

// Link stored under byte c, or 0 when there is none. unit is the node's own number, which block
// needs along with the node to reach its side block.
uint32_t Access::child(uint32_t unit, const Node* n, uint8_t c) const {
  switch (n->kind()) {
    case CHAIN_T:
      return c == n->low ? n->link : 0;
    case BINARY_T:
      if (c == n->low) return n->link;
      return c == n->bytes[1] ? n->link2() : 0;
    case NWAY3_T:
    case NWAY4_T: {
      unsigned cnt = n->kind() == NWAY3_T ? 3 : 4;
      for (unsigned i = 0; i < cnt; ++i) {
        // Labels sit in the node from bytes[2], links in the block. Labels ascend, so the scan
        // stops at the first larger one: with b, f, k and c = 'd' it ends at f.
        uint8_t l = n->bytes[2 + i];
        if (l == c) return le::Load32(block(unit, n, n->link) + 4 * i);
        if (l > c) return 0;
      }
      return 0;
    }
    case NWAY5_T:
    case NWAY6_T: {
      unsigned cnt = n->kind() == NWAY5_T ? 5 : 6;
      // Five or six labels no longer fit beside the node's other fields, so the block starts with
      // 8 bytes for labels and the links follow.
      const uint8_t* b = block(unit, n, n->link);
      for (unsigned i = 0; i < cnt; ++i) {
        if (b[i] == c) return le::Load32(b + 8 + 4 * i);
        if (b[i] > c) return 0;
      }
      return 0;
    }
    case NWAY12_T: {
      // The stored count is capped at 12 so that a damaged one cannot lead past the label area.
      unsigned cnt = n->bytes[1] > 12 ? 12 : n->bytes[1];
      const uint8_t* b = block(unit, n, n->link);
      unsigned lo = 0, hi = cnt;
      // Finds the first label not below c. With a, c, e, g and c = 'e': mid 2 gives hi = 2, mid 1
      // gives lo = 2, and the link is read at 16 + 8 = 24.
      while (lo < hi) {
        unsigned mid = (lo + hi) >> 1;
        if (b[mid] < c)
          lo = mid + 1;
        else
          hi = mid;
      }
      return (lo < cnt && b[lo] == c) ? le::Load32(b + 16 + 4 * lo) : 0;
    }
    case NWAY16_T:
      // One node covers the 16 bytes that share low's high nibble. With low 0x60, byte 0x6B tests
      // mask bit 11 and reads its link at offset 44.
      if ((n->low & 0xF0) != (c & 0xF0) || !((n->mask() >> (c & 15)) & 1)) return 0;
      return le::Load32(block(unit, n, n->link) + 4 * (c & 15));
    case INTERLEAVED_T: {
      // Two levels: the mask tells which high nibbles exist, and an 8-byte descriptor for each
      // holds a 16-bit map and, at offset 4, the block of its 16 links. Byte 0x61 uses the
      // descriptor at 48, map bit 1 and the link at offset 4.
      unsigned s = c >> 4;
      if (!((n->mask() >> s) & 1)) return 0;
      const uint8_t* d = block(unit, n, n->link) + 8 * s;
      if (!((le::Load16(d) >> (c & 15)) & 1)) return 0;
      return le::Load32(block(unit, n, le::Load32(d + 4), 64) + 4 * (c & 15));
    }
    default:
      return 0;
  }
}

// Counts the positions that at() accepts, not the children: the two bitmap kinds include empty
// slots, which at() reports with link 0.
uint32_t Access::positions(const Node* n) const {
  switch (n->kind()) {
    case CHAIN_T:
      return 1;
    case BINARY_T:
      return 2;
    case NWAY3_T:
    case NWAY4_T:
    case NWAY5_T:
    case NWAY6_T:
      // For these four kinds the numeric value of the kind is also the number of children.
      return n->kind();
    case NWAY12_T:
      return n->bytes[1] > 12 ? 12 : n->bytes[1];
    case NWAY16_T:
      return 16;
    case INTERLEAVED_T:
      return 16 * static_cast<uint32_t>(__builtin_popcount(n->mask()));
    default:
      return 0;
  }
}

// Gives the entry at position k in ascending label order. True with link 0 means an empty slot, so
// callers must test the link as well; false means k is past the end.
bool Access::at(uint32_t unit, const Node* n, uint32_t k, uint8_t& label, uint32_t& link) const {
  link = 0;
  switch (n->kind()) {
    case CHAIN_T:
      if (k != 0) return false;
      label = n->low;
      link = n->link;
      return true;
    case BINARY_T:
      if (k > 1) return false;
      label = k == 0 ? n->low : n->bytes[1];
      link = k == 0 ? n->link : n->link2();
      return true;
    case NWAY3_T:
    case NWAY4_T:
      if (k >= n->kind()) return false;
      label = n->bytes[2 + k];
      link = le::Load32(block(unit, n, n->link) + 4 * k);
      return true;
    case NWAY5_T:
    case NWAY6_T:
    case NWAY12_T: {
      if (k >= positions(n)) return false;
      const uint8_t* b = block(unit, n, n->link);
      label = b[k];
      link = le::Load32(b + (n->kind() == NWAY12_T ? 16 : 8) + 4 * k);
      return true;
    }
    case NWAY16_T:
      if (k >= 16) return false;
      label = static_cast<uint8_t>((n->low & 0xF0) + k);
      if ((n->mask() >> k) & 1) link = le::Load32(block(unit, n, n->link) + 4 * k);
      return true;
    case INTERLEAVED_T: {
      uint16_t m = n->mask();
      // k / 16 picks the nth present high nibble. With mask bits 4 and 6 set and k = 19, want is
      // 1: nibble 4 is passed over, nibble 6 is taken, and the label is 0x63.
      uint32_t want = k / 16;
      for (unsigned s = 0; s < 16; ++s) {
        if (!((m >> s) & 1)) continue;
        if (want-- != 0) continue;
        unsigned b = k & 15;
        label = static_cast<uint8_t>(16 * s + b);
        const uint8_t* d = block(unit, n, n->link) + 8 * s;
        if ((le::Load16(d) >> b) & 1) link = le::Load32(block(unit, n, le::Load32(d + 4), 64) + 4 * b);
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Position of the first label not below c, or positions(n) when all are below; it agrees with the
// numbering used by at().
uint32_t Access::positionOf(uint32_t unit, const Node* n, uint8_t c) const {
  switch (n->kind()) {
    case NWAY16_T: {
      unsigned base = n->low & 0xF0;
      if (c < base) return 0;
      // A byte above this node's range gives 16, one past its last position.
      return c - base > 15 ? 16 : c - base;
    }
    case INTERLEAVED_T: {
      uint16_t m = n->mask();
      unsigned s = c >> 4;
      // Present nibbles under s take 16 positions each. With mask bits 4 and 6, byte 0x63 gives 16
      // + 3 = 19, while 0x55, whose nibble is absent, gives 16, the start of 0x60.
      uint32_t below = static_cast<uint32_t>(__builtin_popcount(m & ((1u << s) - 1)));
      return 16 * below + (((m >> s) & 1) ? (c & 15) : 0);
    }
    default: {
      uint32_t total = positions(n), k = 0;
      uint8_t label;
      uint32_t link;
      while (k < total && at(unit, n, k, label, link) && label < c) ++k;
      return k;
    }
  }
}

std::string HexByte(uint8_t b) {
  StringBuilder sb;
  sb << tvr::HexByte(b);
  return sb.str();
}

std::string Pretty(const uint8_t* b, uint32_t n) {
  StringBuilder sb;
  sb << pretty(b, n);
  return sb.str();
}

std::string BlobForm(const uint8_t* b, uint32_t n, uint32_t type) {
  StringBuilder sb;
  sb << Blob(b, n, type);
  return sb.str();
}

std::string NodeLine(const Access& a, uint32_t value, const Node* parent, uint8_t label) {
  std::string s;
  uint32_t id = 0;
  bool leafOrBud = false;
  if (isBud(value)) {
    // A bud has no node to load; its id is decoded from the link value.
    id = budId(value);
    leafOrBud = true;
    s += "bud#" + std::to_string(value) + " for index " + std::to_string(id) + "\n";
    (void)parent;
    (void)label;
  } else {
    const Node* n = a.node(value);
    if (!n) return "node " + std::to_string(value) + " (unbound).\n";
    id = n->id;
    s += "node#" + std::to_string(value) + " is " + KindName(n->kind());
    if (n->id) s += "(" + std::to_string(n->id) + ")";
    unsigned held = n->count() > 6 ? 6 : n->count();
    // Only leaves and chains show all their held bytes. In the other kinds later bytes serve as
    // labels or counts, such as bytes[1] of BINARY_T, so just the first is printed.
    s += " " + BlobForm(n->bytes, n->kind() <= CHAIN_T ? held : (held ? 1 : 0)) + "\n";
    if (n->kind() != LEAF_T) {
      s += "+- child=#" + std::to_string(n->link);
      if (n->kind() == CHAIN_T)
        s += " low=" + HexByte(n->low) + " " + Pretty(&n->low, 1);
      else
        s += " range=" + HexByte(n->low) + Pretty(&n->low, 1) + "..";
      s += "\n";
    } else {
      leafOrBud = true;
      if (n->low) s += "** not consistent : low != 0\n";
      if (n->link) s += "hash = " + std::to_string(n->link) + "\n";
      if (!n->id) s += "** not consistent : leaf should have id\n";
    }
  }
  uint64_t units = a.ds.Size() / 16;
  if (id >= units)
    s += "** index " + std::to_string(id) + " is not in range 1.." + std::to_string(units) + "\n";
  if (id == 0 && leafOrBud)
    s += "node " + std::to_string(value) + " is a leaf or a bud but its index is unset \n";
  return s;
}

// Counts the 16-byte units of the whole space, whatever they hold, so it bounds node numbers
// rather than telling how many nodes are in use.
uint32_t Trie::NodeCount() const { return m_ds ? static_cast<uint32_t>(m_ds->Size() / 16) : 0; }

const Head& Trie::rhead() const {
  // The head is unit 1, at byte 16; Bind makes sure the first allocation lands there.
  const uint8_t* p = m_ds ? m_ds->GetR(16) : nullptr;
  if (!p) crash(__FILE__, __LINE__, "NULL != head");
  return *reinterpret_cast<const Head*>(p);
}

Head& Trie::rwhead() {
  uint8_t* p = m_ds ? m_ds->GetW(16) : nullptr;
  if (!p) crash(__FILE__, __LINE__, "NULL != head");
  return *reinterpret_cast<Head*>(p);
}

// Appends one page, formats it as a buddy area and returns the unit number of its start, to which
// offsets inside the page are added. A failed append crashes instead of returning an error.
uint32_t Trie::Grow() {
  uint64_t offset = m_ds->Append(alloc::PAGE_SIZE, 0, alloc::LOG2_PAGE_SIZE);
  uint8_t* page = offset == ~uint64_t{0} ? nullptr : m_ds->GetW(offset);
  if (!page) crash(__FILE__, __LINE__, "NULL != new_buddy");
  alloc::Buddy* b = reinterpret_cast<alloc::Buddy*>(page);
  b->Format();
  b->SetId(static_cast<uint32_t>(offset / 16));
  return static_cast<uint32_t>(offset / 16);
}

int32_t Trie::Bind(const store::SpacePtr& ds) {
  if (!ds) return E_FAIL;
  m_ds = ds;
  ds->SetApplicativeType(TRIE_TYPE);
  if (ds->Size() != 0) {
    const uint8_t* h = ds->GetR(16);
    // A head that cannot be read counts as version 0.
    unsigned version = h ? h[0] : 0;
    if (version != TRIE_VERSION) {
      std::fprintf(stderr, "** sorry unsupported trie version %u\n", version);
      m_ds.reset();
      return E_FAIL;
    }
    const Head* head = reinterpret_cast<const Head*>(h);
    uint64_t units = ds->Size() / 16;
    // The pools table takes 1024 bytes, which is 64 units, and must end inside the space; top must
    // be a nonzero unit inside it.
    if (ds->Size() % alloc::PAGE_SIZE != 0 || head->top == 0 || head->top >= units || head->pools == 0 ||
        head->pools + 64 > units) {
      std::fprintf(stderr, "** trie space of %llu bytes has a damaged head\n",
                   static_cast<unsigned long long>(ds->Size()));
      m_ds.reset();
      return E_FAIL;
    }
    return 0;
  }
  // A space that cannot take its first page refuses the bind.
  if (ds->Append(alloc::PAGE_SIZE, 0, alloc::LOG2_PAGE_SIZE) == ~uint64_t{0} || ds->SetSize(0) != 0) {
    std::fprintf(stderr, "** trie space cannot grow: not bound\n");
    m_ds.reset();
    return E_FAIL;
  }
  // The trial append above keeps a full store from reaching the crash in Grow. Setting the size
  // back to 0 makes this page start at offset 0, as the fixed places of head and top require.
  uint32_t page0 = Grow();
  alloc::Buddy* b = reinterpret_cast<alloc::Buddy*>(ds->GetW(uint64_t(page0) << 4));
  void* h = b->Alloc(16);
  if (h == nullptr) crash(__FILE__, __LINE__, "NULL != h");
  if (alloc::offset(*b, h) != 1) crash(__FILE__, __LINE__, "alloc::offset(h) == 1");
  if (ds->Size() == 0) crash(__FILE__, __LINE__, "ds.Size() != 0");
  // The order of allocations is part of the format: head first at offset 1, then the pools, then
  // the top node at TOP_INDEX. Moving one would trip the checks or shift the others.
  void* pools = b->Alloc(1024);
  Head* head = static_cast<Head*>(h);
  head->version = TRIE_VERSION;
  head->reserved = 0;
  head->top = TOP_INDEX;
  head->pools = page0 + alloc::offset(*b, pools);
  void* top = b->Alloc(16);
  if (top == nullptr) crash(__FILE__, __LINE__, "NULL != top");
  if (alloc::offset(*b, top) != TOP_INDEX) crash(__FILE__, __LINE__, "top_offset == TOP_INDEX");
  // 128 bytes hold the 16 descriptors of 8 bytes, one for each high nibble, that an INTERLEAVED_T
  // node links to.
  void* disp = b->Alloc(128);
  if (disp == nullptr) crash(__FILE__, __LINE__, "NULL != tmp");
  Node* t = static_cast<Node*>(top);
  t->set_kind(INTERLEAVED_T);
  t->low = 0;
  t->link = page0 + alloc::offset(*b, disp);
  return 0;
}

int32_t Trie::Drop() {
  if (!m_ds) return E_FAIL;
  int32_t r = m_ds->Drop();
  // The trie is unbound even when the drop failed, so a second call returns E_FAIL.
  m_ds.reset();
  return r;
}

TargetId Trie::Search(const Blob& key, const store::DictionaryInternal* dictionary, PageMemo* memo) const {
  if (memo) {
    MemoSpace seen(*m_ds, *memo);
    return SearchIn(seen, key, dictionary);
  }
  return SearchIn(*m_ds, key, dictionary);
}

// Exact lookup: the term's id, or 0. p counts the key bytes matched so far, and u always names the
// unit of n because child needs both.
TargetId Trie::SearchIn(store::SpaceAccess& ds, const Blob& key, const store::DictionaryInternal* dictionary) const {
  Access a{ds, *this};
  a.EnableCache();
  uint32_t u = rhead().top;
  const Node* n = a.nodeOrCrash(u);
  const uint8_t* k = key.data;
  const uint32_t len = key.size;
  uint32_t p = 0;
  while (p < len) {
    uint32_t l = a.child(u, n, k[p]);
    if (!l) break;
    // A bud ends its path, so it matches only if this byte is the key's last. For a key of 3
    // bytes, a bud met at p = 1 gives 0.
    if (isBud(l)) return p + 1 == len ? budId(l) : 0;
    const Node* c = a.nodeOrCrash(l);
    unsigned m = c->count();
    ++p;
    // The loop starts at 1 because the child's first byte stands for the label just followed. For
    // key "cart" and a child holding "car", p goes to 1, then a and r bring it to 3, and t is
    // looked up next.
    for (unsigned i = 1; i < m; ++i, ++p)
      if (p >= len || c->bytes[i] != k[p]) return 0;
    u = l;
    n = c;
  }
  if (n->kind() == LEAF_T && n->link != 0) {
    if (dictionary == nullptr) crash(__FILE__, __LINE__, "NULL != dictionary");
    // Comparing hashes first spares a read of the stored term when the keys differ; an equal hash
    // proves nothing, so the tail is still compared.
    if (KeyHash(key) != n->link) return 0;
    uint32_t length = 0;
    p = dictionary->CompareSlice(n->id, key, p, len, length, false);
    return p == len ? n->id : 0;
  }
  // A node where no term ends has id 0, so a key that stops there is reported as absent.
  return p == len ? n->id : 0;
}

// Follows the key as far as it goes and returns the last id met on the way. matched counts the key
// bytes followed, which can exceed the length of that id's term when the walk went on through
// nodes without an id.
TargetId Trie::Nearest(const Blob& key, unsigned& matched, const store::DictionaryInternal* dictionary) const {
  Access a{*m_ds, *this};
  a.EnableCache();
  uint32_t u = rhead().top;
  const Node* n = a.nodeOrCrash(u);
  uint32_t id = n->id;
  const uint8_t* k = key.data;
  const uint32_t len = key.size;
  uint32_t p = 0;
  bool ended = false;
  while (p < len) {
    uint32_t l = a.child(u, n, k[p]);
    if (!l) break;
    if (isBud(l)) {
      ++p;
      id = budId(l);
      ended = true;
      break;
    }
    const Node* c = a.nodeOrCrash(l);
    unsigned m = c->count(), i = matchChild(c, k, len, p);
    if (i < m) {
      // The key parted from the child partway through its bytes; id stays that of the last node
      // passed in full.
      ended = true;
      break;
    }
    u = l;
    n = c;
    if (c->id) id = c->id;
  }
  if (!ended && n->kind() == LEAF_T && n->link != 0) {
    if (dictionary == nullptr) crash(__FILE__, __LINE__, "NULL != dictionary");
    uint32_t length = 0;
    // No hash test here, since a partial match is wanted. The leaf's id is returned however little
    // of its tail matches, so matched has to be looked at too.
    p = dictionary->CompareSlice(n->id, key, p, len, length, true);
  }
  matched = p;
  return id;
}

// The walk of Search with each step written to stderr. It loads children with node instead of
// nodeOrCrash, so a link that leads nowhere is printed and ends the walk.
TargetId Trie::SearchWithTrace(const Blob& key, const store::DictionaryInternal* dictionary) const {
  Access a{*m_ds, *this};
  uint32_t u = rhead().top;
  const Node* n = a.nodeOrCrash(u);
  uint32_t id = n->id, value = u;
  const uint8_t* k = key.data;
  const uint32_t len = key.size;
  uint32_t p = 0;
  bool found = true;
  std::string out = NodeLine(a, u, nullptr, 0);
  while (p < len) {
    uint32_t l = a.child(u, n, k[p]);
    if (!l) break;
    if (isBud(l)) {
      ++p;
      id = budId(l);
      // value follows the last link taken, while n remains the bud's parent; the tests after the
      // loop use value to tell the two apart.
      value = l;
      out += NodeLine(a, l, n, k[p - 1]);
      if (p < len) found = false;
      break;
    }
    const Node* c = a.node(l);
    out += NodeLine(a, l, n, k[p]);
    if (!c) {
      found = false;
      break;
    }
    unsigned m = c->count(), i = matchChild(c, k, len, p);
    if (i < m) {
      out += " id: {" + std::to_string(id) + "} ol:" + std::to_string(p) + "but fuzzy\n";
      found = false;
      break;
    }
    u = value = l;
    n = c;
    if (c->id) id = c->id;
  }
  if (found && !isBud(value) && n->kind() == LEAF_T && n->link != 0) {
    out += "key " + BlobForm(key.data, key.size, key.type) + "\n";
    if (dictionary) {
      Blob stored;
      // The stored term is printed before the hashes are compared, so both appear in the trace
      // even on a mismatch.
      if (dictionary->Extract(n->id, stored) == 0) out += "stored " + BlobForm(stored.data, stored.size, stored.type) + "\n";
      uint32_t length = 0;
      if (KeyHash(key) != n->link)
        found = false;
      else
        p = dictionary->CompareSlice(n->id, key, p, len, length, false);
    } else {
      out += "node#" + std::to_string(u) + " is a hashed leaf (" + std::to_string(n->id) +
             "): the rest of the key is kept by the dictionary\n";
      found = false;
    }
  }
  // Bytes left over, or a last node without an id, mean that the key itself is not a term.
  if (p != len || (!isBud(value) && !n->id)) found = false;
  out += " id: " + std::to_string(found ? id : 0) + " ol:" + std::to_string(p) + "\n";
  // Lists the filled positions of the node where the walk stopped, showing which bytes could have
  // followed.
  if (!isBud(value)) {
    uint32_t total = a.positions(n);
    for (uint32_t pos = 0; pos < total; ++pos) {
      uint8_t label;
      uint32_t link;
      if (a.at(u, n, pos, label, link) && link) out += "| " + HexByte(label) + " : #" + std::to_string(link) + "\n";
    }
  }
  std::fputs(out.c_str(), stderr);
  return found ? id : 0;
}

bool Trie::crash(const char* file, int line, const char* expression) const {
  // check() reads the same trie and may end up here again; the flag, kept per thread, sends such a
  // nested call straight to tvr::crash instead of recursing.
  static thread_local bool inCrash = false;
  if (!inCrash && m_ds) {
    inCrash = true;
    std::fputs("trie: corruption detected\n", stderr);
    if (check() != 0) std::fputs("trie: is corrupted\n", stderr);
  }
  tvr::crash(file, line, expression);
}

}  // namespace tvr::trie
