// Query execution on lubm10 and watdiv10 (../shared/data), each loaded once
// into a volatile graph through the asynchronous road; every query is
// compiled once and executed warm, rows going to a counting feeder.
//
//   subject_lookup   <S> ?p ?o                       (one subject's triples)
//                    (_in_turn: 700 subjects, a compiled query each, in turn)
//   object_lookup    ?s <P> <O>                      (one match)
//   count_all        ?s ?p ?o, counted as --count does (no values fetched)
//   star_join        ?x <Pa> <Oa> . ?x <Pb> ?y       (678 rows on lubm10)
//   likes_friends    ?x likes Product0 . ?x friendOf ?y (20,807 rows on
//                    watdiv10: 616 subjects probed in one matrix); _printed
//                    formats the rows as `tvr skiv` does, into memory
//   grouped          FILTER on a number, GROUP BY, skiv:sum, LIMIT 10 (watdiv:
//                    prices are plain literals, compared numerically with the
//                    constant)
//
// The _sp variants run on a persistent graph with the sp wildcard index on,
// in a temporary store removed at exit.
//
// Run: TVR_SHARED_DATA=../shared/data ./build/bench/bench_skiv_query
//      [--benchmark_filter=lubm10]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "core/graph/extract_many.h"
#include "tvr/igraph.h"
#include "tvr/io.h"
#include "tvr/report.h"
#include "tvr/settings.h"
#include "tvr/store/property.h"
#include "tvr/uuid.h"
#include "tvr/skiv.h"

using namespace tvr;

namespace {

// A persistent graph in a temporary store with the sp wildcard index on: the
// option is a property read when the graph opens, so the store is made, the
// property set and committed, and the graph opened again before the load.
std::string g_spStore;
IGraph* g_spGraph = nullptr;

void DropSpStore() {
  if (g_spGraph) g_spGraph->Release();
  g_spGraph = nullptr;
  std::filesystem::remove(g_spStore);
  std::filesystem::remove(g_spStore + ".log");
  std::filesystem::remove(g_spStore + ".journal");
  for (int i = 1; i < 128; ++i) std::filesystem::remove(g_spStore + "." + std::to_string(i));
}

IGraph* OpenWithSpIndex(const std::string& name) {
  std::string store = genUniqueFileName("skiv_bench", "db", true);
  IGraph* g = IGraph::CreatePersistentLayer(store.c_str(), GenericSettings::ReadWrite);
  if (!g) return nullptr;
  {
    // The copy shares the store's handles: it must go before the graph does.
    store::Property props = g->GetProperties();
    props.Set(Blob(kSpIndexProperty, 0), Blob(kWildIndexProperty, 0), Blob("true", 0));
  }
  g->Transaction(COMMIT_STORE);
  g->Steady();
  g->Release();
  std::fprintf(stderr, "-- %s with the sp index in %s\n", name.c_str(), store.c_str());
  g_spStore = store;
  g_spGraph = IGraph::CreatePersistentLayer(store.c_str(), GenericSettings::ReadWrite);
  std::atexit(DropSpStore);
  return g_spGraph;
}

IGraph* Load(const std::string& name, bool spIndex = false) {
  static std::map<std::string, IGraph*> graphs;
  const std::string key = name + (spIndex ? "+sp" : "");
  auto found = graphs.find(key);
  if (found != graphs.end()) return found->second;
  // The file is looked for before a store is made for it.
  if (!std::filesystem::exists(std::string(bench::DataDir()) + "/" + name)) {
    std::fprintf(stderr, "** cannot open %s/%s (set TVR_SHARED_DATA)\n", bench::DataDir(), name.c_str());
    return graphs[key] = nullptr;
  }
  IGraph* g = spIndex ? OpenWithSpIndex(name) : IGraph::CreateTavrel();
  if (!g) return graphs[key] = nullptr;
  const int64_t n = bench::LoadNTriples(g, name);
  if (n < 0) return graphs[key] = nullptr;
  std::fprintf(stderr, "-- %s: %llu lines, %llu triples\n", name.c_str(), static_cast<unsigned long long>(n),
               static_cast<unsigned long long>(g->Size()));
  return graphs[key] = g;
}

struct Counter : skiv::IFeeder {
  bool Feed(unsigned int, const Blob*) override {
    ++rows;
    return true;
  }
  uint64_t rows = 0;
};

class CountSink : public skiv::RowSink {
 public:
  bool Accept(const skiv::Row&, skiv::ExecutionContext&) override {
    ++rows;
    return true;
  }
  bool NeedsValues() const override { return false; }
  uint64_t rows = 0;
};

void RunQuery(benchmark::State& state, const char* data, const char* text, bool spIndex = false) {
  IGraph* g = Load(data, spIndex);
  if (!g) {
    state.SkipWithError("data set not found");
    return;
  }
  SR<skiv::ISkiv> q = skiv::ISkiv::New();
  if (!q->Compile(text)) {
    state.SkipWithError("query does not compile");
    return;
  }
  uint64_t rows = 0;
  for (auto _ : state) {
    Counter c;
    q->Execute(g, c);
    rows = c.rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The same lookup over many subjects in turn, each its own compiled query:
// no execution finds its terms kept from the one before (the term cache of a
// thread keeps a few thousand), so this is the cost of a lookup that is not
// a repeat.
void RunQueriesInTurn(benchmark::State& state, const char* data, const std::vector<std::string>& texts) {
  IGraph* g = Load(data);
  if (!g) {
    state.SkipWithError("data set not found");
    return;
  }
  std::vector<SR<skiv::ISkiv>> queries;
  for (const std::string& text : texts) {
    queries.push_back(skiv::ISkiv::New());
    if (!queries.back()->Compile(text.c_str())) {
      state.SkipWithError("query does not compile");
      return;
    }
  }
  uint64_t rows = 0;
  size_t next = 0;
  for (auto _ : state) {
    Counter c;
    queries[next]->Execute(g, c);
    next = next + 1 == queries.size() ? 0 : next + 1;
    rows += c.rows;
  }
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

class ValueSink : public skiv::RowSink {
 public:
  bool Accept(const skiv::Row&, skiv::ExecutionContext&) override {
    ++rows;
    return true;
  }
  uint64_t rows = 0;
};

// Rows printed as `tvr skiv` prints them, into memory (the command writes
// the text in large pieces).
class PrintedSink : public skiv::RowSink {
 public:
  bool Accept(const skiv::Row& row, skiv::ExecutionContext&) override {
    row.Print(text);
    if (text.Length() >= (64 << 10)) text.Clear();
    ++rows;
    return true;
  }
  StringBuilder text;
  uint64_t rows = 0;
};

// A query planned with the given flags and run into a fresh Sink each time.
template <class Sink>
void RunPlanned(benchmark::State& state, const char* data, const char* text,
                uint8_t flags = skiv::ExecutionContext::PrefetchJoin) {
  IGraph* g = Load(data);
  if (!g) {
    state.SkipWithError("data set not found");
    return;
  }
  skiv::Factory factory;
  SR<skiv::Select> q = factory.Compile(text);
  uint64_t rows = 0;
  for (auto _ : state) {
    skiv::ExecutionContext ctx(g);
    ctx.flags = flags;
    Sink sink;
    if (!ctx.Plan(q.get(), factory) || !ctx.Run(q.get(), sink)) state.SkipWithError("query failed");
    rows = sink.rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// A query planned with other flags (no prefetch join: a join still probes
// windows of keys where it can), rows evaluated.
void RunWithFlags(benchmark::State& state, const char* data, const char* text, uint8_t flags) {
  RunPlanned<ValueSink>(state, data, text, flags);
}

void RunPrinted(benchmark::State& state, const char* data, const char* text) {
  RunPlanned<PrintedSink>(state, data, text);
}

// The --count path: plan and run with a sink that reads no values.
void CountAll(benchmark::State& state, const char* data) {
  IGraph* g = Load(data);
  if (!g) {
    state.SkipWithError("data set not found");
    return;
  }
  skiv::Factory factory;
  SR<skiv::Select> q = factory.Compile("SELECT ?s WHERE { ?s ?p ?o }");
  uint64_t rows = 0;
  for (auto _ : state) {
    skiv::ExecutionContext ctx(g);
    CountSink sink;
    if (!ctx.Plan(q.get(), factory) || !ctx.Run(q.get(), sink)) state.SkipWithError("query failed");
    rows = sink.rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(), benchmark::Counter::kIsRate);
}

// The graph's own Find of a pattern of terms (no query layer), for scale.
void RawFind(benchmark::State& state, const char* data, const char* s, const char* p, const char* o, uint32_t otype) {
  IGraph* g = Load(data);
  if (!g) {
    state.SkipWithError("data set not found");
    return;
  }
  Pattern pattern;
  if ((s && !g->Locate(0, Blob(s, 1), pattern.s)) || (p && !g->Locate(1, Blob(p, 1), pattern.p)) ||
      (o && !g->Locate(2, Blob(o, otype), pattern.o))) {
    state.SkipWithError("term not found");
    return;
  }
  struct Count : IFindCallback {
    bool OnTriple(const uint64_t*, void*) override { return ++n, true; }
    uint64_t n = 0;
  };
  uint64_t rows = 0;
  for (auto _ : state) {
    Count c;
    g->Find(pattern, &c);
    rows = c.n;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

// The terms of one subject's rows fetched as a query fetches them (one batch
// of the distinct predicates, one of the distinct objects, no query layer):
// the floor under the subject lookup's term fetching.
void RawTerms(benchmark::State& state, const char* data, const char* s) {
  IGraph* g = Load(data);
  Pattern pattern;
  if (!g || !g->Locate(0, Blob(s, 1), pattern.s)) {
    state.SkipWithError("data set or term not found");
    return;
  }
  void* p = nullptr;
  if (g->QueryInterface(IID_IExtractMany, &p) != 0 || !p) {
    state.SkipWithError("no batch extraction");
    return;
  }
  g->Release();
  const IExtractMany* extractor = static_cast<IExtractMany*>(p);
  struct Ids : IFindCallback {
    bool OnTriple(const uint64_t* spo, void*) override {
      p.push_back(spo[1]);
      o.push_back(spo[2]);
      return true;
    }
    std::vector<uint64_t> p, o;
  } ids;
  g->Find(pattern, &ids);
  for (auto* v : {&ids.p, &ids.o}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  std::vector<uint8_t> scratch;
  uint64_t bytes = 0;
  auto take = [](void* c, size_t, const Blob& term) { *static_cast<uint64_t*>(c) += term.size; };
  for (auto _ : state) {
    extractor->ExtractMany(1, ids.p.data(), ids.p.size(), scratch, take, &bytes);
    extractor->ExtractMany(2, ids.o.data(), ids.o.size(), scratch, take, &bytes);
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["terms"] = static_cast<double>(ids.p.size() + ids.o.size());
}

#define UB "http://swat.cse.lehigh.edu/onto/univ-bench.owl#"
#define WSDBM "http://db.uwaterloo.ca/~galuc/wsdbm/"

void BM_lubm10_subject_lookup(benchmark::State& s) {
  RunQuery(s, "lubm10.nt.gz", "SELECT ?p ?o WHERE { <http://www.Department0.University0.edu/FullProfessor0> ?p ?o }");
}
// 700 professors of 10 universities, one after the other.
void BM_lubm10_subject_lookup_in_turn(benchmark::State& s) {
  std::vector<std::string> texts;
  for (int u = 0; u < 10; ++u)
    for (int d = 0; d < 14; ++d)
      for (int k = 0; k < 5; ++k)
        texts.push_back("SELECT ?p ?o WHERE { <http://www.Department" + std::to_string(d) + ".University" +
                        std::to_string(u) + ".edu/FullProfessor" + std::to_string(k) + "> ?p ?o }");
  RunQueriesInTurn(s, "lubm10.nt.gz", texts);
}
void BM_lubm10_subject_lookup_sp(benchmark::State& s) {
  RunQuery(s, "lubm10.nt.gz", "SELECT ?p ?o WHERE { <http://www.Department0.University0.edu/FullProfessor0> ?p ?o }", true);
}
void BM_lubm10_object_lookup_sp(benchmark::State& s) {
  RunQuery(s, "lubm10.nt.gz", "SELECT ?s WHERE { ?s <" UB "headOf> <http://www.Department0.University0.edu> }", true);
}
void BM_lubm10_find_subject(benchmark::State& s) {
  RawFind(s, "lubm10.nt.gz", "http://www.Department0.University0.edu/FullProfessor0", nullptr, nullptr, 0);
}
void BM_lubm10_subject_terms(benchmark::State& s) {
  RawTerms(s, "lubm10.nt.gz", "http://www.Department0.University0.edu/FullProfessor0");
}
void BM_lubm10_find_object(benchmark::State& s) {
  RawFind(s, "lubm10.nt.gz", nullptr, UB "headOf", "http://www.Department0.University0.edu", 1);
}
// The star join's first scope as a raw Find: one column of 678 cells.
void BM_lubm10_find_column(benchmark::State& s) {
  RawFind(s, "lubm10.nt.gz", nullptr, UB "memberOf", "http://www.Department0.University0.edu", 1);
}
void BM_lubm10_object_lookup(benchmark::State& s) {
  RunQuery(s, "lubm10.nt.gz", "SELECT ?s WHERE { ?s <" UB "headOf> <http://www.Department0.University0.edu> }");
}
void BM_lubm10_count_all(benchmark::State& s) { CountAll(s, "lubm10.nt.gz"); }
void BM_lubm10_star_join(benchmark::State& s) {
  RunQuery(s, "lubm10.nt.gz",
           "SELECT ?x ?y WHERE { ?x <" UB "memberOf> <http://www.Department0.University0.edu> . ?x <" UB "name> ?y }");
}
// The star join's first scope alone: one column of a dense matrix.
void BM_lubm10_star_first(benchmark::State& s) {
  RunQuery(s, "lubm10.nt.gz", "SELECT ?x WHERE { ?x <" UB "memberOf> <http://www.Department0.University0.edu> }");
}
void BM_lubm10_star_join_direct(benchmark::State& s) {
  RunWithFlags(s, "lubm10.nt.gz",
               "SELECT ?x ?y WHERE { ?x <" UB "memberOf> <http://www.Department0.University0.edu> . ?x <" UB "name> ?y }", 0);
}
void BM_watdiv10_subject_lookup(benchmark::State& s) {
  RunQuery(s, "watdiv10.nt.gz", "SELECT ?p ?o WHERE { <" WSDBM "User0> ?p ?o }");
}
void BM_watdiv10_object_lookup(benchmark::State& s) {
  RunQuery(s, "watdiv10.nt.gz", "SELECT ?s WHERE { ?s <" WSDBM "userId> \"9990320\" }");
}
void BM_watdiv10_count_all(benchmark::State& s) { CountAll(s, "watdiv10.nt.gz"); }
void BM_watdiv10_star_join(benchmark::State& s) {
  RunQuery(s, "watdiv10.nt.gz",
           "SELECT ?x ?y WHERE { ?x <" WSDBM "gender> <" WSDBM "Gender0> . ?x <http://xmlns.com/foaf/age> ?y }");
}
void BM_watdiv10_likes_friends(benchmark::State& s) {
  RunQuery(s, "watdiv10.nt.gz",
           "SELECT ?x ?y WHERE { ?x <" WSDBM "likes> <" WSDBM "Product0> . ?x <" WSDBM "friendOf> ?y }");
}
void BM_watdiv10_likes_friends_direct(benchmark::State& s) {
  RunWithFlags(s, "watdiv10.nt.gz",
               "SELECT ?x ?y WHERE { ?x <" WSDBM "likes> <" WSDBM "Product0> . ?x <" WSDBM "friendOf> ?y }", 0);
}
void BM_watdiv10_likes_friends_printed(benchmark::State& s) {
  RunPrinted(s, "watdiv10.nt.gz",
             "SELECT ?x ?y WHERE { ?x <" WSDBM "likes> <" WSDBM "Product0> . ?x <" WSDBM "friendOf> ?y }");
}
void BM_watdiv10_grouped(benchmark::State& s) {
  RunQuery(s, "watdiv10.nt.gz",
           "SELECT ?r skiv:sum(?p) WHERE { ?o <http://purl.org/goodrelations/price> ?p . "
           "?o <http://schema.org/eligibleRegion> ?r FILTER (?p > 500) } GROUP BY ?r LIMIT 10");
}

BENCHMARK(BM_lubm10_subject_lookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lubm10_subject_lookup_in_turn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lubm10_subject_lookup_sp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lubm10_object_lookup_sp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lubm10_find_subject)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lubm10_subject_terms)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lubm10_find_object)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lubm10_find_column)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lubm10_object_lookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lubm10_count_all)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lubm10_star_join)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lubm10_star_first)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_lubm10_star_join_direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_watdiv10_subject_lookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_watdiv10_object_lookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_watdiv10_count_all)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_watdiv10_star_join)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_watdiv10_likes_friends)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_watdiv10_likes_friends_direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_watdiv10_likes_friends_printed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_watdiv10_grouped)->Unit(benchmark::kMillisecond);

}  // namespace
