// Compiles per second of typical query texts, and bytes per second for one
// long text (many patterns and filters), on one thread and on several.
#include <benchmark/benchmark.h>

#include <string>

#include "tvr/skiv.h"

namespace {

// Query texts are compiled repeatedly with a new Factory in each iteration, so building and
// destroying the factory and the compiled query are part of the measured time. Threads share
// nothing here but the constant text.
const char* kTypical =
    "PREFIX ex: <http://example.org/vocabulary#>\n"
    "SELECT ?person (?age * 12 AS ?months) skiv:sum(?score)\n"
    "WHERE {\n"
    "  ?person a ex:Person .\n"
    "  ?person ex:age ?age .\n"
    "  OPTIONAL { ?person ex:score ?score }\n"
    "  FILTER ?age >= 18 && ?age < 65.5 && ?person != <http://example.org/nobody>\n"
    "} GROUP BY ?person LIMIT 100";

std::string LongText() {
  std::string t = "PREFIX ex: <http://example.org/vocabulary#>\nSELECT ?s0 WHERE {\n";
  for (int i = 0; i < 2000; ++i) {
    std::string v = "?s" + std::to_string(i);
    // Variables differ on each pass while predicates repeat after 17: i = 18 gives ?s18 ex:p1 with
    // the literal "value \"18\"", then a filter against 18.5. The inner quotes stay escaped in the
    // query text.
    t += "  " + v + " ex:p" + std::to_string(i % 17) + " \"value \\\"" + std::to_string(i) + "\\\"\" .\n";
    t += "  FILTER " + v + " > " + std::to_string(i) + ".5 || " + v + " == 'x'\n";
  }
  return t + "}";
}

void BM_CompileTypical(benchmark::State& state) {
  for (auto _ : state) {
    tvr::skiv::Factory f;
    auto q = f.Compile(kTypical);
    benchmark::DoNotOptimize(q.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompileTypical)->Threads(1)->Threads(4);

void BM_CompileLong(benchmark::State& state) {
  // Static, so the text is built once, outside the timed loop, even if the function is called
  // again.
  static const std::string text = LongText();
  for (auto _ : state) {
    tvr::skiv::Factory f;
    auto q = f.Compile(text.c_str());
    benchmark::DoNotOptimize(q.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CompileLong);

}  // namespace
