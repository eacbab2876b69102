// Memory for many small objects made one after the other and freed by other
// threads in any order: each object counts a reference on the block it was
// cut from, and the last release frees the block. One allocation serves
// hundreds of objects, and no thread frees into another thread's heap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tvr {

class RefBlock {
 public:
  // A block of `bytes` usable bytes with one reference, the maker's; null
  // when memory is short.
  static RefBlock* Create(size_t bytes) {
    void* p = std::malloc(sizeof(RefBlock) + bytes);
    return p ? new (p) RefBlock(bytes) : nullptr;
  }
  RefBlock(const RefBlock&) = delete;
  RefBlock& operator=(const RefBlock&) = delete;

  // n bytes aligned to 16, or null when the block has no room left.
  uint8_t* Take(size_t n) {
    const size_t at = (m_used + 15) & ~size_t{15};
    if (at > m_capacity || n > m_capacity - at) return nullptr;
    m_used = at + n;
    return reinterpret_cast<uint8_t*>(this + 1) + at;
  }
  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~RefBlock();
      std::free(this);
    }
  }

 private:
  explicit RefBlock(size_t capacity) : m_capacity(capacity) {}
  ~RefBlock() = default;

  alignas(16) std::atomic<uint32_t> m_refs{1};
  size_t m_used = 0;
  size_t m_capacity;
};

// The maker's current block: Take cuts from it, starting a new one when it
// is full. Not thread-safe: one maker per thread, or a lock around it.
class RefBlockMaker {
 public:
  explicit RefBlockMaker(size_t block_bytes) : m_bytes(block_bytes) {}
  RefBlockMaker(const RefBlockMaker&) = delete;
  RefBlockMaker& operator=(const RefBlockMaker&) = delete;
  ~RefBlockMaker() {
    if (m_block) m_block->Release();
  }

  // n bytes and a reference on their block for the caller (*block); null
  // (and *block null) when n does not fit in a block or memory is short.
  uint8_t* Take(size_t n, RefBlock*& block) {
    block = nullptr;
    if (n > m_bytes) return nullptr;
    uint8_t* p = m_block ? m_block->Take(n) : nullptr;
    if (!p) {
      if (m_block) m_block->Release();
      m_block = RefBlock::Create(m_bytes);
      p = m_block ? m_block->Take(n) : nullptr;
      if (!p) return nullptr;
    }
    m_block->AddRef();
    block = m_block;
    return p;
  }
  // More bytes from the block `block` came from, while it is still the
  // current one (no reference taken: they live as long as that one).
  uint8_t* TakeMore(RefBlock* block, size_t n) { return block && block == m_block ? m_block->Take(n) : nullptr; }

 private:
  size_t m_bytes;
  RefBlock* m_block = nullptr;
};

}  // namespace tvr
