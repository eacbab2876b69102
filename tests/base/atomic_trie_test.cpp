/*
 * Checks a trie that several threads may fill at the same time. Add() succeeds for the first value
 * given to a key and refuses later ones; Locate() returns that value, or 0 when the key is absent.
 * RemoveAll() empties the trie, which can then be filled again. The single-threaded tests settle
 * these rules, and the threaded ones check that they hold when adds, lookups and removals overlap.
 */
#include "tvr/atomic_trie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using tvr::Blob;
using tvr::atomic::Trie;

namespace {

// The result is a view, so the string must live through the call. The cast to const void* selects
// the constructor that takes a size; with a const char* the second argument would be taken as the
// type and the length would end at the first NUL.
Blob k(const std::string& s) {
  return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size()));
}

TEST(AtomicTrie, EmptyTrie) {
  Trie t;
  EXPECT_EQ(t.Locate(k("")), 0u);
  EXPECT_EQ(t.Locate(k("abc")), 0u);
  // A Blob without data is looked up like the empty key.
  EXPECT_EQ(t.Locate(Blob()), 0u);
  t.RemoveAll();
  EXPECT_EQ(t.Locate(k("")), 0u);
}

TEST(AtomicTrie, AddAndLocate) {
  Trie t;
  EXPECT_TRUE(t.Add(k(""), 9));  // lives in the root cell
  EXPECT_EQ(t.Locate(k("")), 9u);
  EXPECT_TRUE(t.Add(k("abcd"), 1));
  EXPECT_FALSE(t.Add(k("abcd"), 2));
  EXPECT_EQ(t.Locate(k("abcd")), 1u);
  EXPECT_EQ(t.Locate(k("abc")), 0u);
  EXPECT_EQ(t.Locate(k("abcde")), 0u);
  EXPECT_TRUE(t.Add(k("ab"), 3));  // a proper prefix
  EXPECT_EQ(t.Locate(k("ab")), 3u);
  EXPECT_EQ(t.Locate(k("abcd")), 1u);
  // Zero is refused as a value because Locate() uses it to say that a key is absent.
  EXPECT_FALSE(t.Add(k("x"), 0));
  EXPECT_EQ(t.Locate(k("x")), 0u);
  const std::string binary("\0\xff\x80", 3);
  EXPECT_TRUE(t.Add(k(binary), 4));
  EXPECT_EQ(t.Locate(k(binary)), 4u);
  // The first byte of a stored key is on its path but holds no value of its own.
  EXPECT_EQ(t.Locate(k(std::string("\0", 1))), 0u);

  t.RemoveAll();
  for (const char* s : {"", "abcd", "ab"}) EXPECT_EQ(t.Locate(k(s)), 0u) << s;
  EXPECT_EQ(t.Locate(k(binary)), 0u);
  EXPECT_TRUE(t.Add(k("abcd"), 5));
  EXPECT_EQ(t.Locate(k("abcd")), 5u);
}

// Were freeing to take one nested call per key byte, this key would need 20000 of them and could
// exhaust the stack.
TEST(AtomicTrie, LongKeyIsFreedWithoutDeepRecursion) {
  Trie t;
  const std::string long_key(20000, 'q');
  EXPECT_TRUE(t.Add(k(long_key), 1));
  EXPECT_EQ(t.Locate(k(long_key)), 1u);
  t.RemoveAll();
  EXPECT_EQ(t.Locate(k(long_key)), 0u);
}

TEST(AtomicTrie, EightThreadsAddTheSameKey) {
  for (int round = 0; round < 20; ++round) {
    Trie t;
    std::atomic<int> winners{0};
    std::atomic<uint32_t> winner_value{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Values start at 1, since an Add() of 0 would fail and leave fewer contenders.
    for (uint32_t i = 1; i <= 8; ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (t.Add(k("the same key"), i)) {
          ++winners;
          winner_value = i;
        }
      });
    go = true;
    for (auto& th : threads) th.join();
    ASSERT_EQ(winners.load(), 1);
    // The stored value must be the one from the thread that was told it won, not merely one of the
    // eight.
    ASSERT_EQ(t.Locate(k("the same key")), winner_value.load());
  }
}

// Many threads add overlapping random keys while others look them up; the
// result equals a model in which each key keeps its first value.
TEST(AtomicTrie, ConcurrentAddsMatchModel) {
  constexpr int kThreads = 8;
  constexpr int kKeys = 2000;
  std::vector<std::string> keys;
  // A fixed seed gives the same keys on every run; the scheduling of the threads still varies.
  std::mt19937 rng(1);
  for (int i = 0; i < kKeys; ++i) {
    std::string s;
    // Lengths of 0 to 5 over five byte values, NUL and 0xff among them, yield the empty key, many
    // prefixes and repeated keys.
    const int len = rng() % 6;
    for (int j = 0; j < len; ++j) s += static_cast<char>("abc\0\xff"[rng() % 5]);
    keys.push_back(s);
  }
  Trie t;
  std::vector<std::vector<uint32_t>> won(kThreads);
  std::atomic<bool> bad_locate{false};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th)
    threads.emplace_back([&, th] {
      std::mt19937 r(100 + th);
      for (int n = 0; n < 4000; ++n) {
        const int i = r() % kKeys;
        // Values are non-zero and differ between threads: thread 7 at n = 3999 adds 704000, and n
        // stays far below the step of 100000.
        const uint32_t value = static_cast<uint32_t>(th * 100000 + n + 1);
        // Each thread appends to its own vector, so the bookkeeping needs no lock.
        if (t.Add(k(keys[i]), value)) won[th].push_back(static_cast<uint32_t>(i));
        // Once added, a key always has a value.
        if (t.Locate(k(keys[i])) == 0) bad_locate = true;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad_locate.load());
  // Each distinct key was won exactly once.
  std::map<std::string, int> wins;
  // Wins are counted by key text, not index, because the same string may sit at several indices.
  for (auto& w : won)
    for (uint32_t i : w) ++wins[keys[i]];
  for (auto& [key, n] : wins) EXPECT_EQ(n, 1) << key.size();
  // Presence alone is compared, as the winning thread differs from run to run. A key that no
  // thread drew must be absent.
  for (auto& key : keys) EXPECT_EQ(wins.count(key) ? 1u : 0u, t.Locate(k(key)) ? 1u : 0u);
}

TEST(AtomicTrie, RemoveAllWhileOthersAdd) {
  Trie t;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int th = 0; th < 4; ++th)
    threads.emplace_back([&, th] {
      for (uint32_t n = 1; !stop.load(); ++n) {
        const std::string key = std::to_string(th) + ":" + std::to_string(n % 50);
        // Results are ignored here: a RemoveAll() may fall between the two calls, so a lookup may
        // rightly find nothing.
        t.Add(k(key), n);
        t.Locate(k(key));
      }
    });
  for (int i = 0; i < 50; ++i) t.RemoveAll();
  stop = true;
  for (auto& th : threads) th.join();
  // After the joins nobody can add any more, so this last removal makes the lookup below certain.
  t.RemoveAll();
  EXPECT_EQ(t.Locate(k("0:1")), 0u);
}

}  // namespace
