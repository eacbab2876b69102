// The graph handle over volatile and persistent graphs: adds, finds by each
// pattern shape, the status codes, collections, copies and the process-wide
// graph.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/graph_support.h"
#include "support/store_fixture.h"
#include "tvr/bootstrap.h"
#include "tvr/graph.h"
#include "tvr/report.h"

namespace tvr::testing {
namespace {

// Runs the graph handle through adds, finds, deletes and reference handling, mostly on a
// persistent graph that each fixture test opens anew at path_. Tests that check what the store
// kept drop the handle with Steal(nullptr) and open the same path again, so the second open reads
// only what was committed. The tests outside the fixture use volatile graphs or the process-wide
// one, and the platform directory test starts its two child tests through RunSelf and judges them
// by exit status.
class GraphHandle : public StoreDir {
 protected:
  void SetUp() override {
    StoreDir::SetUp();
    // A fatal failure here keeps the test body from running, so the tests may use g without
    // checking it.
    ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
  }
  // The graph closes (and commits) before its folder goes.
  void TearDown() override {
    g.Steal(nullptr);
    StoreDir::TearDown();
  }
  Graph g;
};

TEST_F(GraphHandle, AddTwiceGivesFalseAndSizeCountsOnce) {
  const Triple t = T(U("s"), U("p"), U("o"));
  EXPECT_TRUE(g.Add(t));
  EXPECT_FALSE(g.Add(t));
  EXPECT_EQ(g.Size(), 1u);
  EXPECT_TRUE(g.Contains(t));
  EXPECT_TRUE(g.Emplace(U("s"), U("p"), L("o")));  // another object kind
  EXPECT_FALSE(g.Emplace(U("s"), U("p"), L("o")));
  EXPECT_EQ(g.Size(), 2u);
}

// The three bits of shape choose the bound positions: 4 the subject, 2 the predicate, 1 the
// object. Shape 5 asks for s2, any predicate, o2, and expects two rows, p0 and p2.
TEST_F(GraphHandle, FindEveryPatternShape) {
  std::set<std::string> all;
  for (int s = 0; s < 4; ++s)
    for (int p = 0; p < 3; ++p)
      for (int o = 0; o < 4; ++o) {
        // Only even sums are stored, 24 of the 48 combinations, so a find that ignored a bound
        // term or invented a row would differ from the expected set.
        if ((s + p + o) % 2) continue;
        Triple t = T(U("s" + std::to_string(s)), U("p" + std::to_string(p)), L("o" + std::to_string(o)));
        ASSERT_TRUE(g.Add(t));
        all.insert(t.ToString());
      }
  EXPECT_EQ(g.Size(), all.size());
  for (int shape = 0; shape < 8; ++shape) {
    const Node s = (shape & 4) ? U("s2") : V("s");
    const Node p = (shape & 2) ? U("p0") : V("p");
    const Node o = (shape & 1) ? L("o2") : V("o");
    std::set<std::string> want;
    for (const std::string& t : all) {
      // The expected rows are picked by text, independently of the graph's own matching. This
      // relies on ToString writing subject, predicate and object in that order with single spaces
      // between.
      if ((shape & 4) && t.rfind("s2 ", 0) != 0) continue;
      if ((shape & 2) && t.find(" p0 ") == std::string::npos) continue;
      if ((shape & 1) && t.substr(t.size() - 3) != " o2") continue;
      want.insert(t);
    }
    TripleCollection rows;
    const bool found = g.Find(T(s, p, o), rows);
    EXPECT_EQ(found, !want.empty()) << shape;
    std::set<std::string> got;
    Triple t;
    while (rows.Next(t)) got.insert(t.ToString());
    // A collection read to its end keeps answering false however often it is asked.
    EXPECT_FALSE(rows.Next(t));
    EXPECT_FALSE(rows.Next(t));
    EXPECT_EQ(got, want) << "shape " << shape;
  }
}

TEST_F(GraphHandle, FindFirstAndFindUniqueCodes) {
  Triple out;
  EXPECT_EQ(g.FindFirst(T(U("nobody"), V("p"), V("o")), out), GRAPH_E_NOT_FOUND);
  ASSERT_TRUE(g.Add(T(U("a"), U("p"), U("x"))));
  ASSERT_TRUE(g.Add(T(U("a"), U("p"), U("y"))));
  ASSERT_TRUE(g.Add(T(U("b"), U("p"), U("x"))));
  EXPECT_EQ(g.FindFirst(T(U("a"), V("p"), V("o")), out), GRAPH_S_FOUND);
  EXPECT_EQ(out.subject, U("a"));
  // Filled beforehand so that a write to the output on the more-than-one path would show.
  Triple untouched = T(U("keep"), U("keep"), U("keep"));
  EXPECT_EQ(g.FindUnique(T(U("a"), V("p"), V("o")), untouched), GRAPH_E_MORE_THAN_ONE);
  EXPECT_EQ(untouched.subject, U("keep"));
  EXPECT_EQ(g.FindUnique(T(U("b"), V("p"), V("o")), out), GRAPH_S_FOUND);
  EXPECT_EQ(out.object, U("x"));
  // All three terms are known to the graph, but never together in one triple: not found does not
  // require an unknown term.
  EXPECT_EQ(g.FindUnique(T(U("b"), U("p"), U("y")), out), GRAPH_E_NOT_FOUND);
  Graph empty;
  EXPECT_EQ(empty.FindFirst(T(U("a"), V("p"), V("o")), out), GRAPH_E_NO_GRAPH);
  EXPECT_EQ(empty.FindUnique(T(U("a"), V("p"), V("o")), out), GRAPH_E_NO_GRAPH);
}

TEST_F(GraphHandle, FindOfUnknownTermKeepsThePreviousResult) {
  ASSERT_TRUE(g.Add(T(U("a"), U("p"), U("x"))));
  TripleCollection rows;
  ASSERT_TRUE(g.Find(T(V("s"), V("p"), V("o")), rows));
  // False does not imply that rows is empty: with a term the graph has never seen, the collection
  // is left alone, so callers must go by the return value.
  EXPECT_FALSE(g.Find(T(U("unknown"), V("p"), V("o")), rows));
  Triple t;
  ASSERT_TRUE(rows.Next(t));  // still the earlier result
  EXPECT_EQ(t.subject, U("a"));
  // A bound term that exists but matches nothing empties the collection.
  ASSERT_TRUE(g.Add(T(U("b"), U("q"), U("y"))));
  EXPECT_FALSE(g.Find(T(U("b"), U("p"), V("o")), rows));
  EXPECT_TRUE(rows.IsNull());
}

TEST_F(GraphHandle, CollectionOutlivesGraphAndCopiesBalance) {
  ASSERT_TRUE(g.Add(T(U("a"), U("p"), U("x"))));
  TripleCollection rows;
  ASSERT_TRUE(g.Find(T(V("s"), V("p"), V("o")), rows));
  {
    // Three handles share one graph inside this block. If copying or assigning missed a reference,
    // the two destructors would close the graph under g.
    Graph copy(g);
    Graph other;
    other = copy;
    EXPECT_EQ(other.Size(), 1u);
  }
  EXPECT_EQ(g.Size(), 1u);
  g.Steal(nullptr);  // the graph closes
  TripleCollection copy = rows;
  Triple t;
  ASSERT_TRUE(copy.Next(t));
  EXPECT_EQ(t.object, U("x"));
}

TEST_F(GraphHandle, StealOfTheHeldGraphKeepsOneReference) {
  const Triple t = T(U("a"), U("p"), U("x"));
  ASSERT_TRUE(g.Add(t));
  IGraph* graph = g.GetLetter();
  // Steal takes over a reference instead of adding one, so the caller needs one to give away, even
  // for the graph already held.
  graph->AddRef();  // the reference handed over
  g.Steal(graph);
  // The count goes from 1 to 2 with the AddRef above, back to 1 when Steal drops the old
  // reference, and to 2 here. A leaked reference would give 3.
  EXPECT_EQ(graph->AddRef(), 2u);  // the handle's and this one
  graph->Release();
  // The last release commits and lets go of the store: it opens again.
  g.Steal(nullptr);
  ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
  EXPECT_TRUE(g.Contains(t));
}

TEST_F(GraphHandle, DeleteAndReopenCount) {
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(g.Add(T(U("s" + std::to_string(i % 17)), U("p" + std::to_string(i % 3)), L(std::to_string(i)))));
  // Variables make this delete a whole subject: s1 has the 18 values of i with i % 17 == 1, spread
  // over all three predicates, which leaves 282 triples.
  EXPECT_TRUE(g.Delete(T(U("s1"), V("p"), V("o"))));
  EXPECT_FALSE(g.Delete(T(U("not-there"), V("p"), V("o"))));
  const uint64_t size = g.Size();
  g.Commit();
  // Waits for the commit to finish before the handle is dropped.
  g.GetLetter()->Steady();
  g.Steal(nullptr);
  ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
  EXPECT_EQ(g.Size(), size);
  TripleCollection rows;
  ASSERT_TRUE(g.Find(T(V("s"), V("p"), V("o")), rows));
  uint64_t n = 0;
  Triple t;
  while (rows.Next(t)) {
    ++n;
    EXPECT_NE(t.subject, U("s1"));
  }
  EXPECT_EQ(n, size);
}

TEST_F(GraphHandle, StatisticsLevelZeroIsOneLine) {
  ASSERT_TRUE(g.Add(T(U("a"), U("p"), U("x"))));
  StringBuilder out;
  g.GetLetter()->Statistics(out, 0);
  // Subjects and objects are counted together, so a and x make 2.
  EXPECT_EQ(out.str(), "[graph statistics] 2 subjects/objects, 1 predicates, 1 triples\n");
  StringBuilder full;
  g.GetLetter()->Statistics(full, 2);
  EXPECT_NE(full.str().find("[dictionary] "), std::string::npos);
}

TEST_F(GraphHandle, AsynchronousAddsAreCountedAfterSteady) {
  IGraph* graph = g.GetLetter();
  for (int i = 0; i < 1000; ++i) {
    EmplaceContext ctx;
    ctx.flags = EMPLACE_ASYNCHRONOUS;
    ctx.term[0] = U("s" + std::to_string(i % 50)).GetBlob();
    ctx.term[1] = U("p" + std::to_string(i % 7)).GetBlob();
    ctx.term[2] = L("o" + std::to_string(i)).GetBlob();
    ASSERT_TRUE(graph->Add_async(ctx));
    // An add consumes the terms it is given, so the context is built afresh for each triple.
    EXPECT_TRUE(ctx.term[0].empty() && ctx.term[2].empty());  // moved into the queue item
  }
  graph->Steady();
  EXPECT_EQ(g.Size(), 1000u);
  EXPECT_TRUE(g.Contains(T(U("s3"), U("p3"), L("o3"))));
}

TEST(GraphTransactions, InvalidOperationEndsTheProcess) {
  Graph g;
  g.CreateVolatile();
  ASSERT_FALSE(g.IsNull());
  // The death test runs the call in a child process, so the abort does not end this one.
  EXPECT_DEATH(g.GetLetter()->Transaction(7), "assertion failed");
}

TEST(GraphProcessWide, StopEventReleasesTheGraph) {
  Graph& first = Graph::GetTavrel();
  ASSERT_FALSE(first.IsNull());
  ASSERT_TRUE(first.Add(T(U("a"), U("p"), U("x"))));
  EXPECT_EQ(&Graph::GetTavrel(), &first);
  bootstrap::Entry::Notify(bootstrap::EVENT_STOP);
  // The caller's reference stays valid after the stop, but the handle behind it is empty.
  EXPECT_TRUE(first.IsNull());
  Graph& again = Graph::GetTavrel();
  ASSERT_FALSE(again.IsNull());
  // The next request makes a new graph, without the triple added before the stop.
  EXPECT_EQ(again.Size(), 0u);
  // The queues start again on demand after the stop.
  EmplaceContext ctx;
  ctx.flags = EMPLACE_ASYNCHRONOUS;
  ctx.term[0] = U("s").GetBlob();
  ctx.term[1] = U("p").GetBlob();
  ctx.term[2] = U("o").GetBlob();
  ASSERT_TRUE(again.GetLetter()->Add_async(ctx));
  again.GetLetter()->Steady();
  EXPECT_EQ(again.Size(), 1u);
}

std::filesystem::path PlatformDir() {
  // Meant for the child tests: their parent's process id is the one the parent put in the folder
  // name, so this holds only while RunSelf's child is a direct one.
  return std::filesystem::temp_directory_path() / ("tvr_platform_" + std::to_string(getppid()));
}

// In a child: without the platform directory no file is made.
TEST(GraphFactoriesChild, VolatileMakesNoFile) {
  TVR_CHILD_ONLY();
  // Makes the folder the working directory too, so a file created under a relative path would also
  // be noticed.
  std::filesystem::current_path(PlatformDir());
  Graph g;
  g.CreateVolatile();
  ASSERT_FALSE(g.IsNull());
  ASSERT_TRUE(g.Add(T(U("a"), U("p"), U("x"))));
  g.Steal(nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(PlatformDir()));
}

// In a child: with it, each call makes a new Tavrel.<uuid>.swp there.
TEST(GraphFactoriesChild, PlatformDirectoryMakesSwapFiles) {
  TVR_CHILD_ONLY();
  Graph a, b;
  a.CreateVolatile();
  b.CreateVolatile();
  ASSERT_FALSE(a.IsNull());
  ASSERT_FALSE(b.IsNull());
  ASSERT_TRUE(a.Add(T(U("a"), U("p"), U("x"))));
  int swp = 0;
  for (auto& e : std::filesystem::directory_iterator(PlatformDir())) {
    const std::string name = e.path().filename().string();
    // The prefix and suffix take 11 characters together, so a longer name has something between
    // them.
    if (name.rfind("Tavrel.", 0) == 0 && name.size() > 11 && name.substr(name.size() - 4) == ".swp") ++swp;
  }
  EXPECT_EQ(swp, 2);
}

TEST(GraphFactories, PlatformDirectoryDecidesWhereVolatileGraphsGo) {
  const auto dir = std::filesystem::temp_directory_path() / ("tvr_platform_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // This child goes first because it expects an empty folder, and the next one creates files
  // there.
  EXPECT_EQ(RunSelf("GraphFactoriesChild.VolatileMakesNoFile", {{"tVR_RDF_PLATFORM_DB", ""}}), 0);
  EXPECT_EQ(RunSelf("GraphFactoriesChild.PlatformDirectoryMakesSwapFiles", {{"tVR_RDF_PLATFORM_DB", dir.string()}}), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tvr::testing
