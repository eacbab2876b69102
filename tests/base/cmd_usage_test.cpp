/*
 * Tests command dispatch from outside, by running the built tool through a shell, and in process,
 * through Cmd objects that register a handler under a name when constructed. The in-process
 * handlers return distinctive numbers, so the value that run passes back tells whether the right
 * handler was called and with which arguments.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tvr/cmd.h"

namespace {

// Gives 7 only if the program name was dropped: run(2, {"tvr", "zz_first"}) must arrive here as
// argc 1 with argv[0] "zz_first". Any other call gives 9.
int Twice(int argc, const char** argv) { return argc == 1 && std::string(argv[0]) == "zz_first" ? 7 : 9; }

// Runs a shell line and returns what it printed on stdout.
std::string Capture(const std::string& line) {
  // Stays empty if the shell cannot be started, which then fails the caller's checks.
  std::string out;
  FILE* p = popen(line.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(CmdUsage, ToolWithoutCommandPrintsUsageOnStderrAndFails) {
  for (const char* args : {"", " no-such-command"}) {
    // stdout is dropped: everything shown comes from stderr.
    std::string got = Capture(std::string(TVR_TOOL_PATH) + args + " 2>&1 >/dev/null; echo rc=$?");
    EXPECT_EQ(got.rfind("Tavrel maintenance tools\nusage:\n", 0), 0u) << got;
    EXPECT_NE(got.find("\nrc=1\n"), std::string::npos) << got;
  }
}

TEST(CmdUsage, RegisteredCommandsAppearInNameOrderAndReplace) {
  // Registered against name order, so the sorted usage text cannot simply follow the order of
  // registration.
  static tvr::tools::Cmd b("zz_second", "help of second", Twice);
  static tvr::tools::Cmd a("zz_first", "help of first", Twice);
  static tvr::tools::Cmd again("zz_first", "replaced help", Twice);
  testing::internal::CaptureStderr();
  const char* argv[] = {"tvr"};
  EXPECT_EQ(tvr::tools::Cmd::run(1, argv), 1);
  std::string err = testing::internal::GetCapturedStderr();
  size_t first = err.find("drov zz_first replaced help\n");
  size_t second = err.find("drov zz_second help of second\n");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_NE(second, std::string::npos) << err;
  EXPECT_LT(first, second);
  EXPECT_EQ(err.find("help of first"), std::string::npos);
  const char* call[] = {"tvr", "zz_first"};
  EXPECT_EQ(tvr::tools::Cmd::run(2, call), 7);
}

}  // namespace

namespace {

int Count(int argc, const char**) { return 40 + argc; }

// The named form passes (argc, argv) unchanged and prints nothing for a name
// that is not registered.
TEST(CmdUsage, NamedRunPassesArgumentsAndIsSilentForUnknownNames) {
  static tvr::tools::Cmd c("zz_count", "counts", Count);
  const char* argv[] = {"zz_count", "a", "b"};
  // 40 + 3 = 43 shows that argc still counts the command name.
  EXPECT_EQ(tvr::tools::Cmd::run("zz_count", 3, argv), 43);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tvr::tools::Cmd::run("zz_nowhere", 3, argv), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
