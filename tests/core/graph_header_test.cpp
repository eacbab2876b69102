// The graph header record: its stored layout, reopening, damaged records, the
// B-tree flag fixed at creation (checked in fresh processes, since
// "TVR_USE_BTREE" is read once per process) and the shared triple count.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/platform.h"
#include "store/space/inode.h"
#include "support/store_fixture.h"
#include "tvr/settings.h"
#include "tvr/store/store.h"

namespace tvr {
namespace {

namespace fs = std::filesystem;
using testing::StoreDir;

template <class T>
T At(const uint8_t* p, size_t off) {
  T v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

bool IsZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

using GraphHeaderTest = StoreDir;

TEST_F(GraphHeaderTest, NewRecordLayout) {
  store::Store s = OpenStore();
  GraphHeader h;
  ASSERT_TRUE(h.Open(s));
  const uuid id = h.head.GetId();
  EXPECT_EQ(std::memcmp(id.bytes, "XFFFFFFFFFFFFFFF", 16), 0);
  EXPECT_EQ(h.head.inode()->applicative_type, 0x40000u);
  EXPECT_EQ(h.head.Size(), 48u);
  EXPECT_GE(h.head.AllocationSize(), 4096u);
  const uint8_t* r = h.head.GetR(0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(At<uint64_t>(r, 0), 0u);  // triple_count
  const uint8_t version[4] = {1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(r + 8, version, 4), 0);
  EXPECT_FALSE(IsZero(r + 16, 16));
  EXPECT_FALSE(IsZero(r + 32, 16));
  EXPECT_NE(std::memcmp(r + 16, r + 32, 16), 0);
  EXPECT_EQ(h.TripleCount(), 0u);
  h.Close();
  EXPECT_FALSE(h.IsOpen());
}

TEST_F(GraphHeaderTest, ReopenKeepsThePropertyTable) {
  uint8_t ids[32];
  {
    store::Store s = OpenStore();
    GraphHeader h;
    ASSERT_TRUE(h.Open(s));
    std::memcpy(ids, h.head.GetR(16), 32);
    ASSERT_EQ(h.properties.Set(Blob("codec", 1), Blob("xsd:int", 1), Blob("packed", 1)), 0);
    h.AddTriples(42);
    h.Close();
    s.Commit(0);
    s.Close();
  }
  store::Store s = OpenStore();
  GraphHeader h;
  ASSERT_TRUE(h.Open(s));
  EXPECT_EQ(std::memcmp(ids, h.head.GetR(16), 32), 0);
  Blob v = h.properties.Get(Blob("codec", 1), Blob("xsd:int", 1));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data), v.size), "packed");
  EXPECT_EQ(h.TripleCount(), 42u);
  // Opening and refreshing an existing record writes nothing: a graph that
  // is only read leaves its store as it was. The first change does.
  ASSERT_TRUE(h.Refresh());
  EXPECT_EQ(h.TripleCount(), 42u);
  EXPECT_EQ(s.LogSize(), 0u);
  h.AddTriples(1);
  EXPECT_NE(s.LogSize(), 0u);
  EXPECT_EQ(h.TripleCount(), 43u);
}

// A header data space made by hand with the given size (and zero bytes).
void MakeHeaderSpace(store::Store& s, uint64_t size, uint32_t type = 0) {
  store::DataSpace ds = s.OpenOrCreate(GraphHeader::Id(), 0);
  ASSERT_FALSE(ds.IsNull());
  const uint64_t room = std::max<uint64_t>(size, 4096);
  if (ds.AllocationSize() < room) {
    ASSERT_EQ(ds.Expand(room), 0);
  }
  ASSERT_EQ(ds.SetSize(size), 0);
  if (type) {
    ASSERT_TRUE(ds.SetApplicativeType(type));
  }
}

// Store contents are outside input: a record of another size than 48 bytes
// (or a data space of another type) refuses to open, with a message; a
// shorter one is grown and initialised.
TEST_F(GraphHeaderTest, RecordSizesAndTypes) {
  struct Case {
    uint64_t size;
    uint32_t type;
    bool opens;
    const char* message;
  } cases[] = {
      {0, 0, true, ""},
      {40, 0, true, ""},
      {48, 0, true, ""},
      {48, 0x40000, true, ""},
      {56, 0, false, "corrupted store .*holds 56 bytes instead of 48"},
      {4096, 0, false, "corrupted store .*4096 bytes instead of 48"},
      {48, 0x10003, false, "corrupted store .*another type"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = path_ + std::to_string(n++);
    store::Store s;
    s.Configure("no-async-commit");
    ASSERT_EQ(s.Init(path.c_str(), 0, 0, 0), 0);
    MakeHeaderSpace(s, c.size, c.type);
    GraphHeader h;
    ::testing::internal::CaptureStderr();
    const bool opened = h.Open(s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened, c.opens);
    EXPECT_EQ(h.IsOpen(), c.opens);
    if (c.opens) {
      EXPECT_EQ(h.head.Size(), 48u);
      EXPECT_EQ(At<uint32_t>(h.head.GetR(0), 8), 1u);
    } else {
      EXPECT_TRUE(::testing::internal::RE::PartialMatch(err, c.message)) << err;
      EXPECT_EQ(h.TripleCount(), 0u);
      h.AddTriples(1);  // harmless on a header that did not open
    }
  }
}

TEST_F(GraphHeaderTest, ConcurrentCountsSurviveCommitRollbackAndReopen) {
  {
    store::Store s = OpenStore();
    GraphHeader h;
    ASSERT_TRUE(h.Open(s));
    auto hammer = [&h](uint64_t each) {
      std::vector<std::thread> threads;
      for (int k = 0; k < 8; ++k)
        threads.emplace_back([&h, each, k] {
          for (uint64_t i = 0; i < each; ++i) {
            h.AddTriples(3);
            if (k % 2) h.SubtractTriples(1);
          }
        });
      for (auto& t : threads) t.join();
    };
    hammer(10000);  // 8 * 30000 - 4 * 10000
    EXPECT_EQ(h.TripleCount(), 200000u);
    s.Commit(0);
    // The commit moved the record: the count is written through a fresh
    // writable pointer.
    ASSERT_TRUE(h.Refresh());
    hammer(1000);
    EXPECT_EQ(h.TripleCount(), 220000u);
    ASSERT_EQ(s.Rollback(), 0);
    ASSERT_TRUE(h.Refresh());
    EXPECT_EQ(h.TripleCount(), 200000u);
    h.AddTriples(5);
    s.Commit(0);
    ASSERT_TRUE(h.Refresh());
    h.SetTripleCount(h.TripleCount() + 2);
    s.Commit(0);
    h.Close();
    s.Close();
  }
  store::Store s = OpenStore();
  GraphHeader h;
  ASSERT_TRUE(h.Open(s));
  EXPECT_EQ(h.TripleCount(), 200007u);
}

// ---- The B-tree flag, in fresh processes.

class GraphHeaderFlagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!platform::GetEnv("TVR_TEST_HEADER_DIR")) {
      dir_ = fs::temp_directory_path() / ("tvr_header_flag_" + std::to_string(platform::ProcessId()));
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      setenv("TVR_TEST_HEADER_DIR", dir_.c_str(), 1);
    }
  }
  void TearDown() override {
    if (!dir_.empty()) {
      unsetenv("TVR_TEST_HEADER_DIR");
      fs::remove_all(dir_);
    }
  }
  fs::path dir_;
};

[[noreturn]] void Finish(bool ok, const std::string& why) {
  if (!ok) std::fprintf(stderr, "child check failed: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

// Opens (creating when new) store `name` in a process where TVR_USE_BTREE is
// set or not; with preset_count, first writes an uninitialised record that
// already counts triples. Exits 0 when the flag bit reads as expected.
[[noreturn]] void OpenWithFlag(const char* name, bool use_btree, bool expect_flag, uint64_t preset_count = 0) {
  if (use_btree) {
    setenv("TVR_USE_BTREE", "1", 1);
  } else {
    unsetenv("TVR_USE_BTREE");
  }
  const std::string path = (fs::path(platform::GetEnv("TVR_TEST_HEADER_DIR")) / name).string();
  store::Store s;
  s.Configure("no-async-commit");
  if (s.Init(path.c_str(), 0, 0, 0) != 0) Finish(false, "init");
  if (preset_count) {
    store::DataSpace ds = s.OpenOrCreate(GraphHeader::Id(), 0);
    if (ds.IsNull() || ds.Expand(4096) != 0 || ds.SetSize(48) != 0 || !ds.GetW(0)) Finish(false, "preset");
    std::memcpy(ds.GetW(0), &preset_count, 8);
  }
  GraphHeader h;
  if (!h.Open(s)) Finish(false, "open");
  const bool flag = h.UsesBtree();
  h.Close();
  s.Commit(0);
  s.Close();
  Finish(flag == expect_flag, std::string("flag ") + (flag ? "set" : "clear"));
}

TEST_F(GraphHeaderFlagTest, FixedWhenTheRecordIsMade) {
  // Made with the variable: B-tree matrices, also after a reopen without it.
  EXPECT_EXIT(OpenWithFlag("a.db", true, true), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(OpenWithFlag("a.db", false, true), ::testing::ExitedWithCode(0), "");
  // Made without it: an open with it set keeps the store's flag.
  EXPECT_EXIT(OpenWithFlag("b.db", false, false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(OpenWithFlag("b.db", true, false), ::testing::ExitedWithCode(0), "");
  // A record that already counts triples is not switched to B-trees.
  EXPECT_EXIT(OpenWithFlag("c.db", true, false, 7), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tvr
