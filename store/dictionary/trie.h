// trie::Trie: the term trie of one dictionary. Maps byte strings to 32-bit
// ids in a data space of 4 KiB buddy pages divided into 16-byte units. A
// compressed byte trie with ten node kinds chosen by fan-out; long keys keep
// only their distinguishing bytes and a hash here, the rest stays in the
// dictionary.
//
// Stored format: unit 1 of page 0 is the Head, unit 2 the top node (an
// nway[256] node holding no bytes). Node (16 bytes, little-endian): u32 id,
// u32 link, u8 kind | count << 4, u8 low, u8 bytes[6]. A child link with bit
// 31 set is a bud: the key that ends right after the label, bits 0..30 its id.
//
// No lock: every operation runs under the owning dictionary's lock (lookups
// shared, insertion exclusive after the upgrade inside Add).
#pragma once

#include <cstdint>
#include <optional>

#include "base/le.h"
#include "tvr/blob.h"
#include "tvr/node.h"
#include "tvr/store/page_space.h"
#include "tvr/store/store.h"
#include "tvr/store/store_space.h"

namespace tvr::store {
class DictionaryInternal;
class Iterator;
struct Range;
}  // namespace tvr::store

namespace tvr::trie {

class PageMemo;
using TargetId = ::tvr::TargetId;

enum : uint32_t {
  ID_UNUSED = 0,
  TOP_INDEX = 2,
  TRIE_VERSION = 7,
  BUD_BIT = 0x80000000u,
  MAX_COUNT_LEAF_OR_CHAIN = 6,
  TRIE_TYPE = 0x10001,
  POOL_TABLE_UNIT = 64,
};

enum NodeType : uint8_t {
  LEAF_T = 0,
  CHAIN_T = 1,
  BINARY_T = 2,
  NWAY3_T = 3,
  NWAY4_T = 4,
  NWAY5_T = 5,
  NWAY6_T = 6,
  NWAY12_T = 7,
  NWAY16_T = 8,
  INTERLEAVED_T = 9,
  BUD_T = 10,
};

const char* KindName(unsigned kind);

struct Head {
  uint32_t version;
  uint32_t reserved;
  uint32_t top;
  uint32_t pools;
};
static_assert(sizeof(Head) == 16, "the trie head is 16 stored bytes");

struct Node {
  uint32_t id;
  uint32_t link;
  uint8_t kind_count;
  uint8_t low;
  uint8_t bytes[6];

  unsigned kind() const { return kind_count & 0x0F; }
  unsigned count() const { return kind_count >> 4; }
  void set_kind(unsigned k) { kind_count = static_cast<uint8_t>((kind_count & 0xF0) | k); }
  void set_count(unsigned c) { kind_count = static_cast<uint8_t>((kind_count & 0x0F) | (c << 4)); }
  bool has_id() const { return id != ID_UNUSED; }
  // A leaf's hash of the whole key; 0 when it holds all its bytes.
  uint32_t hash() const { return kind() == LEAF_T ? link : 0; }
  uint16_t mask() const { return le::Load16(bytes + 2); }
  void set_mask(uint16_t m) { le::Store16(bytes + 2, m); }
  uint32_t link2() const { return le::Load32(bytes + 2); }
  void set_link2(uint32_t l) { le::Store32(bytes + 2, l); }
};
static_assert(sizeof(Node) == 16, "a trie node is one 16-byte unit");

// The hash a hashed leaf keeps: MurmurHash2 of the key, with 0 (which marks
// a leaf holding all its bytes) replaced by a fixed non-zero value.
uint32_t KeyHash(const Blob& key);
enum : uint32_t { HASH_OF_ZERO = 0x5BD1E995u };

struct AddContext {
  uint32_t id = 0;         // in: proposed id (no dictionary); out: new id
  uint32_t neighbour = 0;  // out: id of the key the new one extends (its first `matched` bytes)
  uint32_t existing = 0;   // out: id when the key was present
  uint32_t matched = 0;    // out: where the new part of the key begins
  uint8_t upgraded = 0;    // in/out: the dictionary's lock is held exclusive
  store::DictionaryInternal* dictionary = nullptr;
};

class Trie {
 public:
  Trie() = default;
  explicit Trie(store::SpacePtr ds) : m_ds(std::move(ds)) {}

  // Binds to the space, tags it and makes an empty trie in an empty space.
  int32_t Bind(const store::SpacePtr& ds);
  int32_t Bind(const store::DataSpace& ds) { return Bind(store::StoreCatalog::Wrap(ds)); }
  int32_t Drop();
  bool IsNull() const { return m_ds == nullptr; }
  void Close() { m_ds.reset(); }
  uint32_t NodeCount() const;
  uint64_t AllocationSize() const { return m_ds ? m_ds->AllocationSize() : 0; }
  uint32_t GetInode() const { return m_ds ? m_ds->GetInode() : 0; }
  const store::SpacePtr& space() const { return m_ds; }

  // memo: the caller's, serving this trie (PageMemo::Serve), or null.
  TargetId Search(const Blob& key, const store::DictionaryInternal* dictionary, PageMemo* memo = nullptr) const;
  TargetId SearchWithTrace(const Blob& key, const store::DictionaryInternal* dictionary) const;
  TargetId Nearest(const Blob& key, unsigned& matched, const store::DictionaryInternal* dictionary) const;
  // 0 added (lock now exclusive with a dictionary); E_FAIL present
  // (existing set) or refused (existing 0).
  // held: where the write scope of a new key is kept, when the caller
  // writes more under it after the trie.
  int32_t Add(const Blob& key, AddContext& context, PageMemo* memo = nullptr,
              std::optional<store::WriteScope>* held = nullptr);
  store::Iterator* Slice(store::DictionaryInternal* dictionary, const store::Range& range) const;
  // Appends and formats a new page; its unit index.
  uint32_t Grow();
  const Head& rhead() const;
  Head& rwhead();

  // 0 when every child's first byte is its label and every leaf has an id.
  int32_t check() const;
  // Corruption report, then the process-wide assertion.
  [[noreturn]] bool crash(const char* file, int line, const char* expression) const;

 private:
  TargetId SearchIn(store::SpaceAccess& ds, const Blob& key, const store::DictionaryInternal* dictionary) const;

  store::SpacePtr m_ds;
};

}  // namespace tvr::trie
