// The trie's dump and statistics: an empty trie, a one-key trie, a trie of
// many keys (every node kind), and damaged tries that are reported, not
// crashed on.
#include "store/tools/trie_diag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "store/dictionary/trie_internal.h"
#include "support/trie_support.h"
#include "tvr/result.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/page_space.h"

using namespace tvr;
using namespace tvr::trie;

namespace {

// A plain substring search, so a fragment may sit anywhere in the output; the newlines inside many
// fragments below are what tie them to whole lines.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Flushing before the capture keeps earlier buffered text out of the result, and flushing after
// f() brings its last output in. Captures of stderr cannot nest, so f must not start one itself.
std::string Captured(const std::function<void()>& f) {
  std::fflush(stderr);
  ::testing::internal::CaptureStderr();
  f();
  std::fflush(stderr);
  return ::testing::internal::GetCapturedStderr();
}

using Fixture = tvr::testing::TrieDictionary;

TEST(TrieDiag, EmptyTrie) {
  Fixture f;
  int32_t rc = 1;
  std::string out = Captured([&] { rc = dump(f.trie()); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(Has(out, "node#2 is nway[256]")) << out;

  out = Captured([&] { analyse(f.trie()); });
  EXPECT_TRUE(Has(out, "trie : version 7\n[\n")) << out;
  EXPECT_TRUE(Has(out, "\"nway[256]\" : { \"nway\":256, \"occ\":1, \"ids\":0, \"count\":0, \"dispatch\": 0, "
                       "\"chain(len)\": 0, \"size\": \"1.0KiB\", \"size_with_dispatch\": \"144iB\","))
      << out;
  EXPECT_TRUE(Has(out, "\"leaf\" : { \"nway\":0, \"occ\":0, ")) << out;
  EXPECT_TRUE(Has(out, "\"bud\" : { \"nway\":0, \"occ\":0, ")) << out;
  EXPECT_TRUE(Has(out, "\"chains with count\" : \"{1:0, 2:0, 3:0, 4:0, 5:0, 6:0}\"")) << out;
  EXPECT_TRUE(Has(out, "\"range usage\" : \"{[0-15]:0, [16-31]:0, ")) << out;
  EXPECT_TRUE(Has(out, "[240-255]:0}\" },\n\"bud\"")) << out;
  EXPECT_TRUE(Has(out, "\n]\nnumber of nodes: 1 worst case page_fault: 0\n")) << out;
  EXPECT_TRUE(Has(out, "number of interleaved nodes with fewer than 12 children: 1\n")) << out;
  EXPECT_TRUE(Has(out, "buddy usage size 1.2KiB\n")) << out;
  EXPECT_TRUE(Has(out, "invalid buddy 0\n")) << out;
  EXPECT_TRUE(Has(out, "\n1024 1(100%)\n")) << "the page's 1200 bytes fall in bucket 4\n" << out;
  // Eleven kind lines between the brackets.
  size_t open = out.find("[\n"), close = out.find("\n]\n");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  // open + 2 steps over the bracket and its newline, and close stands on the newline before the
  // closing bracket, so only the kind lines remain.
  std::string kinds = out.substr(open + 2, close - open - 2);
  size_t n = 0;
  for (size_t at = kinds.find(" : { \"nway\":"); at != std::string::npos; at = kinds.find(" : { \"nway\":", at + 1)) ++n;
  EXPECT_EQ(n, 11u) << kinds;
}

TEST(TrieDiag, OneKeyIsABud) {
  Fixture f;
  ASSERT_EQ(f.add("a"), 1u);
  int32_t rc = 1;
  std::string out = Captured([&] { rc = dump(f.trie()); });
  EXPECT_EQ(rc, 0) << out;
  // The link has its top bit set: 2147483649 is 2^31 + 1, a bud for id 1. The id sits in the link
  // itself, so the dump shows a pseudo-node and not a stored one.
  EXPECT_TRUE(Has(out, "| 61{a} : #2147483649\n")) << out;
  EXPECT_TRUE(Has(out, "pseudo-node#2147483649 is a bud (1) {a}#1\n")) << out;
}

TEST(TrieDiag, ManyKeysEveryKind) {
  Fixture f;
  std::mt19937 rng(5);
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    std::string k;
    int len = 1 + rng() % 20;
    // The inner draw sets how many letters the outer one may pick from, so early letters are more
    // frequent and many keys share prefixes. Keys can also repeat, which is why the id total below
    // is compared with MaxId and not with 3000.
    for (int j = 0; j < len; ++j) k += static_cast<char>('a' + rng() % (1 + rng() % 26));
    keys.push_back(k);
    f.add(k);
  }
  int32_t rc = 1;
  std::string out = Captured([&] { rc = dump(f.trie()); });
  EXPECT_EQ(rc, 0) << out.substr(0, 2000);
  EXPECT_FALSE(Has(out, "corrupted"));
  out = Captured([&] { analyse(f.trie()); });
  Stats s;
  analyse(f.trie(), TOP_INDEX, s);
  uint64_t ids = 0;
  for (unsigned k = 0; k < Stats::KINDS; ++k) ids += s.ids[k];
  EXPECT_EQ(ids, f.dict.MaxId()) << "every key's id is met once";
  EXPECT_EQ(s.sick, 0u);
  EXPECT_TRUE(Has(out, "representing: " + std::to_string(ids) + " blobs and ")) << out;
  EXPECT_FALSE(Has(out, "sick")) << out;
}

TEST(TrieDiag, DamagedTrieIsReported) {
  Fixture f;
  for (const char* k : {"abc", "abd", "abe", "xyz", "q"}) f.add(k);
  store::SpaceAccess& ds = *f.trie().space();
  // A child whose first byte is not its label.
  Access a{ds, f.trie()};
  uint32_t link = a.child(TOP_INDEX, a.node(TOP_INDEX), 'x');
  ASSERT_NE(link, 0u);
  // A bud is only a link value with no node behind it, so there would be no label byte to
  // overwrite.
  ASSERT_FALSE(isBud(link));
  uint8_t* node = ds.GetW(uint64_t{link} << 4);
  // 'w' is 0x77 and the parent still links this node under 'x', 0x78, which gives the 77 != 78
  // below: found byte first, expected label second.
  node[10] = 'w';
  int32_t rc = 0;
  std::string out = Captured([&] { rc = dump(f.trie()); });
  EXPECT_EQ(rc, E_FAIL);
  EXPECT_TRUE(Has(out, "\n** trie is corrupted 77 != 78\n")) << out;
  // A child link far outside the space, and a block outside it.
  node[10] = 'x';
  uint32_t ab = a.child(TOP_INDEX, a.node(TOP_INDEX), 'a');
  ASSERT_NE(ab, 0u);
  ASSERT_FALSE(isBud(ab));
  uint8_t* w = ds.GetW(uint64_t{ab} << 4);
  uint32_t big = 0x7FFFFFF0;
  // 0x7FFFFFF0 leaves the bud bit clear, so the value is followed as a node number; times 16 it is
  // byte 0x7FFFFFF00, just under 32 GiB. This damage stays in place for the rest of the test.
  std::memcpy(w + 4, &big, 4);
  out = Captured([&] { rc = dump(f.trie()); });
  EXPECT_EQ(rc, E_FAIL) << out;
  out = Captured([&] { analyse(f.trie()); });
  EXPECT_TRUE(Has(out, "** trie contains sick node ")) << out;
  // A page whose usage passes the page size is counted invalid.
  uint8_t* page = ds.GetW(0);
  uint16_t huge = 5000;
  std::memcpy(page + 4, &huge, 2);
  out = Captured([&] { analyse(f.trie()); });
  EXPECT_TRUE(Has(out, "** page at 0 claims a usage of 5000 bytes\n")) << out;
  EXPECT_TRUE(Has(out, "invalid buddy 1\n")) << out;
  // Another version: nothing is walked.
  uint8_t* head = ds.GetW(16);
  head[0] = 6;
  out = Captured([&] { rc = dump(f.trie()); });
  EXPECT_EQ(rc, E_FAIL);
  EXPECT_TRUE(Has(out, "sorry unsupported trie version 6\n")) << out;
  out = Captured([&] { analyse(f.trie()); });
  // Compared as a whole: the bad link and the bad usage are still there, so a walk or a page count
  // would add lines.
  EXPECT_EQ(out, "trie : version 6\nsorry unsupported trie version 6\n");
}

}  // namespace
