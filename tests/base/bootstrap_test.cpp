#include "tvr/bootstrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvr::bootstrap::Entry;

std::vector<std::string>* g_calls = nullptr;
unsigned g_lastEvent = 0;

template <int N>
unsigned Hook(unsigned event) {
  static const char* names[] = {"A", "B", "C", "D", "E", "F"};
  g_lastEvent = event;
  if (g_calls) g_calls->push_back(names[N]);
  return 0;
}

std::vector<std::string> Hooks(unsigned event) {
  std::vector<std::string> calls;
  g_calls = &calls;
  Entry::Notify(event);
  g_calls = nullptr;
  return calls;
}

using V = std::vector<std::string>;

TEST(Bootstrap, EventNumbers) {
  // Runs first in this process (tests run in declaration order).
  EXPECT_EQ(Entry::AllocateEvent(true), 0x40000005u);
  EXPECT_EQ(Entry::AllocateEvent(false), 0x20000006u);
  EXPECT_EQ(tvr::bootstrap::EVENT_START, 0x40000000u);
  EXPECT_EQ(tvr::bootstrap::EVENT_STOP, 0x20000002u);
  EXPECT_EQ(tvr::bootstrap::EVENT_EXIT, 0x20000004u);
}

// Registered like the library's own three: the second names the third,
// which is registered after it.
TEST(Bootstrap, StartInConstraintOrderStopInReverse) {
  Entry pool("test_pool", Hook<0>);
  Entry graph("test_graph", Hook<1>);
  graph.AddConstraint("test_partitioning");
  Entry partitioning("test_partitioning", Hook<2>);
  EXPECT_EQ(partitioning.AddConstraint("test_pool"), 0);

  EXPECT_EQ(Hooks(0x40000000), (V{"A", "C", "B"}));
  EXPECT_EQ(Hooks(0x20000002), (V{"B", "C", "A"}));
  EXPECT_EQ(g_lastEvent, 0x20000002u);
  // Any event without the start bit goes in reverse.
  EXPECT_EQ(Hooks(Entry::AllocateEvent(false)), (V{"B", "C", "A"}));
  EXPECT_EQ(Hooks(Entry::AllocateEvent(true)), (V{"A", "C", "B"}));
}

TEST(Bootstrap, UnknownNamesCyclesAndRemovedEntries) {
  V order;
  {
    Entry a("test_a", Hook<0>);
    a.AddConstraint("test_nowhere");  // ignored: a runs where registered
    Entry b("test_b", Hook<1>);
    Entry c("test_c", Hook<2>);
    Entry d("test_d", Hook<3>);
    b.AddConstraint("test_c");
    c.AddConstraint("test_b");  // b and c name each other
    EXPECT_EQ(Hooks(0x40000000), (V{"A", "C", "B", "D"}));
    {
      Entry e("test_e", Hook<4>);
      e.AddConstraint("test_a");
      a.AddConstraint("test_e");
      EXPECT_EQ(Hooks(0x40000000), (V{"E", "A", "C", "B", "D"}));
    }
    // e is withdrawn; the others keep their order.
    EXPECT_EQ(Hooks(0x40000000), (V{"A", "C", "B", "D"}));
    EXPECT_EQ(Hooks(0x20000002), (V{"D", "B", "C", "A"}));
  }
  EXPECT_EQ(Hooks(0x40000000), V{});
}

TEST(Bootstrap, ANameRegisteredLaterResolvesThen) {
  Entry x("test_x", Hook<0>);
  x.AddConstraint("test_y");
  EXPECT_EQ(Hooks(0x40000000), (V{"A"}));
  Entry y("test_y", Hook<1>);
  EXPECT_EQ(Hooks(0x40000000), (V{"B", "A"}));
}

}  // namespace

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/platform/platform.h"
#include "tvr/threading.h"

namespace {

// The task launcher's own entry is registered at load and acts on the stop.
TEST(Bootstrap, TaskLauncherEntryRecordsTheStop) {
  namespace pool = tvr::threading::pool;
  pool::AddTask(nullptr);
  ASSERT_EQ(pool::State(), pool::RUNNING);
  Hooks(tvr::bootstrap::EVENT_START);
  EXPECT_EQ(pool::State(), pool::RUNNING);
  Hooks(tvr::bootstrap::EVENT_STOP);
  EXPECT_EQ(pool::State(), pool::SHUTDOWN);
}

// At the end of the process static entries are withdrawn before the
// registry's exit notification; an entry that is never destroyed receives it.
// A plain array: it must outlive the static destructors, which run before
// the exit notification.
char g_marker[4096];

unsigned MarkExit(unsigned event) {
  if (event == tvr::bootstrap::EVENT_EXIT)
    if (std::FILE* f = std::fopen(g_marker, "wb")) std::fclose(f);
  return 0;
}

[[noreturn]] void ExitWithEntry(bool leaked, const std::string& marker) {
  std::snprintf(g_marker, sizeof g_marker, "%s", marker.c_str());
  if (leaked) {
    new Entry("test_exit_leaked", MarkExit);
  } else {
    static Entry entry("test_exit_static", MarkExit);
  }
  std::exit(0);
}

TEST(BootstrapProcess, ExitNotificationReachesOnlyLiveEntries) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // fresh processes
  // The children re-run this body: they inherit the marker names.
  const char* inherited = std::getenv("TVR_TEST_BOOTSTRAP_EXIT");
  const std::string base =
      inherited ? inherited
                : (std::filesystem::temp_directory_path() /
                   ("bootstrap_exit." + std::to_string(tvr::platform::ProcessId())))
                      .string();
  const std::string leaked = base + ".leaked", withdrawn = base + ".static";
  if (!inherited) {
    setenv("TVR_TEST_BOOTSTRAP_EXIT", base.c_str(), 1);
    std::filesystem::remove(leaked);
    std::filesystem::remove(withdrawn);
  }
  EXPECT_EXIT(ExitWithEntry(true, leaked), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(ExitWithEntry(false, withdrawn), testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::exists(leaked));
  EXPECT_FALSE(std::filesystem::exists(withdrawn));
  std::filesystem::remove(leaked);
}

}  // namespace
