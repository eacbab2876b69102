// Random basic graph patterns (one to four triple patterns, FILTERs,
// OPTIONAL, GROUP BY with skiv:sum) answered by the planner and executor,
// with and without the prefetch join and the range rewrite, against a naive
// nested-loop evaluator; the row multisets must be equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <unordered_map>
#include <string>
#include <vector>

#include "support/naive_query.h"
#include "support/ntriples_load.h"
#include "support/shared_data.h"
#include "support/query_support.h"
#include "support/term_graph.h"
#include "tvr/datatypes.h"

using namespace tvr;
using namespace tvr::testing;
using skiv::ExecutionContext;

namespace {

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class QueryGenerator {
 public:
  QueryGenerator(const std::vector<TermGraph::TermTriple>& triples, uint32_t seed) : m_rng(seed) {
    // The query language writes IRIs and plain literals only.
    for (const auto& t : triples) {
      m_nodes.push_back(TermText(t.s));
      if (t.o.type == TYPE_URI || t.o.type == TYPE_RAW) m_nodes.push_back(TermText(t.o));
      m_predicates.push_back(TermText(t.p));
    }
  }

  std::string Next() {
    const int patterns = Pick(1, 4);
    std::vector<std::string> used;
    std::string where;
    for (int i = 0; i < patterns; ++i) {
      std::string pattern = Position(used, false) + " " + Position(used, true) + " " + Position(used, false);
      if (i > 0 && Pick(0, 4) == 0)
        where += "OPTIONAL { " + pattern + " } ";
      else
        where += pattern + " . ";
    }
    if (used.empty()) used.push_back("?v0"), where += "?v0 " + Any(m_predicates) + " ?w . ";
    std::string filters;
    for (int f = Pick(0, 2); f > 0; --f) filters += "FILTER (" + Filter(used) + ") ";
    std::string head;
    std::string tail;
    if (Pick(0, 3) == 0) {
      // One group key and sums (of numbers, of constants, of terms that are
      // not numbers): every sum is exact, so the order of addition is moot.
      const std::string& key = Any(used);
      head = key + " skiv:sum(1) skiv:sum(" + Any(used) + ")";
      tail = " GROUP BY " + key;
    } else {
      for (const std::string& v : used) head += v + " ";
    }
    return "SELECT " + head + " WHERE { " + where + filters + "}" + tail;
  }

 private:
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
  const std::string& Any(const std::vector<std::string>& v) { return v[Pick(0, static_cast<int>(v.size()) - 1)]; }

  std::string Position(std::vector<std::string>& used, bool predicate) {
    int r = Pick(0, 9);
    if (predicate ? r < 8 : r < 2) return Any(predicate ? m_predicates : m_nodes);
    if (!used.empty() && r < 5) return Any(used);
    std::string v = "?v" + std::to_string(Pick(0, 4));
    if (std::find(used.begin(), used.end(), v) == used.end()) used.push_back(v);
    return v;
  }

  std::string Filter(const std::vector<std::string>& used) {
    const std::string& v = Any(used);
    switch (Pick(0, 4)) {
      case 0: return v + " < " + std::to_string(Pick(0, 20)) + ".5";
      case 1: return std::to_string(Pick(0, 10)) + ".0 < " + v + " && " + v + " <= " + std::to_string(Pick(5, 20)) + ".5";
      case 2: return v + " != " + Any(m_nodes);
      case 3: return v + " == " + Any(used);
      default: return "(" + v + " * 2) > " + std::to_string(Pick(0, 30));
    }
  }

  std::mt19937 m_rng;
  std::vector<std::string> m_nodes;
  std::vector<std::string> m_predicates;
};


// Queries grown from the data: a random triple seeds the first pattern, and
// each later pattern leaves from a term the seed solution reached, so most
// queries have answers on a large, sparse graph.
class WalkGenerator {
 public:
  WalkGenerator(const std::vector<TermGraph::TermTriple>& triples, uint32_t seed) : m_t(triples), m_rng(seed) {
    for (size_t i = 0; i < m_t.size(); ++i) {
      m_bySubject[TermText(m_t[i].s)].push_back(i);
      m_byObject[TermText(m_t[i].o)].push_back(i);
    }
  }

  std::string Next() {
    std::vector<std::pair<std::string, std::string>> vars;  // name, seed value
    auto var = [&](const std::string& value) {
      std::string name = "?v" + std::to_string(vars.size());
      vars.emplace_back(name, value);
      return name;
    };
    auto writable = [](const Blob& b) { return b.type == TYPE_URI || b.type == TYPE_RAW; };
    const auto& t0 = m_t[Pick(0, static_cast<int>(m_t.size()) - 1)];
    std::string where = var(TermText(t0.s)) + " " + TermText(t0.p) + " ";
    where += (writable(t0.o) && Pick(0, 2) == 0) ? TermText(t0.o) : var(TermText(t0.o));
    where += " . ";
    for (int i = Pick(0, 3); i > 0; --i) {
      const auto from = vars[Pick(0, static_cast<int>(vars.size()) - 1)];
      bool out = Pick(0, 2) != 0;
      auto found = (out ? m_bySubject : m_byObject).find(from.second);
      if (found == (out ? m_bySubject : m_byObject).end()) continue;
      const auto& t = m_t[found->second[Pick(0, static_cast<int>(found->second.size()) - 1)]];
      const Blob& other = out ? t.o : t.s;
      std::string o = (writable(other) && Pick(0, 3) == 0) ? TermText(other) : var(TermText(other));
      std::string pattern = out ? from.first + " " + TermText(t.p) + " " + o : o + " " + TermText(t.p) + " " + from.first;
      where += Pick(0, 4) == 0 ? "OPTIONAL { " + pattern + " } " : pattern + " . ";
    }
    std::string filters;
    if (Pick(0, 2) == 0) {
      const auto& v = vars[Pick(0, static_cast<int>(vars.size()) - 1)];
      filters = Pick(0, 1) ? "FILTER (" + v.first + " != " + v.second + ") " : "FILTER (" + v.first + " == " + v.second + ") ";
      if (v.second.find("^^") != std::string::npos) filters.clear();
    }
    std::string head, tail;
    if (Pick(0, 3) == 0) {
      const std::string& key = vars[Pick(0, static_cast<int>(vars.size()) - 1)].first;
      head = key + " skiv:sum(1)";
      tail = " GROUP BY " + key;
    } else {
      for (const auto& v : vars) head += v.first + " ";
    }
    return "SELECT " + head + " WHERE { " + where + filters + "}" + tail;
  }

 private:
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(m_rng); }
  const std::vector<TermGraph::TermTriple>& m_t;
  std::mt19937 m_rng;
  std::unordered_map<std::string, std::vector<size_t>> m_bySubject, m_byObject;
};

// A graph of people-like nodes: links between them, plain literals and
// doubles (halves, so that sums are exact), a few predicates.
SR<TermGraph> Generated(uint32_t seed, int triples) {
  SR<TermGraph> g = SR<TermGraph>::adopt(TermGraph::New());
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int i = 0; i < triples; ++i) {
    std::string s = "<n" + std::to_string(pick(25)) + ">";
    std::string p = "<p" + std::to_string(pick(5)) + ">";
    std::string o;
    switch (pick(3)) {
      case 0: o = "<n" + std::to_string(pick(25)) + ">"; break;
      case 1: o = "\"" + std::to_string(pick(12)) + "\""; break;
      default: o = "\"" + std::to_string(pick(20)) + (pick(2) ? ".5" : "") + "\"^^18"; break;
    }
    g->AddTerms(s, p, o);
  }
  return g;
}

// Queries whose naive answer has more rows than this are skipped.
constexpr size_t kMaxRows = 5000;

template <class Generator = QueryGenerator>
void Differential(IGraph* graph, const std::vector<TermGraph::TermTriple>& terms, uint32_t seed, int queries,
                  size_t maxRows = kMaxRows) {
  std::vector<NaiveTriple> naive;
  for (const auto& t : terms) {
    NaiveTriple n;
    n.s.Copy(t.s);
    n.p.Copy(t.p);
    n.o.Copy(t.o);
    naive.push_back(std::move(n));
  }
  NaiveIndex index(std::move(naive));
  Generator gen(terms, seed);
  const uint8_t flags[] = {0, ExecutionContext::PrefetchJoin, ExecutionContext::RangeOptimize,
                           ExecutionContext::PrefetchJoin | ExecutionContext::RangeOptimize};
  int nonEmpty = 0;
  for (int i = 0; i < queries; ++i) {
    std::string text = gen.Next();
    skiv::Factory factory;
    SR<skiv::Select> q = factory.Compile(text.c_str());
    ASSERT_TRUE(q) << text;
    std::vector<std::string> want;
    if (!NaiveEvaluate(*q, index, want, maxRows)) continue;
    want = Sorted(want);
    if (!want.empty()) ++nonEmpty;
    for (uint8_t f : flags) {
      QueryResult r = RunQuery(graph, text, f);
      ASSERT_TRUE(r.ran) << text << "\n" << r.err;
      ASSERT_EQ(Sorted(r.rows), want) << text << "\nflags " << int(f) << "\n" << r.err;
    }
  }
  // The generator must give queries that find something.
  EXPECT_GT(nonEmpty, queries / 5);
}

// The same graph in the basic graph (volatile): its dictionaries give the
// range rewrite a real identifier set over the xsd:double terms.
SR<IGraph> OnBasicGraph(const std::vector<TermGraph::TermTriple>& terms) {
  SR<IGraph> g = SR<IGraph>::adopt(IGraph::CreateTavrel());
  for (const auto& t : terms) {
    EmplaceContext ctx;
    ctx.term[0].Copy(t.s);
    ctx.term[1].Copy(t.p);
    ctx.term[2].Copy(t.o);
    g->Add_async(ctx);
  }
  return g;
}

TEST(Differential, RandomPatternsOnGeneratedGraphs) {
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SR<TermGraph> g = Generated(seed, 180);
    Differential(g.get(), g->Triples(), seed * 7919, 100);
    if (HasFatalFailure()) return;
  }
}

TEST(Differential, RandomPatternsOnTheBasicGraph) {
  for (uint32_t seed = 11; seed <= 13; ++seed) {
    SR<TermGraph> model = Generated(seed, 180);
    std::vector<TermGraph::TermTriple> terms = model->Triples();
    SR<IGraph> g = OnBasicGraph(terms);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->Size(), terms.size());
    Differential(g.get(), terms, seed * 104729, 100);
    if (HasFatalFailure()) return;
  }
}

// Joins whose next scope takes its subject from hundreds of earlier rows:
// the basic graph is probed for windows of those keys at a time, and the
// rows must be those of one find per start.
class JoinQueries {
 public:
  JoinQueries(const std::vector<TermGraph::TermTriple>&, uint32_t) {}
  std::string Next() {
    static const char* const texts[] = {
        "SELECT ?x ?y WHERE { ?x <p0> <n3> . ?x <p1> ?y }",
        "SELECT ?x ?y WHERE { ?x <p0> ?z . ?x <p1> ?y }",
        "SELECT ?x ?y ?z WHERE { ?x <p0> ?y . ?y <p1> ?z }",
        "SELECT ?x ?y WHERE { ?x <p0> ?y . ?x <p1> <n5> }",
        "SELECT ?x ?y ?w WHERE { ?x <p2> ?y . ?x <p1> ?z . ?z <p0> ?w }",
        "SELECT ?x ?y ?z WHERE { ?x <p0> ?y OPTIONAL { ?x <p2> ?z } }",
        "SELECT ?x ?z WHERE { ?x <p3> ?y . ?y <p3> ?z FILTER (?x != ?z) }",
        "SELECT ?x ?y WHERE { ?x <p1> ?y . ?x <p9> ?z }",
        "SELECT ?x WHERE { ?y <p0> ?x . ?x <p2> ?z }",
    };
    const char* t = texts[m_i++ % (sizeof texts / sizeof texts[0])];
    return t;
  }

 private:
  size_t m_i = 0;
};

TEST(Differential, KeyedJoinsOnTheBasicGraph) {
  // 700 nodes, each with a few links of every predicate: first scopes give
  // hundreds of rows, more than one window of keys.
  SR<TermGraph> model = SR<TermGraph>::adopt(TermGraph::New());
  std::mt19937 rng(77);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int i = 0; i < 6000; ++i) {
    const int s = pick(700);
    const std::string p = "<p" + std::to_string(pick(4)) + ">";
    const std::string o = pick(5) ? "<n" + std::to_string(pick(s % 3 ? 700 : 40)) + ">" : "\"" + std::to_string(pick(30)) + "\"";
    model->AddTerms("<n" + std::to_string(s) + ">", p, o);
  }
  std::vector<TermGraph::TermTriple> terms = model->Triples();
  SR<IGraph> g = OnBasicGraph(terms);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->Size(), terms.size());
  Differential<JoinQueries>(g.get(), terms, 0, 9, 200000);
  // A LIMIT stops inside a window: its rows are some of the full answer's.
  for (uint8_t f : {uint8_t{0}, uint8_t{ExecutionContext::PrefetchJoin}}) {
    std::vector<std::string> all = Sorted(RunQuery(g.get(), "SELECT ?x ?z WHERE { ?y <p0> ?x . ?x <p2> ?z }", f).rows);
    std::vector<std::string> some =
        Sorted(RunQuery(g.get(), "SELECT ?x ?z WHERE { ?y <p0> ?x . ?x <p2> ?z } LIMIT 40", f).rows);
    ASSERT_GT(all.size(), 40u);
    EXPECT_EQ(some.size(), 40u);
    EXPECT_TRUE(std::includes(all.begin(), all.end(), some.begin(), some.end()));
  }
}

TEST(Differential, RandomPatternsOnLubm1) {
  std::string path;
  TVR_SHARED_DATA_OR_SKIP(path, "lubm1.nt.gz");
  SR<IGraph> g = SR<IGraph>::adopt(IGraph::CreateTavrel());
  std::vector<LoadedTriple> loaded;
  ASSERT_GT(LoadNTriples(g.get(), path, 0, &loaded), 100000);
  // Duplicate lines are one triple.
  std::vector<TermGraph::TermTriple> terms;
  std::set<std::string> seen;
  for (auto& t : loaded) {
    std::string key = TermText(t.s) + " " + TermText(t.p) + " " + TermText(t.o);
    if (!seen.insert(key).second) continue;
    terms.push_back({std::move(t.s), std::move(t.p), std::move(t.o)});
  }
  ASSERT_EQ(g->Size(), terms.size());
  Differential<WalkGenerator>(g.get(), terms, 4242, 40, 1000);
}

}  // namespace
