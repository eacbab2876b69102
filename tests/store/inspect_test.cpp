// The debugger's inspection commands on a small store: ranges and their
// walk, chunk and inode prints (also past the end of the store), listings,
// inspectors by filter, the dirty-page profile and expand_media.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/debug_inspect.h"
#include "support/media_support.h"
#include "support/storetools_support.h"
#include "tvr/blob.h"
#include "tvr/store/btree.h"
#include "tvr/store/data_space.h"
#include "tvr/store/debug.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

namespace tvr::testing {
namespace {

using store::DataSpace;
using store::DebugArgs;
using store::Store;
namespace ic = store::inspect_cmd;

constexpr uint32_t kChunk = 4096;

uuid IdNumber(uint64_t n) {
  uuid id{};
  std::memcpy(id.bytes, &n, sizeof n);
  id.bytes[15] = 0xD5;
  return id;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the debugger on these arguments; its status and standard error.
CommandResult Debug(std::vector<std::string> args) {
  std::vector<const char*> argv{"debug"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  CommandResult r;
  std::fflush(stderr);
  ::testing::internal::CaptureStderr();
  r.status = store::debug(static_cast<int>(argv.size() - 1), argv.data());
  std::fflush(stderr);
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(InspectRange, Words) {
  struct Case {
    const char* line;
    uint64_t current, first, end;
  } cases[] = {
      {"pi", 1, 1, 2},          {"pi 5", 1, 5, 6},       {"pi 3 7", 1, 3, 7},     {"pi 7 3", 1, 7, 8},
      {"pi x", 4, 0, 1},        {"pi 1 2 3", 9, 9, 10},  {"pi 99999999999999999999", 1, 1ull << 32, (1ull << 32) + 1},
      {"pi 4294967296", 1, 1ull << 32, (1ull << 32) + 1},       {"pi 4294967295", 1, 4294967295ull, 1ull << 32},
  };
  for (const Case& c : cases) {
    DebugArgs a = DebugArgs::Parse(c.line);
    uint64_t current = c.current;
    ic::Range r = ic::ReadRange(a, current);
    EXPECT_EQ(r.first, c.first) << c.line;
    EXPECT_EQ(r.end, c.end) << c.line;
    EXPECT_EQ(current, c.end) << c.line;
  }
}

TEST(InspectRange, ExpandSizes) {
  EXPECT_EQ(ic::ExpandSize(nullptr), 0x80000000ull);
  EXPECT_EQ(ic::ExpandSize("4096"), 4096u);
  EXPECT_EQ(ic::ExpandSize("64Ki"), 65536u);
  EXPECT_EQ(ic::ExpandSize("3Mi"), 3u << 20);
  EXPECT_EQ(ic::ExpandSize("3Gi"), 3ull << 30);
  EXPECT_EQ(ic::ExpandSize("4Gi"), 0u) << "does not fit 32 bits";
  EXPECT_EQ(ic::ExpandSize("99999999999"), 0u);
  EXPECT_EQ(ic::ExpandSize("12K"), 0u);
  EXPECT_EQ(ic::ExpandSize("Mi"), 0u);
}

class Inspect : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("s.db");
    Store s;
    s.Configure("no-async-commit");
    ASSERT_EQ(s.Init(path.c_str(), 0, 0, 0), 0);
    {
      DataSpace ten = s.OpenOrCreate(IdNumber(1), 10 * kChunk);
      ASSERT_EQ(ten.SetSize(10 * kChunk), 0);
      ten_inode = ten.GetInode();
      btree::BaseBTree t;
      ASSERT_NO_FATAL_FAILURE(MakeCountingTree(s, t, 500));
      tree_inode = t.GetInode();
      store::Dictionary d;
      ASSERT_EQ(d.Bind(s.OpenOrCreate(IdNumber(2), 0)), 0);
      for (const char* w : {"alpha", "beta", "gamma"})
        d.Add(Blob(static_cast<const void*>(w), static_cast<uint32_t>(std::strlen(w)), 1));
    }
    ASSERT_EQ(s.Commit(0).status, 1u);
  }

  ScratchDir dir;
  std::string path;
  uint32_t ten_inode = 0, tree_inode = 0;
};

TEST_F(Inspect, HeaderOfANewStore) {
  std::string fresh = dir.file("new.db");
  ASSERT_EQ(RunCommand("format", {fresh.c_str(), "32Mi"}).status, 0);
  CommandResult r = Debug({fresh, "-c", "ph"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* line : {"  magic:426053904\n", "  version:2\n", "  max_block:8355840 ", "  allocated_chunks:257 ",
                           "Inode:#0\n", "  type:INODE_FILE\n", "  type:INODE_BTREE\n"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

TEST_F(Inspect, InodeWalk) {
  CommandResult r = Debug({path, "-c", "pi", "-c", "pi", "-c", "pi 60", "-c", "pi"});
  EXPECT_EQ(r.status, 0) << r.err;
  size_t p1 = r.err.find("Inode:#1\n"), p2 = r.err.find("Inode:#2\n"), p60 = r.err.find("Inode:#60\n"),
         p61 = r.err.find("Inode:#61\n");
  ASSERT_NE(p1, std::string::npos) << r.err;
  ASSERT_NE(p2, std::string::npos) << r.err;
  ASSERT_NE(p60, std::string::npos) << r.err;
  ASSERT_NE(p61, std::string::npos) << r.err;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p60);
  EXPECT_LT(p60, p61);

  // Past the inode table: one line, however long the range.
  r = Debug({path, "-c", "pi 64", "-c", "pi 70 4000000000", "-c", "pd 1000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "#64 inode is unreachable\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "#70 inode is unreachable\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "#71 inode")) << r.err;
  EXPECT_TRUE(Has(r.err, "#1000 inode is unreachable\n")) << r.err;
}

TEST_F(Inspect, ChunkPrints) {
  CommandResult r = Debug({path, "-c", "p 0 3", "-c", "pb 5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "  chunk:INVALID_HANDLE\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "  chunk:1 allocated\n00000001-00000 ")) << r.err;
  EXPECT_TRUE(Has(r.err, "  chunk:2 allocated\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "  chunk:3 ")) << r.err;
  // pb: the line alone.
  size_t at = r.err.find("  chunk:5 ");
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string rest = r.err.substr(at);
  EXPECT_FALSE(Has(rest, "00000005-")) << rest;

  // A chunk number at or beyond max_chunk is not read.
  r = Debug({path, "-c", "p 8192", "-c", "pb 8191 4000000000", "-c", "p 18446744073709551615"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "#8192 chunk is unreachable\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "  chunk:8191 free\n")) << r.err;
  EXPECT_EQ(Count(r.err, "chunk is unreachable"), 3u) << r.err;
}

TEST_F(Inspect, DataSpaceChunks) {
  CommandResult r = Debug({path, "-c", "pd " + std::to_string(ten_inode)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.err, "  chunk"), 10u) << r.err;
  EXPECT_TRUE(Has(r.err, "  chunk.36864:")) << r.err;  // the last one, at byte 9 x 4096
}

TEST_F(Inspect, Listings) {
  CommandResult r = Debug({path, "-c", "ls", "-c", "ls dictionary", "-c", "usage"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Count(r.err, "list root directory 5 entries\n"), 3u) << r.err;
  EXPECT_TRUE(Has(r.err, " inode#" + std::to_string(ten_inode) + " file/unset 40KiB use(40KiB)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, " inode#" + std::to_string(tree_inode) + " btree/unset ")) << r.err;
  EXPECT_TRUE(Has(r.err, "total 5 ")) << r.err;
  EXPECT_TRUE(Has(r.err, "total 3 ")) << "ls dictionary lists the three dictionary spaces\n" << r.err;
  EXPECT_TRUE(Has(r.err, "file type: 5\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "file/unset #1 40KiB use(40KiB)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "file/dictionary::trie #1 ")) << r.err;
  EXPECT_TRUE(Has(r.err, "total #5 ")) << r.err;
}

TEST_F(Inspect, InspectorsByFilter) {
  CommandResult r = Debug({path, "-c", "check btree", "-c", "analyse " + std::to_string(ten_inode),
                           "-c", "check dictionary::trie 1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "btree/unset 1..64\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "#" + std::to_string(tree_inode) + " of type btree/unset is matching btree/unset\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "rows 500, key_width 8, row_width 16, nway 203\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "inode#" + std::to_string(ten_inode) + " size 40KiB use(40KiB)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "file/dictionary::trie 1..64\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "checking dictionary::trie#")) << r.err;
  EXPECT_TRUE(Has(r.err, "trie : version 7\n")) << r.err;
}

TEST_F(Inspect, DumpByInode) {
  CommandResult r = Debug({path, "-c", "d 5000"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "#5000 inode is unreachable\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "command failed:  'd' '5000'\n")) << r.err;
}

TEST_F(Inspect, DirtyPageProfile) {
  // The ten data chunks of the data space, each named twice.
  std::vector<uint8_t> file = ReadWholeFile(path);
  auto u32 = [&](uint64_t at) {
    uint32_t v;
    std::memcpy(&v, file.data() + at, 4);
    return v;
  };
  uint32_t table_chunk = u32(112 + 16 + 4 * (ten_inode / 64));
  uint64_t inode_at = uint64_t{table_chunk} * kChunk + (ten_inode % 64) * 64;
  uint32_t meta = u32(inode_at + 16);
  ASSERT_EQ(file[inode_at + 59], 1) << "ten chunks make a depth-1 tree";
  std::string prof = dir.file("profile.txt");
  {
    std::ofstream out(prof);
    for (int round = 0; round < 2; ++round)
      for (uint32_t i = 0; i < 10; ++i) out << u32(uint64_t{meta} * kChunk + 4 * i) << "\n";
    out << meta << "\n";  // an index chunk: meta
  }
  CommandResult r = Debug({path, "-c", "prof " + prof});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, " inode#" + std::to_string(ten_inode) + " file/unset dirty=20 block=10 ratio=2\n2222222222\n\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "#dirty page      20 of ")) << r.err;
  EXPECT_TRUE(Has(r.err, "#dirty inode     1 of 5\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "#meta dirty page 1\n")) << r.err;

  r = Debug({path, "-c", "prof " + dir.file("absent.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "cannot read profile file: " + dir.file("absent.txt") + "\n")) << r.err;
}

TEST_F(Inspect, ExpandMedia) {
  CommandResult r = Debug({path, "-c", "expand_media 1Mi", "-c", "ph"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "media expand is successful\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "  extension_count:2\n")) << r.err;
}

}  // namespace
}  // namespace tvr::testing
