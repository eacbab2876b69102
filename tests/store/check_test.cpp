// The store checker: a sound store, a store after journal replay, files that
// cannot be checked or hold no store yet, and a table of damaged stores
// (flipped bits in header, bitmap, inodes and B-tree nodes, truncated and
// missing extension files), each reported as errors.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/media/media.h"
#include "store/tools/check.h"
#include "support/commit_failure.h"
#include "support/media_support.h"
#include "support/storetools_support.h"
#include "tvr/adjacencyMatrix/matrix.h"
#include "tvr/store/btree.h"
#include "tvr/store/data_space.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

namespace tvr::testing {
namespace {

using store::DataSpace;
using store::Store;

constexpr uint32_t kChunk = 4096;

// The number fills the first eight bytes, so different numbers give different ids.
uuid IdNumber(uint64_t n) {
  uuid id{};
  std::memcpy(id.bytes, &n, sizeof n);
  id.bytes[15] = 0xC4;
  return id;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small store with two data spaces (one deep enough for an index chunk), a
// B-tree with inner nodes, and one extension file.
class CheckTest : public ::testing::Test {
 public:
  // Builds the store, commits it and closes it, so that tests can change the files on disk. The
  // inode numbers and the tree's root chunk are noted while it is open, because the damage is
  // later placed by file offset.
  void SetUp() override {
    path = dir.file("s.db");
    Store s;
    s.Configure("tiny-store");
    s.Configure("no-async-commit");
    ASSERT_EQ(s.Init(path.c_str(), 0, 0, 0), 0);
    {
      DataSpace a = s.OpenOrCreate(IdNumber(1), 3 * kChunk);
      DataSpace b = s.OpenOrCreate(IdNumber(2), 12 * kChunk);
      ASSERT_FALSE(a.IsNull());
      ASSERT_FALSE(b.IsNull());
      // The size is much less than the three chunks reserved, so size and allocation are separate
      // values for the checker to compare.
      ASSERT_EQ(a.SetSize(100), 0);
      // Eleven of the twelve reserved chunks are in use. The short allocation case in
      // DamagedStores depends on this spare chunk.
      ASSERT_EQ(b.SetSize(11 * kChunk), 0);
      a_inode = a.GetInode();
      b_inode = b.GetInode();
      btree::BaseBTree t;
      // A failed ASSERT inside MakeCountingTree would leave only that function, so this wrapper
      // stops SetUp as well.
      ASSERT_NO_FATAL_FAILURE(MakeCountingTree(s, t, 3000));
      tree_inode = t.GetInode();
      tree_root = t.Root();
      // Enough to need the first extension file.
      DataSpace c = s.OpenOrCreate(IdNumber(4), 60 * kChunk);
      ASSERT_FALSE(c.IsNull());
    }
    ASSERT_EQ(s.Commit(0).status, 1u);
    // Closing matters: the checker refuses a store that a writer still holds, and the tests need
    // the finished files.
    s = Store();
    ASSERT_TRUE(FileExistsAt(path + ".1")) << "the fixture needs an extension file";
  }

  // File offset of inode n (the inode table is a depth-0 tree here).
  uint64_t InodeOffset(uint32_t n) {
    uint32_t chunk = PeekU32(path, 112 + 16 + 4 * (n / 64));
    return uint64_t{chunk} * kChunk + (n % 64) * 64;
  }
  // Child i of the counting tree's root (an inner node over leaves), and
  // where its rows start (after the child array of nway = 203).
  uint32_t Child(uint32_t i) { return PeekU32(path, uint64_t{tree_root} * kChunk + 16 + 4 * i); }
  static constexpr uint64_t kRows = 20 + 4 * 203;
  // Bitmap byte of chunk c (4 KiB chunks: the bitmap starts in chunk 1).
  uint64_t BitmapOffset(uint32_t c) { return 4096 + c / 8; }

  ScratchDir dir;
  std::string path;
  // Read in SetUp and valid for the files as committed there. They place inodes and the tree's
  // root node in the closed store.
  uint32_t a_inode = 0, b_inode = 0, tree_inode = 0, tree_root = 0;
};

TEST_F(CheckTest, SoundStore) {
  CheckResult r = CheckStoreText(path);
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(Contains(r.text, "processing inodes: ")) << r.text;
  EXPECT_TRUE(Contains(r.text, "-- no error detected\n")) << r.text;
  EXPECT_TRUE(Contains(r.text, path + " header content\nMediaHeader:\n")) << r.text;
  // The main file holds chunks 0 to 63, which is 256 KiB, and the first extension starts at chunk
  // 64.
  EXPECT_TRUE(Contains(r.text, "  ext[1] = 64,")) << r.text;
  // The checker starts its error lines with two asterisks, so this also catches an error that is
  // printed but not counted in ok.
  EXPECT_FALSE(Contains(r.text, "**")) << r.text;

  CommandResult c = RunCommand("check", {path.c_str()});
  EXPECT_EQ(c.status, 0) << c.err;
}

TEST_F(CheckTest, CommandArguments) {
  CommandResult c = RunCommand("check", {});
  // Status 2 means wrong usage. It differs from 1 for a damaged store and 3 for a file that could
  // not be checked.
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(c.err, "missing store-path\n");
}

// A file that cannot be opened is no damaged store: the checker says what it
// is, with its own status, and never calls it corrupted.
TEST_F(CheckTest, FilesThatCannotBeChecked) {
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.file("folder");
  std::filesystem::create_directory(folder);
  struct Case {
    std::string path, why;
  } cases[] = {
      {dir.file("missing.db"), "no such file"},
      {folder, "it is a directory"},
      {"/dev/null", "it is not a regular file"},
      {fifo, "it is not a regular file"},  // and never opened: that would hang
  };
  for (const Case& k : cases) {
    CommandResult c = RunCommand("check", {k.path.c_str()});
    EXPECT_EQ(c.status, 3) << k.path;
    // The whole output is compared, so any extra line, such as a claim of corruption, fails the
    // case.
    EXPECT_EQ(c.err, "**" + k.path + ": cannot be checked: " + k.why + "\n-- " + k.path + " was not checked\n");
  }
  // A store held by a writer.
  Store s;
  s.Configure("no-async-commit");
  // This store stays open to the end of the test, so the command meets a path held by a writer.
  ASSERT_EQ(s.Init(path.c_str(), 0, 0, 0), 0);
  CommandResult c = RunCommand("check", {path.c_str()});
  EXPECT_EQ(c.status, 3);
  EXPECT_TRUE(Contains(c.err, ": cannot be checked: the store is open for writing")) << c.err;
  EXPECT_FALSE(Contains(c.err, "corrupted")) << c.err;
}

// The store formats an empty file, or a zero-filled one big enough, as a new
// store (what a store killed before its first commit leaves): the checker
// agrees. A zero-filled file too small for a store is refused by both.
TEST_F(CheckTest, FilesTheStoreOpensAsNew) {
  struct Case {
    uint64_t size;
    // 256 KiB is 64 chunks and passes, while 8,192 bytes are only two chunks. The last size has
    // 512 bytes beyond a whole number of chunks and is refused as well.
    bool sound;
  } cases[] = {{0, true}, {32u << 20, true}, {256u << 10, true}, {8192, false}, {(256u << 10) + 512, false}};
  for (const Case& k : cases) {
    const std::string p = dir.file("zero_" + std::to_string(k.size) + ".db");
    ASSERT_TRUE(WriteWholeFile(p, std::vector<uint8_t>(k.size, 0)));
    // The checker has to run before the store: Init formats the file, and the checker would then
    // see an ordinary store.
    CheckResult r = CheckStoreText(p);
    EXPECT_EQ(r.ok, k.sound) << k.size << "\n" << r.text;
    if (k.sound) {
      EXPECT_TRUE(Contains(r.text, "holds no store yet")) << r.text;
      EXPECT_EQ(RunCommand("check", {p.c_str()}).status, 0);
    } else {
      EXPECT_TRUE(Contains(r.text, "**" + p + ": header is not consistant")) << r.text;
    }
    Store s;
    s.Configure("no-async-commit");
    s.Configure("no-log");
    // Init returns 0 on success, so comparing that with sound holds the store to the same verdict
    // the checker gave.
    EXPECT_EQ(s.Init(p.c_str(), 0, 0, 0) == 0, k.sound) << "the store and the checker agree, size " << k.size;
  }
}

TEST_F(CheckTest, StrayAllocatedChunkIsAZombie) {
  uint32_t stray = 0;
  {
    Store s;
    s.Configure("no-async-commit");
    ASSERT_EQ(s.Init(path.c_str(), 0, 0, 0), 0);
    // Taking the chunk straight from the media marks it in the bitmap without any inode or tree
    // pointing to it.
    stray = s.media()->AllocChunk();
    ASSERT_NE(stray, 0u);
    // A write makes the header (with its bitmap) part of the commit.
    ASSERT_EQ(s.Commit(0).status, 1u);
  }
  CheckResult r = CheckStoreText(path);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(Contains(r.text, "corrupted bitmap must be seen freed block\n")) << r.text;
  EXPECT_TRUE(Contains(r.text, "zombie block " + std::to_string(stray) + "\n")) << r.text;
  // The two messages above describe the same chunk and count as one error.
  EXPECT_TRUE(Contains(r.text, "** 1 error(s) detected")) << r.text;
}

TEST_F(CheckTest, ChunkSharedByTwoInodes) {
  // Make b's first index handle point at a's first data chunk.
  uint32_t a_first = PeekU32(path, InodeOffset(a_inode) + 16);
  uint32_t b_meta = PeekU32(path, InodeOffset(b_inode) + 16);
  ASSERT_NE(a_first, 0u);
  ASSERT_NE(b_meta, 0u);
  // Handles in an index chunk begin at its first byte, so this is the offset of the one for b's
  // first data chunk.
  uint64_t b_first_at = uint64_t{b_meta} * kChunk;
  // Saved before it is overwritten, because the test later expects this chunk to be reported as
  // owned by nobody.
  uint32_t b_first = PeekU32(path, b_first_at);
  ASSERT_TRUE(PokeU32(path, b_first_at, a_first));
  CheckResult r = CheckStoreText(path);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(Contains(r.text, "bloc is already in use\n")) << r.text;
  // Inodes are walked in slot order: the later one of the two clashes.
  EXPECT_TRUE(Contains(r.text, "inode#" + std::to_string(b_inode) + " clash with inode#" + std::to_string(a_inode)) ||
              Contains(r.text, "inode#" + std::to_string(a_inode) + " clash with inode#" + std::to_string(b_inode)))
      << r.text;
  // b's own chunk is now owned by nobody.
  EXPECT_TRUE(Contains(r.text, "zombie block " + std::to_string(b_first) + "\n")) << r.text;
}

// Stops a commit partway so that its journal remains, then checks the store with the journal
// beside it and with the journal moved away.
TEST_F(CheckTest, JournalIsAppliedFirst) {
  {
    Store s;
    s.Configure("no-async-commit");
    ASSERT_EQ(s.Init(path.c_str(), 0, 0, 0), 0);
    DataSpace c = s.OpenOrCreate(IdNumber(3), 20 * kChunk);
    ASSERT_FALSE(c.IsNull());
    ASSERT_EQ(c.SetSize(20 * kChunk), 0);
    // One byte is written in each of the 20 chunks, so the stopped commit has changed data in all
    // of them.
    for (uint64_t i = 0; i < 20; ++i) *c.GetW(i * kChunk) = 7;
    // The data space is released before its store is dropped below.
    c = DataSpace();
    // Built from the media while s still has it. s is then dropped, and the failing commit is run
    // through ts alone.
    store::TestStore ts(s.media());
    s = Store();
    ts.CommitFailure();
  }
  ASSERT_TRUE(FileExistsAt(path + ".journal"));
  CheckResult r = CheckStoreText(path);
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(FileExistsAt(path + ".journal")) << "the checker repairs nothing";

  // A header torn by the stopped commit is no damage while the journal that
  // the store applies on opening holds the whole header.
  const std::vector<uint8_t> sound = ReadWholeFile(path);
  // Bit 3 of the first byte adds 8 to the magic number, turning 19651110 into the 19651118
  // expected below.
  ASSERT_TRUE(FlipBit(path, 0, 3));
  r = CheckStoreText(path);
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(Contains(r.text, "is replaced by the one its journal holds")) << r.text;
  // Without the journal the same header is damage.
  std::filesystem::rename(path + ".journal", path + ".journal.away");
  r = CheckStoreText(path);
  EXPECT_FALSE(r.ok) << r.text;
  EXPECT_TRUE(Contains(r.text, "**" + path + ": header is not consistant\nmagic=19651118")) << r.text;
  ASSERT_TRUE(WriteWholeFile(path, sound));
}

// A root directory leaf holding nway rows (one changed byte) once passed the
// checker and ended every process that opened the store: now the checker
// reports it and the store opens, or refuses, without stopping.
TEST_F(CheckTest, FullRootDirectoryLeafEndsNoHost) {
  const uint64_t leaf = uint64_t{PeekU32(path, 48 + 16)} * kChunk;
  ASSERT_EQ(PeekU32(path, leaf) >> 16, 145u) << "the root directory must be a single leaf of nway 145";
  ASSERT_TRUE(PokeU32(path, leaf, 145u | (145u << 16)));
  EXPECT_EQ(RunCommand("check", {path.c_str()}).status, 1);
  for (const char* mode : {"read-only", "read-write"}) {
    ::testing::internal::CaptureStderr();
    Store s;
    s.Configure(mode);
    s.Configure("no-async-commit");
    s.Configure("no-log");
    if (s.Init(path.c_str(), 0, 0, 0) == 0) {
      EXPECT_TRUE(s.Open(IdNumber(1)).IsNull()) << mode;
      EXPECT_TRUE(s.OpenOrCreate(IdNumber(9), kChunk).IsNull()) << mode;
    }
    ::testing::internal::GetCapturedStderr();
  }
}

// The store's own structures cannot show damage inside a matrix: the
// checker runs the matrix type's registered inspector on every one, and a
// damaged matrix makes the store damaged (exit status 1).
TEST_F(CheckTest, DamagedMatrices) {
  constexpr uint64_t kPredicate = 5;
  {
    Store s;
    s.Configure("no-async-commit");
    ASSERT_EQ(s.Init(path.c_str(), 0, 0, 0), 0);
    IAdjacencyMatrix* m = OpenOrCreateAM(s, kPredicate);
    ASSERT_NE(m, nullptr);
    for (uint32_t i = 0; i < 500; ++i) m->Set(i * 7 % 401, i * 13 % 397);
    m->Release();
    ASSERT_EQ(s.Commit(0).status, 1u);
  }
  CommandResult c = RunCommand("check", {path.c_str()});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(Contains(c.err, " is sound: 500 cells")) << c.err;
  c = RunCommand("debug", {path.c_str(), "-c", "check index::AMTREE 1"});
  EXPECT_EQ(c.status, 0) << c.err;
  const std::vector<uint8_t> main_file = ReadWholeFile(path);
  const std::vector<uint8_t> ext_file = ReadWholeFile(path + ".1");
  // Damage written through the store, so that only the matrix is wrong.
  struct Case {
    const char* name;
    std::function<void(DataSpace&)> damage;
    const char* expect;
  } cases[] = {
      {"box row0", [](DataSpace& ds) { *ds.GetW(0) ^= 1; }, "the box does not start at (0, 0)"},
      // The L root leaf page, and its first rank byte.
      {"a word of L", [](DataSpace& ds) { *ds.GetW(608) ^= 1; }, "rank byte 0 is wrong"},
      {"a rank byte of L", [](DataSpace& ds) { *ds.GetW(608 + 520) ^= 4; }, "rank byte 0 is wrong"},
      {"free leaf list into the T root",
       [](DataSpace& ds) {
         uint8_t t_root[8];
         std::memcpy(t_root, ds.GetR(24), 8);  // before GetW: the chunk may move
         std::memcpy(ds.GetW(56), t_root, 8);
       },
       "is damaged: free leaf list: "},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(WriteWholeFile(path, main_file));
    ASSERT_TRUE(WriteWholeFile(path + ".1", ext_file));
    {
      Store s;
      s.Configure("no-async-commit");
      ASSERT_EQ(s.Init(path.c_str(), 0, 0, 0), 0);
      DataSpace ds = s.Open(uuid::FromHalves(kPredicate, 0));
      ASSERT_FALSE(ds.IsNull());
      k.damage(ds);
      ds = DataSpace();
      ASSERT_EQ(s.Commit(0).status, 1u);
    }
    c = RunCommand("check", {path.c_str()});
    EXPECT_EQ(c.status, 1) << k.name << "\n" << c.err;
    EXPECT_TRUE(Contains(c.err, "**" + path + ": adjacency matrix is damaged\ninode#")) << k.name << "\n" << c.err;
    EXPECT_TRUE(Contains(c.err, k.expect)) << k.name << "\n" << c.err;
    // The debugger's check of the matrices fails the same way.
    c = RunCommand("debug", {path.c_str(), "-c", "check index::AMTREE 1"});
    EXPECT_EQ(c.status, 1) << k.name << "\n" << c.err;
    EXPECT_TRUE(Contains(c.err, "!! AM-tree of inode ")) << k.name << "\n" << c.err;
  }
}

// Every damaged store is reported with errors and exit status 1, never a
// crash (the suite also runs under the sanitizers).
TEST_F(CheckTest, DamagedStores) {
  struct Damage {
    const char* name;
    std::function<void(CheckTest&)> apply;
    std::string expect;  // a line the report must contain
  };
  const std::vector<Damage> table = {
      {"header magic", [](CheckTest& t) { FlipBit(t.path, 0, 3); }, "header is not consistant\nmagic=19651118"},
      {"header version", [](CheckTest& t) { FlipBit(t.path, 4, 0); }, "header is not consistant\nmagic=19651110 version=3"},
      {"header chunk size", [](CheckTest& t) { FlipBit(t.path, 9, 1); }, "header chunk_size != (1<< log2_chunk)"},
      {"header max_chunk", [](CheckTest& t) { FlipBit(t.path, 12, 2); }, "header is not consistant\nextensions hold 320 chunks, max_chunk is 324"},
      {"header extension count", [](CheckTest& t) { FlipBit(t.path, 304, 7); }, "header specify to many extension"},
      {"header without extension", [](CheckTest& t) { PokeU32(t.path, 304, 0); }, "header specify no extension"},
      {"header cut short", [](CheckTest& t) { TruncateFile(t.path, 1000); }, "header is not consistant\nthe file has 1000 bytes"},
      {"header extension base", [](CheckTest& t) { FlipBit(t.path, 308 + 8, 0); }, "header is not consistant\nextension 1 starts at 65"},
      {"root directory key width", [](CheckTest& t) { FlipBit(t.path, 48 + 24, 2); }, "header is not consistant"},
      {"root directory row width", [](CheckTest& t) { FlipBit(t.path, 48 + 26, 5); }, "header is not consistant"},
      {"root directory nway", [](CheckTest& t) { FlipBit(t.path, 48 + 28, 0); },
       "header is not consistant\nroot directory key_width=16 row_width=24 nway=144"},
      {"root directory root", [](CheckTest& t) { FlipBit(t.path, 48 + 16 + 3, 6); }, "chunk id is too big"},
      {"inode table root handle", [](CheckTest& t) { FlipBit(t.path, 112 + 16 + 2, 4); }, "chunk id is too big"},
      {"inode table depth", [](CheckTest& t) { FlipBit(t.path, 112 + 59, 2); }, "invalid inode tree depth"},
      {"bitmap bit of a used chunk",
       [](CheckTest& t) { FlipBit(t.path, t.BitmapOffset(t.tree_root), t.tree_root % 8); },
       "corrupted bitmap must be seen as allocated"},
      {"bitmap bit of a free chunk", [](CheckTest& t) { FlipBit(t.path, t.BitmapOffset(310), 310 % 8); },
       "zombie block 310"},
      {"bitmap beyond max_chunk", [](CheckTest& t) { FlipBit(t.path, t.BitmapOffset(5000), 0); },
       "corrupted bitmap must be seen freed block"},
      {"inode size", [](CheckTest& t) { FlipBit(t.path, t.InodeOffset(t.a_inode) + 6, 1); }, "inconsistant inode size"},
      {"inode allocation absurd", [](CheckTest& t) {
         PokeU32(t.path, t.InodeOffset(t.a_inode) + 8, 0xFFFFF000);
         PokeU32(t.path, t.InodeOffset(t.a_inode) + 12, 0x7FFFFFFF);
       }, "inode allocation does not match its chunk tree\ninode#"},
      {"inode allocation one chunk short", [](CheckTest& t) {
         PokeU32(t.path, t.InodeOffset(t.b_inode) + 8, PeekU32(t.path, t.InodeOffset(t.b_inode) + 8) - kChunk);
       }, "tree holds 12 data chunks of 4096 bytes"},
      {"inode allocation not whole chunks", [](CheckTest& t) {
         PokeU32(t.path, t.InodeOffset(t.a_inode) + 8, 3 * kChunk + 1);
       }, "inode allocation does not match its chunk tree"},
      {"btree allocation", [](CheckTest& t) { FlipBit(t.path, t.InodeOffset(t.tree_inode) + 8 + 5, 3); },
       "inode allocation does not match its chunk tree"},
      {"inode depth", [](CheckTest& t) { FlipBit(t.path, t.InodeOffset(t.b_inode) + 59, 3); }, "invalid inode tree depth"},
      {"inode md_size", [](CheckTest& t) { FlipBit(t.path, t.InodeOffset(t.a_inode) + 61, 0); }, "inconstitant md_size"},
      {"inode flags", [](CheckTest& t) { FlipBit(t.path, t.InodeOffset(t.a_inode) + 56, 4); }, "unknown inode flags"},
      {"inode type", [](CheckTest& t) { FlipBit(t.path, t.InodeOffset(t.a_inode) + 63, 2); }, "unknown inode type"},
      {"inode root handle", [](CheckTest& t) { FlipBit(t.path, t.InodeOffset(t.a_inode) + 16 + 3, 7); }, "chunk id is too big"},
      {"inode handle to the header", [](CheckTest& t) { PokeU32(t.path, t.InodeOffset(t.a_inode) + 16, 0); },
       "corrupted bitmap must be seen freed block"},
      {"index chunk handle", [](CheckTest& t) {
         uint32_t meta = PeekU32(t.path, t.InodeOffset(t.b_inode) + 16);
         FlipBit(t.path, uint64_t{meta} * kChunk + 4 * 5 + 2, 5);
       }, "chunk id is too big"},
      {"btree key width", [](CheckTest& t) { FlipBit(t.path, t.InodeOffset(t.tree_inode) + 24, 5); }, "incorrect key_width size"},
      {"btree nway", [](CheckTest& t) { PokeU32(t.path, t.InodeOffset(t.tree_inode) + 28, 1); }, "incorrect number of way"},
      {"btree node nway", [](CheckTest& t) { FlipBit(t.path, uint64_t{t.tree_root} * kChunk + 2, 4); }, "number of way is incorrect"},
      {"btree node row width", [](CheckTest& t) { FlipBit(t.path, uint64_t{t.tree_root} * kChunk + 4, 1); }, "row_width is incorrect"},
      {"btree node count", [](CheckTest& t) { FlipBit(t.path, uint64_t{t.tree_root} * kChunk + 1, 6); }, "number of child is incorrect"},
      {"btree child", [](CheckTest& t) { FlipBit(t.path, uint64_t{t.tree_root} * kChunk + 16 + 4 + 3, 5); }, "chunk id is too big"},
      // A node at rest holds fewer than nway rows (203 for these 16-byte
      // rows), in key order, between its parent's separators.
      {"btree leaf full", [](CheckTest& t) {
         PokeU32(t.path, uint64_t{t.Child(0)} * kChunk, 203u | (203u << 16));
       }, "number of row is incorrect\nchunk "},
      {"btree inner node full", [](CheckTest& t) {
         PokeU32(t.path, uint64_t{t.tree_root} * kChunk, 203u | (203u << 16));
       }, "number of child is incorrect\nchunk "},
      {"btree rows swapped", [](CheckTest& t) {
         FlipBit(t.path, uint64_t{t.Child(0)} * kChunk + t.kRows, 7);
       }, "rows are not in key order\nchunk "},
      {"btree row below its separator", [](CheckTest& t) {
         PokeU32(t.path, uint64_t{t.Child(1)} * kChunk + t.kRows + 4, 0);
       }, "rows are not in key order\nchunk "},
      {"root directory leaf full", [](CheckTest& t) {
         PokeU32(t.path, uint64_t{PeekU32(t.path, 48 + 16)} * kChunk, 145u | (145u << 16));
       }, "number of row is incorrect\nchunk "},
      {"btree child to a sibling", [](CheckTest& t) {
         uint32_t first = PeekU32(t.path, uint64_t{t.tree_root} * kChunk + 16);
         PokeU32(t.path, uint64_t{t.tree_root} * kChunk + 16 + 4, first);
       }, "bloc is already in use"},
      {"inode chunk free count", [](CheckTest& t) { FlipBit(t.path, t.InodeOffset(0) + 8, 2); },
       "inode chunk free size is not consistant"},
      {"inode chunk free list", [](CheckTest& t) {
         uint32_t first = PeekU32(t.path, t.InodeOffset(0) + 12);
         PokeU32(t.path, t.InodeOffset(first), 200);
       }, "invalid free_block"},
      {"inode chunk free entry", [](CheckTest& t) {
         uint32_t first = PeekU32(t.path, t.InodeOffset(0) + 12);
         PokeU32(t.path, t.InodeOffset(first) + 8, first);
       }, "invalid duplicated free block"},
      {"inode chunk count", [](CheckTest& t) { FlipBit(t.path, t.InodeOffset(0) + 4, 0); }, "invalid inode_count"},
      {"truncated extension", [](CheckTest& t) { TruncateFile(t.path + ".1", FileSizeAt(t.path + ".1") / 2); },
       "file is not accessible or cannot be mapped"},
      {"missing extension", [](CheckTest& t) { std::remove((t.path + ".1").c_str()); },
       "file is not accessible or cannot be mapped"},
      {"truncated main file", [](CheckTest& t) { TruncateFile(t.path, 3 * kChunk); },
       "file is not accessible or cannot be mapped"},
  };
  const std::vector<uint8_t> main_file = ReadWholeFile(path);
  const std::vector<uint8_t> ext_file = ReadWholeFile(path + ".1");
  for (const Damage& d : table) {
    ASSERT_TRUE(WriteWholeFile(path, main_file));
    ASSERT_TRUE(WriteWholeFile(path + ".1", ext_file));
    d.apply(*this);
    CheckResult r = CheckStoreText(path);
    EXPECT_FALSE(r.ok) << d.name << "\n" << r.text;
    EXPECT_TRUE(Contains(r.text, "**" + path + ": " + d.expect) || Contains(r.text, d.expect)) << d.name << "\n" << r.text;
    EXPECT_TRUE(Contains(r.text, " error(s) detected\n")) << d.name;
    EXPECT_TRUE(Contains(r.text, path + " is corrupted ")) << d.name;
  }
  // And through the command: exit status 1.
  ASSERT_TRUE(WriteWholeFile(path, main_file));
  FlipBit(path, BitmapOffset(310), 310 % 8);
  CommandResult c = RunCommand("check", {path.c_str()});
  EXPECT_EQ(c.status, 1) << c.err;
}

}  // namespace
}  // namespace tvr::testing
