// Planning and executing queries over a small in-memory graph: lookups,
// joins (direct and through prefetched rows), OPTIONAL, FILTER, GROUP BY with
// SUM, LIMIT, bound parameters, AS, and the planner's refusals.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include <mutex>
#include <thread>

#include "skiv/exec/scope.h"
#include "skiv/exec/term_cache.h"
#include "tvr/debug.h"
#include "tvr/datatypes.h"
#include "tvr/igraph.h"
#include "support/term_graph.h"
#include "support/graph_support.h"
#include "tvr/skiv/query.h"
#include "support/query_support.h"

using namespace tvr;
using namespace tvr::testing;
using skiv::ExecutionContext;

namespace {

constexpr uint8_t kPlain = 0;
constexpr uint8_t kPrefetch = ExecutionContext::PrefetchJoin;

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class Execute : public ::testing::Test {
 protected:
  void SetUp() override {
    g = SR<TermGraph>::adopt(TermGraph::New());
    // Five people, three cities; ages as plain literals, weights as doubles.
    const char* people[][4] = {
        {"a", "paris", "30", "60.5"}, {"b", "rome", "25", "70"},  {"c", "paris", "41", "80.25"},
        {"d", "oslo", "19", "55"},    {"e", "rome", "33", "90"},
    };
    for (auto& p : people) {
      std::string s = std::string("<") + p[0] + ">";
      g->AddTerms(s, "<type>", "<Person>");
      g->AddTerms(s, "<city>", std::string("<") + p[1] + ">");
      g->AddTerms(s, "<age>", std::string("\"") + p[2] + "\"");
      g->AddTerms(s, "<weight>", std::string("\"") + p[3] + "\"^^18");
    }
    g->AddTerms("<a>", "<knows>", "<b>");
    g->AddTerms("<a>", "<knows>", "<c>");
    g->AddTerms("<c>", "<knows>", "<e>");
    g->AddTerms("<paris>", "<name>", "\"Paris\"");
    g->AddTerms("<rome>", "<name>", "\"Roma\"");
  }
  QueryResult Q(const std::string& text, uint8_t flags = kPrefetch) { return RunQuery(g.get(), text, flags); }

  SR<TermGraph> g;
};

TEST_F(Execute, LookupsAndJoins) {
  EXPECT_EQ(Q("SELECT ?c WHERE { <a> <city> ?c }").rows, std::vector<std::string>{"<paris>"});
  EXPECT_EQ(Sorted(Q("SELECT ?s WHERE { ?s <city> <rome> }").rows), (std::vector<std::string>{"<b>", "<e>"}));
  // A value solved at the object position feeds the subject of the next
  // pattern; oslo has no name, so d yields nothing and the others still match.
  auto r = Q("SELECT ?s ?n WHERE { ?s <city> ?c . ?c <name> ?n }");
  EXPECT_EQ(Sorted(r.rows), (std::vector<std::string>{"<a> \"Paris\"", "<b> \"Roma\"", "<c> \"Paris\"", "<e> \"Roma\""}));
  // A predicate-position value moves to the object position through its term.
  g->AddTerms("<meta>", "<about>", "<city>");
  EXPECT_EQ(Q("SELECT ?p WHERE { <a> ?p <paris> . <meta> <about> ?p }").rows, std::vector<std::string>{"<city>"});
  // Unknown constants plan and find nothing.
  r = Q("SELECT ?s WHERE { ?s <nosuch> ?o }");
  EXPECT_TRUE(r.planned);
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(Execute, VariableRepeatedInOnePatternDoesNotConstrainIt) {
  g->AddTerms("<x>", "<self>", "<x>");
  g->AddTerms("<x>", "<self>", "<y>");
  EXPECT_EQ(Q("SELECT ?v WHERE { ?v <self> ?v }").rows.size(), 2u);
}

TEST_F(Execute, OptionalYieldsOneUnboundSolutionOrExactlyItsMatches) {
  auto r = Q("SELECT ?s ?k WHERE { ?s <city> <oslo> . OPTIONAL { ?s <knows> ?k } }");
  EXPECT_EQ(r.rows, std::vector<std::string>{"<d> ?k(unbound)"});
  r = Q("SELECT ?k WHERE { <a> <city> ?c . OPTIONAL { <a> <knows> ?k } }");
  EXPECT_EQ(Sorted(r.rows), (std::vector<std::string>{"<b>", "<c>"}));
  // An unbound value reaches a later pattern as "any", also where it moves
  // from the object to the subject position (it is not translated and found
  // missing), with or without the cost rule.
  for (uint8_t flags : {kPlain, kPrefetch}) {
    r = Q("SELECT ?s ?k ?z WHERE { ?s <city> <oslo> . OPTIONAL { ?s <knows> ?k } ?k <city> ?z }", flags);
    EXPECT_EQ(Sorted(r.rows), (std::vector<std::string>{"<d> ?k(unbound) <oslo>", "<d> ?k(unbound) <paris>",
                                                        "<d> ?k(unbound) <paris>", "<d> ?k(unbound) <rome>",
                                                        "<d> ?k(unbound) <rome>"}));
  }
}

TEST_F(Execute, FiltersAttachAtTheEarliestScopeAndTextsPass) {
  auto r = Q("SELECT ?s WHERE { ?s <age> ?a . ?s <city> ?c FILTER (?a > 29) }");
  EXPECT_EQ(Sorted(r.rows), (std::vector<std::string>{"<a>", "<c>", "<e>"}));
  // A filter whose value is a text other than "false" keeps the solution.
  r = Q("SELECT ?s WHERE { ?s <city> <rome> FILTER (\"maybe\") }");
  EXPECT_EQ(r.rows.size(), 2u);
  r = Q("SELECT ?s WHERE { ?s <city> <rome> FILTER (false) }");
  EXPECT_TRUE(r.rows.empty());
}

TEST_F(Execute, LimitCountsRowsAndGroups) {
  struct Case {
    const char* text;
    size_t rows;
  } cases[] = {
      {"SELECT ?s WHERE { ?s <type> <Person> } LIMIT 2", 2},
      {"SELECT ?s WHERE { ?s <type> <Person> } LIMIT 0", 0},
      // A negative count is no limit.
      {"SELECT ?s WHERE { ?s <type> <Person> } LIMIT -1", 5},
      {"SELECT ?s WHERE { ?s <type> <Person> } LIMIT 9", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(Q(c.text).rows.size(), c.rows) << c.text;
  // Groups in order of first appearance, after every solution was seen.
  auto r = Q("SELECT ?c skiv:sum(1) WHERE { ?s <city> ?c } GROUP BY ?c LIMIT 2");
  EXPECT_EQ(r.rows, (std::vector<std::string>{"<paris> 2", "<rome> 2"}));
}

TEST_F(Execute, GroupBySumsPerGroupAndSumAloneRunsOn) {
  auto r = Q("SELECT ?c skiv:sum(?w) WHERE { ?s <city> ?c . ?s <weight> ?w } GROUP BY ?c");
  EXPECT_EQ(r.rows, (std::vector<std::string>{"<paris> 140.75", "<rome> 160", "<oslo> 55"}));
  // Without GROUP BY each row carries the running total so far.
  r = Q("SELECT skiv:sum(1) WHERE { ?s <type> <Person> }");
  EXPECT_EQ(r.rows, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // A key without a value groups under the empty key.
  r = Q("SELECT skiv:sum(1) WHERE { ?s <type> <Person> } GROUP BY (1 / 0)");
  EXPECT_EQ(r.rows, std::vector<std::string>{"5"});
  r = Q("SELECT ?c WHERE { ?s <city> ?c } GROUP BY ?c ?s");
  EXPECT_FALSE(r.ran);
  EXPECT_EQ(r.err, "** composite group by is not supported\n");
}

TEST_F(Execute, PlannerRefusals) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {"SELECT ?x WHERE { FILTER (1) }", "** sorry empty where is not implemented\n"},
      {"SELECT ?x WHERE { ?s <city> ?c }", "** var x is not solved at any scope and is not a bound parameter\n"},
      {"SELECT ?s WHERE { ?s <city> ?c FILTER (?z < 3) }",
       "** var z is not solved at any scope and is not a bound parameter\n"},
      // A range's bounds are taken while planning: they must not depend on a scope.
      {"SELECT ?s WHERE { ?s <age> ?a FILTER (skiv:between(?a, ?a, 3)) }", "** cannot evaluate\n"},
  };
  for (const Case& c : cases) {
    auto r = Q(c.text);
    EXPECT_TRUE(r.compiled) << c.text;
    EXPECT_FALSE(r.planned) << c.text;
    EXPECT_EQ(r.err, c.err) << c.text;
  }
}

TEST_F(Execute, AsTargetsAreAcceptedAndTakeTheirValue) {
  auto r = Q("SELECT (?a + 1 AS ?n) ?n WHERE { <d> <age> ?a }");
  EXPECT_TRUE(r.planned) << r.err;
  EXPECT_EQ(r.rows, std::vector<std::string>{"20 20"});
}

// The join of a later pattern on the subject through prefetched rows must
// give what direct finds give, also when the earlier scope runs again under
// other outer values (subjects outside the first prefetch), and when the
// pattern also takes its object from an earlier scope.
TEST_F(Execute, PrefetchJoinMatchesDirectFinds) {
  for (int i = 0; i < 40; ++i) {
    std::string s = "<p" + std::to_string(i) + ">";
    g->AddTerms(s, "<type>", i % 2 ? "<Odd>" : "<Even>");
    g->AddTerms(s, "<label>", "\"L" + std::to_string(i) + "\"");
    g->AddTerms(s, "<tag>", "\"L" + std::to_string(i % 3 == 0 ? i : i + 1) + "\"");
  }
  const char* queries[] = {
      "SELECT ?x ?n WHERE { ?y <type> ?t . ?x <type> ?t . ?x <label> ?n }",
      "SELECT ?x ?n WHERE { ?x <label> ?n . ?x <tag> ?n }",
      "SELECT ?x ?n ?k WHERE { ?x <type> <Odd> . OPTIONAL { ?x <knows> ?k } ?x <label> ?n }",
  };
  for (const char* q : queries) {
    uint64_t before = g->finds;
    auto plain = Q(q, kPlain);
    uint64_t direct = g->finds - before;
    before = g->finds;
    auto joined = Q(q, kPrefetch);
    uint64_t prefetched = g->finds - before;
    EXPECT_FALSE(plain.rows.empty()) << q;
    EXPECT_EQ(Sorted(plain.rows), Sorted(joined.rows)) << q;
    EXPECT_LT(prefetched, direct) << q << ": the cost rule should have prefetched";
  }
}

// Rows of a query under a prefetch budget, and the finds it took.
struct BudgetRun {
  std::vector<std::string> rows;
  uint64_t finds = 0;
  bool ran = false;
};
BudgetRun RunWithBudget(TermGraph& g, const std::string& text, uint64_t budget) {
  BudgetRun r;
  skiv::Factory factory;
  SR<skiv::Select> q = factory.Compile(text.c_str());
  ExecutionContext ctx(&g);
  ctx.prefetchBudget = budget;
  CollectSink sink;
  const uint64_t before = g.finds;
  r.ran = ctx.Plan(q.get(), factory) && ctx.Run(q.get(), sink);
  r.finds = g.finds - before;
  r.rows = Sorted(sink.rows);
  return r;
}

void AddLabelled(TermGraph& g, int n) {
  for (int i = 0; i < n; ++i) {
    std::string s = "<p" + std::to_string(i) + ">";
    g.AddTerms(s, "<type>", i % 2 ? "<Odd>" : "<Even>");
    g.AddTerms(s, "<label>", "\"L" + std::to_string(i) + "\"");
  }
}

// Prefetched rows live within the execution's budget: rows that do not fit
// are not kept and the scope finds its matches directly, with the same rows.
TEST_F(Execute, PrefetchStaysWithinItsBudget) {
  AddLabelled(*g, 40);
  const std::string q = "SELECT ?x ?n WHERE { ?y <type> ?t . ?x <type> ?t . ?x <label> ?n }";
  const BudgetRun plain = [&] {
    BudgetRun r;
    const uint64_t before = g->finds;
    r.rows = Sorted(Q(q, kPlain).rows);
    r.finds = g->finds - before;
    return r;
  }();
  ASSERT_FALSE(plain.rows.empty());
  struct Case {
    uint64_t budget;
    bool prefetches;  // fewer finds than without the cost rule
  } cases[] = {
      {0, false},
      {sizeof(skiv::IdRow) * 10, false},  // the <type> rows (45) do not fit
      {ExecutionContext::kDefaultPrefetchBudget, true},
  };
  for (const Case& c : cases) {
    BudgetRun r = RunWithBudget(*g, q, c.budget);
    EXPECT_TRUE(r.ran) << c.budget;
    EXPECT_EQ(r.rows, plain.rows) << c.budget;
    if (c.prefetches)
      EXPECT_LT(r.finds, plain.finds) << c.budget;
    else  // at most one attempt per pattern beside the direct finds
      EXPECT_LE(r.finds, plain.finds + 2) << c.budget;
  }
}

// Scopes over the same pattern share the rows one of them fetched: repeating
// the pattern adds no scan.
TEST_F(Execute, ScopesOverOnePatternShareTheirPrefetch) {
  AddLabelled(*g, 40);
  std::vector<uint64_t> finds;
  std::vector<std::string> first;
  for (int repeats : {1, 2, 8}) {
    std::string q = "SELECT ?x ?n WHERE { ?x <type> ?t . ";
    for (int i = 0; i < repeats; ++i) q += "?x <label> ?n . ";
    q += "}";
    BudgetRun r = RunWithBudget(*g, q, ExecutionContext::kDefaultPrefetchBudget);
    EXPECT_EQ(r.rows, Sorted(Q(q, kPlain).rows)) << q;
    EXPECT_EQ(r.rows.size(), 40u) << q;
    finds.push_back(r.finds);
  }
  EXPECT_EQ(finds[0], 2u) << "one scan of <type>, one prefetch of <label>";
  EXPECT_EQ(finds[1], finds[0]);
  EXPECT_EQ(finds[2], finds[0]);
  // A pattern that takes nothing from earlier scopes is found once, however
  // often it is repeated and restarted.
  BudgetRun r = RunWithBudget(*g, "SELECT ?a ?c ?e WHERE { ?a <city> <rome> . ?c <city> <rome> . ?e <city> <rome> }",
                              ExecutionContext::kDefaultPrefetchBudget);
  EXPECT_EQ(r.rows.size(), 8u);
  EXPECT_EQ(r.rows.front(), "<b> <b> <b>");
  EXPECT_EQ(r.rows.back(), "<e> <e> <e>");
  EXPECT_EQ(r.finds, 1u);
}

// A graph whose every pattern matches without end: a query that keeps its
// rows runs out of any memory.
class EndlessGraph : public IGraph {
 public:
  bool Add_async(EmplaceContext&) override { return false; }
  uint64_t Delete(const Pattern&) override { return 0; }
  bool Find(const Pattern&, IFindCallback* cb) const override {
    for (uint64_t i = 1; i < (1ull << 40); ++i) {
      const uint64_t spo[3] = {i, 1, i};
      if (!cb->OnTriple(spo, nullptr)) return false;
    }
    return true;
  }
  uint64_t Size() const override { return ~0ull; }
  bool Clear() override { return false; }
  SR<Sharable> GetChangeLog(uint64_t) override { return nullptr; }
  uint64_t GetNumberOf(uint32_t) const override { return 1; }
  void Statistics(Report&, uint64_t) override {}
  void GetStatistics(store::Statistics&) override {}
  uint64_t Transaction(uint32_t) override { return 0; }
  void Steady() override {}
  bool Locate(uint8_t, const Blob&, uint64_t& id) const override { return id = 1, true; }
  bool Reserve(uint8_t, const Blob&, uint64_t& id) override { return id = 1, true; }
  Blob ExtractBlob(uint8_t, uint64_t) const override { return Blob("x", TYPE_URI); }
  dictionaries::Dictionaries* GetDictionaries() override { return nullptr; }
  bool Configure(const char*) override { return true; }
  void Freeze() override {}
  bool CreateIndex(const char*, const char**, uint32_t) override { return false; }
  bool IndexUuid(const char*, uint8_t, uuid&) override { return false; }
  store::DataSpace Open(const uuid&) override { return store::DataSpace(); }
  store::Property GetProperties() override { return store::Property(); }
};

// Runs queries that keep rows without end; 0 when each ended in a failed
// run with the out-of-memory message. `tighten` and `loosen` bracket each run.
int RunOutOfMemory(const std::function<bool()>& tighten, const std::function<void()>& loosen) {
  SR<EndlessGraph> g = SR<EndlessGraph>::adopt(new EndlessGraph);
  const char* queries[] = {
      "SELECT ?s WHERE { ?s ?p ?o }",
      "SELECT ?s WHERE { ?s <a> ?o . ?s <b> ?x }",
  };
  for (const char* text : queries) {
    skiv::Factory factory;
    SR<skiv::Select> q = factory.Compile(text);
    ExecutionContext ctx(g.get());
    CollectSink sink;
    if (!ctx.Plan(q.get(), factory)) return 2;
    if (!tighten()) return 3;
    ::testing::internal::CaptureStderr();
    const bool ran = ctx.Run(q.get(), sink);
    loosen();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (ran || !ctx.outOfMemory || err != "** out of memory: the query was stopped\n") return 4;
  }
  return 0;
}

// A compile that runs out of memory fails with a message; the next compile
// works. 0 when both did.
int CompileOutOfMemory(const std::function<bool(uint64_t)>& tighten, const std::function<void()>& loosen) {
  std::string text = "SELECT ?a WHERE {";
  for (int i = 0; i < 300000; ++i) text += " ?a <p> ?b" + std::to_string(i % 1000) + " .";
  text += " }";
  SR<skiv::ISkiv> q = skiv::ISkiv::New();
  if (!tighten(8ull << 20)) return 5;
  ::testing::internal::CaptureStderr();
  const bool compiled = q->Compile(text.c_str());
  loosen();
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (compiled || err.find("** out of memory") == std::string::npos) return 6;
  SR<skiv::ISkiv> again = skiv::ISkiv::New();
  return again->Compile("SELECT ?a WHERE { ?a <p> ?b }") ? 0 : 7;
}

// Memory that runs out ends the query with a message and a failed run, never
// an abort: in a child process under an address-space limit.
TEST(ExecuteMemory, AnAllocationFailureEndsTheQuery) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their operator new reports an allocation failure and aborts instead of
  // throwing, and their shadow memory does not fit an address-space limit.
  GTEST_SKIP() << "allocation failures cannot be caught under the sanitizers";
#else
  const int status = RunInChild({}, [] {
    rlimit old{};
    getrlimit(RLIMIT_AS, &old);
    // Room for what runs now and `more`.
    auto tighten = [&](uint64_t more) {
      uint64_t used = 0;
      if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        unsigned long pages = 0;
        if (std::fscanf(f, "%lu", &pages) == 1) used = pages * 4096ull;
        std::fclose(f);
      }
      rlimit tight = old;
      tight.rlim_cur = used + more;
      return used != 0 && setrlimit(RLIMIT_AS, &tight) == 0;
    };
    auto loosen = [&] { setrlimit(RLIMIT_AS, &old); };
    // The compile first: memory the runs free stays mapped for a while.
    if (int rc = CompileOutOfMemory(tighten, loosen)) return rc;
    return RunOutOfMemory([&] { return tighten(256ull << 20); }, loosen);
  });
  EXPECT_EQ(status, 0);
#endif
}

// A sink that reads no values has the last scope's matches counted instead
// of walked: the count must equal the number of rows, LIMIT included.
TEST_F(Execute, CountingSinkCountsWhatRowsWouldBe) {
  class Count : public skiv::RowSink {
   public:
    bool Accept(const skiv::Row&, ExecutionContext&) override { return ++n, true; }
    bool NeedsValues() const override { return false; }
    uint64_t n = 0;
  };
  const char* queries[] = {
      "SELECT ?s WHERE { ?s ?p ?o }",
      "SELECT ?s WHERE { ?s <type> <Person> } LIMIT 3",
      "SELECT ?s WHERE { ?s <city> ?c . ?x <city> ?c }",
      "SELECT ?s WHERE { ?s <city> ?c . ?x <city> ?c } LIMIT 7",
      "SELECT ?s WHERE { ?s <city> ?c . ?c <name> ?n }",
      "SELECT ?s WHERE { ?s <city> ?c OPTIONAL { ?s <knows> ?k } }",
      "SELECT ?s WHERE { ?s <age> ?a . ?s <city> ?c FILTER (?a > 29) }",
      "SELECT ?s WHERE { ?s <city> <nowhere> . ?s ?p ?o }",
  };
  for (const char* q : queries) {
    skiv::Factory factory;
    SR<skiv::Select> s = factory.Compile(q);
    ExecutionContext ctx(g.get());
    Count sink;
    ASSERT_TRUE(ctx.Plan(s.get(), factory) && ctx.Run(s.get(), sink)) << q;
    EXPECT_EQ(sink.n, Q(q).rows.size()) << q;
  }
  // Where the cost rule prefetches the last scope, the count is taken from
  // those rows: it makes no find that printing would not make.
  AddLabelled(*g, 40);
  for (const char* q : {"SELECT ?x WHERE { ?x <type> ?t . ?x <label> ?n }",
                        "SELECT ?x WHERE { ?y <type> ?t . ?x <type> ?t . ?x <label> ?n } LIMIT 100",
                        // The last pattern is the same at every start.
                        "SELECT ?s WHERE { ?s <city> ?c . ?x <type> <Person> }",
                        "SELECT ?s WHERE { ?s <city> ?c . ?x <type> <Person> } LIMIT 7"}) {
    skiv::Factory factory;
    SR<skiv::Select> s = factory.Compile(q);
    ExecutionContext ctx(g.get());
    Count sink;
    uint64_t before = g->finds;
    ASSERT_TRUE(ctx.Plan(s.get(), factory) && ctx.Run(s.get(), sink)) << q;
    const uint64_t counting = g->finds - before;
    before = g->finds;
    const size_t rows = Q(q).rows.size();
    EXPECT_EQ(sink.n, rows) << q;
    EXPECT_LE(counting, g->finds - before) << q;
  }
}

TEST_F(Execute, RowsOfOneSubjectKeepTheGraphsOrder) {
  for (int i = 0; i < 300; ++i) g->AddTerms("<s" + std::to_string(i % 7) + ">", "<seq>", "\"" + std::to_string(i) + "\"");
  auto r = Q("SELECT ?s ?v WHERE { ?s <seq> ?v }");
  ASSERT_EQ(r.rows.size(), 300u);
  std::string last_s;
  int last_v = -1;
  for (const std::string& row : r.rows) {
    std::string s = row.substr(0, row.find(' '));
    int v = std::stoi(row.substr(row.find('"') + 1));
    if (s == last_s) EXPECT_GT(v, last_v) << row;
    last_s = s;
    last_v = v;
  }
}

TEST_F(Execute, RangeRewrite) {
  const std::string q = "SELECT ?s WHERE { ?s <weight> ?w FILTER (?w > 60.0 && ?w <= 80.25) }";
  auto plain = Q(q, kPrefetch);
  auto rewritten = Q(q, kPrefetch | ExecutionContext::RangeOptimize);
  EXPECT_EQ(Sorted(plain.rows), (std::vector<std::string>{"<a>", "<b>", "<c>"}));
  EXPECT_EQ(Sorted(rewritten.rows), Sorted(plain.rows));

  // The plan: one BetweenExpr, high end inclusive only, no filters left.
  skiv::Factory factory;
  SR<skiv::Select> s = factory.Compile(q.c_str());
  ExecutionContext ctx(g.get());
  ctx.flags |= ExecutionContext::RangeOptimize;
  ASSERT_TRUE(ctx.Plan(s.get(), factory));
  const skiv::Scope& scope = *ctx.scopes[0];
  ASSERT_TRUE(scope.rangeFilter);
  EXPECT_TRUE(scope.rangeFilter->flags & skiv::Expr::HighInclusive);
  EXPECT_FALSE(scope.rangeFilter->flags & skiv::Expr::LowInclusive);
  EXPECT_FALSE(scope.filters);

  // Integer bounds are not rewritten; three bounds are overconstrained and
  // keep their filters.
  skiv::Factory f2;
  SR<skiv::Select> s2 = f2.Compile("SELECT ?s WHERE { ?s <weight> ?w FILTER (?w > 2 && ?w < 7) }");
  ExecutionContext c2(g.get());
  c2.flags |= ExecutionContext::RangeOptimize;
  ASSERT_TRUE(c2.Plan(s2.get(), f2));
  EXPECT_FALSE(c2.scopes[0]->rangeFilter);
  EXPECT_EQ(c2.scopes[0]->filters->Size(), 2u);

  auto over = Q("SELECT ?s WHERE { ?s <weight> ?w FILTER (?w > 1.0 && ?w > 2.0 && ?w < 99.0) }",
                kPrefetch | ExecutionContext::RangeOptimize);
  EXPECT_EQ(over.err, "** query is overconstrained (2<?w) and (1<?w)\n");
  EXPECT_EQ(over.rows.size(), 5u);
  // A bound on an expression is no bound, even when the variable sits in slot 0.
  auto expr = Q("SELECT ?w WHERE { ?s <weight> ?w FILTER (60.0 < (?w * 1.0) && ?w < 70.5) }",
                kPrefetch | ExecutionContext::RangeOptimize);
  EXPECT_EQ(Sorted(expr.rows), (std::vector<std::string>{"\"60.5\"^^<http://www.w3.org/2001/XMLSchema#double>",
                                                         "\"70\"^^<http://www.w3.org/2001/XMLSchema#double>"}));
}

// On the basic graph the range scan slices the xsd:double dictionary: its set
// holds exactly the doubles the filter accepts (bounds exclusive or not),
// and the query gives the same rows whether or not the set is complete yet.
TEST(RangeScan, TheSetHoldsTheDoublesInRange) {
  SR<IGraph> g = SR<IGraph>::adopt(IGraph::CreateTavrel());
  ASSERT_TRUE(g);
  for (int i = 0; i < 40; ++i) {
    EmplaceContext ctx;
    ctx.term[0].Copy(Blob(("s" + std::to_string(i)).c_str(), TYPE_URI));
    ctx.term[1].Copy(Blob("w", TYPE_URI));
    std::string v = std::to_string(i / 2) + (i % 2 ? ".5" : "");
    ctx.term[2].Copy(Blob(v.c_str(), i % 5 == 4 ? TYPE_RAW : XSD_DOUBLE));
    g->Add_async(ctx);
  }
  const std::string q = "SELECT ?s WHERE { ?s <w> ?v FILTER (?v > 3.0 && ?v <= 7.5) }";
  skiv::Factory factory;
  SR<skiv::Select> s = factory.Compile(q.c_str());
  ExecutionContext ctx(g.get());
  ctx.flags |= ExecutionContext::RangeOptimize;
  ASSERT_TRUE(ctx.Plan(s.get(), factory));
  skiv::RangeScanTask* task = ctx.scopes[0]->rangeTask.get();
  ASSERT_TRUE(task);
  task->Join();
  ASSERT_TRUE(task->Complete());
  // Values 3.5 .. 7.5 by halves, less those stored as plain literals (i % 5 == 4).
  uint32_t doubles = 0, all = 0;
  for (int i = 0; i < 40; ++i) {
    double v = i / 2 + (i % 2 ? 0.5 : 0.0);
    if (v > 3.0 && v <= 7.5) {
      ++all;
      if (i % 5 != 4) ++doubles;
    }
  }
  EXPECT_EQ(task->Found(), doubles);
  CollectSink sink;
  ASSERT_TRUE(ctx.Run(s.get(), sink));
  EXPECT_EQ(sink.rows.size(), all);
  EXPECT_EQ(Sorted(sink.rows), Sorted(RunQuery(g.get(), q, kPrefetch).rows));
}

// ---- fetched terms: batches, their memory, and graphs without the batch ----

void AddTerms(IGraph* g, const std::string& s, const std::string& p, const std::string& o) {
  EmplaceContext ctx;
  ctx.term[0] = TermBlob(s);
  ctx.term[1] = TermBlob(p);
  ctx.term[2] = TermBlob(o);
  g->Add_async(ctx);
}

// A basic graph of n subjects, each with a <p> link to a literal of its own
// and a <q> link to one of seven shared objects.
SR<IGraph> WideGraph(int n, uint32_t debug = 0) {
  const uint32_t old = debug::SetDebugMode(debug);
  SR<IGraph> g = SR<IGraph>::adopt(IGraph::CreateTavrel());
  debug::SetDebugMode(old);
  for (int i = 0; i < n; ++i) {
    const std::string s = "<s" + std::to_string(i) + ">";
    const std::string v = "\"value number " + std::to_string(i) + " of a literal long enough to be blobbed\"";
    AddTerms(g.get(), s, "<p>", v);
    AddTerms(g.get(), s, "<q>", "<o" + std::to_string(i % 7) + ">");
  }
  return g;
}

// Keeps every value of every row: the terms must outlive the run, the
// execution and the memory blocks they were fetched into.
class KeepingSink : public skiv::RowSink {
 public:
  bool Accept(const skiv::Row& row, ExecutionContext&) override {
    for (const SR<skiv::Expr>& v : row.values) kept.push_back(v);
    return true;
  }
  std::vector<SR<skiv::Expr>> kept;
};

TEST(ExecuteFetchedTerms, ValuesOutliveTheirExecution) {
  constexpr int kSubjects = 3000;
  SR<IGraph> g = WideGraph(kSubjects);
  KeepingSink sink;
  {
    skiv::Factory factory;
    SR<skiv::Select> q = factory.Compile("SELECT ?s ?v ?o WHERE { ?s <p> ?v . ?s <q> ?o }");
    ExecutionContext ctx(g.get());
    ASSERT_TRUE(ctx.Plan(q.get(), factory));
    ASSERT_TRUE(ctx.Run(q.get(), sink));
  }
  ASSERT_EQ(sink.kept.size(), 3u * kSubjects);
  std::vector<std::string> rows;
  for (size_t i = 0; i < sink.kept.size(); i += 3) {
    std::string row;
    for (size_t j = 0; j < 3; ++j) {
      ASSERT_TRUE(sink.kept[i + j]);
      row += skiv::ToString(sink.kept[i + j].get()) + (j < 2 ? " " : "");
    }
    rows.push_back(row);
  }
  std::vector<std::string> want;
  for (int i = 0; i < kSubjects; ++i)
    want.push_back("s" + std::to_string(i) + " value number " + std::to_string(i) +
                   " of a literal long enough to be blobbed o" + std::to_string(i % 7));
  EXPECT_EQ(Sorted(rows), Sorted(want));
}

TEST(ExecuteFetchedTerms, BatchesStayRightUnderLimitFilterOptionalAndGroups) {
  SR<IGraph> g = WideGraph(600);
  // The graph in a model without the batch extraction: the same answers.
  SR<TermGraph> model = SR<TermGraph>::adopt(TermGraph::New());
  for (int i = 0; i < 600; ++i) {
    const std::string s = "<s" + std::to_string(i) + ">";
    model->AddTerms(s, "<p>", "\"value number " + std::to_string(i) + " of a literal long enough to be blobbed\"");
    model->AddTerms(s, "<q>", "<o" + std::to_string(i % 7) + ">");
  }
  const char* queries[] = {
      "SELECT ?s ?v WHERE { ?s <p> ?v } LIMIT 5",
      "SELECT ?s ?o WHERE { ?s <q> ?o FILTER (?o == <o3>) }",
      "SELECT ?s ?v ?z WHERE { ?s <q> <o2> . OPTIONAL { ?s <nosuch> ?z } ?s <p> ?v }",
      "SELECT ?o WHERE { ?s <q> ?o . ?s <p> ?v } GROUP BY ?o",
      "SELECT ?s ?o WHERE { ?s <q> ?o . ?s <p> ?v } LIMIT 300",
  };
  for (const char* text : queries) {
    for (uint8_t flags : {kPlain, kPrefetch}) {
      QueryResult want = RunQuery(model.get(), text, flags);
      QueryResult got = RunQuery(g.get(), text, flags);
      ASSERT_TRUE(got.ran) << text << got.err;
      if (std::string(text).find("LIMIT") != std::string::npos && std::string(text).find("GROUP") == std::string::npos) {
        // Which rows a LIMIT keeps depends on the graph's order.
        EXPECT_EQ(got.rows.size(), want.rows.size()) << text;
        continue;
      }
      EXPECT_EQ(Sorted(got.rows), Sorted(want.rows)) << text << " flags " << int(flags);
    }
  }
}

// Executions on one thread reuse the memory of the last one's terms and
// rows: a later execution, on another graph whose identifiers name other
// terms, must see none of the earlier terms, and values a sink kept from an
// earlier execution must stay as they were.
TEST(ExecuteFetchedTerms, LaterExecutionsOnOneThreadSeeOnlyTheirOwnTerms) {
  auto graphOf = [](const std::string& word) {
    SR<IGraph> g = SR<IGraph>::adopt(IGraph::CreateTavrel());
    for (int i = 0; i < 12; ++i)
      AddTerms(g.get(), "<s>", "<" + word + "p" + std::to_string(i) + ">", "\"" + word + " " + std::to_string(i) + "\"");
    return g;
  };
  SR<IGraph> alpha = graphOf("alpha");
  SR<IGraph> beta = graphOf("beta");
  const char* text = "SELECT ?p ?o WHERE { <s> ?p ?o }";
  auto expected = [](const std::string& word) {
    std::vector<std::string> rows;
    for (int i = 0; i < 12; ++i) rows.push_back("<" + word + "p" + std::to_string(i) + "> " + word + " " + std::to_string(i));
    return Sorted(rows);
  };
  auto kept = [](const KeepingSink& sink) {
    std::vector<std::string> rows;
    for (size_t i = 0; i + 1 < sink.kept.size(); i += 2)
      rows.push_back("<" + skiv::ToString(sink.kept[i].get()) + "> " + skiv::ToString(sink.kept[i + 1].get()));
    return Sorted(rows);
  };
  KeepingSink fromAlpha;
  {
    skiv::Factory factory;
    SR<skiv::Select> q = factory.Compile(text);
    ExecutionContext ctx(alpha.get());
    ASSERT_TRUE(ctx.Plan(q.get(), factory));
    ASSERT_TRUE(ctx.Run(q.get(), fromAlpha));
  }
  ASSERT_EQ(kept(fromAlpha), expected("alpha"));
  const std::vector<std::string> betaPrinted = Sorted(RunQuery(beta.get(), text).rows);
  ASSERT_EQ(betaPrinted.size(), 12u);
  // Alternating graphs, with no values kept (the memory starts over) and
  // with values kept (it cannot).
  for (int round = 0; round < 3; ++round) {
    for (IGraph* g : {beta.get(), alpha.get()}) {
      const std::string word = g == beta.get() ? "beta" : "alpha";
      KeepingSink sink;
      {
        skiv::Factory factory;
        SR<skiv::Select> q = factory.Compile(text);
        ExecutionContext ctx(g);
        ASSERT_TRUE(ctx.Plan(q.get(), factory));
        ASSERT_TRUE(ctx.Run(q.get(), sink));
      }
      EXPECT_EQ(kept(sink), expected(word)) << "round " << round;
      if (round == 1) fromAlpha.kept.insert(fromAlpha.kept.end(), sink.kept.begin(), sink.kept.end());
    }
    EXPECT_EQ(Sorted(RunQuery(beta.get(), text).rows), betaPrinted);
  }
  // The first execution's values, and those kept in round 1, are intact.
  std::vector<std::string> want = expected("alpha");
  for (const std::string& w : {std::string("beta"), std::string("alpha")})
    for (const std::string& r : expected(w)) want.push_back(r);
  EXPECT_EQ(kept(fromAlpha), Sorted(want));
}

// The terms of a lookup are kept from one execution to the next on the same
// dictionaries; a Clear renews them, and the same identifiers then name other
// terms, which the next execution must show.
TEST(ExecuteFetchedTerms, TermsKeptBetweenExecutionsFollowAClear) {
  SR<IGraph> g = SR<IGraph>::adopt(IGraph::CreateTavrel());
  auto fill = [&](const std::string& word) {
    std::vector<std::string> rows;
    for (int i = 0; i < 12; ++i) {
      const std::string p = "<" + word + "p" + std::to_string(i) + ">";
      const std::string o = word + " " + std::to_string(i);
      AddTerms(g.get(), "<s>", p, "\"" + o + "\"");
      rows.push_back(p + " " + o);
    }
    return Sorted(rows);
  };
  const char* text = "SELECT ?p ?o WHERE { <s> ?p ?o }";
  skiv::Factory factory;
  SR<skiv::Select> q = factory.Compile(text);
  auto run = [&] {
    KeepingSink sink;
    ExecutionContext ctx(g.get());
    EXPECT_TRUE(ctx.Plan(q.get(), factory));
    EXPECT_TRUE(ctx.Run(q.get(), sink));
    std::vector<std::string> rows;
    for (size_t i = 0; i + 1 < sink.kept.size(); i += 2)
      rows.push_back("<" + skiv::ToString(sink.kept[i].get()) + "> " + skiv::ToString(sink.kept[i + 1].get()));
    return Sorted(rows);
  };
  for (const char* word : {"alpha", "gamma", "delta"}) {
    SCOPED_TRACE(word);
    ASSERT_TRUE(g->Clear());
    const std::vector<std::string> want = fill(word);
    EXPECT_EQ(run(), want);
    EXPECT_EQ(run(), want);  // from the kept terms
  }
}

// Executions on several threads at once, each thread's values released by
// the next thread: every thread keeps its own memory between executions, and
// a value let go elsewhere never frees memory a later execution carves.
TEST(ExecuteFetchedTerms, ConcurrentExecutionsKeepTheirOwnTerms) {
  SR<IGraph> g = WideGraph(40);
  const char* text = "SELECT ?s ?v WHERE { ?s <p> ?v }";
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i)
    expected.push_back("s" + std::to_string(i) + " value number " + std::to_string(i) +
                       " of a literal long enough to be blobbed");
  expected = Sorted(expected);
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  std::vector<std::vector<SR<skiv::Expr>>> handed(kThreads);
  std::vector<std::mutex> locks(kThreads);
  std::vector<int> bad(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      skiv::Factory factory;
      SR<skiv::Select> q = factory.Compile(text);
      for (int round = 0; round < kRounds; ++round) {
        KeepingSink sink;
        {
          ExecutionContext ctx(g.get());
          if (!ctx.Plan(q.get(), factory) || !ctx.Run(q.get(), sink)) ++bad[t];
        }
        std::vector<std::string> rows;
        for (size_t i = 0; i + 1 < sink.kept.size(); i += 2)
          rows.push_back(skiv::ToString(sink.kept[i].get()) + " " + skiv::ToString(sink.kept[i + 1].get()));
        if (Sorted(rows) != expected) ++bad[t];
        // This thread lets go of the values the previous thread handed on;
        // the next thread lets go of these.
        {
          std::lock_guard<std::mutex> hold(locks[t]);
          handed[t].clear();
        }
        std::lock_guard<std::mutex> hold(locks[(t + 1) % kThreads]);
        handed[(t + 1) % kThreads] = std::move(sink.kept);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

TEST(ExecuteFetchedTerms, JoinsOnATracedGraphAreAnsweredThroughItsCountedCalls) {
  ::testing::internal::CaptureStderr();
  SR<IGraph> plain = WideGraph(200);
  SR<IGraph> traced = WideGraph(200, debug::DEBUG_ENABLED);
  ::testing::internal::GetCapturedStderr();
  // A keyed join and a walk that fetches terms in batches on the plain graph.
  for (const char* text : {"SELECT ?s ?v WHERE { ?s <q> <o1> . ?s <p> ?v }", "SELECT ?s ?o WHERE { ?s <q> ?o }"}) {
    QueryResult want = RunQuery(plain.get(), text);
    QueryResult got = RunQuery(traced.get(), text);
    ASSERT_TRUE(got.ran) << text << got.err;
    EXPECT_FALSE(want.rows.empty());
    EXPECT_EQ(Sorted(got.rows), Sorted(want.rows)) << text;
  }
}

TEST(TermCache, StartsAgainWhenFullAndHeldTermsSurvive) {
  SR<skiv::BlobTerm> held;
  {
    skiv::TermCache cache;
    for (uint64_t id = 1; id <= skiv::TermCache::kMostTerms; ++id) {
      const std::string text = "term " + std::to_string(id);
      SR<skiv::BlobTerm> t = cache.Make(Blob(text.c_str(), TYPE_RAW));
      cache.Add(0, id, t.get());
      if (id == 7) held = t;
    }
    EXPECT_EQ(cache.Size(), skiv::TermCache::kMostTerms);
    ASSERT_TRUE(cache.Find(0, 7));
    SR<skiv::BlobTerm> t = cache.Make(Blob("one more", TYPE_RAW));
    cache.Add(1, 7, t.get());
    // Full: the cache started again; the predicate 7 is not the object 7.
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Find(0, 7), nullptr);
    ASSERT_TRUE(cache.Find(1, 7));
    EXPECT_EQ(skiv::ToString(cache.Find(1, 7)), "one more");
  }
  ASSERT_TRUE(held);
  EXPECT_EQ(skiv::ToString(held.get()), "term 7");
}

}  // namespace
