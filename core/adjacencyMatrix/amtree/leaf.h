// Word and rank upkeep inside one leaf page (no overflow handling here).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "base/le.h"
#include "core/adjacencyMatrix/amtree/geometry.h"

namespace tvr::amtree {

template <unsigned K>
struct Leaf {
  using D = Derived<K>;
  using Word = typename D::Word;
  static constexpr uint32_t N = D::ENTRIES;
  static constexpr uint32_t GW = D::GROUP_WORDS;

  static Word Get(const uint8_t* p, uint32_t slot) { return D::Get(p, slot); }
  static uint64_t Overflow(const uint8_t* p) { return le::Load64(p + D::OVERFLOW_AT); }
  static void SetOverflow(uint8_t* p, uint64_t v) { le::Store64(p + D::OVERFLOW_AT, v); }
  static uint8_t Rank(const uint8_t* p, uint32_t g) { return p[D::RANK_AT + g]; }

  // Used slots: the first 0 slot, by bisection.
  static uint32_t Used(const uint8_t* p) {
    uint32_t lo = 0, hi = N;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (Get(p, mid) != 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // 1-bits of slots [from, to).
  static uint64_t Count(const uint8_t* p, uint32_t from, uint32_t to) {
    uint64_t n = 0;
    if constexpr (K == 4) {
      while (from < to && (from & 3) != 0) n += D::Ones(Get(p, from++));
      while (to - from >= 4) {
        n += static_cast<uint64_t>(std::popcount(le::Load64(p + 2 * from)));
        from += 4;
      }
    }
    while (from < to) n += D::Ones(Get(p, from++));
    return n;
  }

  // 1-bits of the whole page, from its rank bytes.
  static uint64_t Ones(const uint8_t* p) {
    uint64_t n = 0;
    for (uint32_t g = 0; g < D::GROUPS; ++g) {
      if (Get(p, g * GW) == 0) break;
      n += uint64_t{Rank(p, g)} + 1;
    }
    return n;
  }

  // 1-bits of the slots before `slot`: whole groups by their rank bytes,
  // then the words of slot's own group.
  static uint64_t OnesBefore(const uint8_t* p, uint32_t slot) {
    const uint32_t g = slot / GW;
    uint64_t n = g;
    for (uint32_t h = 0; h < g; ++h) n += Rank(p, h);
    return n + Count(p, g * GW, slot);
  }

  // Rewrites the rank bytes from group g up to the first group without
  // words.
  static void Recount(uint8_t* p, uint32_t g) {
    for (; g < D::GROUPS; ++g) {
      const uint64_t n = Count(p, g * GW, g * GW + GW);
      p[D::RANK_AT + g] = n ? static_cast<uint8_t>(n - 1) : 0;
      if (n == 0) break;
    }
  }

  // Inserts w at slot (clamped to the used slots); returns the word pushed
  // out of the last slot (0 when the page was not full).
  static Word Insert(uint8_t* p, uint32_t slot, Word w) {
    const uint32_t used = Used(p);
    if (slot > used) slot = used;
    const Word carry = used == N ? Get(p, N - 1) : Word{0};
    const uint32_t last = used == N ? N - 1 : used;  // slots [slot, last) move right
    if constexpr (K == 4) {
      std::memmove(p + 2 * (slot + 1), p + 2 * slot, 2 * (last - slot));
    } else {
      for (uint32_t i = last; i > slot; --i) D::Put(p, i, Get(p, i - 1));
    }
    D::Put(p, slot, w);
    Recount(p, slot / GW);
    return carry;
  }

  // Removes slot; the following words move left, the last slot becomes 0.
  static void Remove(uint8_t* p, uint32_t slot) {
    const uint32_t used = Used(p);
    if (slot >= used) return;
    if constexpr (K == 4) {
      std::memmove(p + 2 * slot, p + 2 * (slot + 1), 2 * (used - 1 - slot));
    } else {
      for (uint32_t i = slot; i + 1 < used; ++i) D::Put(p, i, Get(p, i + 1));
    }
    D::Put(p, used - 1, 0);
    Recount(p, slot / GW);
  }
};

}  // namespace tvr::amtree
