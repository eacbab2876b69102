// The "format" and "drop" commands: sizes, options, messages, exit codes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <functional>
#include <vector>

#include <sys/stat.h>
#include <string>

#include <gtest/gtest.h>

#include "support/media_support.h"
#include "support/storetools_support.h"
#include "base/platform/process.h"
#include "fuzz/files.h"
#include "tools/store_commands.h"

namespace tvr::testing {
namespace {

TEST(ParseSize, UnitsAndRefusals) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"1Gi", 1ull << 30}, {"1G", 1ull << 30},   {"1Ki", 1024},         {"1K", 1024},
      {"3Mi", 3ull << 20}, {"2M", 2ull << 20},   {"7Gi", 7ull << 30},   {"1024", 0},
      {"1Gb", 0},          {"1 G", 0},           {"G", 0},              {"", 0},
      {"1KiB", 0},         {"-1G", 0},           {"1g", 0},             {"2147483647K", 2147483647ull << 10},
      // The number is read as a 32-bit value: larger ones are refused.
      {"99999999999K", 0},             {"2147483648K", 0},     {"12abc", 0},           {"1G ", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(tools::ParseSize(c.text), c.want) << c.text;
  EXPECT_EQ(tools::ParseSize(nullptr), 0u);
}

class FormatDrop : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string db = dir.file("s.db");
};

TEST_F(FormatDrop, ArgumentErrors) {
  const std::string usage =
      "-- usage: format [--log2-chunk-size nn] store-path size[Ki|Mi|Gi]\n-- exit status: 0 formatted, 1 any error\n";
  struct Case {
    std::initializer_list<const char*> args;
    std::string err;
  };
  const std::string p = db;
  const Case cases[] = {
      {{}, usage},
      {{p.c_str(), "1024"}, "** unknown size or unit: 1024\n"},
      {{p.c_str(), "12X"}, "** unknown size or unit: 12X\n"},
      {{p.c_str(), "-1G"}, "** size must not be negative: -1G\n"},
      {{p.c_str(), "12abc"}, "** unknown size or unit: 12abc\n"},
      {{p.c_str(), "99999999999K"}, "** size does not fit 32 bits: 99999999999K\n"},
      {{p.c_str(), "2048Gi"}, "** size above what a store can hold (274743689216 bytes): 2048Gi\n"},
      {{p.c_str(), "2147483647K"}, "** size above what a store can hold (274743689216 bytes): 2147483647K\n"},
      {{"--log2-chunk-size", "16", p.c_str(), "257Gi"}, "** size above what a store can hold (274877906944 bytes): 257Gi\n"},
      {{"--log2-chunk-size", "11", p.c_str(), "1G"}, "** incorrect --log2-chunk-size: 11\n"},
      {{"--log2-chunk-size", "19", p.c_str(), "1G"}, "** incorrect --log2-chunk-size: 19\n"},
      {{p.c_str(), "1G", "--log2-chunk-size", "x"}, "** incorrect --log2-chunk-size: 0\n"},
      {{p.c_str(), "1M", "--log2-chunk-size"}, usage},
      {{"--log2-chunk-size", "12"}, usage},
      {{p.c_str(), "1M", "extra"}, usage},
  };
  for (const Case& c : cases) {
    CommandResult r = RunCommand("format", c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(FileExistsAt(db)) << "a refused format creates nothing";
}

TEST_F(FormatDrop, FormatThenDrop) {
  CommandResult r = RunCommand("format", {db.c_str(), "1Gi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("formating size: 1024MiB\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("store size is : 1024MiB\n"), std::string::npos) << r.err;
  EXPECT_TRUE(FileExistsAt(db));
  uint64_t total = FileSizeAt(db);
  for (int i = 1; FileExistsAt(db + "." + std::to_string(i)); ++i) total += FileSizeAt(db + "." + std::to_string(i));
  EXPECT_GE(total, 1ull << 30);

  r = RunCommand("drop", {db.c_str()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(FileExistsAt(db));
  EXPECT_FALSE(FileExistsAt(db + ".1"));
  EXPECT_FALSE(FileExistsAt(db + ".journal"));
}

TEST_F(FormatDrop, ChunkSizeBounds) {
  for (const char* n : {"12", "18"}) {
    std::string p = dir.file(std::string("c") + n + ".db");
    CommandResult r = RunCommand("format", {"--log2-chunk-size", n, p.c_str(), "32Mi"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The chunk size is in the header: 2^n at offset 8.
    EXPECT_EQ(PeekU32(p, 8), 1u << std::stoi(n));
  }
}

TEST_F(FormatDrop, FormatWithoutSizeOpensOrCreatesTheDefault) {
  CommandResult r = RunCommand("format", {db.c_str()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("formating size: 0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("store size is : 32MiB\n"), std::string::npos) << r.err;
}

TEST_F(FormatDrop, DropErrors) {
  CommandResult r = RunCommand("drop", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "** expecting store name\n");
  r = RunCommand("drop", {"a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "** expecting store name\n");
  std::string missing = dir.file("missing");
  r = RunCommand("drop", {missing.c_str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "** cannot drop store " + missing + " master media does not exists\n");
}

// Drop removes a real store only, and only its own files; anything else is
// refused with exit status 1, left as it was, and gets no log beside it.
TEST_F(FormatDrop, DropRefusesWhatIsNoStore) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string why;
  };
  const std::string no_header = ": it has no valid store header\n";
  const Case cases[] = {
      {"text", [](const std::string& p) { WriteWholeFile(p, std::vector<uint8_t>(8192, 0x41)); }, no_header},
      {"empty", [](const std::string& p) { WriteWholeFile(p, {}); }, no_header},
      {"zeros 256 KiB", [](const std::string& p) { WriteWholeFile(p, std::vector<uint8_t>(256 << 10, 0)); },
       no_header},
      {"zeros 32 MiB", [](const std::string& p) { WriteWholeFile(p, std::vector<uint8_t>(32 << 20, 0)); },
       no_header},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       ": it is not a regular file\n"},
      {"fifo", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, ": it is not a regular file\n"},
  };
  for (const Case& c : cases) {
    const std::string p = dir.file(std::string("x_") + std::to_string(&c - cases) + ".db");
    c.make(p);
    CommandResult r = RunCommand("drop", {p.c_str()});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, "** cannot drop store " + p + c.why) << c.name;
    EXPECT_TRUE(std::filesystem::exists(p)) << c.name << ": nothing is removed";
    EXPECT_FALSE(FileExistsAt(p + ".log")) << c.name << ": no log is made";
  }
}

// A one-file store's drop leaves a user's s.db.1 and s.db.2 alone; a link to
// a store is refused and neither the link nor the store goes.
TEST_F(FormatDrop, DropRemovesOnlyTheStoresOwnFiles) {
  ASSERT_EQ(RunCommand("format", {db.c_str(), "1Mi"}).status, 0);
  ASSERT_TRUE(FileExistsAt(db + ".log"));
  ASSERT_FALSE(FileExistsAt(db + ".1"));
  ASSERT_TRUE(WriteWholeFile(db + ".1", std::vector<uint8_t>(100, 1)));
  ASSERT_TRUE(WriteWholeFile(db + ".2", std::vector<uint8_t>(100, 2)));
  const std::string link = dir.file("link.db");
  std::filesystem::create_symlink(db, link);
  CommandResult r = RunCommand("drop", {link.c_str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "** cannot drop store " + link + ": it is a symbolic link; drop the store by the path of its file\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(FileExistsAt(db));

  r = RunCommand("drop", {db.c_str()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(FileExistsAt(db));
  EXPECT_FALSE(FileExistsAt(db + ".log"));
  EXPECT_TRUE(FileExistsAt(db + ".1"));
  EXPECT_TRUE(FileExistsAt(db + ".2"));
}

// Format leaves alone a file that is not a store (no log either), and a
// format that fails removes what it created and nothing else.
TEST_F(FormatDrop, FormatRefusesOrCleansUp) {
  ASSERT_TRUE(WriteWholeFile(db, std::vector<uint8_t>(8192, 0x41)));
  CommandResult r = RunCommand("format", {db.c_str(), "1Mi"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "** format of: " + db + " failed: it holds something that is not a store\n");
  EXPECT_EQ(ReadWholeFile(db), std::vector<uint8_t>(8192, 0x41));
  EXPECT_FALSE(FileExistsAt(db + ".log"));

  // A new store is written whole at creation, without a journal: a folder
  // where the journal would be does not stop the format.
  const std::string p = dir.file("j.db");
  std::filesystem::create_directories(p + ".journal");
  r = RunCommand("format", {p.c_str(), "1Mi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FileExistsAt(p));
  EXPECT_TRUE(std::filesystem::is_directory(p + ".journal"));

  // A format that fails part way (here the file-size limit stops the new
  // file from reaching its size) removes the files it created, and only those.
  const std::string f = dir.file("f.db");
  ASSERT_TRUE(WriteWholeFile(f + ".3", std::vector<uint8_t>(16, 0x42)));
  r = RunShell("trap '' XFSZ; ulimit -f 1024; '" + std::string(TVR_TOOL_PATH) + "' format '" + f + "' 64Mi");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("** format of: " + f + " failed.\n"), std::string::npos) << r.err;
  EXPECT_FALSE(FileExistsAt(f));
  EXPECT_FALSE(FileExistsAt(f + ".log"));
  EXPECT_EQ(ReadWholeFile(f + ".3"), std::vector<uint8_t>(16, 0x42));

  // Formatting an existing store opens it and grows it to the size.
  const std::string g = dir.file("g.db");
  ASSERT_EQ(RunCommand("format", {g.c_str(), "32Mi"}).status, 0);
  r = RunCommand("format", {g.c_str(), "96Mi"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("store size is : 160MiB\n"), std::string::npos) << "32 MiB and one extension of 128 MiB\n" << r.err;
  EXPECT_TRUE(FileExistsAt(g + ".1"));
}

TEST_F(FormatDrop, DropReportsAFileThatCannotBeRemoved) {
  ASSERT_EQ(RunCommand("format", {db.c_str(), "1Mi"}).status, 0);
  // A directory where the journal would be cannot be removed as a file.
  std::filesystem::create_directories(db + ".journal/x");
  CommandResult r = RunCommand("drop", {db.c_str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("** cannot remove file " + db + ".journal\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("** cannot drop store " + db + "\n"), std::string::npos) << r.err;
}

// The demo stops when it cannot make its temporary folder, instead of
// formatting a store at the file system's root.
TEST_F(FormatDrop, DemoStopsWithoutATemporaryFolder) {
  const std::string tool = TVR_TOOL_PATH;
  const std::string build = tool.substr(0, tool.rfind('/'));
  CommandResult r = RunShell("TMPDIR='" + dir.file("missing") + "' bash '" + TVR_SOURCE_DIR + "/samples/demo.sh' '" +
                             build + "'");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("** cannot create a temporary folder under " + dir.file("missing") + "\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("formating size"), std::string::npos) << r.err;
}

// The executable itself: exit codes reach the shell.
TEST_F(FormatDrop, ThroughTheTool) {
  CommandResult r = RunTool("format '" + db + "' 1024");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "** unknown size or unit: 1024\n");
  r = RunTool("format '" + db + "' 64Mi");
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunTool("drop '" + db + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(FileExistsAt(db));
}

// The fuzz targets' scratch folder goes with its process: one left per run
// piles up in the temporary folder.
TEST(FuzzScratchFolder, RemovedWhenTheProcessExits) {
  int pipe_fds[2];
  ASSERT_TRUE(platform::MakePipe(pipe_fds));
  const int pid = platform::ForkProcess();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string dir = fuzz::ScratchFolder("tvr_scratch_exit_test");
    std::ofstream(dir + "/s.db") << "x";
    std::string line = dir + "\n";
    if (::write(pipe_fds[1], line.data(), line.size()) < 0) platform::ExitNow(3);
    std::exit(0);  // a normal exit, as libFuzzer's at the end of its runs
  }
  int status = -1;
  bool killed = false;
  ASSERT_TRUE(platform::WaitProcess(pid, status, killed));
  EXPECT_EQ(status, 0);
  char buf[4096];
  uint64_t got = 0;
  ASSERT_TRUE(platform::ReadAvailable(pipe_fds[0], buf, sizeof buf, got));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  std::string dir(buf, got);
  ASSERT_FALSE(dir.empty());
  dir.pop_back();
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

}  // namespace
}  // namespace tvr::testing
