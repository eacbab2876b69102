// A copy in memory of a TTree's words with the 1-bits before every group of
// 16 words: a row or column scan reads a T word and its rank with two loads
// instead of finding the word's leaf page, reaching it and counting its
// rank bytes, at every level of the box.
//
// Taken from the leaf pages in sequence order; like the leaf indexes it
// holds no page address and stays right only while the tree is unchanged
// (the matrix object keeps it and any update forgets it). Sized like T
// itself, which is the small part of a matrix (a few hundred KiB on the
// largest predicates of lubm10), and made only below a bound.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/adjacencyMatrix/amtree/geometry.h"
#include "core/adjacencyMatrix/amtree/leaf.h"
#include "core/adjacencyMatrix/amtree/page_access.h"

namespace tvr::amtree {

template <unsigned K>
class FlatWords {
 public:
  using D = Derived<K>;
  using Word = typename D::Word;
  static constexpr uint32_t GROUP = 16;
  // Larger trees keep reading their pages (through the leaf index).
  static constexpr uint64_t MAX_WORDS = uint64_t{1} << 22;

  uint64_t TotalBits() const { return m_count * D::K2; }

  // The word holding position p and the 1-bits of T before it.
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

  // The words of tree, read from its leaf pages; null for a tree past the
  // bound, a damaged one, or without memory.
  template <class Tree>
  static FlatWords* Build(const Tree& tree, PageAccess& acc) {
    const uint64_t bits = tree.TotalBits(acc);
    if (acc.bad() || bits == 0 || bits % D::K2 != 0 || bits / D::K2 > MAX_WORDS) return nullptr;
    auto* f = new (std::nothrow) FlatWords;
    if (f == nullptr) return nullptr;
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
  std::vector<uint64_t> m_ones;  // 1-bits before each group
};

}  // namespace tvr::amtree
