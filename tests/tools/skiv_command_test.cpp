// The "skiv" command through the tvr binary: options and their messages,
// exit statuses, printed and counted rows, and the spatial index statements.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/dictionary_damage.h"
#include "support/media_support.h"
#include "support/query_support.h"
#include "tvr/dictionaries.h"
#include "tvr/igraph.h"
#include "tvr/settings.h"

using namespace tvr;

namespace {

// What one run of the command left behind. A status of -1 means the run did not end by a normal
// exit, so it matches neither 0 nor 1.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, the same as
// an empty file, so a check for "" does not prove that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes one shell word of s. A single quote cannot stand inside single quotes, so it is written as
// close, escaped quote, reopen: a'b becomes 'a'\''b'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Builds a fresh store of 23 triples for each test: 5 types, 5 cities, 1 knows and 12 coordinates.
// The rows and counts expected below are worked out from these, so a triple added in SetUp can
// change them.
class SkivCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    store = dir.file("q.db");
    IGraph* g = IGraph::CreatePersistentLayer(store.c_str(), GenericSettings::ReadWrite);
    ASSERT_NE(g, nullptr);
    auto add = [&](const char* s, const char* p, const char* o, uint32_t otype = 1) {
      EmplaceContext ctx;
      ctx.term[0].Copy(Blob(s, 1));
      ctx.term[1].Copy(Blob(p, 1));
      ctx.term[2].Copy(Blob(o, otype));
      g->Add_async(ctx);
    };
    for (const char* s : {"a", "b", "c", "d", "e"}) add(s, "type", "Person");
    add("a", "city", "paris");
    add("b", "city", "rome");
    add("c", "city", "paris");
    add("d", "city", "oslo");
    add("e", "city", "rome");
    add("a", "knows", "b");
    // Both boxes are single points, as each minimum equals its maximum: a lies at 1 and b at 50 on
    // all three axes. INSIDE(0 .. 10) can therefore match a and not b.
    const char* coords[] = {"minx", "maxx", "miny", "maxy", "minz", "maxz"};
    for (const char* c : coords) {
      add("a", c, "1", 6);
      add("b", c, "50", 6);
    }
    // The adds are asynchronous, so the commit is followed by Steady, which waits for it; the
    // store is then released before another process opens it.
    g->Transaction(COMMIT_STORE);
    g->Steady();
    g->Release();
  }

  // `before` runs first in the same shell line (a FIFO's other end).
  ToolRun Tool(const std::string& args, const std::string& before = "") {
    // The arguments reach the shell as they stand, so the caller must quote paths and requests in
    // them. Both streams go to files that the next call overwrites, so they are read into the
    // result here.
    ToolRun r;
    std::string out = dir.file("out.txt"), err = dir.file("err.txt");
    std::string line =
        before + std::string("'") + TVR_TOOL_PATH + "' skiv " + args + " >" + Quote(out) + " 2>" + Quote(err);
    int rc = std::system(line.c_str());
    // Decodes the wait status by hand: the low seven bits are 0 after a normal exit and the exit
    // code sits in the next byte. A raw value of 256 gives 1, while 9, a death by signal, gives
    // -1.
    r.status = (rc >= 0 && (rc & 0x7F) == 0) ? (rc >> 8) & 0xFF : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
  }
  ToolRun Query(const std::string& text, const std::string& options = "") {
    return Tool(options + " " + Quote(store) + " " + Quote(text));
  }

  tvr::testing::ScratchDir dir;
  std::string store;
};

// The store alone brings the usage text, but the store with --count brings the message about the
// missing request. --query as the last word has no value and is reported as an unknown option.
TEST_F(SkivCommand, ArgumentErrors) {
  const std::string s = Quote(store);
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {s, "usage : \n  skiv [--store] store [--query] request\n"},
      {s + " --query", "** unknown option--query\n"},
      {s + " --bogus value 'SELECT ?s WHERE { ?s ?p ?o }'", "** unknown option\n"},
      {s + " --count", "** a request is not specified\n"},
      {s + " 'SELECT ?s WHERE { ?s ?p ?o }' extra", "** unknown parameter extra\n"},
      {"--query 'SELECT ?s WHERE { ?s ?p ?o }' " + s + " extra", "** unknown parameter extra\n"},
      {s + " --file " + Quote(dir.file("none.q")), "** cannot open query file " + dir.file("none.q") + "\n"},
      {s + " --output " + Quote(dir.file("no/such/dir")) + " x", "** cannot open output file " + dir.file("no/such/dir") + "\n"},
      {s + " 'SELECT ?s WHERE {'", "** syntax error: cannot compile\nSELECT ?s WHERE {\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

TEST_F(SkivCommand, AStoreThatIsNotThereIsNeverCreated) {
  std::string missing = dir.file("missing.db");
  ToolRun r = Tool(Quote(missing) + " 'SELECT ?s WHERE { ?s ?p ?o }'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "** cannot open store " + missing + "\n");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(SkivCommand, RowsCountsAndLimits) {
  ToolRun r = Query("SELECT ?s WHERE { ?s <city> <rome> }");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<b>\n<e>\n");
  // Three rows match: a and c in paris, d in oslo.
  r = Query("SELECT ?s WHERE { ?s <city> ?c FILTER (?c != <rome>) }", "--count");
  EXPECT_EQ(r.out, "3 record(s) found\n");
  r = Query("SELECT ?s ?y WHERE { ?s <city> <oslo> OPTIONAL { ?s <knows> ?y } }");
  EXPECT_EQ(r.out, "<d> ?y(unbound)\n");
  r = Query("SELECT ?s WHERE { ?s <type> <Person> } LIMIT 2");
  EXPECT_EQ(r.out, "<a>\n<b>\n");
  // sum(1) adds 1 per row and so counts the group: a and c for paris, b and e for rome. The third
  // group, oslo with 1, is cut off by the limit.
  r = Query("SELECT ?c skiv:sum(1) WHERE { ?s <city> ?c } GROUP BY ?c LIMIT 2");
  EXPECT_EQ(r.out, "<paris> 2\n<rome> 2\n");
  // Nothing found is success.
  r = Query("SELECT ?s WHERE { ?s <city> <nowhere> }");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = Query("SELECT ?s WHERE { ?s <city> ?c }", "--output " + Quote(dir.file("rows.txt")));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Slurp(dir.file("rows.txt")).size(), std::string("<a>\n").size() * 5);
  // Rows past the pieces the command writes them in (over 64 KiB here) come
  // out whole and in the order the query gives them.
  const char* cross = "SELECT ?a ?b ?c ?p ?o WHERE { ?a <type> ?x . ?b <type> ?y . ?c <type> ?z . ?s ?p ?o }";
  // ?a, ?b and ?c each run over the 5 persons and the last pattern over all 23 triples: 5 * 5 * 5
  // * 23 = 2,875 rows.
  r = Query(cross);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(r.out.size(), size_t{64} << 10);
  std::string want;
  {
    // The same query run in this process gives the expected text, so order is checked as well as
    // content. The tool has ended by now and no longer holds the store.
    IGraph* g = IGraph::CreatePersistentLayer(store.c_str(), GenericSettings::ReadWrite);
    ASSERT_NE(g, nullptr);
    for (const std::string& row : tvr::testing::RunQuery(g, cross).rows) want += row + "\n";
    g->Release();
  }
  EXPECT_EQ(r.out, want);
}

TEST_F(SkivCommand, PlanningAndRunFailuresExitOne) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"SELECT ?x WHERE { ?s <city> ?c }", "** var x is not solved at any scope and is not a bound parameter\n"},
      {"SELECT ?x WHERE { FILTER (1) }", "** sorry empty where is not implemented\n"},
      {"SELECT ?s WHERE { ?s <city> ?c } GROUP BY ?s ?c", "** composite group by is not supported\n"},
      {"SELECT ?e WHERE { WITH SPATIAL INDEX <nobox> INSIDE(0 .. 1) => ?e . }", "** index does not exist <nobox>\n"},
  };
  for (const Case& c : cases) {
    ToolRun r = Query(c.text);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(r.err, c.err) << c.text;
    EXPECT_EQ(r.out, "") << c.text;
  }
}

TEST_F(SkivCommand, VerboseAndRangeMessages) {
  ToolRun r = Query("SELECT ?s WHERE { ?s <city> ?c }", "--verbose");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "SELECT ?s\nWHERE {?s <city> ?c }\n\nquery with 2 variable\n");
  // Two lower bounds on ?x are one too many: 1 < ?x adds nothing to 2 < ?x, and the message names
  // both. The upper bound 9 is not part of it, and the exit status stays 0.
  r = Query("SELECT ?s WHERE { ?s <minx> ?x FILTER (?x > 1.0 && ?x > 2.0 && ?x < 9.0) }", "--range-optimize");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "** query is overconstrained (2<?x) and (1<?x)\n");
  r = Query("SELECT ?s WHERE { ?s <minx> ?x FILTER (?x > 0.5 && ?x <= 50.0) }", "--range-optimize --query-time");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<a>\n<b>\n");
}

TEST_F(SkivCommand, RequestFilesAreReadUpTo9999Bytes) {
  // This is 36 bytes, so 9,963 blanks fill it up to 9,999 and the three braces make the first file
  // 10,002 bytes long.
  std::string q = "SELECT ?s WHERE { ?s <city> <rome> }";
  std::string path = dir.file("long.q");
  {
    std::ofstream f(path, std::ios::binary);
    // The text after byte 9,999 would be a syntax error if it were read.
    f << q << std::string(9999 - q.size(), ' ') << "}}}";
  }
  ToolRun r = Tool(Quote(store) + " --file " + Quote(path));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<b>\n<e>\n");
  // The cut is said: a file ending in "LIMIT 100" must not silently run as "LIMIT 1".
  EXPECT_EQ(r.err, "-- query file " + path + " is longer than 9999 bytes: only its first 9999 bytes are read\n");
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << q << std::string(9999 - q.size(), ' ');
  }
  r = Tool(Quote(store) + " --file " + Quote(path));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<b>\n<e>\n");
  EXPECT_EQ(r.err, "");
}

// A directory is no request file; a FIFO is read as a file is.
TEST_F(SkivCommand, RequestFilesThatAreNoRegularFiles) {
  ToolRun r = Tool(Quote(store) + " --file " + Quote(dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "** cannot open query file " + dir.path() + "\n");
  EXPECT_EQ(r.out, "");

  const std::string fifo = dir.file("request.fifo");
  ASSERT_EQ(std::system(("mkfifo " + Quote(fifo)).c_str()), 0);
  // Opening a FIFO to read waits for a writer, so the writer is started first and in the
  // background. The timeout ends it if the tool never opens the FIFO; otherwise it would wait for
  // good. printf adds no newline, so the request ends without one.
  r = Tool(Quote(store) + " --file " + Quote(fifo),
           "timeout 20 sh -c \"printf '%s' 'SELECT ?s WHERE { ?s <city> <rome> }' >" + Quote(fifo) + "\" & ");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<b>\n<e>\n");
}

// An output path that is the store or one of its files, by any name, is
// refused before anything is opened: the store answers as before.
TEST_F(SkivCommand, OutputIsNeverAFileOfTheStore) {
  const std::string q = "'SELECT ?s WHERE { ?s <city> <rome> }'";
  ASSERT_TRUE(std::filesystem::exists(store + ".log"));
  // Three more ways to name the store: a hard link shares its identity but not its name, a
  // symbolic link resolves to it, and sub/../q.db spells the same path differently. A plain
  // comparison of path text would miss all three.
  const std::string hard = dir.file("hard.db"), soft = dir.file("soft.db"), sub = dir.file("sub");
  std::filesystem::create_hard_link(store, hard);
  std::filesystem::create_symlink(store, soft);
  std::filesystem::create_directory(sub);
  const std::string viaSub = sub + "/../q.db";
  const std::string outputs[] = {
      store, store + ".log", hard, soft, viaSub,
      // Not there yet, but the store would take them as its own.
      store + ".journal", store + ".7", store + "-00000003.journal",
  };
  // An output opened for writing in the usual way would cut the store to 0 bytes, so its unchanged
  // size shows that the refusal came first.
  const uint64_t size = std::filesystem::file_size(store);
  for (const std::string& o : outputs) {
    ToolRun r = Tool(Quote(store) + " --output " + Quote(o) + " " + q);
    EXPECT_EQ(r.status, 1) << o;
    EXPECT_EQ(r.err, "** output file " + o + " is a file of the store " + store + "\n") << o;
    EXPECT_EQ(std::filesystem::file_size(store), size) << o;
  }
  for (const char* name : {".journal", ".7", "-00000003.journal"}) EXPECT_FALSE(std::filesystem::exists(store + name));
  // The store given through its link is guarded as well.
  ToolRun r = Tool(Quote(soft) + " --output " + Quote(store) + " " + q);
  EXPECT_EQ(r.status, 1);
  // So is a standard output that the shell opened onto the store.
  const std::string err = dir.file("append.err");
  // The redirection is >> and not > because the shell opens it before the tool starts, and > would
  // empty the store before the tool could refuse. Tool() is not used because it redirects standard
  // output itself.
  const std::string line =
      std::string("'") + TVR_TOOL_PATH + "' skiv " + Quote(store) + " " + q + " >>" + Quote(store) + " 2>" + Quote(err);
  const int rc = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
  EXPECT_EQ(Slurp(err), "** the standard output is a file of the store " + store + "\n");
  // An extension that is there, by its own name on the standard output and
  // by a name that only its identity tells (found through the folder).
  const std::string extension = store + ".3", alias = dir.file("alias.txt");
  std::ofstream(extension) << "x";
  std::filesystem::create_hard_link(extension, alias);
  const int ext = std::system((std::string("'") + TVR_TOOL_PATH + "' skiv " + Quote(store) + " " + q + " >>" +
                               Quote(extension) + " 2>" + Quote(err)).c_str());
  EXPECT_TRUE(WIFEXITED(ext) && WEXITSTATUS(ext) == 1) << ext;
  EXPECT_EQ(Slurp(err), "** the standard output is a file of the store " + store + "\n");
  r = Tool(Quote(store) + " --output " + Quote(alias) + " " + q);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "** output file " + alias + " is a file of the store " + store + "\n");
  EXPECT_EQ(Slurp(extension), "x");
  std::filesystem::remove(alias);
  std::filesystem::remove(extension);
  r = Query("SELECT ?s WHERE { ?s <city> <rome> }");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<b>\n<e>\n");
  // Names that only look alike are other files.
  for (const std::string& o : {store + ".txt", store + "x", store + "-1.journal"}) {
    r = Tool(Quote(store) + " --output " + Quote(o) + " " + q);
    EXPECT_EQ(r.status, 0) << o << ": " << r.err;
    EXPECT_EQ(Slurp(o), "<b>\n<e>\n") << o;
  }
}

// --output takes what a shell redirection takes: devices, links, FIFOs;
// a directory is refused, and rows that cannot be written fail the command.
TEST_F(SkivCommand, OutputAcceptsWhatARedirectionAccepts) {
  const std::string q = " 'SELECT ?s WHERE { ?s <city> <rome> }'";
  const std::string rows = "<b>\n<e>\n";
  ToolRun r = Tool(Quote(store) + " --output /dev/null" + q);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = Tool(Quote(store) + " --output /dev/stdout" + q);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, rows);
  // A standard output that is a pipe is no file of any store.
  const std::string piped = dir.file("piped.txt");
  const int rc = std::system((std::string("'") + TVR_TOOL_PATH + "' skiv " + Quote(store) + q +
                              " | cat >" + Quote(piped)).c_str());
  // A pipeline's exit status is that of its last command, here cat, so it is the rows in the copy
  // that show that the tool worked.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
  EXPECT_EQ(Slurp(piped), rows);

  const std::string target = dir.file("target.txt"), link = dir.file("link.txt");
  // The old text is 26 bytes and the new rows are 8, so an output that was not cut first would
  // leave a tail behind.
  std::ofstream(target) << "old text that is replaced\n";
  std::filesystem::create_symlink(target, link);
  r = Tool(Quote(store) + " --output " + Quote(link) + q);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(target), rows);

  const std::string fifo = dir.file("rows.fifo"), copy = dir.file("copy.txt");
  ASSERT_EQ(std::system(("mkfifo " + Quote(fifo)).c_str()), 0);
  r = Tool(Quote(store) + " --output " + Quote(fifo) + q, "timeout 20 cat " + Quote(fifo) + " >" + Quote(copy) + " & ");
  EXPECT_EQ(r.status, 0) << r.err;
  // The reader may still be writing its copy when the command has ended.
  for (int i = 0; i < 100 && Slurp(copy) != rows; ++i) std::system("sleep 0.05");
  EXPECT_EQ(Slurp(copy), rows);

  r = Tool(Quote(store) + " --output " + Quote(dir.path()) + q);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "** cannot open output file " + dir.path() + "\n");
  // /dev/full opens normally and fails writes for lack of space, so the error comes from writing
  // and not from opening. The case is skipped where the system has no such device.
  if (std::filesystem::exists("/dev/full")) {
    r = Tool(Quote(store) + " --output /dev/full" + q);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "** cannot write output file /dev/full\n");
  }
}

TEST_F(SkivCommand, SpatialIndexStatements) {
  ToolRun r = Query("CREATE SPATIAL INDEX <box> (<minx> <miny> <minz>) (<maxx> <maxy> <maxz>)");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("indexing#0:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("index:box"), std::string::npos) << r.err;
  // Another process runs this query, so it finds the index only if CREATE left it in the store. b
  // at 50 is outside 0 .. 10.
  r = Query("SELECT ?e WHERE { WITH SPATIAL INDEX <box> INSIDE(0 .. 10) => ?e . }");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<a>\n");
  r = Query("UPDATE SPATIAL INDEX <box> (<minx> <miny> <minz>) (<maxx> <maxy> <maxz>)");
  EXPECT_EQ(r.status, 0) << r.err;
}

// A SELECT opens the store read-only: querying it leaves every byte of its
// files as it was (the text log aside), on both matrix kinds, also for
// predicates that hold nothing and when the files cannot be written.
TEST_F(SkivCommand, SelectsLeaveTheStoreFilesAsTheyWere) {
  const std::string nt = dir.file("many.nt");
  {
    std::ofstream f(nt);
    // With 37 subjects and 331 objects no pair repeats within 400 lines, so all triples differ and
    // the full count below is 400. The first 320 lines use p0 and the rest spread over 23
    // predicates, which gives one large predicate and many small ones.
    for (int i = 0; i < 400; ++i)
      f << "<s" << i % 37 << "> <p" << (i < 320 ? 0 : i % 23) << "> <o" << i % 331 << "> .\n";
  }
  for (const char* btree : {"", "1"}) {
    SCOPED_TRACE(std::string("TVR_USE_BTREE=") + btree);
    const std::string folder = dir.file(*btree ? "btree" : "amtree");
    std::filesystem::create_directories(folder);
    const std::string db = folder + "/g.db";
    const std::string env = *btree ? "TVR_USE_BTREE=1 " : "";
    // The variable is set for the import alone. The queries below are not given it, so they must
    // go by what the store holds.
    ASSERT_EQ(std::system((env + "'" + TVR_TOOL_PATH + "' import " + Quote(db) + " " + Quote(nt) + " >/dev/null 2>&1").c_str()), 0);
    auto bytes = [&] {
      std::map<std::string, std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() != ".log") out[e.path().filename().string()] = Slurp(e.path().string());
      return out;
    };
    const auto before = bytes();
    // Write permission is taken away after the snapshot, so a SELECT that opened one of these
    // files for writing would be refused. The superuser is not bound by permissions, but the byte
    // comparison below still applies.
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() != ".log")
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                                   std::filesystem::perms::others_write,
                                     std::filesystem::perm_options::remove);
    // The rows follow from the line number i. i = 330 gives s34 (330 % 37), p8 (330 % 23) and
    // o330; i = 42 gives s5 and o42 with p0. The last case takes p0 from i = 1 (s1, o1) and finds
    // i = 38, which is s1 again with o38; i = 369 also has o38, but with p1.
    struct Case {
      const char* text;
      const char* out;
    } cases[] = {
        {"SELECT ?p ?o WHERE { <s5> ?p ?o } LIMIT 1", "<p0> <o5>\n"},
        {"SELECT ?s ?p WHERE { ?s ?p <o330> }", "<s34> <p8>\n"},
        {"SELECT ?s WHERE { ?s <p0> <o42> }", "<s5>\n"},
        {"SELECT ?s WHERE { ?s <nothing> ?o }", ""},
        {"SELECT ?s WHERE { <s1> ?p <o1> . ?s ?p <o38> }", "<s1>\n"},
    };
    for (const Case& c : cases) {
      ToolRun r = Tool(Quote(db) + " " + Quote(c.text));
      EXPECT_EQ(r.status, 0) << c.text << "\n" << r.err;
      EXPECT_EQ(r.out, c.out) << c.text;
    }
    ToolRun r = Tool("--count " + Quote(db) + " " + Quote("SELECT ?s ?p ?o WHERE { ?s ?p ?o }"));
    EXPECT_EQ(r.out, "400 record(s) found\n") << r.err;
    // EXPECT_TRUE keeps the file contents out of the failure text, where EXPECT_EQ would print
    // them.
    EXPECT_TRUE(bytes() == before) << "a query changed the store files";
  }
}

// A typed dictionary is read when a query first needs it: one that cannot be
// read fails the query that reaches it (its terms would be missing from the
// rows) and leaves the others as they were.
TEST_F(SkivCommand, ATypedDictionaryThatCannotBeReadFailsTheQueriesThatReachIt) {
  uuid master;
  {
    IGraph* g = IGraph::CreatePersistentLayer(store.c_str(), GenericSettings::ReadWrite);
    ASSERT_NE(g, nullptr);
    dictionaries::Dictionaries* d = g->GetDictionaries();
    const uint32_t t_map = d->TypeMap(6, false);
    ASSERT_NE(t_map, 0u);
    master = d->GetEntry(t_map)->id();
    g->Release();
  }
  // An ASSERT inside the helper only leaves the helper, so the macro stops this test as well when
  // the damage could not be done.
  ASSERT_NO_FATAL_FAILURE(tvr::testing::DamageDictionaryMaster(store, master));
  ToolRun fine = Query("SELECT ?s WHERE { ?s <city> <paris> }");
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_EQ(fine.out, "<a>\n<c>\n");
  // ?x takes values of type 6, so their dictionary is needed to print the rows. Status 1 keeps a
  // caller from taking a short answer for a full one.
  ToolRun reached = Query("SELECT ?s ?x WHERE { ?s <minx> ?x }");
  EXPECT_EQ(reached.status, 1);
  EXPECT_NE(reached.err.find("!! cannot bind typed dictionary"), std::string::npos) << reached.err;
  EXPECT_NE(reached.err.find("cannot be read: the answer is incomplete"), std::string::npos) << reached.err;
}

}  // namespace
