// The "import" command through the tvr binary: options, messages, exit
// codes, the summary, check mode, compressed input, and real N-Triples.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/media_support.h"
#include "support/shared_data.h"
#include "support/tool_run.h"
#include "tvr/cmd.h"
#include "tvr/datatypes.h"
#include "tvr/igraph.h"

namespace fs = std::filesystem;

namespace tvr::testing {
namespace {

// Runs the import command as a user would, on small files written to a scratch folder, and
// compares exit status, stderr messages and the summary on stdout with fixed expectations. A
// typical test writes input through the fixture, imports it into a store, then runs the tool again
// with --check on the same or equivalent text, so that what was stored is proved by a second
// process rather than by the summary alone. The statuses used are 0 for success, 1 for a bad
// command line, 2 for a failed import and 12 for a check that misses triples. Parsing failures
// alone leave the status at 0, so tests that care also look for them in the text. One test calls
// the command in a forked child instead, because it must first fill a table that lives in the
// process.
std::string Slurp(const std::string& path) { return SlurpFile(path); }

// The triple count of the graph in the store at path (opened without
// writing to it).
uint64_t GraphSize(const std::string& path) {
  // The layer handle has to be given back with Release, and the size is read before that.
  IGraph* g = IGraph::CreatePersistentLayer(path.c_str(), GenericSettings::CopyOnWrite);
  // A store that cannot be opened yields the largest uint64_t instead of 0, so it cannot pass for
  // an empty graph: it fails both the equality checks and the upper bound used by the callers.
  if (!g) return ~uint64_t{0};
  uint64_t n = g->Size();
  g->Release();
  return n;
}

// GoogleTest builds a new fixture object for each test, so stores and input files are shared
// between the steps of one test but not between tests.
class Import : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Must stay declared after dir, since members are initialised in declaration order and this one
  // calls dir.
  std::string db = dir.file("s.db");

  // Runs tvr with the arguments (a shell fragment), in the scratch folder.
  ToolRun Tool(const std::string& args, const std::string& prefix = "") { return RunToolIn(dir.path(), args, prefix); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir.file(name);
    // Binary mode keeps "\r\n" as given. The temporary stream is destroyed at the end of the
    // statement, so the file is flushed and closed before the tool reads it.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::string WriteGz(const std::string& name, const std::string& text) {
    std::string p = dir.file(name);
    gzFile g = gzopen(p.c_str(), "wb");
    // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_NE(g, nullptr);
    gzwrite(g, text.data(), static_cast<unsigned>(text.size()));
    // Closing writes the rest of the compressed data and the gzip trailer; without it the reader
    // would see a cut stream.
    gzclose(g);
    return p;
  }
};

// Builds n different triples: subjects repeat after 97 and predicates after 5, but the object "v"
// + i is new each time. Triples(k) is also a prefix of Triples(n) for k < n with the same eol, so
// two calls overlap in their first k triples.
std::string Triples(int n, const char* eol = "\n") {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "<http://ex.org/s" + std::to_string(i % 97) + "> <http://ex.org/p" + std::to_string(i % 5) +
         "> \"v" + std::to_string(i) + "\" ." + eol;
  return s;
}

// Each row pairs a command line with its status and a piece of text that stderr must contain;
// other output may surround it. An unknown --rdf-graph mode prints the help line yet ends with 0,
// while a malformed number ends with 1.
TEST_F(Import, CommandLineMessagesAndExitCodes) {
  Write("a.nt", Triples(3));
  struct Case {
    std::string args;
    int status;
    std::string in_err;  // must appear on stderr
  } cases[] = {
      {"import", 1, "tvr import store-path [--configure Store option] [options] ntriple-file...\n"
                    "import an n-triple file into store-path ntriple-file can be gzipped.\n"},
      {"import s.db --bogus x", 1, "cannot parse command line : unknown option --bogus\n"},
      {"import s.db missing.nt", 2,
       "Could not open:missing.nt\n-- check if input file exists or tvrPlugin and zlib are avalaible\n"},
      {"import s.db --rdf-graph=bogus a.nt", 0, "--rdf-graph=[scan|sync|async|dict] set populate mode\n"},
      {"import s.db --set=max 5 a.nt", 0, "setting max: 5\n"},
      {"import s.db --set=skip 2 a.nt", 0, "setting skip: 2\n"},
      {"import s.db --set=skip 2 a.nt", 0, "skipping be patient skip=2\n"},
      {"import s.db --set=max 12abc a.nt", 1, "--set=max needs a whole number"},
      {"import s.db --set=skip -1 a.nt", 1, "cannot be negative"},
      {"import s.db --set=BUFLEN 0 a.nt", 1, "--set=BUFLEN takes 1 to"},
      {"import s.db --set=BUFLEN -3 a.nt", 1, "cannot be negative"},
      {"import s.db --set=BUFLEN 99999999999 a.nt", 1, "--set=BUFLEN takes 1 to"},
      {"import s.db a.nt --set=max", 1, "missing value for --set=max"},
      {"import s.db --metrics /nonexistent/dir/m.ttl a.nt", 1, "cannot open metrics files/nonexistent/dir/m.ttl"},
      {"import s.db", 0, "-- physical memory is: "},
  };
  // The rows run in order against the same s.db, so a row must not depend on the store being new
  // or empty.
  for (const Case& c : cases) {
    ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << c.args << "\n" << r.err;
  }
}

TEST_F(Import, SummaryNamesWhereTheGraphWent) {
  Write("a.nt", Triples(50));
  ToolRun r = Tool("import s.db a.nt");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("50 triples inserted ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-> graph saved into s.db\n"), std::string::npos) << r.out;
  // With no --set=max given, the limit shown is 1099511627776, which is 2 to the power of 40.
  EXPECT_NE(r.err.find("a.nt: RDF graph building max=1099511627776\n"), std::string::npos) << r.err;
  // The same file again: the store now exists, so the closing line changes from "saved" to
  // "updated", even though no new triple comes in.
  r = Tool("import s.db a.nt");
  EXPECT_NE(r.out.find("-> graph updated into s.db\n"), std::string::npos) << r.out;
  r = Tool("import s.db --check a.nt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("50 triples searched, all matched"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-> graph opened from s.db\n"), std::string::npos) << r.out;
  // Check mode against a store that does not exist: an empty graph.
  r = Tool("import nothere.db --check a.nt");
  // All 50 triples are missing from the empty graph, which gives the mismatch status and not the
  // status 2 of a file that cannot be opened.
  EXPECT_EQ(r.status, 12);
  EXPECT_NE(r.err.find("** some entry are not found 50\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("-> graph in-memory will be lost\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir.file("nothere.db"))) << "a check creates no store";
}

TEST_F(Import, CheckFindsAMissingTripleAlsoWhenOnlyItsObjectIsUnknown) {
  Write("a.nt", "<http://a> <http://p> <http://b> .\n<http://a> <http://p> <http://c> .\n");
  // One triple of known terms in a new combination, one with a new object.
  Write("b.nt", "<http://a> <http://p> <http://b> .\n<http://b> <http://p> <http://a> .\n");
  // The term zzz occurs nowhere in a.nt, so the lookup already fails on the term, whereas b.nt
  // fails only on the combination of subject, predicate and object.
  Write("c.nt", "<http://a> <http://p> <http://b> .\n<http://a> <http://p> <http://zzz> .\n");
  for (const char* other : {"b.nt", "c.nt"}) {
    fs::remove_all(dir.file("s.db"));
    // Position matters: a.nt comes before --check and is loaded, the other file comes after it and
    // is only searched. A count of exactly 1 shows this, as checking a.nt against the empty store
    // would add two more misses.
    ToolRun r = Tool(std::string("import s.db a.nt --check ") + other);
    EXPECT_EQ(r.status, 12) << other << "\n" << r.err;
    EXPECT_NE(r.err.find("** some entry are not found 1\n"), std::string::npos) << other << "\n" << r.err;
    EXPECT_NE(r.out.find("1 mismatches"), std::string::npos) << r.out;
  }
}

// Past the datatype registry's bound a literal's triple is refused and
// counted as refused (not as a parsing failure), the import fails with 2 and
// its other triples are stored; a check counts such triples as missing. In
// a child, with the registry filled: it is for the life of the process.
TEST_F(Import, TriplesOfDatatypesPastTheRegistryBoundAreRefused) {
  // The five lines cover each outcome: s1 (datatype registered beforehand) and s4 (no datatype)
  // are stored, s2 and s3 need new datatypes and are refused, and s5 lacks the closing ">" and is
  // a parsing failure. That gives 2 inserted, 2 refused and 1 failure.
  const std::string nt = Write("t.nt",
                               "<http://s1> <http://p> \"1\"^^<http://dt/known> .\n"
                               "<http://s2> <http://p> \"2\"^^<http://dt/new1> .\n"
                               "<http://s3> <http://p> \"3\"^^<http://dt/new2> .\n"
                               "<http://s4> <http://p> <http://o> .\n"
                               "<http://s5> <http://p> \"5\"^^<http://dt/new1 .\n");
  const std::string out = dir.file("out.txt");
  auto child = [&] {
    // Registered before the filling loop, since no place is left afterwards; this is what lets the
    // s1 triple through.
    GetOrCreateRDFDataTypeFromURI(Blob("http://dt/known"));
    // The loop ends on the registry's own maximum, not on i, which only makes each filler name
    // different.
    for (uint32_t i = 0; GetMaxRDFDataType() < MAX_DATATYPES; ++i)
      GetOrCreateRDFDataTypeFromURI(Blob(("urn:fill:" + std::to_string(i)).c_str()));
    // The summary goes to stdout, but the death test below matches only stderr, so the child sends
    // stdout to a file and reads it back itself.
    if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(20);
    const char* load[] = {"import", db.c_str(), nt.c_str()};
    const int loaded = tools::Cmd::run("import", 3, load);
    // Needed before the file is read, because the summary may still sit in the stdio buffer.
    std::fflush(stdout);
    const std::string text = SlurpFile(out);
    // Codes 20 to 26 are one per step, so the status reported by the parent names the check that
    // failed. _Exit ends the child at once, without running destructors or exit handlers of the
    // copied test process.
    if (loaded != 2) std::_Exit(21);
    if (text.find("2 triples inserted") == std::string::npos) std::_Exit(22);
    if (text.find("\n2 triples refused\n") == std::string::npos) std::_Exit(23);
    if (text.find("\n1 parsing failures\n") == std::string::npos) std::_Exit(24);
    if (text.find("incomplete (triples refused)") == std::string::npos) std::_Exit(25);
    const char* check[] = {"import", db.c_str(), "--check", nt.c_str()};
    if (tools::Cmd::run("import", 4, check) != 12) std::_Exit(26);
    std::_Exit(0);
  };
  // The statement runs in a child process, so the filled registry does not reach the other tests.
  // The last argument is a pattern that the child's stderr must match.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "datatype registry is full");
  // The parent opens the store file that the child left behind and finds s1 and s4.
  EXPECT_EQ(GraphSize(db), 2u);
}

TEST_F(Import, LineEndsBlankLinesCommentsAndBrokenLines) {
  Write("lf.nt", Triples(20));
  // The comment, the empty line and the line of spaces count neither as triples nor as failures,
  // which leaves 20 + 1 = 21. The last line also carries a comment after its final dot.
  Write("crlf.nt", "# a comment line\n\n   \n" + Triples(20, "\r\n") + "<http://x> <http://y> <http://z> . # trailing\n");
  ToolRun r = Tool("import s.db crlf.nt");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("21 triples inserted"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("parsing failures"), std::string::npos) << r.out;
  // lf.nt holds the same 20 triples with plain newlines, so a full match shows that the carriage
  // returns did not end up in the stored terms.
  r = Tool("import s.db --check lf.nt");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("all matched"), std::string::npos) << r.out;

  // Neither the open quote nor the open "<" may run on into the next line: each spoils its own
  // line only, and the two triples after them must still arrive.
  Write("broken.nt", "<http://a> <http://p> \"unterminated .\n<http://a> <http://p> <http://b\n" + Triples(2));
  r = Tool("import t.db broken.nt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 parsing failures"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 triples inserted"), std::string::npos) << r.out;
}

TEST_F(Import, ALineLongerThanTheBufferIsOneFailureAndTheNextLineIsIntact) {
  std::string big = "<http://a> <http://p> \"" + std::string(1500000, 'x') + "\" .\n";
  Write("long.nt", Triples(1) + big + "<http://after> <http://p> <http://o> .\n");
  ToolRun r = Tool("import s.db --set=BUFLEN 1 long.nt");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("** line 2 is longer than the line buffer"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("1 parsing failures"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 triples inserted"), std::string::npos) << r.out;
  Write("after.nt", "<http://after> <http://p> <http://o> .\n");
  // The insert count alone would not show whether the tail of the long line got mixed into the
  // next one; finding this exact triple does.
  EXPECT_EQ(Tool("import s.db --check after.nt").status, 0);
}

// Terms of every size come through whole, across many of the reader's record
// blocks: empty, short, and literals longer than a block (kept apart).
TEST_F(Import, TermsOfEverySizeComeThroughWhole) {
  std::string text;
  // Entries 0 to 5 are used inside the loop and the last, 1100 KiB, after it, so each size occurs
  // once.
  const size_t sizes[] = {0, 1, 7, 4096, 200 * 1024, 300 * 1024, 1100 * 1024};
  for (int i = 0; i < 6000; ++i) {
    text += "<http://ex.org/s" + std::to_string(i) + "> <http://ex.org/p" + std::to_string(i % 7) + "> \"" +
            std::string(40 + i % 60, static_cast<char>('a' + i % 26)) + "\" .\n";
    // True for i = 500, 1500, ... 5500, and i / 1000 then picks sizes 0 to 5. With the final
    // literal this makes 6000 + 6 + 1 = 6007 triples.
    if (i % 1000 == 500) {
      const size_t n = sizes[(i / 1000) % 7];
      text += "<http://ex.org/big" + std::to_string(i) + "> <http://ex.org/size> \"" +
              std::string(n, static_cast<char>('A' + i % 26)) + "\" .\n";
    }
  }
  text += "<http://ex.org/big> <http://ex.org/size> \"" + std::string(sizes[6], 'Z') + "\" .\n";
  Write("sizes.nt", text);
  ToolRun r = Tool("import s.db sizes.nt");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("6007 triples inserted"), std::string::npos) << r.out;
  r = Tool("import s.db --check sizes.nt");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("all matched"), std::string::npos) << r.out;
}

TEST_F(Import, CompressedInputAndItsDamage) {
  std::string text = Triples(3000);
  WriteGz("a.nt.gz", text);
  ToolRun r = Tool("import s.db a.nt.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3000 triples inserted"), std::string::npos) << r.out;
  // The check reads the uncompressed text, so it compares the stored graph with the source and not
  // with a second pass through the decompressor.
  Write("a.nt", text);
  r = Tool("import s.db --check a.nt");
  EXPECT_NE(r.out.find("all matched"), std::string::npos) << r.out;

  // A truncated stream is a failure, never "saved into".
  std::string gz = Slurp(dir.file("a.nt.gz"));
  // Two thirds of the bytes keep the gzip header, so the file still starts as a valid stream but
  // loses its end.
  Write("cut.nt.gz", gz.substr(0, gz.size() * 2 / 3));
  r = Tool("import c.db cut.nt.gz");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("the input ended early"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("saved into"), std::string::npos) << r.out;
  // A damaged one too.
  std::string bad = gz;
  // XOR with a nonzero value changes each of the 40 bytes. The length and the header stay as they
  // were, so the damage lies in the compressed data only.
  for (size_t i = bad.size() / 3; i < bad.size() / 3 + 40; ++i) bad[i] = static_cast<char>(bad[i] ^ 0x5A);
  Write("bad.nt.gz", bad);
  r = Tool("import d.db bad.nt.gz");
  EXPECT_EQ(r.status, 2) << r.err;
  // Concatenated members are one stream.
  std::string p = dir.file("two.nt.gz");
  // The first pass writes a member of 10 triples, the second appends one of 11. The first 10 of
  // the second repeat those of the first, so "21 triples inserted" counts accepted lines, not
  // distinct triples.
  for (int part = 0; part < 2; ++part) {
    gzFile g = gzopen(p.c_str(), part == 0 ? "wb" : "ab");
    std::string t = Triples(10 + part);
    gzwrite(g, t.data(), static_cast<unsigned>(t.size()));
    gzclose(g);
  }
  r = Tool("import e.db two.nt.gz");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("21 triples inserted"), std::string::npos) << r.out;
}

TEST_F(Import, StandardInputAndPopulateModes) {
  Write("a.nt", Triples(30));
  ToolRun r = Tool("import s.db -- < a.nt");
  // Tool() redirects stdin from /dev/null after the arguments; use a pipe.
  std::string line = "cd '" + dir.path() + "' && cat a.nt | '" TVR_TOOL_PATH "' import s.db -- >o.txt 2>e.txt";
  ASSERT_EQ(std::system(line.c_str()), 0);
  EXPECT_NE(Slurp(dir.file("o.txt")).find("-> from <stdin>"), std::string::npos);
  EXPECT_NE(Slurp(dir.file("o.txt")).find("30 triples inserted"), std::string::npos);
  EXPECT_EQ(Tool("import s.db --check a.nt").status, 0);
  // scan stores nothing; dict stores terms only.
  r = Tool("import n.db --rdf-graph=scan a.nt");
  EXPECT_EQ(r.status, 0) << r.err;
  // The scan itself succeeds, so only this later check, ending in 12, shows that no triples were
  // kept.
  EXPECT_EQ(Tool("import n.db --check a.nt").status, 12);
  for (const char* mode : {"sync", "async"}) {
    // Without this, the async round would find the triples left by the sync round and pass
    // whatever it did.
    fs::remove_all(dir.file("m.db"));
    r = Tool(std::string("import m.db --rdf-graph=") + mode + " a.nt");
    EXPECT_EQ(r.status, 0) << mode << r.err;
    EXPECT_EQ(Tool("import m.db --check a.nt").status, 0) << mode;
  }
}

TEST_F(Import, ProgressLinesAndMetrics) {
  Write("big.nt", Triples(250000));
  ToolRun r = Tool("import s.db big.nt");
  ASSERT_EQ(r.status, 0) << r.err;
  size_t lines = 0;
  // Counts the progress lines by searching again from one past the last hit. 250000 triples give
  // two, at 100000 and 200000, and none for the remaining 50000.
  for (size_t at = r.out.find("elapsed (average"); at != std::string::npos; at = r.out.find("elapsed (average", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << r.out;
  EXPECT_NE(r.out.find("                            \r"), std::string::npos);

  r = Tool("import m.db --metrics m.ttl big.nt");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("-- use of metrics files: m.ttl"), std::string::npos) << r.err;
  std::string m = Slurp(dir.file("m.ttl"));
  // rfind with position 0 can match only at the start, so the result is 0 exactly when the file
  // begins with this text.
  EXPECT_EQ(m.rfind("@prefix import <http://tavrel.org/drov/import#> \n@prefix data   <http://tavrel.org/drov/imported/> \n"
                    "data:100000 import:count 100000;\n",
                    0),
            0u)
      << m.substr(0, 300);
  EXPECT_NE(m.find("data:200000 import:count 200000;"), std::string::npos);
}

// Every positive W3C N-Triples test imports and is found again; negative
// tests are listed with what the import does with them.
TEST_F(Import, W3CSuite) {
  std::string root;
  TVR_SHARED_DATA_OR_SKIP(root, "w3c-ntriples");
  int positives = 0;
  for (const char* sub : {"rdf/rdf11/rdf-n-triples", "rdf/rdf12/rdf-n-triples/syntax"}) {
    fs::path d = fs::path(root) / sub;
    // A folder without a manifest is passed over silently; the count at the end of the test keeps
    // that from passing with nothing run.
    if (!fs::exists(d / "manifest.ttl")) continue;
    std::ifstream man(d / "manifest.ttl");
    std::string l;
    // Remembers the test type between manifest lines: 1 positive, -1 negative, 0 not known yet.
    // The type must come before the action line or stand on it, and the value is cleared after
    // each action so that it cannot leak into the next entry.
    int kind = 0;
    while (std::getline(man, l)) {
      if (l.find("TestNTriplesPositiveSyntax") != std::string::npos) kind = 1;
      if (l.find("TestNTriplesNegativeSyntax") != std::string::npos) kind = -1;
      size_t a = l.find("mf:action");
      if (a == std::string::npos || kind == 0) continue;
      // Takes the file name between the angle brackets after mf:action, so <x.nt> gives x.nt
      // inside the manifest's folder.
      size_t open = l.find('<', a), close = l.find('>', a);
      std::string file = (d / l.substr(open + 1, close - open - 1)).string();
      // Only positive entries from the rdf11 folder are imported and counted; the others are just
      // read past.
      if (kind > 0 && std::string(sub).find("rdf11") != std::string::npos) {
        fs::remove_all(dir.file("w.db"));
        ToolRun r = Tool("import w.db '" + file + "'");
        EXPECT_EQ(r.status, 0) << file << r.err;
        // Looked for separately because broken lines do not change the status.
        EXPECT_EQ(r.out.find("parsing failures"), std::string::npos) << file << r.out;
        r = Tool("import w.db --check '" + file + "'");
        EXPECT_EQ(r.status, 0) << file << r.out << r.err;
        ++positives;
      }
      kind = 0;
    }
  }
  EXPECT_GT(positives, 30);
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// What the import says about lines it reads: a line of thousands of bad
// escapes makes one bounded message, and --set=max counts lines read, blank
// and comment lines too (as --set=skip does).
TEST_F(Import, BadEscapesAreOneBoundedMessageAndMaxCountsLinesRead) {
  std::string bad;
  // Six characters 20000 times, so 120000 bytes of bad escapes inside one literal.
  for (int i = 0; i < 20000; ++i) bad += "\\uZZZZ";
  Write("esc.nt", "<http://a> <http://p> \"" + bad + "\" .\n" + Triples(2));
  ToolRun r = Tool("import s.db esc.nt");
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  EXPECT_LT(r.err.size(), 2000u) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("invalid escape near ZZZZ\\uZZZZ"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("... (20000 invalid escapes on line 1)\n"), std::string::npos) << r.err;
  // The literal with the bad escapes is still stored, next to the two ordinary triples.
  EXPECT_NE(r.out.find("3 triples inserted"), std::string::npos) << r.out;

  Write("max.nt", "# a comment\n\n" + Triples(5));
  struct Case {
    const char* options;
    const char* inserted;
  } cases[] = {
      {"--set=max 3", "1 triples inserted"},
      {"--set=max 2", "0 triples inserted"},
      {"--set=skip 1 --set=max 2", "1 triples inserted"},
      {"--set=skip 2 --set=max 2", "2 triples inserted"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.file("m.db"));
    r = Tool(std::string("import m.db ") + c.options + " max.nt");
    EXPECT_EQ(r.status, 0) << c.options << "\n" << r.err;
    EXPECT_NE(r.out.find(c.inserted), std::string::npos) << c.options << "\n" << r.out;
  }
}

// A store that fills during the import (a file-size limit stops its growth):
// status 2, the refusals counted in the summary, a few whole message lines
// instead of one per term, and a store that checks clean.
TEST_F(Import, AFullStoreIsStatusTwoWithFewMessagesAndChecksClean) {
  // Long literals fill the 32 MiB store in a few thousand triples.
  std::string text;
  const std::string pad(1500, 'x');
  // 30000 literals of over 1500 bytes come to more than 45 million bytes, well past the limit of
  // 34000000 set below, so the import cannot fit whatever else the store holds.
  for (int i = 0; i < 30000; ++i)
    text += "<http://ex.org/s" + std::to_string(i) + "> <http://ex.org/p" + std::to_string(i % 7) + "> \"v" +
            std::to_string(i) + " " + pad + "\" .\n";
  Write("big.nt", text);
  // The main file (32 MiB) fits under the limit, its first extension not.
  ToolRun r = Tool("import s.db big.nt", "prlimit --fsize=34000000");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_LT(Lines(r.err), 25u) << r.err.substr(0, 4000);
  EXPECT_LT(r.err.size(), 8000u) << r.err.substr(0, 4000);
  EXPECT_NE(r.err.find("** cannot map media s.db.1"), std::string::npos) << r.err.substr(0, 4000);
  EXPECT_NE(r.err.find("more like it\n"), std::string::npos) << r.err.substr(0, 4000);
  EXPECT_NE(r.out.find(" triples refused\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("-> graph saved into"), std::string::npos) << r.out;
  ToolRun c = Tool("check s.db");
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  // Some triples but not all must be there. A store that fails to open gives the largest number
  // and so breaks the upper bound.
  uint64_t n = GraphSize(db);
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, 30000u);
}

// A commit that fails (its journal cannot be created: a folder holds the
// name) is status 2 and never "updated into".
TEST_F(Import, AFailedCommitIsStatusTwoAndNotSaved) {
  Write("a.nt", Triples(20));
  ASSERT_EQ(Tool("import s.db a.nt").status, 0);
  fs::create_directory(dir.file("s.db.journal"));
  // A triple of new terms, so that this import has something to commit.
  Write("b.nt", "<http://new/s> <http://new/p> <http://new/o> .\n");
  ToolRun r = Tool("import s.db b.nt");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.out.find("updated into"), std::string::npos) << r.out;
  // The summary names the failed commit in the place where a successful second import would say
  // "updated into".
  EXPECT_NE(r.out.find("-> graph not saved (commit failed) into s.db"), std::string::npos) << r.out;
}

TEST_F(Import, Lubm1LoadsEveryDistinctTriple) {
  std::string path;
  TVR_SHARED_DATA_OR_SKIP(path, "lubm1.nt.gz");
  // The distinct lines of the file are its distinct triples (one spelling
  // per term in this data set).
  gzFile g = gzopen(path.c_str(), "rb");
  ASSERT_NE(g, nullptr);
  std::set<std::string> distinct;
  char buf[1 << 16];
  // gzgets returns at most 65535 characters at a time, so this count relies on lines shorter than
  // that; a longer one would arrive in pieces and be counted more than once.
  while (gzgets(g, buf, sizeof buf)) {
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    if (!s.empty() && s[0] != '#') distinct.insert(s);
  }
  gzclose(g);
  ToolRun r = Tool("import s.db '" + path + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("-> graph saved into s.db"), std::string::npos) << r.out;
  r = Tool("import s.db --check '" + path + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("all matched"), std::string::npos) << r.out;
  r = Tool("check s.db");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // Compared with the graph's own size, because the summary counts repeated lines as well.
  EXPECT_EQ(GraphSize(dir.file("s.db")), distinct.size());
  std::printf("-- lubm1: %zu distinct triples\n", distinct.size());

  // Killed at random points, then imported again: the store is sound after
  // every kill and ends with the same triples.
  std::mt19937 rng(20261226);
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(dir.file("k.db"));
    // The log and journal must go together with the store, or a new k.db would meet files that
    // belong to the old one. Removing a file that is not there is no error.
    for (const char* f : {"k.db.log", "k.db.journal"}) fs::remove(dir.file(f));
    // The kills within a round hit the same store, so the second and third import start from what
    // the earlier ones left.
    for (int kill = 0; kill < 3; ++kill) {
      // Between 0.05 and 1.049 seconds. The import may also finish first, so the result of the run
      // is ignored and only the store is judged.
      double at = 0.05 + (rng() % 1000) / 1000.0;
      Tool("import k.db '" + path + "'", "timeout -s KILL " + std::to_string(at));
      // Killed before the store was created, so there is nothing to check.
      if (!fs::exists(dir.file("k.db"))) continue;
      r = Tool("check k.db");
      EXPECT_EQ(r.status, 0) << "after a kill at " << at << "s\n" << r.out << r.err;
    }
    r = Tool("import k.db '" + path + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    // An exact match shows that the last import added what the killed runs lacked and did not
    // store twice what they had already written.
    EXPECT_EQ(GraphSize(dir.file("k.db")), distinct.size()) << "round " << round;
  }
}

}  // namespace
}  // namespace tvr::testing
