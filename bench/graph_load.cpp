// Loading lubm10 and watdiv10 (../shared/data, gzip) into a new persistent
// graph, committed at the end (Steady), three ways:
//   Sync    Add_async without flags, one triple at a time (the Graph::Add road)
//   Async   EMPLACE_ASYNCHRONOUS: the ingestion queues and workers
//   Batch   per-predicate TripleBatches of terms resolved with GetOrAddMany,
//           sent with EMPLACE_BATCH | EMPLACE_ASYNCHRONOUS (the plax road)
// and, in the same run, Parse: the N-Triples term reader alone over the
// same file (read, inflate, cut terms). Counters: triples/s over the input
// lines, store bytes per triple (allocated chunks x chunk size / Size), and
// the process's peak resident memory so far (it only grows: read it in run
// order). Find: (s, p, ?) and (s, ?, ?) over triples of the loaded graph,
// with and without the sp wildcard index. BENCH_GRAPH_DATA names another
// data folder.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/ntriples_term.h"
#include "tvr/dictionaries.h"
#include "tvr/graph.h"
#include "tvr/io.h"
#include "tvr/settings.h"

using namespace tvr;

namespace {

std::filesystem::path DataDir() {
  if (const char* d = std::getenv("BENCH_GRAPH_DATA")) return d;
  // shared/data beside the clone or one of its parents.
  for (auto p = std::filesystem::path(__FILE__).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
    if (std::filesystem::exists(p / "shared/data")) return p / "shared/data";
  return "../shared/data";
}

std::filesystem::path StoreDir() {
  auto d = std::filesystem::temp_directory_path() / "tvr_bench_graph_load";
  std::filesystem::create_directories(d);
  return d;
}

double PeakRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

// Calls fn(slot[3]) for every well-formed line of the file.
template <class Fn>
uint64_t ForEachLine(const std::string& path, Fn fn) {
  SR<Reader> in(gzopen(path.c_str()));
  if (!in) return 0;
  std::vector<char> line(1 << 20);
  uint64_t n = 0;
  tools::TermSlot slot[3];
  while (in->GetLine(line.data(), static_cast<int64_t>(line.size()))) {
    char* cursor = line.data();
    bool ok = true;
    for (auto& s : slot) {
      tools::ParseNTriplesTerm(s, cursor);
      ok = ok && s.blob.data;
    }
    if (!ok) continue;
    ++n;
    fn(slot);
  }
  return n;
}

enum Mode { kSync, kAsync, kBatch };

std::string NewStore(const char* name) {
  const std::string path = (StoreDir() / name).string();
  for (const auto& e : std::filesystem::directory_iterator(StoreDir()))
    if (e.path().filename().string().rfind(name, 0) == 0) std::filesystem::remove(e.path());
  return path;
}

void Report(benchmark::State& state, IGraph* g, uint64_t lines, double seconds) {
  store::Statistics st;
  g->GetStatistics(st);
  state.counters["triples"] = static_cast<double>(g->Size());
  state.counters["triples/s"] = seconds > 0 ? lines / seconds : 0;
  state.counters["bytes/triple"] = g->Size() ? static_cast<double>(st.allocated) / g->Size() : 0;
  state.counters["peakRSS_MiB"] = PeakRssMiB();
  GraphRefusals r;
  GetGraphRefusals(g, r);
  state.counters["refused"] = static_cast<double>(r.refused);
}

void LoadInto(IGraph* g, const std::string& file, Mode mode, uint64_t& lines) {
  if (mode == kBatch) {
    // Chunks of lines grouped by predicate, resolved in bulk.
    dictionaries::Dictionaries* d = g->GetDictionaries();
    std::map<std::string, std::pair<std::vector<Blob>, std::vector<Blob>>> chunk;
    uint64_t inChunk = 0;
    auto flush = [&] {
      for (auto& [p, so] : chunk) {
        uint64_t pid = 0;
        g->Reserve(1, Blob(p.data(), static_cast<uint32_t>(p.size()), 1), pid);
        std::vector<uint64_t> sids, oids;
        d->GetOrAddMany(0, so.first, sids);
        d->GetOrAddMany(2, so.second, oids);
        auto* b = new TripleBatch();
        b->predicate = pid;
        for (size_t i = 0; i < sids.size(); ++i) b->pairs.emplace_back(sids[i], oids[i]);
        b->isNew.resize(b->pairs.size());
        EmplaceContext ctx;
        ctx.flags = EMPLACE_BATCH | EMPLACE_ASYNCHRONOUS;
        ctx.batch = TripleBatchPtr(b);
        g->Add_async(ctx);
      }
      chunk.clear();
      inChunk = 0;
    };
    lines = ForEachLine(file, [&](tools::TermSlot* s) {
      auto& so = chunk[std::string(s[1].blob.str())];
      so.first.emplace_back(s[0].blob);  // owned copies
      so.second.emplace_back(s[2].blob);
      if (++inChunk == 65536) flush();
    });
    flush();
  } else {
    const uint32_t flags = mode == kAsync ? EMPLACE_ASYNCHRONOUS : 0;
    lines = ForEachLine(file, [&](tools::TermSlot* s) {
      EmplaceContext ctx;
      ctx.flags = flags;
      for (int i = 0; i < 3; ++i) ctx.term[i] = s[i].blob;  // owned copies
      g->Add_async(ctx);
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  g->Steady();
  if (std::getenv("BENCH_GRAPH_VERBOSE"))
    std::fprintf(stderr, "steady took %.3fs\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

void BM_Load(benchmark::State& state, const char* file, Mode mode) {
  const std::string path = (DataDir() / file).string();
  if (!std::filesystem::exists(path)) {
    state.SkipWithError(("missing " + path).c_str());
    return;
  }
  for (auto _ : state) {
    const std::string store = NewStore("load.db");
    IGraph* g = IGraph::CreatePersistentLayer(store.c_str(), GenericSettings::DirectWrite);
    if (!g) {
      state.SkipWithError("cannot create the store");
      return;
    }
    uint64_t lines = 0;
    const auto t0 = std::chrono::steady_clock::now();
    LoadInto(g, path, mode, lines);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    Report(state, g, lines, s);
    g->Release();
  }
}

void BM_Parse(benchmark::State& state, const char* file) {
  const std::string path = (DataDir() / file).string();
  if (!std::filesystem::exists(path)) {
    state.SkipWithError(("missing " + path).c_str());
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    const uint64_t lines = ForEachLine(path, [&](tools::TermSlot* s) { bytes += s[0].blob.size; });
    benchmark::DoNotOptimize(bytes);
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(sec);
    state.counters["triples/s"] = lines / sec;
  }
}

class Counter final : public IFindCallback {
 public:
  bool OnTriple(const uint64_t*, void*) override {
    ++n;
    return true;
  }
  uint64_t n = 0;
};

// Loads once per (file, index) and times finds of subjects that exist.
void BM_Find(benchmark::State& state, const char* file, bool spIndex, bool bindPredicate) {
  const std::string path = (DataDir() / file).string();
  if (!std::filesystem::exists(path)) {
    state.SkipWithError(("missing " + path).c_str());
    return;
  }
  static std::map<std::string, IGraph*> loaded;
  const std::string key = std::string(file) + (spIndex ? "+sp" : "");
  IGraph*& g = loaded[key];
  static std::map<std::string, std::vector<Pattern>> samples;
  if (!g) {
    const std::string store = NewStore(spIndex ? "find_sp.db" : "find.db");
    g = IGraph::CreatePersistentLayer(store.c_str(), GenericSettings::DirectWrite);
    if (spIndex) {
      {
        // The copy shares the store's handles: it goes before the store closes.
        store::Property props = g->GetProperties();
        props.Set(Blob(kSpIndexProperty, 0), Blob(kWildIndexProperty, 0), Blob("true", 0));
      }
      g->Transaction(COMMIT_STORE);
      g->Steady();
      g->Release();
      g = IGraph::CreatePersistentLayer(store.c_str(), GenericSettings::DirectWrite);
    }
    uint64_t lines = 0;
    LoadInto(g, path, kAsync, lines);
    class Sampler final : public IFindCallback {
     public:
      bool OnTriple(const uint64_t spo[3], void*) override {
        if (++seen % 97 == 0) out.push_back(Pattern{spo[0], spo[1], 0});
        return out.size() < 4096;
      }
      std::vector<Pattern> out;
      uint64_t seen = 0;
    } sampler;
    g->Find(Pattern{0, 0, 0}, &sampler);
    samples[key] = sampler.out;
  }
  const std::vector<Pattern>& ps = samples[key];
  if (ps.empty()) {
    state.SkipWithError("no triples");
    return;
  }
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    Pattern p = ps[i++ % ps.size()];
    if (!bindPredicate) p.p = 0;
    Counter c;
    g->Find(p, &c);
    found += c.n;
  }
  state.counters["rows/find"] = static_cast<double>(found) / state.iterations();
}

}  // namespace

BENCHMARK_CAPTURE(BM_Parse, lubm10, "lubm10.nt.gz")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, lubm10_sync, "lubm10.nt.gz", kSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, lubm10_async, "lubm10.nt.gz", kAsync)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, lubm10_batch, "lubm10.nt.gz", kBatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, watdiv10, "watdiv10.nt.gz")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, watdiv10_sync, "watdiv10.nt.gz", kSync)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, watdiv10_async, "watdiv10.nt.gz", kAsync)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Load, watdiv10_batch, "watdiv10.nt.gz", kBatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Find, lubm10_sp_, "lubm10.nt.gz", false, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Find, lubm10_s__, "lubm10.nt.gz", false, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Find, lubm10_sp__index, "lubm10.nt.gz", true, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Find, lubm10_s___index, "lubm10.nt.gz", true, false)->Unit(benchmark::kMicrosecond);
