// The power-loss recorder: what a power cut keeps and what it undoes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/platform/file_map.h"
#include "base/platform/lost_writes.h"
#include "base/platform/platform.h"

namespace pf = tvr::platform;
namespace lw = tvr::platform::lost_writes;
namespace fs = std::filesystem;

namespace {

// Each test runs in a directory of its own. TearDown also runs after a failed ASSERT has left a
// test before its PowerCut, so Disable there keeps a recording from reaching the next test.
class LostWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The process id keeps parallel runs apart, and the random number keeps apart the tests of one
    // process.
    dir = pf::TempDirectory() + "/tvr-lw-" + std::to_string(pf::ProcessId()) + "-" + std::to_string(rd());
    fs::create_directories(dir);
  }
  void TearDown() override {
    lw::Disable();
    fs::remove_all(dir);
  }
  std::string Path(const char* name) const { return dir + "/" + name; }
  // Reads with a plain ifstream instead of the platform calls, so the tests compare what the file
  // system really holds.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Syncs both the file and its directory. The tests call it before Enable, so its result is the
  // durable state a power cut must return to. A failed ASSERT here leaves only this helper, not
  // the calling test.
  static void Write(const std::string& path, const std::string& text) {
    int fd = pf::FileOpen(path.c_str(), pf::OpenMode::CreateTruncate);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(pf::FileWrite(fd, text.data(), text.size()));
    ASSERT_TRUE(pf::FileSync(fd));
    pf::FileClose(fd);
    ASSERT_TRUE(pf::DirectorySyncFor(path.c_str()));
  }
  std::string dir;
};

TEST_F(LostWrites, UnsyncedWritesAndSizeComeBackSyncedOnesStay) {
  std::string a = Path("a"), b = Path("b");
  Write(a, std::string(5000, 'a'));
  Write(b, std::string(100, 'b'));
  lw::Enable(lw::Loss::All, 1);
  int fa = pf::FileOpen(a.c_str(), pf::OpenMode::ReadWrite);
  int fb = pf::FileOpen(b.c_str(), pf::OpenMode::ReadWrite);
  ASSERT_TRUE(pf::FileWriteAt(fa, 10, "XYZ", 3));
  // Nine bytes from offset 4999 make the file 5008 bytes long, so the cut has to restore the size
  // of 5000 as well as the bytes.
  ASSERT_TRUE(pf::FileWriteAt(fa, 4999, "long tail", 9));  // grows the file
  ASSERT_TRUE(pf::FileWriteAt(fb, 0, "synced", 6));
  ASSERT_TRUE(pf::FileSync(fb));
  ASSERT_TRUE(pf::FileWriteAt(fb, 50, "lost", 4));
  // Cuts off bytes that were already synced. After the cut b must again have 100 bytes: the 6
  // synced ones and 94 of the first content.
  ASSERT_TRUE(pf::FileTruncate(fb, 20));
  EXPECT_EQ(3u, lw::UnsyncedPages());  // two of a, one of b
  lw::PowerCut();
  pf::FileClose(fa);
  pf::FileClose(fb);
  EXPECT_EQ(std::string(5000, 'a'), Read(a));
  EXPECT_EQ("synced" + std::string(94, 'b'), Read(b));
  EXPECT_FALSE(lw::Enabled());
}

TEST_F(LostWrites, DirectoryChangesComeBackUnlessTheDirectoryWasSynced) {
  std::string old = Path("old"), gone = Path("gone"), made = Path("made"), kept = Path("kept");
  Write(old, "old");
  Write(gone, "gone");
  lw::Enable(lw::Loss::All, 1);
  // A new file whose directory is synced stays; one whose is not goes.
  int fk = pf::FileOpen(kept.c_str(), pf::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(pf::FileWrite(fk, "kept", 4));
  ASSERT_TRUE(pf::FileSync(fk));
  pf::FileClose(fk);
  // This sync comes before the other changes to the same directory, so it settles the creation of
  // "kept" and nothing that follows.
  ASSERT_TRUE(pf::DirectorySyncFor(kept.c_str()));
  int fm = pf::FileOpen(made.c_str(), pf::OpenMode::CreateTruncate);
  ASSERT_TRUE(pf::FileWrite(fm, "made", 4));
  // Syncing the file covers its bytes but not its name in the directory, so "made" still vanishes.
  ASSERT_TRUE(pf::FileSync(fm));
  pf::FileClose(fm);
  ASSERT_TRUE(pf::FileRemove(gone.c_str()));
  EXPECT_FALSE(pf::FileExists(gone.c_str()));
  ASSERT_TRUE(pf::FileRename(old.c_str(), Path("new").c_str()));
  // The three are the creation of "made", the removal of "gone" and the rename of "old".
  EXPECT_EQ(3u, lw::UnsyncedDirectoryChanges());
  lw::PowerCut();
  EXPECT_EQ("kept", Read(kept));
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ("gone", Read(gone));
  EXPECT_EQ("old", Read(old));
  EXPECT_FALSE(fs::exists(Path("new")));
  // Nothing of the recorder is left behind.
  EXPECT_EQ(3, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST_F(LostWrites, ARemovalMadeDurableReallyRemoves) {
  std::string f = Path("f");
  Write(f, "f");
  lw::Enable(lw::Loss::All, 1);
  ASSERT_TRUE(pf::FileRemove(f.c_str()));
  // The path names a file that is already removed; what gets synced is the directory that held it.
  ASSERT_TRUE(pf::DirectorySyncFor(f.c_str()));
  lw::PowerCut();
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(0, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST_F(LostWrites, TruncatingCreateOfAnExistingFileIsUndone) {
  std::string j = Path("j");
  Write(j, "previous journal");
  lw::Enable(lw::Loss::All, 1);
  int fd = pf::FileOpen(j.c_str(), pf::OpenMode::CreateTruncate);
  ASSERT_TRUE(pf::FileWrite(fd, "new", 3));
  // Closing does not sync: neither the truncation nor the new bytes are durable here, so the whole
  // old text must return.
  pf::FileClose(fd);
  lw::PowerCut();
  EXPECT_EQ("previous journal", Read(j));
}

}  // namespace
