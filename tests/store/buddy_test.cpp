/*
 * Tests a buddy allocator that hands out blocks of 16 to 2,048 bytes from one 4,096-byte page,
 * counted in 256 slots of 16 bytes. Slot 0 holds the page header, so it counts as used from the
 * start. Each test poisons a page, formats it, and then checks slot numbers, usage and some raw
 * header bytes as blocks are split and freed. The caller passes the block size to Free again, and
 * the death tests show which sizes and addresses are stopped by an assertion.
 */
#include "store/dictionary/buddy.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <vector>

using tvr::alloc::Buddy;
using tvr::alloc::offset;

namespace {

struct Page {
  // The 0x5A fill shows that Format sets up what it needs without zeroed memory. The id is set
  // before Format and must survive it.
  Page() {
    std::memset(static_cast<void*>(&b), 0x5A, sizeof b);
    b.SetId(77);
  }
  Buddy b;
};

bool allZero(const void* p, uint32_t n) {
  const uint8_t* c = static_cast<const uint8_t*>(p);
  for (uint32_t i = 0; i < n; ++i)
    if (c[i]) return false;
  return true;
}

TEST(Buddy, FormatGivesEmptyPage) {
  Page p;
  p.b.Format();
  EXPECT_TRUE(p.b.IsValid());
  EXPECT_EQ(p.b.Usage(), 16u);
  // Available counts slots in the largest free block, not bytes: 128 slots of 16 bytes are 2,048.
  EXPECT_EQ(p.b.Available(), 128u);
  EXPECT_EQ(p.b.GetId(), 77u);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&p.b);
  EXPECT_EQ(raw[0], 202);
  EXPECT_EQ(raw[2], 128);  // head: the 2,048-byte block
  EXPECT_EQ(raw[3], 7);
  EXPECT_TRUE(allZero(raw + 12, 4));
  // The head lists the first free block of every smaller order.
  const uint8_t* head = raw + 128 * 16;
  EXPECT_EQ(head[0], 193);
  EXPECT_EQ(head[1], 7);
  // With slot 0 taken, the rest splits into one free block per order, and the block of order o
  // starts at slot 1 << o. Order 3, for instance, is the 128 bytes at slot 8.
  for (int o = 0; o < 7; ++o) EXPECT_EQ(head[7 + o], 1 << o) << o;
}

TEST(Buddy, SmallAllocationsSplit) {
  Page p;
  p.b.Format();
  void* a = p.b.Alloc(16);
  EXPECT_EQ(offset(p.b, a), 1u);
  EXPECT_EQ(p.b.Usage(), 32u);
  // The order-0 list is empty now, so slots 2 and 3 are split: 2 is returned and 3 is listed for
  // the next call.
  void* c = p.b.Alloc(16);
  EXPECT_EQ(offset(p.b, c), 2u);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&p.b);
  EXPECT_EQ(raw[128 * 16 + 7], 3);  // slot 3 now heads the order-0 list
  EXPECT_EQ(offset(p.b, p.b.Alloc(16)), 3u);
}

TEST(Buddy, LargestBlockAndExhaustion) {
  Page p;
  p.b.Format();
  void* big = p.b.Alloc(2048);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(offset(p.b, big), 128u);
  EXPECT_EQ(p.b.Available(), 64u);
  EXPECT_EQ(p.b.Alloc(2048), nullptr);
  // Two buddies of 1,024 bytes freed stay apart: no 2,048-byte block.
  void* k1 = p.b.Alloc(1024);
  ASSERT_NE(k1, nullptr);
  p.b.Free(big, 2048);
  void* h1 = p.b.Alloc(1024);
  void* h2 = p.b.Alloc(1024);
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h2, nullptr);
  p.b.Free(h1, 1024);
  p.b.Free(h2, 1024);
  EXPECT_EQ(p.b.Alloc(2048), nullptr);
  EXPECT_NE(p.b.Alloc(1024), nullptr);
}

// Random allocations against a model of which slots are taken: blocks never
// overlap, are aligned, zero-filled, and usage adds up.
TEST(Buddy, RandomAgainstModel) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    Page p;
    p.b.Format();
    std::map<uint32_t, uint32_t> live;  // slot -> size
    std::vector<bool> taken(256, false);
    taken[0] = true;
    uint32_t usage = 16;
    for (int step = 0; step < 2000; ++step) {
      // About two steps in three allocate, which keeps the page nearly full and makes failed
      // allocations common.
      if (live.empty() || rng() % 3 != 0) {
        uint32_t size = 16u << (rng() % 8);
        uint8_t* b = static_cast<uint8_t*>(p.b.Alloc(size));
        // Null is a valid answer when no block is large enough, and the model stays unchanged.
        if (!b) continue;
        uint32_t s = offset(p.b, b);
        // A block starts at a multiple of its own size: 64 bytes need a slot divisible by 4.
        ASSERT_EQ(s % (size / 16), 0u);
        ASSERT_TRUE(allZero(b, size));
        for (uint32_t i = s; i < s + size / 16; ++i) {
          ASSERT_FALSE(taken[i]) << "overlap at slot " << i;
          taken[i] = true;
        }
        // Dirtying the block makes the zero check meaningful when the memory is handed out again.
        std::memset(b, 0xEE, size);
        live[s] = size;
        usage += size;
      } else {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        uint8_t* b = reinterpret_cast<uint8_t*>(&p.b) + it->first * 16;
        p.b.Free(b, it->second);
        for (uint32_t i = it->first; i < it->first + it->second / 16; ++i) taken[i] = false;
        usage -= it->second;
        live.erase(it);
      }
      ASSERT_EQ(p.b.Usage(), usage);
    }
  }
}

using BuddyDeath = testing::Test;

// EXPECT_DEATH runs its statement in a child process, so p stays freshly formatted for each case.
TEST(BuddyDeath, BadSizesAndPointers) {
  Page p;
  p.b.Format();
  EXPECT_DEATH(p.b.Alloc(24), "iSize == \\(1U << len\\)");
  EXPECT_DEATH(p.b.Alloc(8), "len >= LOG2_MIN_ALLOC && len < LOG2_PAGE_SIZE");
  EXPECT_DEATH(p.b.Alloc(4096), "len >= LOG2_MIN_ALLOC && len < LOG2_PAGE_SIZE");
  EXPECT_DEATH(p.b.Free(nullptr, 16), "NULL != iSlot");
  EXPECT_DEATH(p.b.Free(&p.b, 16), "0 < t_ofs");
  uint8_t* raw = reinterpret_cast<uint8_t*>(&p.b);
  // Slot 3 is odd, but a 32-byte block covers two slots and must start at an even one.
  EXPECT_DEATH(p.b.Free(raw + 16 * 3, 32), "\\(t_ofs & \\(\\(1<<len\\) -1\\)\\) == 0");
  // The 2,048-byte block is still free and heads its list, so freeing it is caught as a double
  // free.
  EXPECT_DEATH(p.b.Free(raw + 16 * 128, 2048), "ofs != free_list");
}

}  // namespace
