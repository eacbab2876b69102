// trie::PageMemo: the chunk addresses of one trie, kept by one thread over a
// stretch in which nothing can move a chunk but its own writes (a
// StablePages scope, tvr/store/dictionary.h). A step down the trie mostly
// lands on another page, and resolving each page through the data space
// cost more than the trie's own work.
//
// Validity: an address read stays right until the chunk's first write, and
// every write to the trie goes through the memo (MemoSpace), which then
// keeps the writable address instead. The memo belongs to one trie at a
// given modification count of its dictionary: any other writer moves the
// count on and the memo starts empty. Commits, rollbacks and reaps cannot
// happen inside the scope, and the memo is emptied when the scope ends.
#pragma once

#include <cstdint>
#include <vector>

#include "tvr/store/page_space.h"

namespace tvr::trie {

class PageMemo {
 public:
  // The calling thread's memo while a StablePages scope is open, else null.
  static PageMemo* Current();

  // Makes the memo serve `space` at the dictionary's modification count
  // `mods`; empty unless it already served exactly that. Called before
  // every walk (a MemoSpace reads the memo's geometry as it is then).
  void Serve(const store::SpaceAccess* space, uint32_t mods) {
    if (space != m_space || mods != m_mods) Reset(space, mods);
  }
  // The count moved on by the caller's own write (made through the memo).
  void Advance(uint32_t mods) { m_mods = mods; }
  void Reset(const store::SpaceAccess* space, uint32_t mods);

  struct Slot {
    uint64_t chunk = 0;
    uint8_t* base = nullptr;
    uint32_t epoch = 0;
    bool writable = false;
  };
  static constexpr uint32_t kSlots = 4096;

  uint32_t m_depth = 0;
  uint32_t m_epoch = 1;
  const store::SpaceAccess* m_space = nullptr;
  uint32_t m_mods = 0;
  uint64_t m_size = 0;  // the space's size when last asked; it only grows inside a scope
  uint32_t m_log2 = 0;
  uint64_t m_mask = 0;  // chunk size - 1
  std::vector<Slot> m_slots;
};

// A space seen through a memo: reads and writes of chunks already resolved
// cost a table look-up; everything else goes to the space.
class MemoSpace final : public store::SpaceAccess {
 public:
  MemoSpace(store::SpaceAccess& space, PageMemo& memo);

  uint64_t Size() const override { return m_s.Size(); }
  uint64_t AllocationSize() const override { return m_s.AllocationSize(); }
  uint64_t ChunkSize() const override { return m_s.ChunkSize(); }
  uint32_t GetInode() const override { return m_s.GetInode(); }
  void GetId(uint8_t out[16]) const override { m_s.GetId(out); }
  const uint8_t* GetR(uint64_t offset) override {
    const uint64_t c = offset >> m_m.m_log2;
    PageMemo::Slot& s = m_m.m_slots[c & (PageMemo::kSlots - 1)];
    if (s.epoch == m_m.m_epoch && s.chunk == c && offset < m_m.m_size) return s.base + (offset & m_m.m_mask);
    return Miss(offset, false);
  }
  uint8_t* GetW(uint64_t offset) override {
    const uint64_t c = offset >> m_m.m_log2;
    PageMemo::Slot& s = m_m.m_slots[c & (PageMemo::kSlots - 1)];
    if (s.epoch == m_m.m_epoch && s.chunk == c && s.writable && offset < m_m.m_size)
      return s.base + (offset & m_m.m_mask);
    return Miss(offset, true);
  }
  uint64_t Append(uint32_t length, uint32_t grow_chunks, uint32_t log2_align) override {
    return m_s.Append(length, grow_chunks, log2_align);
  }
  bool SetApplicativeType(uint32_t tag) override { return m_s.SetApplicativeType(tag); }
  uint32_t ApplicativeType() const override { return m_s.ApplicativeType(); }
  int32_t Drop() override { return m_s.Drop(); }
  int32_t SetSize(uint64_t bytes) override { return m_s.SetSize(bytes); }
  store::SpaceCatalog* Catalog() const override { return m_s.Catalog(); }
  store::Media* GetMedia() const override { return m_s.GetMedia(); }

 private:
  uint8_t* Miss(uint64_t offset, bool write);

  store::SpaceAccess& m_s;
  PageMemo& m_m;
};

}  // namespace tvr::trie
