/*
 * Look-ups that miss end in Miss, which asks the real space and records the chunk's base in a
 * slot. The thread's memo is handed out only while at least one StablePages scope is open.
 */
#include "store/dictionary/trie_memo.h"

#include "tvr/store/dictionary.h"

namespace tvr::trie {

namespace {
thread_local PageMemo t_memo;
}

PageMemo* PageMemo::Current() {
  PageMemo* m = &t_memo;
  return m->m_depth ? m : nullptr;
}

void PageMemo::Reset(const store::SpaceAccess* space, uint32_t mods) {
  if (m_slots.empty()) m_slots.resize(kSlots);
  // A new epoch empties the table without touching its slots, since a hit needs an equal epoch.
  if (++m_epoch == 0) {
    // Wrapped: old slots could match again.
    for (Slot& s : m_slots) s = Slot{};
    m_epoch = 1;
  }
  m_space = space;
  m_mods = mods;
  m_size = 0;
  m_log2 = 0;
  if (space) {
    const uint64_t chunk = space->ChunkSize();
    while ((uint64_t{1} << m_log2) < chunk) ++m_log2;
  }
  m_mask = (uint64_t{1} << m_log2) - 1;
}

MemoSpace::MemoSpace(store::SpaceAccess& space, PageMemo& memo) : m_s(space), m_m(memo) {}

uint8_t* MemoSpace::Miss(uint64_t offset, bool write) {
  uint8_t* p = write ? m_s.GetW(offset) : const_cast<uint8_t*>(m_s.GetR(offset));
  if (!p) return nullptr;
  m_m.m_size = m_s.Size();
  const uint64_t c = offset >> m_m.m_log2;
  // Chunks 4096 apart share a slot: chunk 4100 replaces chunk 4.
  PageMemo::Slot& s = m_m.m_slots[c & (PageMemo::kSlots - 1)];
  s.chunk = c;
  s.base = p - (offset & m_m.m_mask);
  s.epoch = m_m.m_epoch;
  s.writable = write;
  return p;
}

}  // namespace tvr::trie

namespace tvr::store {

StablePages::StablePages() { ++trie::t_memo.m_depth; }

StablePages::~StablePages() {
  if (--trie::t_memo.m_depth == 0) trie::t_memo.Reset(nullptr, 0);
}

}  // namespace tvr::store
