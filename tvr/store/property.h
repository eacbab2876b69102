// store::Property: properties as (first, second) -> value triples of terms.
// A term dictionary interns the three terms; a B-tree (key 8, row 16, type
// 0x10004) maps {first id, second id} to {value's Blob type, value id}.
//
// Row (stored format, little-endian): u32 first, u32 second, u32 tag, u32 value.
//
// Locking: the table's lock serialises writers against readers; the
// dictionary's own lock is taken inside it (table lock, then dictionary
// lock). The term forms of Get, Set and Reset take the lock once per step.
#pragma once

#include <cstdint>

#include "tvr/blob.h"
#include "tvr/export.h"
#include "tvr/rwlock.h"
#include "tvr/store/btree.h"
#include "tvr/store/cursor.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/page_space.h"
#include "tvr/store/store_space.h"

namespace tvr::store {

enum : uint32_t { PROPERTY_TYPE = 0x10004 };

class TVR_API Property {
 public:
  static constexpr uint32_t BUILTIN = 0x80000000u;

  struct Entry {
    struct Key {
      uint32_t first;
      uint32_t second;
    };
    struct Value {
      uint32_t tag;
      uint32_t value;
    };
    Key key;
    Value value;
  };
  static_assert(sizeof(Entry) == 16, "a property row is 16 stored bytes");

  Property() = default;
  Property(const Property& other);
  Property& operator=(const Property& other);
  ~Property();

  int32_t Open(SpaceCatalog& store, const uint8_t btree[16], const uint8_t dictionary[16]);
  int32_t Open(Store& store, const uuid& btree, const uuid& dictionary);
  int32_t Close();
  int32_t Drop();
  uint32_t Add(const Blob& term);
  uint32_t Locate(const Blob& term) const;
  // The term with type 1; empty when absent.
  Blob Extract(uint32_t id) const;
  Blob Get(const Blob& first, const Blob& second) const;
  int32_t Get(const Entry::Key& key, Entry::Value& value) const;
  int32_t Set(const Blob& first, const Blob& second, const Blob& value);
  int32_t Set(const Entry& entry);
  int32_t Reset(const Entry::Key& key);
  int32_t Reset(const Blob& first, const Blob& second);
  uint64_t Size() const;
  btree::Cursor Iterator() const;
  static bool is_builtin(uint32_t id) { return (id & BUILTIN) != 0; }

  const Dictionary& dictionary() const { return m_dict; }

 private:
  Dictionary m_dict;
  btree::BaseBTree m_tree;
  // Taken before the dictionary's lock.
  mutable platform::RwLock m_lock;
};

}  // namespace tvr::store
