// The term trie's stored layout, node kinds and lookups, driven through a
// dictionary on in-memory spaces.
#include "store/dictionary/trie.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <random>

#include <gmock/gmock.h>
#include <cstring>
#include <string>
#include <vector>

#include "store/dictionary/buddy.h"
#include "store/dictionary/trie_internal.h"
#include "support/trie_support.h"
#include "tvr/result.h"
#include "tvr/store/dictionary.h"

using namespace tvr;
using namespace tvr::trie;

namespace {

using Node = tvr::trie::Node;

// The shared dictionary, with a walk of its trie's nodes.
struct Fixture : tvr::testing::TrieDictionary {
  // Node numbers count 16-byte units, so node 2 lies at byte 32. The widening comes before the
  // shift, or numbers from 2^28 up would lose their top bits. u must not carry BUD_BIT, since a
  // bud has no node in the space.
  const Node* node(uint32_t u) const { return reinterpret_cast<const Node*>(ts().GetR(uint64_t(u) << 4)); }
  // The node value reached by spelling `prefix` exactly (0 when it ends inside a node).
  uint32_t find(const std::string& prefix) const {
    Access a{ts(), trie()};
    uint32_t u = TOP_INDEX;
    size_t p = 0;
    // Each step picks a child by one byte and then skips all the bytes that child holds without
    // comparing them, so the answer is meaningful for prefixes of added keys. When prefix ends
    // inside a node, p passes prefix.size() and the result is 0.
    while (p < prefix.size()) {
      uint32_t l = a.child(u, node(u), static_cast<uint8_t>(prefix[p]));
      if (!l) return 0;
      // A bud stands for its label byte alone, so it matches only if that byte is the last one of
      // prefix.
      if (l & BUD_BIT) return p + 1 == prefix.size() ? l : 0;
      p += node(l)->count();
      u = l;
    }
    return p == prefix.size() ? u : 0;
  }
  unsigned kindAt(const std::string& prefix) const {
    uint32_t v = find(prefix);
    if (v & BUD_BIT) return BUD_T;
    return v ? node(v)->kind() : 99;
  }
};

TEST(Trie, BindOnEmptySpace) {
  store::MemoryCatalog cat(12);
  auto ds = cat.Create();
  Trie t;
  ASSERT_EQ(t.Bind(ds), 0);
  EXPECT_EQ(ds->Size(), 4096u);
  EXPECT_EQ(ds->ApplicativeType(), 0x10001u);
  EXPECT_EQ(t.NodeCount(), 256u);
  const Head& h = t.rhead();
  EXPECT_EQ(h.version, 7u);
  EXPECT_EQ(h.top, 2u);
  EXPECT_EQ(h.pools, 64u);
  const Node* top = reinterpret_cast<const Node*>(ds->GetR(32));
  EXPECT_EQ(top->kind(), unsigned(INTERLEAVED_T));
  EXPECT_EQ(top->count(), 0u);
  EXPECT_EQ(top->link, 8u);
  const alloc::Buddy* page = reinterpret_cast<const alloc::Buddy*>(ds->GetR(0));
  EXPECT_EQ(page->Usage(), 1200u);
  EXPECT_EQ(t.Search(Blob(""), nullptr), 0u);
  EXPECT_EQ(t.Search(Blob("abc"), nullptr), 0u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(t.check(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "trie : version 7\n");
}

TEST(Trie, SpaceThatCannotGrowIsNotBound) {
  store::MemoryCatalog cat(12);
  auto ds = cat.Create();
  ds->SetLimit(0);
  Trie t;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(t.Bind(ds), E_FAIL);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot grow"), std::string::npos);
  EXPECT_TRUE(t.IsNull());
  EXPECT_EQ(ds->Size(), 0u);
  // The failed Bind left the space at size 0, so raising the limit lets the same Trie and space
  // bind as if new.
  ds->SetLimit(~uint64_t{0});
  ASSERT_EQ(t.Bind(ds), 0);
  EXPECT_EQ(ds->Size(), 4096u);
}

TEST(Trie, RefusesOtherVersion) {
  store::MemoryCatalog cat(12);
  auto ds = cat.Create();
  Trie t;
  ASSERT_EQ(t.Bind(ds), 0);
  // Byte 16 is the version in the head that the first Bind wrote. The second Bind finds a
  // formatted space and has to judge it, where an empty one would simply be set up.
  ds->GetW(16)[0] = 6;
  Trie again;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(again.Bind(ds), E_FAIL);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "** sorry unsupported trie version 6\n");
}

TEST(Trie, BudThenLeafThenChain) {
  Fixture f;
  EXPECT_EQ(f.add("a"), 1u);
  const Node* top = f.node(TOP_INDEX);
  // 'a' is 0x61, so its high half, 6, selects the mask bit: one bit for each range of 16 labels.
  EXPECT_TRUE((top->mask() >> 6) & 1);
  EXPECT_EQ(f.find("a"), 1u | BUD_BIT);
  trie::AddContext ctx;
  ctx.dictionary = nullptr;
  ctx.id = 5;
  // Present key: reported, nothing written.
  trie::Trie t(f.trie().space());
  EXPECT_EQ(t.Add(Blob("a"), ctx), E_FAIL);
  EXPECT_EQ(ctx.existing, 1u);

  EXPECT_EQ(f.add("ab"), 2u);
  uint32_t a = f.find("a");
  // A bud cannot have children, so adding "ab" swaps it for a stored node, which takes over id 1.
  ASSERT_FALSE(a & BUD_BIT);
  EXPECT_EQ(f.node(a)->kind(), unsigned(CHAIN_T));
  EXPECT_EQ(f.node(a)->id, 1u);
  EXPECT_EQ(f.find("ab"), 2u | BUD_BIT);
  EXPECT_EQ(f.locate("a"), 1u);
  EXPECT_EQ(f.locate("ab"), 2u);
  EXPECT_EQ(f.locate("abc"), 0u);
  EXPECT_EQ(f.locate(""), 0u);
}

TEST(Trie, LongKeyKeepsPrefixAndHash) {
  Fixture f;
  std::string k40 = "Q" + std::string(39, 'x');
  for (int i = 0; i < 39; ++i) k40[1 + i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(f.add(k40), 1u);
  // Its first byte, 12 more bytes, then a hashed leaf.
  uint32_t q = f.find(k40.substr(0, 1));
  ASSERT_NE(q, 0u);
  uint32_t a = f.find(k40.substr(0, 7));
  ASSERT_NE(a, 0u);
  uint32_t b = f.find(k40.substr(0, 13));
  ASSERT_NE(b, 0u);
  EXPECT_EQ(f.node(b)->kind(), unsigned(LEAF_T));
  EXPECT_EQ(f.node(b)->link, KeyHash(Blob(static_cast<const void*>(k40.data()), 40)));
  EXPECT_EQ(f.node(b)->id, 1u);
  EXPECT_EQ(f.locate(k40), 1u);
  std::string other = k40;
  // Both keys agree in their first 39 bytes and part only in the last, far behind the 13 bytes
  // held in nodes. The lookup ends at the hashed leaf, where the hash of the whole key tells them
  // apart.
  other.back() = '#';
  EXPECT_EQ(f.locate(other), 0u);
  EXPECT_EQ(f.add(other), 2u);
  EXPECT_EQ(f.locate(k40), 1u);
  EXPECT_EQ(f.locate(other), 2u);
  EXPECT_EQ(f.locate(k40.substr(0, 39)), 0u);
  EXPECT_EQ(f.add(k40.substr(0, 20)), 3u);
  EXPECT_EQ(f.locate(k40), 1u);
  EXPECT_EQ(f.locate(k40.substr(0, 20)), 3u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.trie().check(), 0);
  ::testing::internal::GetCapturedStderr();
}

TEST(Trie, SplitInsideHeldBytes) {
  Fixture f;
  ASSERT_EQ(f.add("xabcdefgh"), 1u);
  ASSERT_EQ(f.add("xabcQ"), 2u);
  // The keys part after "xabc", at 'd' and 'Q', so a node now has to end exactly there; it has no
  // id, and locate("xabc") gives 0.
  EXPECT_NE(f.find("xabc"), 0u);
  EXPECT_EQ(f.locate("xabcdefgh"), 1u);
  EXPECT_EQ(f.locate("xabcQ"), 2u);
  EXPECT_EQ(f.locate("xabc"), 0u);
  EXPECT_EQ(f.add("xab"), 3u);  // ends inside a node: the split node takes the id
  EXPECT_EQ(f.locate("xab"), 3u);
  EXPECT_EQ(f.locate("xabcdefgh"), 1u);
}

// A node deeper than position 2 passes through every kind as it gains
// children; every key stays findable after each step.
TEST(Trie, NodeKindsGrowWithFanOut) {
  struct Case {
    const char* name;
    std::vector<int> labels;
    std::vector<unsigned> kinds;  // kind after each label
  };
  // labels[i] and kinds[i] belong together. Two to six labels get a kind with that many slots, and
  // 7 to 12 share NWAY12. The 13th decides by range: 0x40 to 0x4c lie in one group of 16 and fit
  // NWAY16, until 0x30 falls outside it; the spread labels go straight to INTERLEAVED.
  std::vector<Case> cases = {
      {"within one 16-range",
       {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x30},
       {CHAIN_T, BINARY_T, NWAY3_T, NWAY4_T, NWAY5_T, NWAY6_T, NWAY12_T, NWAY12_T, NWAY12_T, NWAY12_T,
        NWAY12_T, NWAY12_T, NWAY16_T, NWAY16_T, INTERLEAVED_T}},
      {"spread",
       {0x7a, 0x10, 0x55, 0x01, 0x90, 0xff, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x00, 0x80},
       {CHAIN_T, BINARY_T, NWAY3_T, NWAY4_T, NWAY5_T, NWAY6_T, NWAY12_T, NWAY12_T, NWAY12_T, NWAY12_T,
        NWAY12_T, NWAY12_T, INTERLEAVED_T, INTERLEAVED_T}},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string prefix = "pqrs";
    std::vector<std::string> keys;
    for (size_t i = 0; i < c.labels.size(); ++i) {
      std::string k = prefix + static_cast<char>(c.labels[i]) + "tail" + std::to_string(i);
      keys.push_back(k);
      ASSERT_EQ(f.add(k), i + 1) << c.name;
      EXPECT_EQ(f.kindAt(prefix), c.kinds[i]) << c.name << " after label " << i;
      for (size_t j = 0; j <= i; ++j) ASSERT_EQ(f.locate(keys[j]), j + 1) << c.name << " " << j;
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(f.trie().check(), 0) << c.name;
    ::testing::internal::GetCapturedStderr();
  }
}

TEST(Trie, NearTheTopAChainBecomes256Way) {
  Fixture f;
  ASSERT_EQ(f.add("mA-one"), 1u);
  ASSERT_EQ(f.add("mB-two"), 2u);
  // 'A' and 'B' share one group of 16, and a deeper node would be BINARY_T with two children, as
  // in the case table above; after a single byte the node goes straight to the 256-way kind.
  EXPECT_EQ(f.kindAt("m"), unsigned(INTERLEAVED_T));
}

TEST(Trie, NearestReportsMatchedBytes) {
  Fixture f;
  f.add("abcdefgh");
  f.add("ab");
  unsigned matched = 0;
  EXPECT_EQ(f.dict.Nearest(Blob("abcdXY"), matched), 2u);
  // matched counts the bytes followed in the trie, "abcd", and not the length of the key returned,
  // "ab", which is 2.
  EXPECT_EQ(matched, 4u);
  EXPECT_EQ(f.dict.Nearest(Blob("abcdefghij"), matched), 1u);
  EXPECT_EQ(matched, 8u);
  EXPECT_EQ(f.dict.Nearest(Blob("zz"), matched), 0u);
  EXPECT_EQ(matched, 0u);
}

TEST(Trie, CheckFindsLabelMismatch) {
  Fixture f;
  f.add("hello");
  uint32_t h = f.find("hell");
  ASSERT_NE(h, 0u);
  ASSERT_FALSE(h & BUD_BIT);
  // The link above still files this node under 'h', 0x68, while its first byte is now 'j', 0x6a;
  // check compares the two.
  reinterpret_cast<Node*>(f.ts().GetW(uint64_t(h) << 4))->bytes[0] = 'j';
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.trie().check(), E_FAIL);
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("** trie is corrupted 6a != 68"), std::string::npos) << out;
}

}  // namespace

namespace {

// A damaged trie (random bytes overwritten) either still answers or stops
// through the trie's own assertion; it never reads outside its pages.
TEST(TrieDeath, DamagedTrieNeverReadsOutOfBounds) {
  std::mt19937 rng(77);
  for (int round = 0; round < 30; ++round) {
    uint32_t seed = rng();
    // The body runs in a child process, so an abort ends only that round and the loop goes on. The
    // seed is drawn in the parent, so each round's keys and damage follow from the fixed 77.
    EXPECT_EXIT(
        {
          std::mt19937 r(seed);
          Fixture f;
          std::vector<std::string> keys;
          for (int i = 0; i < 3000; ++i) {
            std::string k = "k" + std::to_string(r() % 100000);
            if (i % 3 == 0) k = "http://example.org/long/path/segment/" + k + "/and/more/bytes";
            keys.push_back(k);
            f.add(k);
          }
          auto& ts = f.ts();
          for (int n = 0; n < 40; ++n) {
            uint64_t at = r() % ts.Size();
            ts.GetW(at)[0] = static_cast<uint8_t>(r());
          }
          for (int n = 0; n < 20; ++n) {  // and the master's slots
            uint64_t at = 48 + r() % (f.master->Size() - 48);
            f.master->GetW(at)[0] = static_cast<uint8_t>(r());
          }
          for (uint32_t id = 1; id <= f.dict.MaxId(); ++id) {
            // What Extract and the lookups return is ignored, since damaged data may answer
            // anything; only the way the process ends counts.
            Blob b;
            f.dict.Extract(id, b);
          }
          for (const std::string& k : keys) {
            f.locate(k);
            unsigned matched;
            f.dict.Nearest(Blob(static_cast<const void*>(k.data()), static_cast<uint32_t>(k.size())), matched);
          }
          store::Range range;
          range.limit = 100000;
          SR<store::Iterator> it = f.dict.Slice(range);
          while (it && it->Next()) {
          }
          std::exit(0);
        },
        [](int status) {
          // Reaching exit(0) or stopping with SIGABRT passes; a SIGSEGV does not. A sanitizer can
          // end in SIGABRT too, so the matcher below also turns down stderr that has the word
          // Sanitizer.
          return (WIFEXITED(status) && WEXITSTATUS(status) == 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
        },
        ::testing::Not(::testing::HasSubstr("Sanitizer")));
  }
}

}  // namespace
