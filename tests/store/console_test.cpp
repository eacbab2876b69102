// The store debugger console: tokenizer, executor messages, built-ins, the
// argument walk of the entry point, and the "debug" command of the tvr tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/store_fixture.h"
#include "tvr/store/debug.h"

using namespace tvr;
using namespace tvr::store;

namespace {

std::vector<std::string> Words(const char* line) {
  DebugArgs a = DebugArgs::Parse(line);
  std::vector<std::string> w;
  for (uint32_t i = 0; i < a.count(); ++i) w.push_back(a[i]);
  // The word list ends with a null pointer, like argv, and that entry is not counted.
  EXPECT_EQ(a[a.count()], nullptr);
  return w;
}

TEST(DebugArgs, Tokenizes) {
  using V = std::vector<std::string>;
  // A newline right after a word just ends it, so "ls\n" has one word. Blanks or a newline with no
  // word after them leave an empty word: "pi 5 \n" has three. The empty line alone has none.
  struct Case {
    const char* line;
    V words;
  } cases[] = {
      {"", {}},
      {"ls", {"ls"}},
      {"ls\n", {"ls"}},
      {"\n", {""}},
      {"   \t", {""}},
      {"pi 5", {"pi", "5"}},
      {"  pi\t5  7\n", {"pi", "5", "7"}},
      {"pi 5 \n", {"pi", "5", ""}},
      {"a\r\nb", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Words(c.line), c.words) << "line '" << c.line << "'";
  std::string many;
  for (int i = 0; i < 300; ++i) many += "w ";
  // Words beyond MAX_WORDS are dropped and the count stays at the limit.
  EXPECT_EQ(DebugArgs::Parse(many.c_str()).count(), DebugArgs::MAX_WORDS);
  DebugArgs a = DebugArgs::Parse("x y");
  // The copy must have its own text: assigning to the source afterwards may not change the words
  // it returns.
  DebugArgs b = a;
  a = DebugArgs::Parse("z");
  EXPECT_STREQ(b[1], "y");
  EXPECT_STREQ(a[0], "z");
}

// The count includes the command's own name, so a bare call returns NotImplemented and a call with
// an argument returns Failed. One command thus drives both executor messages.
uint32_t CmdEcho(DebugState& s, const DebugArgs& a) {
  s.m_report << "echo " << a.count() << endl;
  return a.count() > 1 ? Failed : NotImplemented;
}
// Constructing the object is what makes the command known by name; nothing else refers to it. The
// last argument says whether an open store is required.
const DebugCommand g_echo("zz_echo_test", "test command", CmdEcho, false);
const DebugCommand g_needs("zz_needs_store_test", "test command", CmdEcho, true);

struct Captured {
  std::string err;
  uint32_t rc;
};

Captured Exec(DebugState& s, const char* line) {
  ::testing::internal::CaptureStderr();
  uint32_t rc = s.Execute(line);
  // Reports are buffered, so they must be flushed before the capture ends or the text would be
  // lost to it.
  s.m_report.flush();
  return {::testing::internal::GetCapturedStderr(), rc};
}

TEST(DebugState, ExecutorMessages) {
  DebugState s;
  Captured c = Exec(s, "nope a b");
  EXPECT_EQ(c.rc, NotFound);
  EXPECT_EQ(c.err, "command not found:  'nope' 'a' 'b'\n");
  EXPECT_EQ(s.m_error, 1);
  DebugState t;
  c = Exec(t, "\n");
  EXPECT_EQ(c.err, "command not found:  ''\n");
  c = Exec(t, "zz_echo_test");
  EXPECT_EQ(c.rc, NotImplemented);
  EXPECT_EQ(c.err, "echo 1\ncommand not implemented:  'zz_echo_test'\n");
  c = Exec(t, "zz_echo_test x");
  EXPECT_EQ(c.err, "echo 2\ncommand failed:  'zz_echo_test' 'x'\n");
  // The store check comes before the call: no echo line appears in the output.
  c = Exec(t, "zz_needs_store_test");
  EXPECT_EQ(c.rc, NeedStore);
  EXPECT_EQ(c.err, "need an opened store:  'zz_needs_store_test'\n");
  DebugState u;
  EXPECT_EQ(Exec(u, "q").rc, Quit);
  EXPECT_EQ(Exec(u, "quit").rc, Quit);
  // Quit is a return code of its own and does not count as an error.
  EXPECT_EQ(u.m_error, 0);
}

TEST(DebugState, HelpListsCommandsInNameOrder) {
  DebugState s;
  Captured c = Exec(s, "help");
  EXPECT_EQ(c.rc, Ok);
  std::istringstream in(c.err);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    // Each help line is a name, a tab and a description; a line without a tab fails the test.
    auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    names.push_back(line.substr(0, tab));
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* n : {"console", "help", "load", "q", "quit"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_NE(c.err.find("load\tload store\n"), std::string::npos);
  EXPECT_NE(c.err.find("console\tinteractive mode\n"), std::string::npos);
}

TEST(ApplicativeTypes, LookupAndNames) {
  static const ApplicativeType a(0, 0x7777, "test::first", nullptr);
  // Same kind and number as the first, but constructed later, so its name is the one found.
  static const ApplicativeType b(0, 0x7777, "test::second", nullptr);
  EXPECT_STREQ(ApplicativeType::NameOf(0, 0x7777), "test::second");  // newest first
  // The kind is part of the key: the same number under kind 1 has no name.
  EXPECT_STREQ(ApplicativeType::NameOf(1, 0x7777), "unset");
  EXPECT_STREQ(ApplicativeType::KindName(0), "file");
  EXPECT_STREQ(ApplicativeType::KindName(1), "btree");
  EXPECT_STREQ(ApplicativeType::KindName(7), "<unknown>");
}

class DebugEntry : public tvr::testing::StoreDir {
 protected:
  Captured Debug(std::vector<const char*> args) {
    // Takes the place of argv[0], so callers pass only the real arguments.
    args.insert(args.begin(), "debug");
    ::testing::internal::CaptureStderr();
    int rc = debug(static_cast<int>(args.size()), args.data());
    return {::testing::internal::GetCapturedStderr(), static_cast<uint32_t>(rc)};
  }
  void MakeStore() {
    // The store is local and closes when this returns, so the debugger opens it with no other
    // holder in the process.
    Store s = OpenStore();
    s.OpenOrCreate(tvr::testing::IdOf(1), 4096);
    ASSERT_EQ(s.Commit(0).status, 1u);
  }
  // Runs the tvr tool with stdin from `input`; stdout and stderr to files.
  int Tool(const std::string& args, const std::string& input, std::string& out, std::string& err) {
    const std::string in = (dir_ / "in.txt").string(), o = (dir_ / "out.txt").string(),
                      e = (dir_ / "err.txt").string();
    // The temporary stream closes at the end of the statement, so the input is in the file before
    // the tool starts.
    std::ofstream(in) << input;
    int rc = std::system((std::string(TVR_TOOL_PATH) + " " + args + " <" + in + " >" + o + " 2>" + e).c_str());
    auto slurp = [](const std::string& p) {
      std::ifstream f(p);
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
    };
    out = slurp(o);
    err = slurp(e);
    return rc;
  }
};

TEST_F(DebugEntry, BadPathThenCommandNeedingAStore) {
  const std::string bad = (dir_ / "missing.db").string();
  // A failed open does not end the walk: the command still runs and reports that it needs a store.
  Captured c = Debug({bad.c_str(), "-c", "ls"});
  EXPECT_EQ(c.rc, 1u);
  EXPECT_EQ(c.err, "opening: " + bad + "\ncannot open in maintenance mode: " + bad +
                       "\nneed an opened store:  'ls'\n");
}

TEST_F(DebugEntry, InvalidArguments) {
  MakeStore();
  Captured c = Debug({path_.c_str(), "-x"});
  EXPECT_EQ(c.rc, 1u);
  EXPECT_NE(c.err.find("invalid command: -x\n"), std::string::npos);
  // An option that lacks its command is reported in the same way as an unknown one.
  c = Debug({path_.c_str(), "-c"});
  EXPECT_EQ(c.rc, 1u);
  EXPECT_NE(c.err.find("invalid command: -c\n"), std::string::npos);
}

// A store path that begins with "-" is an option unless "--" comes first.
TEST_F(DebugEntry, DashPathAfterDoubleDash) {
  {
    Store s;
    s.Configure("no-async-commit");
    ASSERT_EQ(s.Init((dir_ / "-s.db").string().c_str(), 0, 0, 0), 0);
    s.OpenOrCreate(tvr::testing::IdOf(1), 4096);
    ASSERT_EQ(s.Commit(0).status, 1u);
  }
  // Changing directory makes the path a bare -s.db that begins with a dash. It happens in the
  // child shell, so the test's own directory stays as it is.
  const std::string run = "cd '" + dir_.string() + "' && '" + TVR_TOOL_PATH + "' debug ";
  const std::string err = (dir_ / "err.txt").string();
  auto tool = [&](const std::string& args, std::string& text) {
    // Empty input makes sure that a console, should one open, ends at once instead of waiting.
    int rc = std::system((run + args + " 2>'" + err + "' </dev/null").c_str());
    std::ifstream f(err);
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
    return rc;
  };
  std::string text;
  EXPECT_EQ(tool("-- -s.db -c ls", text), 0) << text;
  EXPECT_EQ(text.find("opening: -s.db\nlist root directory "), 0u) << text;
  EXPECT_NE(tool("-s.db -c ls", text), 0);
  EXPECT_NE(text.find("invalid command: -s.db\n"), std::string::npos) << text;
  Captured c = Debug({"--"});
  EXPECT_EQ(c.rc, 1u);
  EXPECT_EQ(c.err, "invalid command: --\n");
}

TEST_F(DebugEntry, LoadsOnceAndRunsCommandsInOrder) {
  MakeStore();
  // The path given first has already opened the store, so the later load must fail. The temporary
  // string lives until the whole call has returned, so its pointer stays valid.
  Captured c = Debug({path_.c_str(), "-c", "help", "-c", std::string("load " + path_).c_str()});
  EXPECT_EQ(c.rc, 1u);
  EXPECT_EQ(c.err.find("opening: " + path_ + "\n"), 0u);
  EXPECT_NE(c.err.find("already open in maintenance mode: cannot load " + path_ + "\n"), std::string::npos);
  EXPECT_NE(c.err.find("command failed:  'load' '" + path_ + "'\n"), std::string::npos);
  // The unknown command after q would make the result 1; a zero proves that it never ran.
  c = Debug({path_.c_str(), "-c", "q", "-c", "nope"});
  EXPECT_EQ(c.rc, 0u);  // Quit ends the walk
  c = Debug({"-c", "load"});
  EXPECT_EQ(c.rc, 1u);
  EXPECT_NE(c.err.find("command failed:  'load'\n"), std::string::npos);
}

TEST_F(DebugEntry, ToolCommandAndConsole) {
  MakeStore();
  std::string out, err;
  EXPECT_EQ(Tool("debug " + path_ + " -c help", "", out, err), 0);
  EXPECT_NE(err.find("help\tthis command\n"), std::string::npos);
  // The console: an empty line is one empty word; end of input ends it.
  EXPECT_NE(Tool("debug", "\nhelp\n", out, err), 0);
  // Three prompts: one for the empty line, one for help and one that meets the end of input. The
  // empty word counts as an error, hence the nonzero exit above.
  EXPECT_EQ(out, "tvr> tvr> tvr> ");
  EXPECT_NE(err.find("command not found:  ''\n"), std::string::npos);
  EXPECT_EQ(Tool("debug", "q\nnope\n", out, err), 0);
  // A single prompt shows that the line after q was never read.
  EXPECT_EQ(out, "tvr> ");
  // A store path alone opens the console on it.
  EXPECT_EQ(Tool("debug " + path_, "quit\n", out, err), 0);
  EXPECT_EQ(out, "tvr> ");
  // Position 0 means that opening the store is the first thing reported, before the console
  // starts.
  EXPECT_EQ(err.find("opening: " + path_ + "\n"), 0u);
  EXPECT_EQ(err.find("cannot open"), std::string::npos);
  const std::string bad = (dir_ / "missing.db").string();
  EXPECT_NE(Tool("debug " + bad + " -c ls", "", out, err), 0);
  EXPECT_EQ(err.find("opening: " + bad + "\ncannot open in maintenance mode: " + bad + "\n"), 0u);
}

}  // namespace
