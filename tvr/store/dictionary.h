// store::Dictionary: interns terms, giving each distinct byte string a dense
// id (1, 2, 3, ... in order of arrival) and turning ids back into terms.
//
// Three data spaces: the master (type 0x10000: a 48-byte header, then one
// 16-byte slot per id at (id + 2) * 16), the blob space (0x10002: bytes of
// terms longer than 15, 16-byte aligned, shared between neighbours) and the
// term trie (0x10001).
//
// Master header (little-endian): u64 count, u32 rdf type, u32 version (1),
// 16-byte trie id, 16-byte blob id. Slot: inline {u8 length 0..15, bytes} or
// BLOBBED {u8 16, u8 suffix length k, 6 suffix bytes, u32 length, u32 blob
// offset / 16}: the blob holds the first length - k bytes.
//
// Locking: one reader/writer lock per body. Readers take it shared; Add takes
// it shared and upgrades to exclusive (release, then acquire, detecting other
// writers by the modification count) only to insert. No thread ever takes it
// twice: the trie calls only the body's unlocked calls while the caller holds
// the lock.
//
// Threads: every Dictionary call may run from several threads at once (Add
// beside Locate, Extract and other Adds). Adds write the store, so they need
// it writable: inside a write Transaction or none (in a read Transaction, or
// when the store has no room, Add answers 0 and changes nothing).
//
// Results: ids are TargetId, 0 meaning none (unknown term, empty handle,
// refused Add). The int32_t calls answer S_OK or E_FAIL (tvr/result.h): an
// empty handle, an id the dictionary does not hold, damaged data.
//
// Ownership: a Dictionary holds one reference to its body (copies share it);
// the body holds its data spaces. Extract fills a Blob the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tvr/blob.h"
#include "tvr/export.h"
#include "tvr/node.h"
#include "tvr/sharable.h"
#include "tvr/store/page_space.h"
#include "tvr/store/store_space.h"

namespace tvr {
class Report;
}

namespace tvr::store {

using TargetId = ::tvr::TargetId;

enum : uint32_t {
  DICTIONARY_VERSION = 1,
  MASTER_TYPE = 0x10000,
  BLOB_TYPE = 0x10002,
  MASTER_HEADER = 48,
  INLINE_MAX = 15,
  BLOBBED = 16,
  MAX_ID = 0x7FFFFFFFu,  // buds keep 31 bits of an id
};

struct TVR_API Range {
  Blob from;
  Blob to;
  uint32_t offset = 0;
  uint32_t limit = 0xFFFFFFFFu;
  bool reverse = false;
};

// "[from+offset..to].limit(n).reverse", each part only when set.
TVR_API Report& operator<<(Report& r, const Range& range);

class Dictionary;
// The shared body of a dictionary (store/dictionary/dictionary_internal.h).
class DictionaryInternal;

// The ordered iterator over dictionary ids. Starts with one reference.
class TVR_API Iterator : public Sharable {
 public:
  virtual const Blob& From() const = 0;
  virtual void Id(TargetId& out) const = 0;
  virtual const Blob& Key() = 0;
  virtual Dictionary GetDictionary() const = 0;
  virtual TargetId Next() = 0;
};

class TVR_API Dictionary {
 public:
  Dictionary() = default;
  explicit Dictionary(DictionaryInternal* body);  // adds a reference
  explicit Dictionary(const SR<DictionaryInternal>& body);
  Dictionary(const Dictionary& other);
  Dictionary& operator=(const Dictionary& other);
  ~Dictionary();

  // Opens the dictionary of that master, or creates it in an empty one:
  // S_OK, or E_FAIL (null master, damaged header, no room).
  int32_t Bind(const SpacePtr& master);
  // The dictionary whose master is this data space of a store.
  int32_t Bind(const DataSpace& master) { return Bind(StoreCatalog::Wrap(master)); }
  // The term's id, adding it when new (`added` tells which); 0 when refused
  // (no room, store not writable, ids exhausted at 2^31 - 1, empty handle).
  TargetId Add(const Blob& term);
  TargetId Add(const Blob& term, bool& added);
  // The term's id, or 0 when the dictionary does not hold it.
  TargetId Locate(const Blob& term) const;
  // The id of the deepest held term on `term`'s path through the trie;
  // `matched` receives the number of bytes of `term` matched on the way.
  TargetId Nearest(const Blob& term, unsigned& matched) const;
  // The term of `id` (with the dictionary's rdf type) into `out`: S_OK, or
  // E_FAIL for 0 or an id above MaxId.
  int32_t Extract(TargetId id, Blob& out) const;
  // Extract of n ids under one hold of the lock: take(context, i, rc, term)
  // for each ids[i] in order, rc being Extract's result; the term's bytes
  // are in `scratch` (reused from term to term) and last only for the call.
  using ExtractTaker = void (*)(void* context, size_t index, int32_t rc, const Blob& term);
  void ExtractMany(const uint32_t* ids, size_t n, std::vector<uint8_t>& scratch, ExtractTaker take, void* context) const;
  // Bytes [from, to) of the term; `length` receives the term's length.
  int32_t ExtractSlice(TargetId id, Blob& out, uint32_t from, uint32_t to, uint32_t& length) const;
  int32_t Strlen(TargetId id, uint32_t& length) const;
  // The highest id given so far (the count of terms); 0 when empty.
  TargetId MaxId() const;
  uint64_t AllocationSize() const;
  uint32_t CompareSlice(TargetId id, const Blob& key, uint32_t from, uint32_t to, uint32_t& length,
                        bool prefix) const;
  // A new iterator, or null.
  SR<Iterator> Slice(Range& range);
  void Close();
  int32_t Drop();
  void Steady() {}
  bool IsNull() const { return m_body == nullptr; }
  int32_t analyse() const;
  int32_t analyseBlobSize() const;
  int32_t inspect(uint32_t id, std::string& out) const;
  int32_t inspect(uint32_t id, Report& out) const;

  DictionaryInternal* body() const { return m_body; }

 private:
  DictionaryInternal* m_body = nullptr;
};

// Opened by a thread around a stretch of dictionary look-ups and adds in
// which nothing can commit, roll back or reap its store (it holds the graph
// lock shared and a ReadScope): the tries it reaches keep the addresses of
// the pages they read and wrote until the stretch ends, instead of resolving
// every page of every step again. Nests; not to be held across a commit.
class TVR_API StablePages {
 public:
  StablePages();
  ~StablePages();
  StablePages(const StablePages&) = delete;
  StablePages& operator=(const StablePages&) = delete;
};

// Median of a size histogram: the first size whose count c gives
// r <= threshold < r + c; the largest size when none does; 0 when empty.
TVR_API uint64_t HistogramMedian(const std::map<uint64_t, uint64_t>& histogram, uint64_t threshold);

}  // namespace tvr::store
