// Counting against printing, and repeated patterns, on lubm10 and watdiv10
// (../shared/data), each loaded once into a volatile graph; every query is
// compiled once and planned and run per iteration.
//
//   join_counted / join_evaluated ?x <follows> ?y . ?y <gender> ?g (watdiv10,
//                                 198,798 rows; the cost rule prefetches the
//                                 second pattern): counted as --count does, and
//                                 with every value evaluated (as printing does).
//                                 Goal: counting is no slower than evaluating.
//   repeated/N                    N times ?x <takesCourse> ?c . LIMIT 1
//                                 (lubm10): scopes over one pattern share one
//                                 prefetch, so the time and the memory do not
//                                 grow with N.
//   independent/N                 N patterns ?aI <takesCourse> ?bI LIMIT 1
//                                 (lubm10): a pattern that takes nothing from
//                                 earlier scopes is found once.
//
// Run: TVR_SHARED_DATA=../shared/data ./build/bench/bench_skiv_count
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "tvr/igraph.h"
#include "tvr/io.h"
#include "tvr/skiv.h"

using namespace tvr;

namespace {

IGraph* Load(const std::string& name) {
  static std::map<std::string, IGraph*> graphs;
  auto found = graphs.find(name);
  if (found != graphs.end()) return found->second;
  IGraph* g = IGraph::CreateTavrel();
  if (g && bench::LoadNTriples(g, name) < 0) {
    g->Release();
    g = nullptr;
  }
  return graphs[name] = g;
}

class Sink : public skiv::RowSink {
 public:
  explicit Sink(bool values) : m_values(values) {}
  bool Accept(const skiv::Row&, skiv::ExecutionContext&) override { return ++rows, true; }
  bool NeedsValues() const override { return m_values; }
  uint64_t rows = 0;

 private:
  bool m_values;
};

void Run(benchmark::State& state, const char* data, const std::string& text, bool values) {
  IGraph* g = Load(data);
  if (!g) {
    state.SkipWithError("data set not found");
    return;
  }
  skiv::Factory factory;
  SR<skiv::Select> q = factory.Compile(text.c_str());
  if (!q) {
    state.SkipWithError("query does not compile");
    return;
  }
  uint64_t rows = 0;
  for (auto _ : state) {
    skiv::ExecutionContext ctx(g);
    Sink sink(values);
    if (!ctx.Plan(q.get(), factory) || !ctx.Run(q.get(), sink)) state.SkipWithError("query failed");
    rows = sink.rows;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

#define UB "http://swat.cse.lehigh.edu/onto/univ-bench.owl#"
#define WSDBM "http://db.uwaterloo.ca/~galuc/wsdbm/"

const char* const kFollowsGender = "SELECT ?x ?y ?g WHERE { ?x <" WSDBM "follows> ?y . ?y <" WSDBM "gender> ?g }";

void BM_watdiv10_join_counted(benchmark::State& s) { Run(s, "watdiv10.nt.gz", kFollowsGender, false); }
void BM_watdiv10_join_evaluated(benchmark::State& s) { Run(s, "watdiv10.nt.gz", kFollowsGender, true); }

void BM_lubm10_repeated(benchmark::State& s) {
  std::string q = "SELECT ?x ?c WHERE {";
  for (int64_t i = 0; i < s.range(0); ++i) q += " ?x <" UB "takesCourse> ?c .";
  Run(s, "lubm10.nt.gz", q + " } LIMIT 1", true);
}

void BM_lubm10_independent(benchmark::State& s) {
  std::string q = "SELECT ?a0 WHERE {";
  for (int64_t i = 0; i < s.range(0); ++i)
    q += " ?a" + std::to_string(i) + " <" UB "takesCourse> ?b" + std::to_string(i) + " .";
  Run(s, "lubm10.nt.gz", q + " } LIMIT 1", true);
}

}  // namespace

BENCHMARK(BM_watdiv10_join_counted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_watdiv10_join_evaluated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lubm10_repeated)->Arg(10)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lubm10_independent)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
