// TermCache: the terms one execution has fetched, by position and
// identifier, in one open-addressed table (no allocation per term beyond the
// term itself). Each kept term holds one reference; a term a row still holds
// outlives the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "tvr/skiv/expr.h"

namespace tvr::skiv {

// A fetched term with its bytes in the same allocation: one allocation and
// one free per term instead of two. Its flags carry kFetched, so a sink
// tells it from other values without a cast.
// A flag bit no other node sets.
inline constexpr uint32_t kFetched = 0x08000000;

class FetchedTerm final : public BlobTerm {
 public:
  // A copy of the value; throws bad_alloc.
  static FetchedTerm* Make(const Blob& value) {
    void* mem = ::operator new(sizeof(FetchedTerm) + value.size);
    uint8_t* bytes = static_cast<uint8_t*>(mem) + sizeof(FetchedTerm);
    if (value.size) std::memcpy(bytes, value.data, value.size);
    return new (mem) FetchedTerm(Blob(bytes, value.size, value.type));
  }
  static void operator delete(void* p) { ::operator delete(p); }

 private:
  explicit FetchedTerm(const Blob& view) : BlobTerm(view, InPlace{}) { flags |= kFetched; }
};

class TermCache {
 public:
  // The most terms kept: past it the cache starts again empty, so an
  // execution over many distinct terms holds a bounded number of them.
  static constexpr size_t kMostTerms = size_t{1} << 18;

  TermCache() = default;
  TermCache(const TermCache&) = delete;
  TermCache& operator=(const TermCache&) = delete;
  ~TermCache() { Clear(); }

  // The term kept for the identifier at the position, or null. Subjects and
  // objects share one identifier space; predicates have their own.
  BlobTerm* Find(uint8_t position, uint64_t id) const {
    if (m_slots.empty()) return nullptr;
    const uint64_t key = Key(position, id);
    for (size_t i = Home(key);; i = (i + 1) & m_mask) {
      const Slot& s = m_slots[i];
      if (s.key == key) return s.term;
      if (s.key == 0) return nullptr;
    }
  }

  // Keeps the term for the identifier (not kept yet). May throw bad_alloc
  // before anything is kept.
  void Add(uint8_t position, uint64_t id, BlobTerm* term) {
    if (m_count >= kMostTerms) Clear();
    if ((m_count + 1) * 2 > m_slots.size()) _Grow();
    const uint64_t key = Key(position, id);
    size_t i = Home(key);
    while (m_slots[i].key != 0) i = (i + 1) & m_mask;
    term->AddRef();
    m_slots[i] = Slot{key, term};
    ++m_count;
  }

  void Clear() {
    for (Slot& s : m_slots) {
      if (s.term) s.term->Release();
      s = Slot{};
    }
    m_count = 0;
  }

  size_t Size() const { return m_count; }

 private:
  struct Slot {
    uint64_t key = 0;  // 0: empty (identifier 0 is never kept)
    BlobTerm* term = nullptr;
  };

  static uint64_t Key(uint8_t position, uint64_t id) { return (id << 1) | (position == 1 ? 1u : 0u); }
  size_t Home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> m_shift) & m_mask;
  }

  void _Grow() {
    const size_t n = m_slots.empty() ? 16 : m_slots.size() * 2;
    std::vector<Slot> fresh(n);
    std::swap(fresh, m_slots);
    m_mask = n - 1;
    m_shift = 64;
    for (size_t k = n; k > 1; k >>= 1) --m_shift;
    for (const Slot& s : fresh) {
      if (s.key == 0) continue;
      size_t i = Home(s.key);
      while (m_slots[i].key != 0) i = (i + 1) & m_mask;
      m_slots[i] = s;
    }
  }

  std::vector<Slot> m_slots;
  size_t m_count = 0;
  size_t m_mask = 0;
  unsigned m_shift = 64;
};

}  // namespace tvr::skiv
