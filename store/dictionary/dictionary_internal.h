// store::DictionaryInternal: the shared body behind store::Dictionary handles,
// with the unlocked bodies of its calls and the callbacks the trie's insertion
// makes while the caller holds the body's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "store/dictionary/trie.h"
#include "tvr/blob.h"
#include "tvr/rwlock.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/page_space.h"

namespace tvr::store {

class DictionaryInternal {
 public:
  DictionaryInternal() = default;
  DictionaryInternal(const DictionaryInternal&) = delete;
  DictionaryInternal& operator=(const DictionaryInternal&) = delete;

  void AddRef() { m_cRef.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Opens or creates the dictionary of that master. 0 when bound.
  int32_t Bind(const SpacePtr& master);

  // Unlocked bodies; the caller holds the lock (Add takes it itself).
  TargetId Add(const Blob& term, bool& added);
  int32_t Extract(TargetId id, Blob& out) const;
  // Extract into `scratch` (reused from term to term): `out` is a view of
  // it, valid until scratch changes.
  int32_t ExtractInto(TargetId id, std::vector<uint8_t>& scratch, Blob& out) const;
  int32_t ExtractSlice(TargetId id, Blob& out, uint32_t from, uint32_t to, uint32_t& length) const;
  uint32_t CompareSlice(TargetId id, const Blob& key, uint32_t from, uint32_t to, uint32_t& length,
                        bool prefix) const;
  int32_t Strlen(TargetId id, uint32_t& length) const;
  uint64_t Count() const;
  uint32_t RdfType() const;

  // Called by the trie's insertion.
  // Releases the shared lock, takes it exclusive; false when another writer
  // got in between (the insertion starts again).
  bool _Upgrade(trie::AddContext& context, uint32_t seen);
  uint32_t Modifications() const { return m_modifications; }
  // Room for the new term's slot (and blob) before the trie changes; false
  // when the store cannot grow (nothing is changed then).
  bool _Reserve(const Blob& term, const trie::AddContext& context);
  // Counts the new term; its id.
  uint32_t _NextId();

  platform::RwLock& lock() const { return m_lock; }
  const SpacePtr& master() const { return m_master; }
  const SpacePtr& blobs() const { return m_blob; }
  const trie::Trie& trie() const { return m_trie; }

 private:
  ~DictionaryInternal() = default;
  const uint8_t* slot(TargetId id) const;
  // The same against a count already read from the header.
  const uint8_t* slot(TargetId id, uint64_t count) const;
  // The term of id copied into room(length), a buffer of at least length
  // bytes; type and length of the term.
  template <class Room>
  int32_t _ExtractWith(TargetId id, uint32_t& type, uint32_t& length, Room&& room) const;

  std::atomic<uint32_t> m_cRef{1};
  SpacePtr m_master;
  SpacePtr m_blob;
  trie::Trie m_trie;
  // Taken after a property table's lock, never twice by one thread.
  mutable platform::RwLock m_lock;
  uint32_t m_modifications = 0;  // counted under the exclusive lock
  // Reserved before the trie changes, filled after it.
  uint64_t m_pending_slot = 0;
  uint64_t m_pending_blob = ~uint64_t{0};
};

}  // namespace tvr::store
