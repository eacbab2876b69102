// A copy in memory of a page tree's words, for a TTree with the 1-bits
// before every group of 16 words: a row or column scan reads a T word and
// its rank with two loads instead of finding the word's leaf page, reaching
// it and counting its rank bytes, at every level of the box, and an L word
// with one.
//
// Taken from the leaf pages in sequence order; like the leaf indexes it
// holds no page address and stays right only while the tree is unchanged
// (the matrix object keeps it and any update forgets it). Sized like the
// tree's words (T is the small part of a matrix: a few hundred KiB on the
// largest predicates of lubm10), made only below a bound per tree and
// within a budget for the process.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/adjacencyMatrix/amtree/geometry.h"
#include "core/adjacencyMatrix/amtree/leaf.h"
#include "core/adjacencyMatrix/amtree/page_access.h"

namespace tvr::amtree {

// What every copy of words in the process holds, in bytes: copies are made
// only while it stays under BUDGET, so many large matrices fall back to
// their pages instead of doubling the process's memory.
struct FlatBudget {
  static constexpr uint64_t BUDGET = uint64_t{256} << 20;
  static inline std::atomic<uint64_t> used{0};
  // BUDGET but in tests (0 makes every probe read pages).
  static inline std::atomic<uint64_t> limit{BUDGET};
  static bool Take(uint64_t bytes) {
    const uint64_t cap = limit.load(std::memory_order_relaxed);
    uint64_t now = used.load(std::memory_order_relaxed);
    do {
      if (bytes > cap || now > cap - bytes) return false;
    } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }
  static void Give(uint64_t bytes) { used.fetch_sub(bytes, std::memory_order_relaxed); }
};

template <unsigned K>
class FlatWords {
 public:
  using D = Derived<K>;
  using Word = typename D::Word;
  static constexpr uint32_t GROUP = 16;
  // Larger trees keep reading their pages (through the leaf index).
  static constexpr uint64_t MAX_WORDS = uint64_t{1} << 22;

  FlatWords() = default;
  FlatWords(const FlatWords&) = delete;
  FlatWords& operator=(const FlatWords&) = delete;
  ~FlatWords() { FlatBudget::Give(m_budget); }

  uint64_t TotalBits() const { return m_count * D::K2; }

  // The word holding position p (an LTree's copy has no ranks).
  bool ReadWord(uint64_t p, Word& word) const {
    const uint64_t w = p / D::K2;
    if (w >= m_count) return false;
    word = m_words[w];
    return true;
  }

  // The word holding position p and the 1-bits of T before it (a copy
  // made with ranks).
  bool Read(uint64_t p, Word& word, uint64_t& ones_before) const {
    const uint64_t w = p / D::K2;
    if (w >= m_count) return false;
    const uint64_t g = w / GROUP;
    const uint32_t e = static_cast<uint32_t>(w % GROUP);
    uint64_t n = m_ones[g];
    const Word* at = m_words.data() + g * GROUP;
    if constexpr (K == 4 && std::endian::native == std::endian::little) {
      // Four words to a load; groups are padded with zero words.
      uint64_t x[4];
      std::memcpy(x, at, sizeof x);
      const uint32_t full = e / 4, rest = e % 4;
      for (uint32_t i = 0; i < full; ++i) n += static_cast<uint64_t>(std::popcount(x[i]));
      if (rest) n += static_cast<uint64_t>(std::popcount(x[full] & ((uint64_t{1} << (16 * rest)) - 1)));
    } else {
      for (uint32_t i = 0; i < e; ++i) n += D::Ones(at[i]);
    }
    word = at[e];
    ones_before = n;
    return true;
  }

  // The words of tree, read from its leaf pages, with the 1-bits before
  // each group when `ranks`; null for a tree past the bounds, a damaged one,
  // or without memory.
  template <class Tree>
  static FlatWords* Build(const Tree& tree, PageAccess& acc, bool ranks) {
    const uint64_t bits = tree.TotalBits(acc);
    if (acc.bad() || bits == 0 || bits % D::K2 != 0 || bits / D::K2 > MAX_WORDS) return nullptr;
    const uint64_t words = bits / D::K2 + GROUP;
    const uint64_t bytes = words * sizeof(Word) + (ranks ? words / GROUP * sizeof(uint64_t) : 0);
    if (!FlatBudget::Take(bytes)) return nullptr;
    auto* f = new (std::nothrow) FlatWords;
    if (f == nullptr) {
      FlatBudget::Give(bytes);
      return nullptr;
    }
    f->m_budget = bytes;
    try {
      f->m_words.reserve(bits / D::K2 + GROUP);
      bool ok = true;
      auto take = [&](uint64_t page) {
        const uint8_t* p = acc.R(page, D::LEAF_SIZE);
        const uint32_t used = Leaf<K>::Used(p);
        if (f->m_words.size() + used > bits / D::K2) ok = false;
        for (uint32_t i = 0; i < used && ok; ++i) f->m_words.push_back(Leaf<K>::Get(p, i));
      };
      auto none = [](uint64_t) {};
      ok = tree.Walk(acc, none, none, [&](uint64_t leaf) {
        if (!ok) return;
        const uint64_t ov = Leaf<K>::Overflow(acc.R(leaf, D::LEAF_SIZE));
        take(leaf);
        if (ov != 0 && ok) take(ov);
      }) && ok;
      if (!ok || acc.bad() || f->m_words.size() != bits / D::K2) {
        delete f;
        return nullptr;
      }
      f->m_count = f->m_words.size();
      f->m_words.resize((f->m_count + GROUP - 1) / GROUP * GROUP, 0);
      if (!ranks) return f;
      f->m_ones.resize(f->m_words.size() / GROUP);
      uint64_t n = 0;
      for (size_t i = 0; i < f->m_count; ++i) {
        if (i % GROUP == 0) f->m_ones[i / GROUP] = n;
        n += D::Ones(f->m_words[i]);
      }
    } catch (const std::bad_alloc&) {
      delete f;
      return nullptr;
    }
    return f;
  }

 private:
  std::vector<Word> m_words;  // then zeros up to a whole group
  uint64_t m_count = 0;
  std::vector<uint64_t> m_ones;  // 1-bits before each group (T only)
  uint64_t m_budget = 0;          // bytes taken from FlatBudget
};

}  // namespace tvr::amtree
