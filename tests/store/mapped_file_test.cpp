// Mapped files over the platform layer: access kinds, growth, locks, writes.
#include <gtest/gtest.h>

#include <cstring>

#include "base/platform/file_map.h"
#include "store/media/mapped_file.h"
#include "support/media_support.h"

using tvr::store::MappedFile;
using tvr::testing::FileExistsAt;
using tvr::testing::FileSizeAt;
using tvr::testing::ScratchDir;

// Maps scratch files under each access kind and checks the result twice, through the view and by
// reading the file back. The cases cover which kinds create or grow a file, which writes reach it,
// how views of one file exclude each other, and what memory without a file gives. Where a test
// maps the same file again, the earlier view is unmapped or has left its scope first, because a
// live writer makes later calls fail. The last test compares two plain buffers and needs no file.
TEST(MappedFile, MissingFileReadOnlyFailsReadWriteCreates) {
  ScratchDir dir;
  std::string p = dir.file("a");
  MappedFile f;
  EXPECT_FALSE(f.mapFile(p.c_str(), 1 << 20, 0, MappedFile::READ_ONLY));
  EXPECT_FALSE(f.isOpened());
  EXPECT_FALSE(f.isValid());
  EXPECT_EQ(nullptr, f.base_memory());
  EXPECT_FALSE(FileExistsAt(p));
  // The failed call left f unmapped, so the same object can be mapped again without a reset.
  ASSERT_TRUE(f.mapFile(p.c_str(), 1 << 20, 0, MappedFile::READ_WRITE));
  EXPECT_TRUE(f.isOpened());
  EXPECT_EQ(uint64_t{1} << 20, FileSizeAt(p));
  f.base_memory()[4095] = 7;
  // The range runs from 4000 to 4099, so it starts off a page boundary, crosses the one at 4096
  // and includes the byte just written at 4095.
  EXPECT_TRUE(MappedFile::flush(f.base_memory() + 4000, 100));
  EXPECT_TRUE(f.flushBuffer());
  EXPECT_TRUE(f.unmapFile());
  // Nothing is mapped any more, which unmapFile reports as false.
  EXPECT_FALSE(f.unmapFile());
  auto bytes = tvr::testing::ReadWholeFile(p);
  ASSERT_EQ(size_t{1} << 20, bytes.size());
  EXPECT_EQ(7, bytes[4095]);
}

TEST(MappedFile, LongerFileStaysAndShortViewIsMapped) {
  ScratchDir dir;
  std::string p = dir.file("b");
  {
    // The inner scope ends this view; while it lived, the second READ_WRITE mapping below would be
    // refused.
    MappedFile f;
    ASSERT_TRUE(f.mapFile(p.c_str(), 2 << 20, 0, MappedFile::READ_WRITE));
  }
  MappedFile f;
  ASSERT_TRUE(f.mapFile(p.c_str(), 1 << 20, 0, MappedFile::READ_WRITE));
  EXPECT_EQ(uint64_t{2} << 20, FileSizeAt(p));
  EXPECT_EQ(uint64_t{1} << 20, f.size());
}

TEST(MappedFile, KindsThatDoNotGrowRefuseAViewPastTheEnd) {
  ScratchDir dir;
  std::string p = dir.file("c");
  {
    MappedFile f;
    ASSERT_TRUE(f.mapFile(p.c_str(), 64 << 10, 0, MappedFile::READ_WRITE));
  }
  for (uint32_t kind : {MappedFile::READ_ONLY, MappedFile::COPY_ON_WRITE}) {
    MappedFile f;
    // GROW does not help here: neither kind may lengthen the file, so a 128 KiB view of 64 KiB is
    // refused.
    EXPECT_FALSE(f.mapFile(p.c_str(), 128 << 10, 0, kind | MappedFile::GROW));
    EXPECT_TRUE(f.mapFile(p.c_str(), 64 << 10, 0, kind));
  }
  EXPECT_EQ(uint64_t{64} << 10, FileSizeAt(p));
}

TEST(MappedFile, PrivateViewsNeverReachTheFile) {
  ScratchDir dir;
  std::string p = dir.file("d");
  {
    MappedFile f;
    ASSERT_TRUE(f.mapFile(p.c_str(), 4096, 0, MappedFile::READ_WRITE));
    f.base_memory()[0] = 1;
  }
  MappedFile f;
  ASSERT_TRUE(f.mapFile(p.c_str(), 4096, 0, MappedFile::COPY_ON_WRITE));
  f.base_memory()[0] = 9;
  f.unmapFile();
  EXPECT_EQ(1, tvr::testing::ReadWholeFile(p)[0]);
}

TEST(MappedFile, SecondWriterIsRefused) {
  ScratchDir dir;
  std::string p = dir.file("e");
  MappedFile w;
  ASSERT_TRUE(w.mapFile(p.c_str(), 4096, 0, MappedFile::READ_WRITE));
  MappedFile w2, r;
  EXPECT_FALSE(w2.mapFile(p.c_str(), 4096, 0, MappedFile::READ_WRITE));
  // lockRefused reports that the lock was the cause of the failure.
  EXPECT_TRUE(w2.lockRefused());
  EXPECT_FALSE(r.mapFile(p.c_str(), 4096, 0, MappedFile::READ_ONLY));
  w.unmapFile();
  EXPECT_TRUE(r.mapFile(p.c_str(), 4096, 0, MappedFile::READ_ONLY));
  MappedFile r2;
  EXPECT_TRUE(r2.mapFile(p.c_str(), 4096, 0, MappedFile::READ_ONLY));  // readers share
  // Readers r and r2 still hold the file, so a writer is refused, and USE_WRITE counts as one.
  EXPECT_FALSE(w2.mapFile(p.c_str(), 4096, 0, MappedFile::USE_WRITE));
}

TEST(MappedFile, UseWriteViewSeesPositionedWrites) {
  ScratchDir dir;
  std::string p = dir.file("f");
  MappedFile f;
  ASSERT_TRUE(f.mapFile(p.c_str(), 8192, 0, MappedFile::USE_WRITE));
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(f.writeAt(4096, data, 5));
  EXPECT_EQ(0, std::memcmp(f.base_memory() + 4096, data, 5));
  EXPECT_TRUE(f.sync());
}

TEST(MappedFile, AnonymousMemory) {
  MappedFile f;
  ASSERT_TRUE(f.mapFile(nullptr, 1 << 20, 0, MappedFile::ANONYMOUS));
  EXPECT_TRUE(f.isValid());
  EXPECT_EQ(0, f.base_memory()[12345]);
  f.base_memory()[12345] = 1;
  EXPECT_TRUE(f.unmapFile());
  EXPECT_FALSE(f.isValid());
  EXPECT_FALSE(f.mapFile("x", 16, 0, 3));  // not an access kind
}

TEST(MappedFileDeathTest, ZeroSizeOfAFileEndsTheProcess) {
  ScratchDir dir;
  std::string p = dir.file("z");
  MappedFile f;
  // The death test runs the call in a child process, so f is still unmapped here and can be used
  // on the next line.
  EXPECT_DEATH(f.mapFile(p.c_str(), 0, 0, MappedFile::READ_WRITE), "0 <size");
  EXPECT_FALSE(f.mapFile(nullptr, 0, 0, MappedFile::ANONYMOUS));
}

TEST(MappedFile, InsureSize) {
  ScratchDir dir;
  std::string p = dir.file("g");
  EXPECT_FALSE(MappedFile::insureSize(p.c_str(), 4096));
  tvr::testing::WriteWholeFile(p, {1, 2, 3});
  EXPECT_TRUE(MappedFile::insureSize(p.c_str(), 10000));
  EXPECT_EQ(10000u, FileSizeAt(p));
}

TEST(PlatformFileMap, ChangedPagesFindsEveryDifferingPage) {
  std::vector<uint8_t> a(64 * 4096, 0), b(64 * 4096, 0);
  EXPECT_EQ(0u, tvr::platform::ChangedPages(a.data(), b.data(), a.size()));
  b[0] = 1;
  b[5 * 4096 + 4095] = 1;
  // Bit n of the result stands for page n, so 64 pages fill the mask. The three changes sit at the
  // first byte of a page, the last byte and in between.
  b[63 * 4096 + 17] = 1;
  EXPECT_EQ((uint64_t{1} << 0) | (uint64_t{1} << 5) | (uint64_t{1} << 63),
            tvr::platform::ChangedPages(a.data(), b.data(), a.size()));
  // With a length of one page, the changes in pages 5 and 63 are outside the comparison and only
  // bit 0 is left.
  EXPECT_EQ(1u, tvr::platform::ChangedPages(a.data(), b.data(), 4096));
}
