// atomic::Trie: byte strings to non-zero 32-bit values, for many threads
// adding and looking up keys at once. A plain 256-way trie with one cell per
// key prefix; the creation of a child cell is serialised by a lock bit in
// bit 0 of the child's pointer word, existing paths are read without locks,
// and values are written once.
//
// Locks: the trie's reader/writer lock is taken shared by Add and Locate
// (which then take slot lock bits, one at a time, never nested) and exclusive
// by RemoveAll. It trades memory for simplicity: every cell holds 256 child
// pointers, and a key of n bytes creates up to n + 1 cells.
#pragma once

#include <atomic>
#include <cstdint>

#include "tvr/blob.h"
#include "tvr/export.h"
#include "tvr/rwlock.h"

namespace tvr::atomic {

// One pointer word: a pointer to a T (at least 8-byte aligned) or null, with
// a lock bit in bit 0. 0 or 1 mean no child (1: no child, locked).
template <class T>
class Atomic {
 public:
  T* get() const { return reinterpret_cast<T*>(m_word.load(std::memory_order_acquire) & ~uintptr_t(1)); }
  // Spins until this thread holds the lock bit; returns the pointer found.
  T* lock();
  // Stores an (aligned) pointer, which also clears the lock bit.
  void unlock(T* p) { m_word.store(reinterpret_cast<uintptr_t>(p), std::memory_order_release); }

 private:
  std::atomic<uintptr_t> m_word{0};
};

class TVR_API Trie {
 public:
  struct Cell {
    std::atomic<uint32_t> value{0};  // 0: no key ends here
    Atomic<Cell> child[256];
  };

  Trie() = default;
  ~Trie();
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  // true when the key was absent and now has the value; false when it had a
  // value already (which stays) or when value is 0.
  bool Add(const Blob& key, uint32_t value);
  // The key's value, 0 when absent.
  uint32_t Locate(const Blob& key) const;
  // Removes every key and frees every cell.
  void RemoveAll();

 private:
  static Cell* make(Atomic<Cell>& slot);

  Atomic<Cell> m_root;
  mutable platform::RwLock m_lock;
};

}  // namespace tvr::atomic
