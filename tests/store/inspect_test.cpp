// The debugger's inspection commands on a small store: ranges and their
// walk, chunk and inode prints (also past the end of the store), listings,
// inspectors by filter, the dirty-page profile and expand_media.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/tools/debug_inspect.h"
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

// The inspected stores use 4096-byte chunks, so chunk number times kChunk gives the byte offset in
// the file, and any size or allocation written here is a multiple of it.
constexpr uint32_t kChunk = 4096;

// Puts n in the first eight bytes of a zeroed id and a fixed mark in byte 15, so different numbers
// give different ids and even 0 gives an id that is not all zeros.
uuid IdNumber(uint64_t n) {
  uuid id{};
  std::memcpy(id.bytes, &n, sizeof n);
  id.bytes[15] = 0xD5;
  return id;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs the debugger on these arguments; its status and standard error.
CommandResult Debug(std::vector<std::string> args) {
  // argv only points into the strings of args, so args must stay unchanged until debug returns.
  // The closing nullptr is not counted, hence size() - 1 below.
  std::vector<const char*> argv{"debug"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  CommandResult r;
  // Text still buffered from before must leave now, or it would land in the capture; the second
  // flush brings the debugger's last output into it.
  std::fflush(stderr);
  ::testing::internal::CaptureStderr();
  r.status = store::debug(static_cast<int>(argv.size() - 1), argv.data());
  std::fflush(stderr);
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

// The end is exclusive: "3 7" covers 3 to 6. An end not above the first, as in "7 3", leaves the
// single item 7. A word that is no number reads as 0, three numbers fall back to the current
// position, and values too large are held at 2^32.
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
    // ReadRange moves the position it is given to the end of the range, so a bare command
    // afterwards goes on from there. The copy leaves the table's own value alone.
    uint64_t current = c.current;
    ic::Range r = ic::ReadRange(a, current);
    EXPECT_EQ(r.first, c.first) << c.line;
    EXPECT_EQ(r.end, c.end) << c.line;
    EXPECT_EQ(current, c.end) << c.line;
  }
}

// Google Test makes a new fixture and runs SetUp for each test, so a test may damage the file at
// path. The store holds five data spaces: the ten-chunk one, the tree and the three of the
// dictionary.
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
      // The debugger's commands take inode numbers, not ids, so the numbers are kept while the
      // handles are still open.
      ten_inode = ten.GetInode();
      btree::BaseBTree t;
      ASSERT_NO_FATAL_FAILURE(MakeCountingTree(s, t, 500));
      tree_inode = t.GetInode();
      store::Dictionary d;
      ASSERT_EQ(d.Bind(s.OpenOrCreate(IdNumber(2), 0)), 0);
      for (const char* w : {"alpha", "beta", "gamma"})
        d.Add(Blob(static_cast<const void*>(w), static_cast<uint32_t>(std::strlen(w)), 1));
    }
    // The handles above have gone out of scope by now. The commit must succeed, since the tests
    // open the file anew and read the bytes on disk.
    ASSERT_EQ(s.Commit(0).status, 1u);
  }

  // File offset of inode n (the inode table is a depth-0 tree here).
  uint64_t InodeOffset(uint32_t n) {
    // The table's own inode lies at byte 112 of the header, and chunk handles start 16 bytes into
    // an inode. A chunk holds 64 inodes of 64 bytes, so inode 3 is found through the handle at
    // byte 128, at offset 192 of that chunk.
    uint32_t chunk = PeekU32(path, 112 + 16 + 4 * (n / 64));
    return uint64_t{chunk} * kChunk + (n % 64) * 64;
  }
  // The inode of the data space listed with this type name.
  uint32_t InodeOfType(const std::string& type) {
    CommandResult r = Debug({path, "-c", "ls"});
    size_t at = r.err.find(" file/" + type + " ");
    // The type name comes after the number on its line, so the search goes backwards from the name
    // to the nearest "inode#". The number starts six characters on, and stoul stops at the first
    // non-digit. A type that is not listed gives 0.
    size_t num = r.err.rfind("inode#", at);
    return at == std::string::npos || num == std::string::npos ? 0 : std::stoul(r.err.substr(num + 6));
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
  // ph prints the magic in decimal: 426053904 is 0x19651110.
  for (const char* line : {"  magic:426053904\n", "  version:2\n", "  max_block:8355840 ", "  allocated_chunks:257 ",
                           "Inode:#0\n", "  type:INODE_FILE\n", "  type:INODE_BTREE\n"})
    EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}

TEST_F(Inspect, InodeWalk) {
  // Slots 1 and 2 are free (the inode chunk's free list): no inodes to print.
  CommandResult r = Debug({path, "-c", "pi", "-c", "pi", "-c", "pi 60", "-c", "pi"});
  EXPECT_EQ(r.status, 0) << r.err;
  size_t p1 = r.err.find("#1 inode is free\n"), p2 = r.err.find("#2 inode is free\n"), p60 = r.err.find("Inode:#60\n"),
         p61 = r.err.find("Inode:#61\n");
  EXPECT_FALSE(Has(r.err, "Inode:#1\n")) << r.err;
  ASSERT_NE(p1, std::string::npos) << r.err;
  ASSERT_NE(p2, std::string::npos) << r.err;
  ASSERT_NE(p60, std::string::npos) << r.err;
  ASSERT_NE(p61, std::string::npos) << r.err;
  // The commands of one run share the current position: the bare pi starts at 1 and moves to 2,
  // and after "pi 60" it goes on with 61. The order of the output shows this.
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p60);
  EXPECT_LT(p60, p61);

  // Past the inode table: one line, however long the range.
  r = Debug({path, "-c", "pi 64", "-c", "pi 70 4000000000", "-c", "pd 1000"});
  // The table here is one chunk of 64 slots, so 64 is the first number beyond it. A range stops at
  // its first unreachable inode, which is why 70 is reported and 71 is not.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "#64 inode is unreachable\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "#70 inode is unreachable\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "#71 inode")) << r.err;
  EXPECT_TRUE(Has(r.err, "#1000 inode is unreachable\n")) << r.err;
}

TEST_F(Inspect, ChunkPrints) {
  // "p 0 3" prints chunks 0, 1 and 2. Number 0 is the invalid handle, so it has a line but is no
  // chunk to dump.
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
  // One line comes from "p 8192", one from pb after it has printed the free chunk 8191, and one
  // from the huge number; the range up to 4000000000 adds no more than one.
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
  // Every one of the three commands prints the count of the whole root directory, even the
  // filtered one; only the totals below follow the filter.
  EXPECT_EQ(Count(r.err, "list root directory 5 entries\n"), 3u) << r.err;
  EXPECT_TRUE(Has(r.err, " inode#" + std::to_string(ten_inode) + " file/unset 40KiB use(40KiB)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, " inode#" + std::to_string(tree_inode) + " btree/unset ")) << r.err;
  EXPECT_TRUE(Has(r.err, "total 5 ")) << r.err;
  EXPECT_TRUE(Has(r.err, "total 3 ")) << "ls dictionary lists the three dictionary spaces\n" << r.err;
  // Each of the five spaces has a type of its own: file/unset, btree/unset and the dictionary's
  // master, trie and blob.
  EXPECT_TRUE(Has(r.err, "file type: 5\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "file/unset #1 40KiB use(40KiB)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "file/dictionary::trie #1 ")) << r.err;
  EXPECT_TRUE(Has(r.err, "total #5 ")) << r.err;
}

TEST_F(Inspect, InspectorsByFilter) {
  // A filter is either a type name or an inode number. A short name is enough: "btree" selects
  // btree/unset, and dictionary::trie needs no "file/" before it.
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

// Free inode slots hold the chunk's free list, not inodes: the commands that
// take an inode number say so instead of reading them.
TEST_F(Inspect, FreeSlotsAreNoInodes) {
  CommandResult r = Debug({path, "-c", "check", "-c", "analyse 2", "-c", "pd 1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "#1 inode is free\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "#2 inode is free\n")) << r.err;
  EXPECT_FALSE(Has(r.err, "inode#1 size")) << r.err;
  // The whole store holds only kilobytes of data, so a size in GiB would mean that free-list bytes
  // had been read as an inode.
  EXPECT_FALSE(Has(r.err, "GiB")) << r.err;
  EXPECT_FALSE(Has(r.err, "  chunk")) << r.err;
  r = Debug({path, "-c", "d 1"});
  // Here the free slot fails the command and so the run, while check, analyse and pd above only
  // report it and leave the status at 0.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "#1 inode is free\ncommand failed:  'd' '1'\n")) << r.err;
}

// Damaged inodes: every walk stays within the chunk tree and the store,
// nothing reads through a handle outside the store (the engine would stop
// the process), and a check that finds damage fails the debugger's status.
TEST_F(Inspect, DamagedInodes) {
  // The number has to be looked up while the store is still sound, because the listing itself
  // reads the inodes that are damaged below.
  const uint32_t trie_inode = InodeOfType("dictionary::trie");
  ASSERT_NE(trie_inode, 0u);
  const std::vector<uint8_t> sound = ReadWholeFile(path);
  // All commands of a case run in one debugger call: status is the result of the whole run, and
  // each text in expect must appear somewhere in its output.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<std::string> commands;
    int status;
    std::vector<std::string> expect;
  };
  const std::string ten = std::to_string(ten_inode), trie = std::to_string(trie_inode);
  // The allocation is a 64-bit value at byte 8 of the inode, so 1 << 19 written to its upper half
  // at byte 12 adds 2^51. With the 40960 bytes already there, division by 4096 gives 2^39 + 10 =
  // 549755813898 chunks. The first handle is at byte 16 and the tree depth at byte 59.
  const uint64_t ten_at = InodeOffset(ten_inode), trie_at = InodeOffset(trie_inode);
  const Case cases[] = {
      {"allocation of 2^51 bytes: pd", [&] { PokeU32(path, ten_at + 12, 1u << 19); }, {"pd " + ten}, 0,
       {"inode#" + ten + ": its chunk tree ends at chunk 10 of the 549755813898 of its allocation\n"}},
      {"allocation of 2^51 bytes: check", [&] { PokeU32(path, ten_at + 12, 1u << 19); }, {"check " + ten}, 1,
       {"inode#" + ten + " is damaged: allocation beyond its chunk tree\n", "command failed:  'check' '" + ten + "'\n"}},
      {"allocation of 2^51 bytes: d", [&] { PokeU32(path, ten_at + 12, 1u << 19); }, {"d " + ten}, 1,
       {"inode#" + ten + " is damaged: allocation beyond its chunk tree\n"}},
      {"allocation one chunk more than the tree", [&] { PokeU32(path, ten_at + 8, 11 * kChunk); }, {"check " + ten},
       1, {"is damaged: allocation does not match its chunk tree\n"}},
      {"trie root handle outside the store", [&] { PokeU32(path, trie_at + 16, 0x7FFFFFF0); },
       {"check dictionary::trie 1", "analyse " + trie, "d " + trie}, 1,
       {"inode#" + trie + " is damaged: chunk 2147483632 outside the store\n"}},
      {"trie tree depth", [&] { FlipBit(path, trie_at + 59, 2); }, {"check " + trie}, 1,
       {"is damaged: tree depth\n"}},
  };
  for (const Case& c : cases) {
    // Each case starts from the sound bytes, so damage from one case never adds to the next.
    ASSERT_TRUE(WriteWholeFile(path, sound));
    c.damage();
    std::vector<std::string> args{path};
    for (const std::string& cmd : c.commands) {
      args.push_back("-c");
      args.push_back(cmd);
    }
    CommandResult r = Debug(args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    for (const std::string& e : c.expect) EXPECT_TRUE(Has(r.err, e)) << c.name << ": " << e << "\n" << r.err;
    // One line for each chunk of the claimed allocation would run far past 1 MiB, so the size of
    // the output shows that the walk ended with the tree.
    EXPECT_LT(r.err.size(), 1u << 20) << c.name << ": every walk is bounded";
  }
  ASSERT_TRUE(WriteWholeFile(path, sound));
}

// A profile over a data space whose allocation is damaged counts its tree's
// chunks, without allocating by the allocation's figure.
TEST_F(Inspect, DirtyPageProfileOfADamagedAllocation) {
  PokeU32(path, InodeOffset(ten_inode) + 12, 1u << 19);
  std::string prof = dir.file("profile.txt");
  // The temporary stream closes at the end of this statement, so the profile is on disk before the
  // debugger reads it. Chunk 1 is not counted as a dirty page, hence the 0 expected below.
  std::ofstream(prof) << "1\n";
  CommandResult r = Debug({path, "-c", "prof " + prof});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "#dirty page      0 of ")) << r.err;
}

TEST_F(Inspect, DumpByInode) {
  // An unreachable inode fails d, whereas pi and pd report it and still end with status 0.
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
  // With a depth of 1 the root handle names an index chunk, whose 4-byte entries are the handles
  // of the data chunks. At depth 0 this would be a data chunk itself, so the assertion on the
  // depth must come before the entries are used.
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
  // Twenty profile lines over ten chunks give the ratio 2, and the row has one digit per chunk
  // with its number of hits. The index chunk is left out of the 20 and counted as meta instead.
  EXPECT_TRUE(Has(r.err, " inode#" + std::to_string(ten_inode) + " file/unset dirty=20 block=10 ratio=2\n2222222222\n\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "#dirty page      20 of ")) << r.err;
  EXPECT_TRUE(Has(r.err, "#dirty inode     1 of 5\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "#meta dirty page 1\n")) << r.err;

  r = Debug({path, "-c", "prof " + dir.file("absent.txt")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.err, "cannot read profile file: " + dir.file("absent.txt") + "\n")) << r.err;
}

// The debugger's store is opened read-only: expand_media refuses, with a
// failure status, and adds no file.
TEST_F(Inspect, ExpandMediaRefusesOnAReadOnlyStore) {
  // A failed command does not end the run: ph still prints the header, which shows the extension
  // count unchanged, while the final status keeps the failure.
  CommandResult r = Debug({path, "-c", "expand_media 1Mi", "-c", "ph"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Has(r.err, "media expand failed: the debugger opens " + path + " read-only")) << r.err;
  EXPECT_TRUE(Has(r.err, "command failed:  'expand_media' '1Mi'\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "  extension_count:1\n")) << r.err;
  EXPECT_FALSE(FileExistsAt(path + ".1"));
}

}  // namespace
}  // namespace tvr::testing
