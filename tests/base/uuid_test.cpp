#include "tvr/uuid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "base/platform/files.h"
#include "base/platform/platform.h"
#include "tvr/report.h"

namespace {

tvr::uuid Sequence() {
  tvr::uuid id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i);
  return id;
}

TEST(Uuid, PrintedFormsOfTheByteSequence) {
  tvr::uuid id = Sequence();
  EXPECT_EQ(id.print(), "0010203040_50607080_90a0b0c0_d0e0f0");
  tvr::StringBuilder sb;
  sb << id;
  EXPECT_EQ(sb.str(), "000102030405060708090a0b0c0d0e0f");
  // Nibble order is visible with unequal nibbles.
  tvr::uuid x{};
  x.bytes[0] = 0xa5;
  EXPECT_EQ(x.print().substr(0, 2), "5a");
  tvr::StringBuilder sx;
  sx << x;
  EXPECT_EQ(sx.str().substr(0, 2), "a5");
}

TEST(Uuid, SetFromText) {
  struct Case {
    const char* text;
    char sep;
    bool ok;
    int filled;  // leading bytes expected as 0a 1b
  } cases[] = {
      {"0a1B", '\0', true, 2},  {"0a-1b", '-', true, 2}, {"-0-a1b", '-', true, 2},
      {"0a-", '-', false, 1},   {"0g", '\0', false, 0},  {"0a1", '\0', false, 1},
      {"0a 1b", '-', false, 1}, {"", '\0', true, 0},
  };
  for (const Case& c : cases) {
    tvr::uuid id;
    std::memset(id.bytes, 0xEE, 16);
    EXPECT_EQ(id.set_from_text(c.text, c.sep), c.ok) << c.text;
    if (c.filled >= 1) {
      EXPECT_EQ(id.bytes[0], 0x0a) << c.text;
    }
    if (c.filled >= 2) {
      EXPECT_EQ(id.bytes[1], 0x1b) << c.text;
    }
    // Bytes beyond those given keep their values.
    EXPECT_EQ(id.bytes[15], 0xEE) << c.text;
  }
  // 16 bytes, then the rest is not read.
  tvr::uuid id;
  EXPECT_TRUE(id.set_from_text("000102030405060708090a0b0c0d0e0fzz", '\0'));
  EXPECT_EQ(id, Sequence());
  // The Report form reads back; the print form does not.
  tvr::uuid back;
  EXPECT_TRUE(back.set_from_text(Sequence().print().c_str(), '_'));
  EXPECT_NE(back, Sequence());
}

TEST(Uuid, GeneratedLayout) {
  tvr::uuid a, b;
  a.gen();
  b.gen();
  EXPECT_EQ(std::memcmp(a.bytes, b.bytes, 8), 0);  // per-process value
  EXPECT_EQ(b.counter(), a.counter() + 1);
  EXPECT_EQ(a.process() >> 32, static_cast<uint64_t>(tvr::platform::ProcessId()));
  uint32_t now = static_cast<uint32_t>(tvr::platform::UnixTime());
  EXPECT_LE(a.time(), now);
  EXPECT_GE(a.time() + 5, now);
}

TEST(Uuid, ConcurrentGenerationGivesDistinctIdentifiers) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<tvr::uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) {
        tvr::uuid id;
        id.gen();
        made[t].push_back(id);
      }
    });
  for (auto& th : threads) th.join();
  std::set<uint32_t> counters;
  for (auto& v : made)
    for (auto& id : v) counters.insert(id.counter());
  EXPECT_EQ(counters.size(), size_t{kThreads * kEach});
}

TEST(Uuid, UniqueFileNames) {
  std::string plain = tvr::genUniqueFileName("graph", "db", false);
  ASSERT_EQ(plain.size(), 6 + 35 + 3);
  EXPECT_EQ(plain.substr(0, 6), "graph.");
  EXPECT_EQ(plain.substr(41), ".db");
  EXPECT_NE(plain, tvr::genUniqueFileName("graph", "db", false));

  std::string dir = ::testing::TempDir();
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  setenv("KVB_WQX_TMP", dir.c_str(), 1);
  std::string in_temp = tvr::genUniqueFileName("graph", "db", true);
  unsetenv("KVB_WQX_TMP");
  EXPECT_EQ(in_temp.substr(0, dir.size() + 1), dir + "/");
  EXPECT_EQ(in_temp.size(), dir.size() + 1 + plain.size());

  // A generated name is claimed exclusively: the second claim fails.
  EXPECT_TRUE(tvr::platform::CreateExclusive(in_temp.c_str()));
  EXPECT_FALSE(tvr::platform::CreateExclusive(in_temp.c_str()));
  std::remove(in_temp.c_str());
  EXPECT_FALSE(tvr::platform::CreateExclusive(""));
}

}  // namespace

namespace {

// The children of the test below re-run its body in fresh processes: they
// find the parent's directory in the environment.
std::filesystem::path SharedScratch() {
  if (const char* inherited = std::getenv("TVR_TEST_UUID_SCRATCH")) return inherited;
  auto dir = std::filesystem::temp_directory_path() /
             ("uuid_test." + std::to_string(tvr::platform::ProcessId()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("TVR_TEST_UUID_SCRATCH", dir.c_str(), 1);
  return dir;
}

[[noreturn]] void WriteRandomHalf(const std::string& path) {
  tvr::uuid id;
  id.gen();
  const uint32_t low = static_cast<uint32_t>(id.process());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  const bool ok = f && std::fwrite(&low, 4, 1, f) == 1;
  if (f) std::fclose(f);
  std::exit(ok ? 0 : 1);
}

uint32_t ReadRandomHalf(const std::filesystem::path& path) {
  uint32_t v = 0;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    if (std::fread(&v, 4, 1, f) != 1) v = 0;
    std::fclose(f);
  }
  return v;
}

// The per-process half is not derived from the clock: processes started in
// the same second still differ (a time-seeded generator would repeat).
TEST(UuidProcess, ProcessesStartedTogetherGetDifferentRandomHalves) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // fresh processes, not forks
  const auto dir = SharedScratch();
  EXPECT_EXIT(WriteRandomHalf((dir / "a").string()), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(WriteRandomHalf((dir / "b").string()), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(WriteRandomHalf((dir / "c").string()), testing::ExitedWithCode(0), "");
  const uint32_t a = ReadRandomHalf(dir / "a"), b = ReadRandomHalf(dir / "b"), c = ReadRandomHalf(dir / "c");
  // Any two equal by chance: about 3 in 2^32.
  EXPECT_TRUE(a != b && b != c && a != c) << a << " " << b << " " << c;
  std::filesystem::remove_all(dir);
}

// A forked child draws its own per-process half: it would otherwise repeat
// its parent's identifiers, counter and second included.
TEST(UuidProcess, AForkedChildDoesNotRepeatItsParent) {
  tvr::uuid before;
  before.gen();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    tvr::uuid child;
    child.gen();
    const ssize_t n = write(fds[1], child.bytes, sizeof child.bytes);
    _exit(n == sizeof child.bytes ? 0 : 1);
  }
  close(fds[1]);
  tvr::uuid parent, child;
  parent.gen();
  ASSERT_EQ(read(fds[0], child.bytes, sizeof child.bytes), static_cast<ssize_t>(sizeof child.bytes));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(child, parent);
  EXPECT_EQ(child.process() >> 32, static_cast<uint64_t>(pid));
  EXPECT_NE(std::memcmp(child.bytes, before.bytes, 8), 0);
  EXPECT_EQ(std::memcmp(parent.bytes, before.bytes, 8), 0);  // the parent keeps its own
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// KVB_WQX_TMP is read once per process, at the first name in the temporary
// directory; TEMP, then TMPDIR, then /tmp are read on every call.
[[noreturn]] void NamesUnderTheFirstKvbDirectory() {
  unsetenv("TEMP");
  setenv("KVB_WQX_TMP", "/first", 1);
  const bool ok1 = StartsWith(tvr::genUniqueFileName("p", "s", true), "/first/p.");
  setenv("KVB_WQX_TMP", "/second", 1);
  const bool ok2 = StartsWith(tvr::genUniqueFileName("p", "s", true), "/first/p.");
  unsetenv("KVB_WQX_TMP");
  setenv("TEMP", "/temp", 1);
  const bool ok3 = StartsWith(tvr::genUniqueFileName("p", "s", true), "/first/p.");
  std::exit(ok1 && ok2 && ok3 ? 0 : 1);
}

[[noreturn]] void NamesUnderTheFallbacks() {
  unsetenv("KVB_WQX_TMP");
  setenv("TEMP", "/temp", 1);
  const bool ok1 = StartsWith(tvr::genUniqueFileName("p", "s", true), "/temp/p.");
  setenv("KVB_WQX_TMP", "/late", 1);  // too late: already read
  const bool ok2 = StartsWith(tvr::genUniqueFileName("p", "s", true), "/temp/p.");
  unsetenv("TEMP");
  setenv("TMPDIR", "/tmpdir", 1);
  const bool ok3 = StartsWith(tvr::genUniqueFileName("p", "s", true), "/tmpdir/p.");
  unsetenv("TMPDIR");
  const bool ok4 = StartsWith(tvr::genUniqueFileName("p", "s", true), "/tmp/p.");
  std::exit(ok1 && ok2 && ok3 && ok4 ? 0 : 1);
}

TEST(UuidProcess, TemporaryDirectoryOfUniqueNames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // fresh processes
  EXPECT_EXIT(NamesUnderTheFirstKvbDirectory(), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(NamesUnderTheFallbacks(), testing::ExitedWithCode(0), "");
}

// A claimed name never follows a planted link to create a file elsewhere.
TEST(Files, CreateExclusiveRefusesADanglingLink) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("files_test." + std::to_string(tvr::platform::ProcessId()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(tvr::platform::CreateExclusive((dir / "link").c_str()));
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  EXPECT_FALSE(tvr::platform::CreateExclusive((dir / "missing" / "file").c_str()));
  std::filesystem::remove_all(dir);
}

}  // namespace
