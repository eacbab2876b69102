// The stored-format guard: a store written by an earlier build (the sample
// in tests/store/data, made by make_format_sample) must open read-only with
// its journal applied, check sound, and give back every row, term and byte.
// A change of any stored layout (header, bitmap, inodes, chunk trees,
// B-tree nodes, dictionary slots, trie, blobs, journal) breaks this test.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/tools/check.h"
#include "store/data/format_sample.h"
#include "support/media_support.h"
#include "support/storetools_support.h"
#include "tvr/blob.h"
#include "tvr/store/btree.h"
#include "tvr/store/cursor.h"
#include "tvr/store/data_space.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/store.h"

namespace tvr::testing {
namespace {

namespace fsm = format_sample;

const std::string kSample = std::string(TVR_SOURCE_DIR) + "/tests/store/data/format.db";

class FormatGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FileExistsAt(kSample)) << kSample;
    ASSERT_TRUE(FileExistsAt(kSample + ".journal")) << "the sample's journal is part of it";
    main_ = ReadWholeFile(kSample);
    journal_ = ReadWholeFile(kSample + ".journal");
  }
  // Reading it changed nothing: the sample stays what the old build wrote.
  void TearDown() override {
    EXPECT_EQ(ReadWholeFile(kSample), main_);
    EXPECT_EQ(ReadWholeFile(kSample + ".journal"), journal_);
    EXPECT_FALSE(FileExistsAt(kSample + ".log"));
  }
  std::vector<uint8_t> main_, journal_;
};

// A few worked values of the header as it lies in the file.
TEST_F(FormatGuard, HeaderBytes) {
  ASSERT_GE(main_.size(), 4096u);
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, main_.data() + at, 4);
    return v;
  };
  EXPECT_EQ(u32(0), 0x19651110u);   // magic
  EXPECT_EQ(main_[4], 2);           // version
  EXPECT_EQ(main_[5], 12);          // log2_chunk
  EXPECT_EQ(u32(8), 4096u);         // chunk_size
  EXPECT_EQ(u32(12), 64u);          // max_chunk: a tiny store of 256 KiB
  EXPECT_EQ(u32(304), 1u);          // extension_count
  EXPECT_EQ(u32(308 + 4), 64u);     // extension[0].extension_size
  EXPECT_EQ(main_.size(), 262144u);
}

TEST_F(FormatGuard, ChecksSound) {
  CheckResult r = CheckStoreText(kSample);
  EXPECT_TRUE(r.ok) << r.text;
}

TEST_F(FormatGuard, ReadsEverythingBack) {
  store::Store s;
  for (const char* w : {"read-only", "no-log"}) ASSERT_EQ(s.Configure(w), 0) << w;
  ASSERT_EQ(s.Init(kSample.c_str(), 0, 0, 0), 0);

  btree::BaseBTree tree;
  tree._steal(s.OpenBtree(8, 16, fsm::TreeId()), 8, 16);
  ASSERT_TRUE(tree.IsInit());
  EXPECT_EQ(tree.Check(), 1);
  ASSERT_EQ(tree.Count(), fsm::kRows) << "the journal's rows are there too";
  // Keys ascend with the row number, so the rows come in number order.
  btree::Cursor c = tree.Iterator();
  uint32_t i = 0;
  for (int more = c.Min(); more == 1 && i < fsm::kRows; more = c.Next(), ++i) {
    uint8_t want[16];
    fsm::RowOf(i, want);
    ASSERT_NE(c.Data(), nullptr);
    ASSERT_EQ(std::memcmp(c.Data(), want, 16), 0) << "row " << i;
  }
  EXPECT_EQ(i, fsm::kRows);

  store::Dictionary dict;
  ASSERT_EQ(dict.Bind(s.Open(fsm::DictionaryId())), 0);
  ASSERT_EQ(dict.MaxId(), fsm::kTerms);
  for (uint32_t t = 0; t < fsm::kTerms; ++t) {
    const std::string want = fsm::TermOf(t);
    Blob out;
    ASSERT_EQ(dict.Extract(t + 1, out), 0) << t;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data), out.size), want) << t;
    EXPECT_EQ(dict.Locate(Blob(static_cast<const void*>(want.data()), static_cast<uint32_t>(want.size()), 1)), t + 1)
        << want;
  }

  store::DataSpace bytes = s.Open(fsm::BytesId());
  ASSERT_FALSE(bytes.IsNull());
  ASSERT_EQ(bytes.Size(), fsm::kBytes);
  for (uint64_t o = 0; o < fsm::kBytes; ++o) {
    const uint8_t* p = bytes.GetR(o);
    ASSERT_NE(p, nullptr) << o;
    ASSERT_EQ(*p, fsm::ByteAt(o)) << o;
  }
}

}  // namespace
}  // namespace tvr::testing
