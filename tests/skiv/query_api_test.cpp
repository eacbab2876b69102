// The compiled-query interface: compile once, bind parameters, execute and
// feed rows, and the spatial rule with its index statements.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/graph_support.h"
#include "support/store_fixture.h"
#include "support/term_graph.h"
#include "support/query_support.h"
#include "tvr/datatypes.h"
#include "tvr/graph.h"
#include "tvr/settings.h"
#include "tvr/skiv.h"

using namespace tvr;
using namespace tvr::testing;

namespace {

struct Collect : skiv::IFeeder {
  bool Feed(unsigned int count, const Blob* row) override {
    std::vector<std::string> r;
    for (unsigned i = 0; i < count; ++i) {
      skiv::BlobExtractor x(row, i);
      r.push_back(std::string(reinterpret_cast<const char*>(x.data), x.size) + "/" + std::to_string(x.type));
    }
    rows.push_back(r);
    return calls++ + 1 < stopAfter;
  }
  std::vector<std::vector<std::string>> rows;
  unsigned calls = 0;
  unsigned stopAfter = ~0u;
};

class QueryApi : public ::testing::Test {
 protected:
  void SetUp() override {
    g = SR<TermGraph>::adopt(TermGraph::New());
    g->AddTerms("<a>", "<p>", "<b>");
    g->AddTerms("<a>", "<p>", "\"text\"");
    g->AddTerms("<b>", "<p>", "<c>");
  }
  SR<TermGraph> g;
};

TEST_F(QueryApi, CompileOnceBindExecute) {
  SR<skiv::ISkiv> q = skiv::ISkiv::New();
  EXPECT_FALSE(q->Bind("?s", Blob("a", TYPE_URI)));  // not compiled yet
  ASSERT_TRUE(q->Compile("SELECT ?o WHERE { ?s <p> ?o }"));
  EXPECT_FALSE(q->Compile("SELECT ?s WHERE { ?s <p> ?o }"));
  EXPECT_FALSE(q->Bind("?nosuch", Blob("a", TYPE_URI)));
  // "?s", "$s" and "s" name the same variable; binding again replaces.
  for (const char* name : {"?s", "$s", "s"}) {
    ASSERT_TRUE(q->Bind(name, Blob(name[0] == 's' ? "b" : "a", TYPE_URI))) << name;
  }
  Collect c;
  EXPECT_TRUE(q->Execute(g.get(), c));
  EXPECT_EQ(c.rows, (std::vector<std::vector<std::string>>{{"c/1"}}));
  // A value the graph does not hold finds nothing.
  ASSERT_TRUE(q->Bind("s", Blob("zz", TYPE_URI)));
  Collect none;
  EXPECT_TRUE(q->Execute(g.get(), none));
  EXPECT_TRUE(none.rows.empty());
}

TEST_F(QueryApi, ColumnsWithoutValueAndUnboundVariables) {
  SR<skiv::ISkiv> q = skiv::ISkiv::New();
  ASSERT_TRUE(q->Compile("SELECT ?o (1 / 0) ?k WHERE { <b> <p> ?o OPTIONAL { ?o <p> ?k } }"));
  Collect c;
  ASSERT_TRUE(q->Execute(g.get(), c));
  // No value: "*" of type 7; an unbound variable: its name as text (type 6).
  EXPECT_EQ(c.rows, (std::vector<std::vector<std::string>>{{"c/1", "*/7", "k/6"}}));
  // Rows wider than the feeder's own room for values.
  SR<skiv::ISkiv> wide = skiv::ISkiv::New();
  ASSERT_TRUE(wide->Compile("SELECT ?s ?s ?s ?s ?s ?s ?s ?s ?s (1 / 0) ?s WHERE { ?s <p> <c> }"));
  Collect w;
  ASSERT_TRUE(wide->Execute(g.get(), w));
  std::vector<std::string> want(11, "b/1");
  want[9] = "*/7";
  EXPECT_EQ(w.rows, (std::vector<std::vector<std::string>>{want}));
}

TEST_F(QueryApi, FeederStopsTheRun) {
  SR<skiv::ISkiv> q = skiv::ISkiv::New();
  ASSERT_TRUE(q->Compile("SELECT ?o WHERE { ?s <p> ?o }"));
  Collect c;
  c.stopAfter = 1;
  EXPECT_TRUE(q->Execute(g.get(), c));
  EXPECT_EQ(c.rows.size(), 1u);
}

TEST_F(QueryApi, FailuresReturnFalseWithoutFeeding) {
  Collect c;
  ::testing::internal::CaptureStderr();
  SR<skiv::ISkiv> bad = skiv::ISkiv::New();
  EXPECT_FALSE(bad->Compile("SELECT WHERE"));
  EXPECT_FALSE(bad->Execute(g.get(), c));
  EXPECT_FALSE(bad->Bind("x", Blob("a", TYPE_URI)));
  SR<skiv::ISkiv> q = skiv::ISkiv::New();
  ASSERT_TRUE(q->Compile("SELECT ?x WHERE { ?s <p> ?o }"));
  EXPECT_FALSE(q->Execute(g.get(), c));  // ?x is solved nowhere
  EXPECT_FALSE(q->Execute(nullptr, c));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c.rows.empty());
  EXPECT_NE(err.find("** var x is not solved at any scope"), std::string::npos) << err;
  EXPECT_NE(err.find("** no graph to run the query against"), std::string::npos) << err;
}

// A compiled query keeps the identifiers of its constants across
// executions: after every change of the graph its rows must be those of the
// same text compiled afresh. Each step renumbers the terms the constants
// name, so an identifier kept too long names another term.
using Rows = std::vector<std::vector<std::string>>;

Rows Sorted(Rows rows) {
  std::sort(rows.begin(), rows.end());
  return rows;
}

Rows RowsOf(skiv::ISkiv& q, IGraph* graph) {
  Collect c;
  EXPECT_TRUE(q.Execute(graph, c));
  return Sorted(c.rows);
}

Rows FreshRows(const char* text, IGraph* graph) {
  SR<skiv::ISkiv> q = skiv::ISkiv::New();
  EXPECT_TRUE(q->Compile(text));
  return RowsOf(*q, graph);
}

const char* const kKeptQueries[] = {
    "SELECT ?s WHERE { ?s <p> <o> }",
    "SELECT ?o WHERE { <s1> <p> ?o }",
    "SELECT ?s ?y WHERE { ?s <p> <o> . ?s <q> ?y }",
    "SELECT ?s WHERE { ?s <q> <y1> OPTIONAL { ?s <p> <o> } }",
};

class KeptConstants : public StoreDir {
 protected:
  void SetUp() override {
    StoreDir::SetUp();
    ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
    for (const char* text : kKeptQueries) {
      kept.push_back(skiv::ISkiv::New());
      ASSERT_TRUE(kept.back()->Compile(text));
    }
  }
  void TearDown() override {
    g.Steal(nullptr);
    StoreDir::TearDown();
  }
  void Add(const char* s, const char* p, const char* o) { EXPECT_TRUE(g.Add(T(U(s), U(p), U(o)))); }
  // Every kept query answers as a fresh one, twice (the second run takes
  // what the first kept).
  void ExpectFresh(const std::string& step) {
    for (size_t i = 0; i < kept.size(); ++i) {
      const Rows want = FreshRows(kKeptQueries[i], g);
      EXPECT_EQ(RowsOf(*kept[i], g), want) << step << ": " << kKeptQueries[i];
      EXPECT_EQ(RowsOf(*kept[i], g), want) << step << " (again): " << kKeptQueries[i];
    }
  }
  Graph g;
  std::vector<SR<skiv::ISkiv>> kept;
};

TEST_F(KeptConstants, AnswersFollowAddsClearReopenAndAnotherGraph) {
  const std::pair<const char*, std::function<void()>> steps[] = {
      {"empty graph: no constant is held", [] {}},
      {"the constants' terms are added",
       [&] {
         Add("s1", "p", "o");
         Add("s1", "q", "y1");
         Add("s2", "p", "o");
       }},
      {"more terms, none renumbered", [&] { Add("s3", "q", "y1"); }},
      {"Clear, then other terms take the old identifiers",
       [&] {
         g.Clear();
         Add("o", "q", "s1");
         Add("y1", "p", "o");
       }},
      {"the constants' terms again, under new identifiers",
       [&] {
         Add("s2", "p", "o");
         Add("s2", "q", "y1");
       }},
      {"a committed graph reopened",
       [&] {
         g.Commit();
         g.Steal(nullptr);
         ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
       }},
      {"another graph (likely at the same address), its terms in another order",
       [&] {
         g.Steal(nullptr);
         ASSERT_TRUE(g.OpenPersistent((path_ + ".2").c_str()));
         Add("y1", "q", "s1");
         Add("s1", "p", "o");
         Add("o", "p", "s1");
       }},
  };
  for (const auto& [name, change] : steps) {
    change();
    ExpectFresh(name);
  }
}

// The store-rollback model rolls the dictionaries back with the store: the
// terms added since the last commit go, and later adds reuse their
// identifiers.
TEST(KeptConstantsChild, StoreRollbackDropsKeptIdentifiers) {
  TVR_CHILD_ONLY();
  ASSERT_EQ(GenericSettings::single().transaction_model, GenericSettings::MODEL_STORE_ROLLBACK);
  const auto dir = std::filesystem::temp_directory_path() / ("tvr_kept_rollback_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    Graph g;
    ASSERT_TRUE(g.OpenPersistent((dir / "g.db").string().c_str()));
    ASSERT_TRUE(g.Add(T(U("a"), U("p"), U("b"))));
    g.Commit();
    const char* text = "SELECT ?s WHERE { ?s <q> <y> }";
    SR<skiv::ISkiv> q = skiv::ISkiv::New();
    ASSERT_TRUE(q->Compile(text));
    ASSERT_TRUE(g.Add(T(U("x"), U("q"), U("y"))));
    EXPECT_EQ(RowsOf(*q, g), (Rows{{"x/1"}}));
    g.GetLetter()->Transaction(ABORT);
    EXPECT_EQ(RowsOf(*q, g), FreshRows(text, g));
    // The identifiers of <q>, <y> and <x> again, for other terms.
    ASSERT_TRUE(g.Add(T(U("w"), U("r"), U("z"))));
    EXPECT_EQ(RowsOf(*q, g), FreshRows(text, g));
    EXPECT_TRUE(RowsOf(*q, g).empty());
  }
  std::filesystem::remove_all(dir);
}

TEST(KeptConstantsRollback, StoreRollbackModel) {
  EXPECT_EQ(RunSelf("KeptConstantsChild.StoreRollbackDropsKeptIdentifiers", {{"tVR_transaction_model", "store-rollback"}}), 0);
}

// Readers run their own compiled queries while a writer clears the graph
// and adds the terms in a new order each round, so identifiers move under
// them. A row met during a change may be stale (a query is not isolated
// from a concurrent Clear), but an identifier kept then must not outlive
// it: once the writer stops, every reader answers as a fresh query.
TEST_F(KeptConstants, ConcurrentClearsLeaveNoStaleIdentifier) {
  const char* text = "SELECT ?s WHERE { ?s <p> <o> }";
  std::atomic<bool> done{false};
  constexpr int kReaders = 3;
  std::vector<Rows> last(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      SR<skiv::ISkiv> q = skiv::ISkiv::New();
      if (!q->Compile(text)) return;
      while (!done.load()) {
        Collect c;
        q->Execute(g, c);
      }
      last[r] = RowsOf(*q, g);
    });
  }
  for (int round = 0; round < 40; ++round) {
    g.Clear();
    if (round % 2) {
      Add("o", "q", "p");
      Add("bad", "q", "o");
    }
    Add("good", "p", "o");
    Add("bad", "o", "p");
  }
  done.store(true);
  for (auto& t : readers) t.join();
  const Rows want = FreshRows(text, g);
  EXPECT_EQ(want, (Rows{{"good/1"}}));
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(last[r], want) << "reader " << r;
  ExpectFresh("after the rounds");
}

// Six coordinate predicates; entities at x = 0, 5, 10, 20 (y = z = x).
class Spatial : public QueryApi {
 protected:
  void SetUp() override {
    QueryApi::SetUp();
    const char* preds[] = {"<minx>", "<maxx>", "<miny>", "<maxy>", "<minz>", "<maxz>"};
    for (int x : {0, 5, 10, 20}) {
      std::string e = "<e" + std::to_string(x) + ">";
      for (const char* p : preds) g->AddTerms(e, p, "\"" + std::to_string(x) + "\"");
      g->AddTerms(e, "<kind>", x % 10 ? "<odd>" : "<round>");
    }
    g->AddTerms("<one>", "<x>", "\"1\"^^12");
  }
  bool Create(const char* text) {
    SR<skiv::ISkiv> q = skiv::ISkiv::New();
    Collect c;
    return q->Compile(text) && q->Execute(g.get(), c) && c.rows.empty();
  }
};

TEST_F(Spatial, BoxQueries) {
  ASSERT_TRUE(Create("CREATE SPATIAL INDEX <box> (<minx> <miny> <minz>) (<maxx> <maxy> <maxz>)"));
  // "0..10" would scan as the numbers 0. and .10: ranges are written spaced.
  struct Case {
    const char* inside;
    std::vector<std::string> rows;
    const char* err;
  } cases[] = {
      // One atom constrains x only; the boundary is inside.
      {"0 .. 10", {"<e0>", "<e5>", "<e10>"}, "-- {0,10,-3.4028234664e+38,3.4028234664e+38,-3.4028234664e+38,3.4028234664e+38}\n"
                                          "-- 3 geometry match out of 4\n"},
      {"0 .. 100 6 .. 100 0 .. 100", {"<e10>", "<e20>"}, nullptr},
      // A fourth atom is not read.
      {"0 .. 100 0 .. 100 0 .. 100 50 .. 60", {"<e0>", "<e5>", "<e10>", "<e20>"}, nullptr},
      {"0 .. 100 9 .. 1", {}, "** incorrect spacial range 2\n"},
      // A single value is the range from it to itself.
      {"5", {"<e5>"}, nullptr},
  };
  for (const Case& c : cases) {
    auto r = RunQuery(g.get(), std::string("SELECT ?e WHERE { WITH SPATIAL INDEX <box> INSIDE(") + c.inside + ") => ?e . }");
    EXPECT_EQ(r.rows, c.rows) << c.inside;
    if (c.err) EXPECT_NE(r.err.find(c.err), std::string::npos) << c.inside << "\n" << r.err;
  }
  // Solved earlier, the rule tests membership instead of multiplying rows.
  auto r = RunQuery(g.get(), "SELECT ?e WHERE { ?e <kind> <round> . WITH SPATIAL INDEX <box> INSIDE(0 .. 15) => ?e . }");
  EXPECT_EQ(r.rows, (std::vector<std::string>{"<e0>", "<e10>"}));
  // UPDATE refreshes the index in place.
  g->AddTerms("<e30>", "<minx>", "\"30\"");
  ASSERT_TRUE(Create("UPDATE SPATIAL INDEX <box> (<minx> <miny> <minz>) (<maxx> <maxy> <maxz>)"));
  r = RunQuery(g.get(), "SELECT ?e WHERE { WITH SPATIAL INDEX <box> INSIDE(25 .. 35) => ?e . }");
  EXPECT_EQ(r.rows, std::vector<std::string>{"<e30>"});
}

TEST_F(Spatial, MissingIndexCreatesNothing) {
  // Never created; the second name is a predicate of the graph.
  for (const char* name : {"<nobox>", "<minx>"}) {
    auto r = RunQuery(g.get(), std::string("SELECT ?e WHERE { WITH SPATIAL INDEX ") + name + " INSIDE(0 .. 1) => ?e . }");
    EXPECT_FALSE(r.ran);
    EXPECT_TRUE(r.rows.empty());
    EXPECT_EQ(r.err, std::string("** index does not exist ") + name + "\n");
  }
  EXPECT_EQ(g->created, 1u);  // the predicate's data space was made and taken away again
  uuid id{};
  ASSERT_TRUE(g->IndexUuid("minx", 0x11, id));
  EXPECT_FALSE(g->HasSpace(id));
}

}  // namespace
