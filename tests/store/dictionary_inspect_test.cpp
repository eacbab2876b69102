// The debugger inspectors of the dictionary's data spaces.
#include "store/tools/dictionary_inspect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "store/dictionary/dictionary_internal.h"
#include "tvr/store/dictionary.h"

using namespace tvr;
using namespace tvr::store;

namespace {

// The length comes from the string's size and not from a terminating zero, so a key may hold zero
// bytes. The pointer is to the string's own bytes, which must stay alive while the blob is in use.
Blob B(const std::string& s) { return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size())); }

// Members are built in this order and destroyed in reverse, so the dictionary binds to a master
// that exists and goes away before it. The terms get ids 1, 2 and 3 in the order of the Add calls,
// and the tests below expect those numbers.
struct Fixture {
  MemoryCatalog cat{12};
  std::shared_ptr<MemorySpace> master = cat.Create();
  Dictionary dict;
  Fixture() {
    EXPECT_EQ(dict.Bind(master), 0);
    dict.Add(B("alpha"));
    dict.Add(B("beta"));
    // At 62 bytes this term is too long for an inline slot, so it opens the blob space at offset
    // 0, followed by two zero bytes of padding up to 64.
    dict.Add(B("a long term of more than twenty-four bytes, hashed in the trie"));
  }
  SpacePtr trie() { return dict.body()->trie().space(); }
  SpacePtr blobs() { return dict.body()->blobs(); }
};

// The answer is stored in result before the text is returned, so callers check the text first and
// ok on the next line. Captures do not nest, so f must not start one of its own.
std::string run(const std::function<bool()>& f, bool& result) {
  ::testing::internal::CaptureStderr();
  result = f();
  return ::testing::internal::GetCapturedStderr();
}

TEST(DictionaryInspect, Master) {
  Fixture f;
  bool ok = false;
  EXPECT_EQ(run([&] { return inspect::MasterCheck(f.master, 5); }, ok), "checking is done 1..3 containing 0 errors\n");
  EXPECT_TRUE(ok);
  // The last two words are the first and last id, both included: 2 to 2 prints the single entry
  // for "beta".
  EXPECT_EQ(run([&] { return inspect::MasterDump(f.master, {"dump", "5", "2", "2"}, 1); }, ok), "2 {beta}#4\n");
  EXPECT_TRUE(ok);
  std::string all = run([&] { return inspect::MasterDump(f.master, {"dump", "5"}, 1); }, ok);
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(all.rfind("1 {alpha}#5\n2 {beta}#4\n3 {a long", 0), 0u) << all;
  auto empty = f.cat.Create();
  // Bytes 12 to 15 of the master's header hold the version. With 9 there the bind is refused, and
  // the message repeats the number passed beside the space, here 7.
  uint32_t bad = 9;
  empty->Append(48, 0, 3);
  std::memcpy(empty->GetW(12), &bad, 4);
  std::string out = run([&] { return inspect::MasterCheck(empty, 7); }, ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("** cannot bind inode #7"), std::string::npos) << out;
}

// A term that shares an older neighbour's blob lies before the previous
// blob: it is counted out of order and leaves no gap, so the wasted-space
// figures stay the padding between whole blobs (no wrapped figures).
TEST(DictionaryInspect, BlobAnalysisOfSharedBlobs) {
  MemoryCatalog cat{12};
  std::shared_ptr<MemorySpace> master = cat.Create();
  Dictionary dict;
  ASSERT_EQ(dict.Bind(master), 0);
  const std::string a = "http://example.org/vocabulary#", b = "http://example.org/otherthing#";
  ASSERT_EQ(a.size(), 30u);
  ASSERT_EQ(b.size(), 30u);
  dict.Add(B(a));
  dict.Add(B(b));
  dict.Add(B(a + "xy"));  // shares a's blob, with its last bytes inline
  bool ok = false;
  std::string out = run([&] { return inspect::MasterAnalyse(master, 5); }, ok);
  EXPECT_TRUE(ok);
  // The first two terms take blobs at 0 and 32. The third points back to offset 0, below 32, and
  // so counts as the one out of order.
  EXPECT_NE(out.find("Total number of blobbed slots whose offset is lower than the previous blob : 1\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("Number of blobbed slots with an inplace suffix 1\n"), std::string::npos) << out;
  // The first blob ends at 30 and the next begins at 32, a gap of 2. Spread over three blobbed
  // slots this averages 0 in whole numbers.
  EXPECT_NE(out.find("Total wasted space in blob 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Average wasted space per blobbed slots 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Median size of wasted spaces 2\n"), std::string::npos) << out;
  // These are the leading digits of 2 to the power 64, which an unsigned difference wrapped below
  // zero would print.
  EXPECT_EQ(out.find("184467"), std::string::npos) << out;
}

TEST(DictionaryInspect, MasterCheckFailsOnACorruptedId) {
  Fixture f;
  // Id 1's inline slot (at (1 + 2) * 16) is rewritten from "alpha" to
  // "zzzzz": the term it extracts no longer locates back to 1.
  std::memcpy(f.master->GetW(3 * 16 + 1), "zzzzz", 5);
  bool ok = true;
  std::string out = run([&] { return inspect::MasterCheck(f.master, 5); }, ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("corrupted id 1 "), std::string::npos) << out;
  EXPECT_NE(out.find("containing 1 errors"), std::string::npos) << out;
}

TEST(DictionaryInspect, TrieSearchStopsAtHashedLeaf) {
  Fixture f;
  bool ok = false;
  std::string out = run([&] { return inspect::TrieCheck(f.trie(), 1); }, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "trie : version 7\n");
  out = run([&] { return inspect::TrieDump(f.trie(), {"dump", "4", "0", "beta",
                                                      "a long term of more than twenty-four bytes, hashed in the trie"}, 1); },
            ok);
  EXPECT_TRUE(ok);
  // The words after the 0 are the terms to look up. "beta" ends at its id 2, while the 62-byte
  // term is past the 24-byte threshold and ends in a hashed leaf.
  EXPECT_NE(out.find("Looking for 0 {beta}#4\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" id: 2 ol:4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("is a hashed leaf (3)"), std::string::npos) << out;
}

TEST(DictionaryInspect, TrieDumpAndAnalyseReachTheDiagnostics) {
  Fixture f;
  bool ok = true;
  // No word after the inode number: the whole trie, and the answer false.
  std::string out = run([&] { return inspect::TrieDump(f.trie(), {"d", "4"}, 2); }, ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("node#2 is nway[256]"), std::string::npos) << out;
  // 61 is the hexadecimal code of 'a', the first byte of both "alpha" and the long term, so this
  // entry leads on to a further node.
  EXPECT_NE(out.find("| 61{a} : #"), std::string::npos) << out;
  out = run([&] { return inspect::TrieAnalyse(f.trie(), 4); }, ok);
  EXPECT_TRUE(ok);
  EXPECT_NE(out.find("trie : version 7\n[\n"), std::string::npos) << out;
  EXPECT_NE(out.find("number of nodes: "), std::string::npos) << out;
  EXPECT_NE(out.find("dataspace usage "), std::string::npos) << out;
}

TEST(DictionaryInspect, BlobDumpClampsAndRefuses) {
  Fixture f;
  bool ok = false;
  std::string out = run([&] { return inspect::BlobDump(f.blobs(), {"dump", "6", "x", "0", "+6"}, 1); }, ok);
  EXPECT_TRUE(ok);
  // A plus sign makes the last word a length instead of an end: six bytes from offset 0.
  EXPECT_EQ(out, "0:{a long}#6\n");
  out = run([&] { return inspect::BlobDump(f.blobs(), {"dump", "6", "x", "60", "100000"}, 1); }, ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "60:{x69650000}#4\n");  // up to the end of the space, no further
  out = run([&] { return inspect::BlobDump(f.blobs(), {"dump", "6", "x", "10", "4"}, 1); }, ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(out.find("below start"), std::string::npos);
  out = run([&] { return inspect::BlobDump(f.blobs(), {"dump", "6", "x", "99999999"}, 1); }, ok);
  EXPECT_TRUE(ok);
  // A start past the end is pulled back to the size, 64, which leaves an empty range and still
  // counts as success.
  EXPECT_EQ(out, "64:{x}#0\n");
  EXPECT_EQ(run([&] { return inspect::BlobCheck(f.blobs(), 1); }, ok), "cannot check blob use related master\n");
}

}  // namespace
