// The "format" and "drop" commands: sizes, options, messages, exit codes.
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/media_support.h"
#include "support/storetools_support.h"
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
      // The number is read as a 32-bit value: larger ones clamp.
      {"99999999999K", 2147483647ull << 10},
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
  const std::string usage = "-- usage: format [--log2-chunk-size nn] store-path size[Ki|Mi|Gi]\n";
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

TEST_F(FormatDrop, DropRefusesAFileThatIsNoStore) {
  ASSERT_TRUE(WriteWholeFile(db, std::vector<uint8_t>(8192, 0x41)));
  CommandResult r = RunCommand("drop", {db.c_str()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("** cannot drop store " + db + "\n"), std::string::npos) << r.err;
  EXPECT_TRUE(FileExistsAt(db)) << "nothing is removed";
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

}  // namespace
}  // namespace tvr::testing
