// The debugger's graph commands (amlist, amstat, amusage, amdump, amgrid)
// on a small graph store opened read-only, with AM-tree and with B-tree
// matrices, their usage errors, and a store that holds no graph.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/graph_support.h"
#include "support/media_support.h"
#include "tvr/debug.h"
#include "tvr/igraph.h"
#include "tvr/settings.h"
#include "tvr/store/debug.h"
#include "tvr/store/store.h"

namespace tvr::testing {
namespace {

// Runs debugger command lines against a small stored graph and compares the exact text and result
// code they give. The MatrixDebug fixture writes the graph, notes the identifier pairs and blocks
// of one predicate as expected values, and releases the graph before a test opens the file. Each
// test then creates a Console, whose Run returns just the output of one command. Files written by
// amdump and amgrid are read back with ReadText, as is the console's own output file.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A debugger session on a store, its console output in a file.
class Console {
 public:
  // Mode w+ empties the output file, so each session starts at offset 0. m_file is declared before
  // m_state and is therefore open when the report is attached to it.
  Console(const std::string& store, const std::string& out) : m_out(out), m_file(std::fopen(out.c_str(), "w+")) {
    m_state.m_report = Report(m_file);
    EXPECT_TRUE(m_state.Load(store.c_str()));
  }
  ~Console() {
    // The store is let go while the report's file is still open; m_state itself is destroyed only
    // after this body has closed that file.
    m_state.m_store = store::Store();
    std::fclose(m_file);
  }
  // Runs one line; its result code, and the text it wrote in `text`.
  uint32_t Run(const std::string& line, std::string& text) {
    std::fflush(m_file);
    // The file only grows, so the offset before the command marks where its output starts: with 40
    // bytes already written, the text begins at byte 40. ReadText opens the file separately, so
    // the second flush is needed for it to see the new output.
    const long at = std::ftell(m_file);
    const uint32_t rc = m_state.Execute(line.c_str());
    std::fflush(m_file);
    text = ReadText(m_out).substr(static_cast<size_t>(at));
    return rc;
  }

 private:
  std::string m_out;
  std::FILE* m_file;
  store::DebugState m_state;
};

class MatrixDebug : public ::testing::Test {
 protected:
  void SetUp() override { Make(false); }

  // btree: the store is made by "import" in a process where TVR_USE_BTREE is
  // set (the variable is read once per process), so its matrices are
  // B-tree matrices.
  void Make(bool btree) {
    debug::SetDebugMode(0);
    store = dir.file("g.db");
    if (btree) {
      const std::string nt = dir.file("g.nt");
      std::ofstream(nt) << "<http://s/1> <http://x/alpha> <http://o/1> .\n<http://s/2> <http://x/alpha> <http://o/2> .\n"
                           "<http://s/1> <http://x/alpha> \"lit\" .\n<http://s/3> <http://x/beta> <http://o/1> .\n";
      const std::string cmd = std::string("TVR_USE_BTREE=1 '") + TVR_TOOL_PATH + "' import '" + store + "' '" + nt +
                              "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    IGraph* g = IGraph::CreatePersistentLayer(store.c_str(), GenericSettings::DirectWrite);
    ASSERT_NE(g, nullptr);
    // Predicate 1 holds IRI and literal objects (two typed dictionaries, so
    // two identifier blocks), 2 one triple, 3 none.
    if (!btree) {
      Add(g, "http://s/1", "http://x/alpha", U("http://o/1"));
      Add(g, "http://s/2", "http://x/alpha", U("http://o/2"));
      Add(g, "http://s/1", "http://x/alpha", L("lit"));
      Add(g, "http://s/3", "http://x/beta", U("http://o/1"));
    }
    uint64_t id = 0;
    g->Reserve(1, U("http://x/gamma").GetBlob(), id);
    // The pairs amdump should write for alpha.
    uint64_t alpha = 0;
    g->Locate(1, U("http://x/alpha").GetBlob(), alpha);
    struct Pairs final : IFindCallback {
      std::set<std::string> lines;
      std::set<std::pair<uint64_t, uint64_t>> blocks;
      bool OnTriple(const uint64_t spo[3], void*) override {
        lines.insert(std::to_string(spo[0]) + ", " + std::to_string(spo[2]));
        blocks.insert({spo[0] >> 16, spo[2] >> 16});
        return true;
      }
    } pairs;
    g->Find(Pattern{0, alpha, 0}, &pairs);
    alphaPairs = pairs.lines;
    alphaBlocks = pairs.blocks.size();
    g->Transaction(COMMIT_STORE);
    g->Steady();
    g->Release();
  }

  static void Add(IGraph* g, const char* s, const char* p, const Node& o) {
    EmplaceContext ctx;
    ctx.term[0] = U(s).GetBlob();
    ctx.term[1] = U(p).GetBlob();
    ctx.term[2] = o.GetBlob();
    // SetUp calls Find with no Steady in between, so the triple must be visible once this returns.
    // A failed assertion leaves only Add, not SetUp.
    ASSERT_TRUE(g->Add_async(ctx));
  }

  ScratchDir dir;
  std::string store;
  std::set<std::string> alphaPairs;
  size_t alphaBlocks = 0;
};

// Every command on both matrix kinds (B-tree matrices live in B-tree data
// spaces, which a lookup of data spaces alone never finds).
class MatrixKinds : public MatrixDebug, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Make(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Both, MatrixKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "BTree" : "AMtree"; });

TEST_P(MatrixKinds, AmlistWithAndWithoutPattern) {
  Console c(store, dir.file("console.txt"));
  std::string t;
  EXPECT_EQ(c.Run("amlist", t), store::Ok);
  EXPECT_EQ(t, "1-><http://x/alpha>\n2-><http://x/beta>\n3-><http://x/gamma>\n");
  EXPECT_EQ(c.Run("amlist b", t), store::Ok);
  EXPECT_EQ(t, "pattern:{b}#1\n2-><http://x/beta>\n");
  EXPECT_EQ(c.Run("amlist http://x/gamma", t), store::Ok);
  EXPECT_EQ(t, "pattern:{http://x/gamma}#14\n3-><http://x/gamma>\n");
  EXPECT_EQ(c.Run("amlist http://x/gammas", t), store::Ok);
  EXPECT_EQ(t, "pattern:{http://x/gammas}#15\n");
  EXPECT_EQ(c.Run("amlist a b", t), store::Ok);
  EXPECT_EQ(t, "");
}

TEST_P(MatrixKinds, AmstatAndAmusage) {
  Console c(store, dir.file("console.txt"));
  std::string t;
  EXPECT_EQ(c.Run("amstat http://x/nothing http://x/beta http://x/gamma", t), store::Ok);
  EXPECT_EQ(t.rfind("<http://x/beta> dataspace id ", 0), 0u) << t;
  EXPECT_NE(t.find(", inode "), std::string::npos) << t;
  // gamma has no matrix in the store, and none is made for it.
  EXPECT_NE(t.find("<http://x/gamma> associated adjacency matrix not found\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("nothing"), std::string::npos) << t;
  EXPECT_EQ(c.Run("amusage", t), store::Ok);
  EXPECT_NE(t.find("  [AM-trees] 0 bound predicate tables over 3 (0%)\n"), std::string::npos) << t;
  EXPECT_EQ(c.Run("amusage 1 2", t), store::Ok);
  EXPECT_EQ(t, "");
}

TEST_P(MatrixKinds, AmdumpWritesThePairs) {
  Console c(store, dir.file("console.txt"));
  std::string t;
  EXPECT_EQ(c.Run("amdump http://x/alpha", t), store::Failed);
  EXPECT_EQ(t.rfind("usage : amdump predicate ... csv\ncommand failed: ", 0), 0u) << t;

  const std::string csv = dir.file("alpha.csv");
  EXPECT_EQ(c.Run("amdump http://x/nothing http://x/alpha " + csv, t), store::Ok);
  // The words are looked up as terms of type 0 and printed so.
  EXPECT_EQ(t.rfind("predicate \"http://x/alpha\"", 0), 0u) << t;
  EXPECT_EQ(t.substr(t.size() - 6), " is 1\n") << t;
  std::set<std::string> lines;
  std::istringstream in(ReadText(csv));
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines, alphaPairs);
  EXPECT_EQ(c.Run("amdump http://x/alpha " + dir.file("no/such/dir.csv"), t), store::Failed);
}

TEST_P(MatrixKinds, AmgridWritesOneBlockPerPredicate) {
  Console c(store, dir.file("console.txt"));
  std::string t;
  EXPECT_EQ(c.Run("amgrid", t), store::Failed);
  EXPECT_EQ(t.rfind("usage : amcell nt\n", 0), 0u) << t;

  const std::string ttl = dir.file("grid.ttl");
  EXPECT_EQ(c.Run("amgrid " + ttl, t), store::Ok);
  EXPECT_EQ(t, "predicate <http://x/alpha> is 1#3 cells:" + std::to_string(alphaBlocks) + " avg:" +
                   std::to_string(3 / alphaBlocks) + "\npredicate <http://x/beta> is 2#1 cells:1 avg:1\n"
                   "predicate <http://x/gamma> is 3#0 cells:0 avg:0\n");
  const std::string grid = ReadText(ttl);
  EXPECT_EQ(grid.rfind(std::string("@prefix amtree <") + TVR_VOCABULARY_BASE + "amtree#>\n<http://x/alpha> amtree:count 3;\n", 0),
            0u)
      << grid;
  EXPECT_NE(grid.find("<http://x/beta> amtree:count 1;\n amtree:grid_cell \"0x0\";\n amtree:grid_count 1;\n"
                      " amtree:total_grid_count 1.\n"),
            std::string::npos)
      << grid;
  const std::string last = "<http://x/gamma> amtree:count 0;\n amtree:total_grid_count 0.\n";
  EXPECT_EQ(grid.substr(grid.size() - last.size()), last) << grid;
}

TEST_F(MatrixDebug, StoreWithoutAGraphIsRefusedAndLeftAsItWas) {
  const std::string bare = dir.file("bare.db");
  ASSERT_EQ(std::system((std::string("'") + TVR_TOOL_PATH + "' format '" + bare + "' 4Mi >/dev/null 2>&1").c_str()), 0);
  const std::vector<uint8_t> before = ReadWholeFile(bare);
  {
    Console c(bare, dir.file("console.txt"));
    std::string t;
    for (const char* cmd : {"amlist", "amusage", "amgrid " /* file */, "amstat http://x/a"}) {
      std::string line = cmd;
      // The trailing space marks the command that needs a file name; without one, amgrid would
      // answer with its usage text, not the refusal expected here.
      if (line == "amgrid ") line += dir.file("bare.ttl");
      EXPECT_EQ(c.Run(line, t), store::Failed) << cmd;
      EXPECT_EQ(t.rfind("** not a graph store: ", 0), 0u) << cmd << ": " << t;
    }
  }
  // The Console's scope has ended, so this also covers anything closing the store might have
  // written.
  EXPECT_EQ(ReadWholeFile(bare), before);
}

}  // namespace
}  // namespace tvr::testing
