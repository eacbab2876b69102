// "configure" through the tvr executable: each verb's result and exit
// status, the usage text, and paths that hold no store (never created).
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/media_support.h"
#include "tvr/igraph.h"

namespace tvr::testing {
namespace {

// Runs the configure command of the tvr executable in a shell and judges it by exit status,
// standard output and standard error. The fixture first makes a store in a scratch folder. Tool()
// then starts one process per call, so a value set by one call reaches the next through the store
// on disk alone. The later tests cover a store with an empty table, wrong arguments, and paths
// that hold no store.
struct ToolRun {
  int status;
  std::string out;  // standard output
  std::string err;
};

class Configure : public ::testing::Test {
 protected:
  // Releases the graph before the first command runs, since the commands open the same path from
  // another process. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    store = dir.file("s.db");
    IGraph* g = IGraph::CreatePersistentLayer(store.c_str(), GenericSettings::DirectWrite);
    ASSERT_NE(g, nullptr);
    g->Release();
  }

  // Runs "tvr configure args" with stdout and stderr in files of its own
  // (tests run in parallel).
  ToolRun Tool(const std::string& args) {
    // The next call overwrites both files, so their text is copied into the result before
    // returning.
    const std::string out = dir.file("out.txt"), err = dir.file("err.txt");
    // The args string goes to the shell unquoted, so the shell splits it into words; callers quote
    // the paths inside it themselves.
    const int rc = std::system((std::string("'") + TVR_TOOL_PATH + "' configure " + args + " >'" + out + "' 2>'" + err + "'").c_str());
    // std::system returns a wait status, not the exit code: exit code 3 has to be unpacked with
    // WEXITSTATUS. The -1 for an abnormal end equals none of the expected codes.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadText(out), ReadText(err)};
  }
  // A file that cannot be opened reads as an empty string.
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The trailing space lets a verb be appended directly.
  std::string S() { return "'" + store + "' "; }

  ScratchDir dir;
  std::string store;
};

// Searched for as one piece in standard error, so line order and spacing count, including the two
// spaces before "property".
const char* const kUsage =
    "configure store-path --set subject predicate object\n"
    "configure store-path --test subject predicate object\n"
    "configure store-path --reset subject predicate\n"
    "configure store-path --get subject predicate\n"
    "configure store-path --list\n"
    "** notice : this version does not support typed  property **\n";

TEST_F(Configure, SetGetTestResetList) {
  ToolRun r = Tool(S() + "--list");
  EXPECT_EQ(r.status, 0);
  // Kept as the baseline for the last check, so the test does not depend on how many properties a
  // new graph starts with.
  const std::string empty_list = r.out;
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ(r.out.rfind("-- number of property ", 0), 0u) << r.out;

  r = Tool(S() + "--get http://a http://b");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "\n");
  EXPECT_NE(r.err.find("** does not exists"), std::string::npos) << r.err;
  EXPECT_EQ(Tool(S() + "--test http://a http://b http://c").status, 3);

  EXPECT_EQ(Tool(S() + "--set http://a http://b http://c").status, 0);
  EXPECT_EQ(Tool(S() + "--test http://a http://b http://c").status, 0);
  // The property exists with another value: status 2, where a missing property gave 3. The message
  // names the stored value first.
  r = Tool(S() + "--test http://a http://b http://d");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("<http://c> does not match <http://d>"), std::string::npos) << r.err;
  r = Tool(S() + "--get http://a http://b");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<http://c>\n");

  r = Tool(S() + "--list");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("<http://a> <http://b> <http://c>.\n"), std::string::npos) << r.out;

  EXPECT_EQ(Tool(S() + "--reset http://a http://b").status, 0);
  EXPECT_EQ(Tool(S() + "--get http://a http://b").status, 3);
  // Resetting an absent property gives 2, while --get on the same one gives 3.
  r = Tool(S() + "--reset http://a http://b");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("** property does not exists"), std::string::npos) << r.err;
  EXPECT_EQ(Tool(S() + "--list").out, empty_list);
}

TEST_F(Configure, ListOnAnEmptyTablePrintsTheCountOnly) {
  // A store formatted by hand holds no graph yet: its table is empty.
  const std::string bare = dir.file("bare.db");
  // Calls the executable directly because Tool() puts "configure" before its arguments.
  ASSERT_EQ(std::system((std::string("'") + TVR_TOOL_PATH + "' format '" + bare + "' 4Mi >/dev/null 2>&1").c_str()), 0);
  const ToolRun r = Tool("'" + bare + "' --list");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "-- number of property 0\n");
}

TEST_F(Configure, UsageAndArgumentErrors) {
  struct Case {
    std::string args;
    std::string invalid;  // the invalid-usage line before the usage text, if any
  } cases[] = {
      {"", ""},
      {S(), ""},
      {S() + "--set http://a http://b http://c http://type", ""},  // seven arguments: a typed value
      {S() + "--set http://a http://b", ""},
      {S() + "--get http://a", ""},
      {S() + "--list x", ""},
      // The prefix ends in a blank and each argument is preceded by one.
      {S() + "--frob http://a", "** invalid usage:  configure " + store + " --frob http://a\n"},
  };
  for (const Case& c : cases) {
    const ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    if (c.invalid.empty()) {
      EXPECT_EQ(r.err, kUsage) << c.args;
    } else {
      EXPECT_EQ(r.err, c.invalid + kUsage) << c.args;
    }
  }
}

TEST_F(Configure, NeverCreatesAStore) {
  const std::string missing = dir.file("missing.db");
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "not a store\n";
  // Three kinds of bad path: nothing there, a text file, and a folder.
  for (const std::string& path : {missing, text, dir.path()}) {
    const ToolRun r = Tool("'" + path + "' --set http://a http://b http://c");
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_NE(r.err.find("** cannot open store " + path), std::string::npos) << r.err;
  }
  EXPECT_FALSE(FileExistsAt(missing));
  EXPECT_FALSE(FileExistsAt(missing + ".log"));
  std::ifstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "not a store");
}

// A commit that fails (a folder holds the journal's name) is status 2 with
// a message, not a silent success.
TEST_F(Configure, FailedCommitIsStatusTwo) {
  std::filesystem::create_directory(store + ".journal");
  const ToolRun r = Tool(S() + "--set http://a http://b http://c");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("** commit of " + store + " failed"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tvr::testing
