// Graph dictionaries on the distinct terms of lubm10.nt.gz (read with the
// N-Triples term reader), each workload on a fresh store file:
//   BM_StoreDictionaryAdd      store::Dictionary::Add of the subject and
//                              object terms into one plain dictionary: the
//                              base line
//   BM_GetOrAdd/threads:N      Dictionaries::GetOrAdd of the same terms (and
//                              the predicates), split between N threads
//   BM_GetOrAddPresent/threads:N  GetOrAdd of terms already present: every
//                              thread looks every term up once
//   BM_StoreDictionaryPresent/threads:N  store::Dictionary::Add of present
//                              terms into the plain dictionary: what the
//                              store's own lock and trie allow
// Items are terms; the rates are over wall-clock time, all threads together;
// items_per_cpu_s divides by the CPU time of all threads instead, which tells
// a lock that does not scale from cores that other work keeps busy.
// Goals: single-thread GetOrAdd within 1.5x of the plain dictionary; with 8
// threads, lookups of present terms at least 4x the single-thread rate.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/dictionaries_owner.h"
#include "tools/ntriples_term.h"
#include "tvr/dictionaries.h"
#include "tvr/store/dictionary.h"

namespace {

using tvr::Blob;

struct Term {
  uint8_t position;  // 1 predicate, else 0
  uint32_t type;
  std::string bytes;
  Blob blob() const { return Blob(bytes.data(), static_cast<uint32_t>(bytes.size()), type); }
};

const std::vector<Term>& Terms() {
  static const std::vector<Term> terms = [] {
    std::vector<Term> out;
    std::string path = __FILE__;
    path = path.substr(0, path.rfind('/')) + "/../../shared/data/lubm10.nt.gz";
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return out;
    std::set<std::tuple<uint8_t, uint32_t, std::string>> seen;
    std::vector<char> line(1 << 20);
    while (gzgets(f, line.data(), static_cast<int>(line.size()))) {
      char* cursor = line.data();
      tvr::tools::TermSlot slot[3];
      for (int i = 0; i < 3; ++i) tvr::tools::ParseNTriplesTerm(slot[i], cursor);
      for (int i = 0; i < 3; ++i) {
        const Blob& b = slot[i].blob;
        if (b.data == nullptr) continue;
        const uint8_t pos = i == 1 ? 1 : 0;
        std::string bytes(reinterpret_cast<const char*>(b.data), b.size);
        if (seen.emplace(pos, b.type, bytes).second) out.push_back({pos, b.type, std::move(bytes)});
      }
    }
    gzclose(f);
    return out;
  }();
  return terms;
}

class Scratch {
 public:
  Scratch() {
    m_dir = std::filesystem::temp_directory_path() / ("tvr_bench_graph_dict_" + std::to_string(tvr::platform::ProcessId()));
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
  }
  ~Scratch() { std::filesystem::remove_all(m_dir); }
  std::string path() const { return (m_dir / "g.db").string(); }

 private:
  std::filesystem::path m_dir;
};

void BM_StoreDictionaryAdd(benchmark::State& state) {
  const auto& terms = Terms();
  if (terms.empty()) return state.SkipWithError("lubm10.nt.gz not found");
  int64_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = std::make_unique<Scratch>();
    tvr::store::Store s;
    s.Init(scratch->path().c_str(), 0, 0, 0);
    tvr::uuid id{};
    std::memset(id.bytes, 0x42, 16);
    tvr::store::Dictionary d;
    d.Bind(s.OpenOrCreate(id, 0));
    state.ResumeTiming();
    for (const Term& t : terms) {
      if (t.position == 1) continue;
      benchmark::DoNotOptimize(d.Add(t.blob()));
      ++items;
    }
    state.PauseTiming();
    d.Close();
    s.Close();
    scratch.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(items);
}

// items per second of CPU time, all threads of the process.
void PerCpu(benchmark::State& state, std::clock_t since, double items) {
  const double cpu = static_cast<double>(std::clock() - since) / CLOCKS_PER_SEC;
  if (cpu > 0) state.counters["items_per_cpu_s"] = items / cpu;
}

// Calls f(thread, first, end) on `threads` threads, each over its share of
// the terms (or all of them when share is false).
template <class F>
void Run(int threads, bool share, F f) {
  const size_t n = Terms().size();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    const size_t first = share ? n * t / threads : 0, end = share ? n * (t + 1) / threads : n;
    pool.emplace_back([&f, t, first, end] { f(t, first, end); });
  }
  for (auto& th : pool) th.join();
}

void AddAll(tvr::testing::DictionariesOwner& g, int threads) {
  const auto& terms = Terms();
  Run(threads, true, [&](int, size_t first, size_t end) {
    g.lock.LockShared();
    for (size_t i = first; i < end; ++i) {
      bool isNew = false;
      benchmark::DoNotOptimize(g.dict.GetOrAdd(terms[i].position, terms[i].blob(), isNew));
    }
    g.lock.UnlockShared();
  });
}

void BM_GetOrAdd(benchmark::State& state) {
  const auto& terms = Terms();
  if (terms.empty()) return state.SkipWithError("lubm10.nt.gz not found");
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = std::make_unique<Scratch>();
    auto g = std::make_unique<tvr::testing::DictionariesOwner>(scratch->path());
    if (g->Open() != 0) return state.SkipWithError("cannot open the graph dictionaries");
    state.ResumeTiming();
    AddAll(*g, threads);
    state.PauseTiming();
    g.reset();
    scratch.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * terms.size()));
}

void BM_GetOrAddPresent(benchmark::State& state) {
  const auto& terms = Terms();
  if (terms.empty()) return state.SkipWithError("lubm10.nt.gz not found");
  const int threads = static_cast<int>(state.range(0));
  Scratch scratch;
  tvr::testing::DictionariesOwner g(scratch.path());
  if (g.Open() != 0) return state.SkipWithError("cannot open the graph dictionaries");
  AddAll(g, 1);
  const std::clock_t cpu0 = std::clock();
  for (auto _ : state) {
    Run(threads, false, [&](int t, size_t, size_t n) {
      g.lock.LockShared();
      // Each thread starts at its own place so that they do not walk the
      // same trie nodes in step.
      for (size_t k = 0; k < n; ++k) {
        const Term& term = terms[(k + n * t / threads) % n];
        bool isNew = false;
        benchmark::DoNotOptimize(g.dict.GetOrAdd(term.position, term.blob(), isNew));
      }
      g.lock.UnlockShared();
    });
  }
  PerCpu(state, cpu0, static_cast<double>(state.iterations() * terms.size() * threads));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * terms.size() * threads));
}

void BM_StoreDictionaryPresent(benchmark::State& state) {
  const auto& terms = Terms();
  if (terms.empty()) return state.SkipWithError("lubm10.nt.gz not found");
  const int threads = static_cast<int>(state.range(0));
  Scratch scratch;
  tvr::store::Store s;
  s.Init(scratch.path().c_str(), 0, 0, 0);
  tvr::uuid id{};
  std::memset(id.bytes, 0x42, 16);
  tvr::store::Dictionary d;
  d.Bind(s.OpenOrCreate(id, 0));
  for (const Term& t : terms) d.Add(t.blob());
  const std::clock_t cpu0 = std::clock();
  for (auto _ : state) {
    Run(threads, false, [&](int t, size_t, size_t n) {
      for (size_t k = 0; k < n; ++k) benchmark::DoNotOptimize(d.Add(terms[(k + n * t / threads) % n].blob()));
    });
  }
  PerCpu(state, cpu0, static_cast<double>(state.iterations() * terms.size() * threads));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * terms.size() * threads));
  d.Close();
}

BENCHMARK(BM_StoreDictionaryAdd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GetOrAdd)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StoreDictionaryPresent)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GetOrAddPresent)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
