/*
 * Maps byte strings to non-zero 32-bit values in a tree with one cell per key byte. Add and Locate
 * hold m_lock shared and may overlap; a lock bit in each slot guards cell creation, and a
 * compare-exchange sets the value. RemoveAll takes m_lock exclusively just long enough to detach
 * the root.
 */
#include "tvr/atomic_trie.h"

#include <vector>

#include "base/platform/platform.h"

namespace tvr::atomic {

// Bit 0 of the pointer word is the lock flag, so a stored pointer must be even. Returns the
// pointer without the flag; after 100 failed tries each further try yields first.
template <class T>
T* Atomic<T>::lock() {
  for (unsigned tries = 0;; ++tries) {
    if (tries >= 100) platform::Yield();
    uintptr_t w = m_word.load(std::memory_order_acquire);
    if ((w & 1) == 0 &&
        m_word.compare_exchange_weak(w, w | 1, std::memory_order_acquire, std::memory_order_relaxed))
      return reinterpret_cast<T*>(w);
  }
}

template class Atomic<Trie::Cell>;

Trie::~Trie() { RemoveAll(); }

Trie::Cell* Trie::make(Atomic<Cell>& slot) {
  if (Cell* c = slot.get()) return c;
  Cell* found = slot.lock();
  // Another thread may have created the cell between the unlocked look and the lock.
  if (found == nullptr) found = new Cell();
  slot.unlock(found);
  return found;
}

bool Trie::Add(const Blob& key, uint32_t value) {
  // Zero marks a cell without a value, and Locate returns it for a missing key.
  if (value == 0) return false;
  platform::SharedGuard guard(m_lock);
  Cell* cell = make(m_root);
  for (uint32_t i = 0; i < key.size; ++i) cell = make(cell->child[key.data[i]]);
  uint32_t expected = 0;
  // The first value stored for a key wins; a later Add returns false.
  const bool set = cell->value.load(std::memory_order_acquire) == 0 &&
                   cell->value.compare_exchange_strong(expected, value, std::memory_order_acq_rel);
  return set;
}

uint32_t Trie::Locate(const Blob& key) const {
  platform::SharedGuard guard(m_lock);
  const Cell* cell = m_root.get();
  for (uint32_t i = 0; cell && i < key.size; ++i) cell = cell->child[key.data[i]].get();
  const uint32_t v = cell ? cell->value.load(std::memory_order_acquire) : 0;
  return v;
}

void Trie::RemoveAll() {
  platform::ExclusiveGuard guard(m_lock);
  Cell* tree = m_root.lock();
  m_root.unlock(nullptr);
  guard.Unlock();
  // The detached tree is reachable by no one else now. Freed with an
  // explicit stack: keys may be far longer than the call stack is deep.
  std::vector<Cell*> pending;
  if (tree) pending.push_back(tree);
  while (!pending.empty()) {
    Cell* c = pending.back();
    pending.pop_back();
    for (Atomic<Cell>& slot : c->child) {
      if (Cell* child = slot.lock()) pending.push_back(child);
    }
    delete c;
  }
}

}  // namespace tvr::atomic
