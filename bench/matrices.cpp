// Adjacency matrices: the AM-tree (k = 4), the B-tree matrix and std::set
// of pairs in the same run.
//
//   Set/<kind>/<order>/<n>   n new cells, random or sorted by (row, col):
//                            ns_per_set, and store bytes per cell
//                            (allocated chunks of the store; for std::set
//                            its node bytes).
//   Lubm/<kind>/<file>       every triple of a LUBM file as a cell of its
//                            predicate's matrix, in identifier order (terms
//                            numbered densely in order of first sight, cells
//                            sorted by predicate, subject, object).
//   Test/<kind>/<n>          point tests on a matrix of n cells, half of them
//                            present: ns_per_test.
//   Scan/<kind>/<n>          row scans, then column scans, of random rows
//                            and columns: ns_per_cell reported.
// The random cells: rows below n / 8 (about 8 cells per row), columns below
// 2^24. The stores are volatile. LUBM files come from TVR_SHARED_DATA (default ../shared/data beside
// the source tree); a missing file skips its benchmark. cpu_ns_* counters
// are process CPU time (steadier than wall time on a loaded machine).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/platform/platform.h"
#include "tools/ntriples_term.h"
#include "tvr/adjacencyMatrix/matrix.h"
#include "tvr/igraph.h"
#include "tvr/store/store.h"

namespace {

using Cell = std::pair<uint32_t, uint32_t>;
enum Kind { AMTREE = 0, BTREE = 1, STDSET = 2 };
const char* const kKindNames[] = {"AMtree", "BTree", "stdset"};

std::vector<Cell> RandomCells(size_t n, bool sorted, uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  const uint32_t rows = static_cast<uint32_t>(std::max<size_t>(n / 8, 1));
  std::vector<Cell> cells;
  while (cells.size() < n) {
    while (cells.size() < n + n / 64 + 16)
      cells.emplace_back(1 + static_cast<uint32_t>(rng() % rows), 1 + static_cast<uint32_t>(rng() % (1u << 24)));
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
  }
  std::shuffle(cells.begin(), cells.end(), rng);
  cells.resize(n);
  if (sorted) std::sort(cells.begin(), cells.end());
  return cells;
}

// A volatile store (anonymous memory): the figures are the matrices', not the
// disk's.
struct BenchStore {
  BenchStore() {
    store.Configure("volatile");
    store.Configure("no-async-commit");
    store.Configure("no-log");
    if (store.Init("", 0, 12, 0) != 0) std::abort();
    base = Allocated();
  }
  uint64_t Allocated() const {
    tvr::store::Statistics st;
    store.GetStatistics(st);
    return st.allocated;
  }
  tvr::store::Store store;
  uint64_t base = 0;
};

// One matrix of any kind.
class Matrix {
 public:
  Matrix(Kind kind, BenchStore& bs, uint64_t predicate) : m_kind(kind), m_bs(bs) {
    if (kind == AMTREE) m_m = tvr::OpenOrCreateAM(bs.store, predicate);
    if (kind == BTREE) m_m = tvr::OpenOrCreateAMBTree(bs.store, predicate);
  }
  ~Matrix() {
    if (m_m) m_m->Release();
  }
  bool Set(uint32_t r, uint32_t c) { return m_m ? m_m->Set(r, c) : m_set.insert({r, c}).second; }
  bool Test(uint32_t r, uint32_t c) {
    if (!m_m) return m_set.count({r, c}) != 0;
    Counter cb;
    m_m->Match(tvr::Pattern{r, 0, c}, &cb, nullptr, 1);
    return cb.n != 0;
  }
  uint64_t Row(uint32_t r) {
    if (!m_m) {
      uint64_t n = 0;
      for (auto it = m_set.lower_bound({r, 0}); it != m_set.end() && it->first == r; ++it) ++n;
      return n;
    }
    Counter cb;
    m_m->Match(tvr::Pattern{r, 0, 0}, &cb, nullptr, 1);
    return cb.n;
  }
  uint64_t Column(uint32_t c) {
    if (!m_m) {
      uint64_t n = 0;  // std::set has no column order: a full pass
      for (const Cell& x : m_set) n += x.second == c;
      return n;
    }
    Counter cb;
    m_m->Match(tvr::Pattern{0, 0, c}, &cb, nullptr, 1);
    return cb.n;
  }
  uint64_t Failures() const { return m_m ? m_m->Failures() : 0; }
  // Rough node bytes of a red-black tree: 32 of links and colour, the pair,
  // malloc's 16.
  uint64_t SetBytes() const { return m_set.size() * (32 + sizeof(Cell) + 16); }

 private:
  struct Counter : tvr::IFindCallback {
    bool OnTriple(const uint64_t*, void*) override {
      ++n;
      return true;
    }
    uint64_t n = 0;
  };
  Kind m_kind;
  BenchStore& m_bs;
  tvr::IAdjacencyMatrix* m_m = nullptr;
  std::set<Cell> m_set;
};

uint64_t Bytes(Kind kind, BenchStore& bs, const std::vector<Matrix*>& ms) {
  if (kind != STDSET) return bs.Allocated() - bs.base;
  uint64_t n = 0;
  for (Matrix* m : ms) n += m->SetBytes();
  return n;
}

void BM_Set(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const bool sorted = state.range(1) != 0;
  const size_t n = static_cast<size_t>(state.range(2));
  const std::vector<Cell> cells = RandomCells(n, sorted);
  for (auto _ : state) {
    BenchStore bs;
    Matrix m(kind, bs, 1);
    double secs = 0, cpu = 0;
    for (size_t at = 0; at < n;) {
      const size_t end = std::min(n, at + 1000000);
      const auto t0 = std::chrono::steady_clock::now();
      const std::clock_t c0 = std::clock();
      for (; at < end; ++at) m.Set(cells[at].first, cells[at].second);
      cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
      secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (kind != STDSET) bs.store.Commit(0);  // keep the dirty log bounded, untimed
    }
    state.SetIterationTime(secs);
    state.counters["ns_per_set"] = secs * 1e9 / static_cast<double>(n);
    state.counters["cpu_ns_per_set"] = cpu * 1e9 / static_cast<double>(n);
    state.counters["bytes_per_cell"] = static_cast<double>(Bytes(kind, bs, {&m})) / static_cast<double>(n);
    state.counters["failures"] = static_cast<double>(m.Failures());
  }
}

void BM_TestAndScan(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const size_t n = static_cast<size_t>(state.range(1));
  const bool scans = state.range(2) != 0;
  const std::vector<Cell> cells = RandomCells(n, false);
  BenchStore bs;
  Matrix m(kind, bs, 1);
  for (const Cell& c : cells) m.Set(c.first, c.second);
  if (kind != STDSET) bs.store.Commit(0);
  std::mt19937_64 rng(99);
  const uint32_t rows = static_cast<uint32_t>(std::max<size_t>(n / 8, 1));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    uint64_t found = 0, ops = 0;
    if (!scans) {
      for (; ops < 200000; ++ops) {
        const Cell c = ops % 2 ? cells[rng() % n] : Cell{1 + static_cast<uint32_t>(rng() % rows), 1 + static_cast<uint32_t>(rng() % (1u << 24))};
        found += m.Test(c.first, c.second);
      }
    } else {
      for (int i = 0; i < 2000; ++i) found += m.Row(1 + static_cast<uint32_t>(rng() % rows));
      const int columns = kind == STDSET ? 3 : 2000;  // a full pass each for std::set
      for (int i = 0; i < columns; ++i) found += m.Column(cells[rng() % n].second);
      ops = found;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(secs);
    const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    state.counters[scans ? "ns_per_cell" : "ns_per_test"] = secs * 1e9 / static_cast<double>(std::max<uint64_t>(ops, 1));
    state.counters[scans ? "cpu_ns_per_cell" : "cpu_ns_per_test"] = cpu * 1e9 / static_cast<double>(std::max<uint64_t>(ops, 1));
    benchmark::DoNotOptimize(found);
  }
}

// Triples of a LUBM file as (predicate, subject, object) dense ids.
struct Triples {
  std::vector<std::array<uint32_t, 3>> spo;
  uint32_t predicates = 0;
};

bool LoadLubm(const std::string& path, Triples& out) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  std::unordered_map<std::string, uint32_t> terms, preds;
  std::vector<char> line(1 << 20);
  while (gzgets(f, line.data(), static_cast<int>(line.size()))) {
    char* cur = line.data();
    tvr::tools::TermSlot slot[3];
    uint32_t id[3];
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
      tvr::tools::ParseNTriplesTerm(slot[i], cur);
      if (!slot[i].blob.data || slot[i].blob.size == 0) {
        ok = false;
        break;
      }
      std::string key(reinterpret_cast<const char*>(slot[i].blob.data), slot[i].blob.size);
      key.push_back(static_cast<char>(slot[i].blob.type));
      auto& map = i == 1 ? preds : terms;
      auto it = map.try_emplace(key, static_cast<uint32_t>(map.size() + 1)).first;
      id[i] = it->second;
    }
    if (ok) out.spo.push_back({id[1], id[0], id[2]});
  }
  gzclose(f);
  out.predicates = static_cast<uint32_t>(preds.size());
  std::sort(out.spo.begin(), out.spo.end());
  out.spo.erase(std::unique(out.spo.begin(), out.spo.end()), out.spo.end());
  return true;
}

std::string SharedData(const char* name) {
  const char* dir = std::getenv("TVR_SHARED_DATA");
  std::filesystem::path p = dir ? std::filesystem::path(dir) : std::filesystem::path(TVR_BENCH_SOURCE_DIR) / ".." / "shared" / "data";
  return (p / name).string();
}

void BM_Lubm(benchmark::State& state, const char* file) {
  const Kind kind = static_cast<Kind>(state.range(0));
  static std::map<std::string, Triples> loaded;
  if (!loaded.count(file)) {
    Triples t;
    if (!LoadLubm(SharedData(file), t)) {
      state.SkipWithError("LUBM file not found");
      return;
    }
    loaded[file] = std::move(t);
  }
  const Triples& t = loaded[file];
  for (auto _ : state) {
    BenchStore bs;
    std::vector<Matrix*> ms;
    for (uint32_t p = 1; p <= t.predicates; ++p) ms.push_back(new Matrix(kind, bs, p));
    const auto t0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    for (const auto& x : t.spo) ms[x[0] - 1]->Set(x[1], x[2]);
    const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (kind != STDSET) bs.store.Commit(0);
    state.SetIterationTime(secs);
    state.counters["cells"] = static_cast<double>(t.spo.size());
    state.counters["ns_per_set"] = secs * 1e9 / static_cast<double>(t.spo.size());
    state.counters["cpu_ns_per_set"] = cpu * 1e9 / static_cast<double>(t.spo.size());
    state.counters["bytes_per_cell"] = static_cast<double>(Bytes(kind, bs, ms)) / static_cast<double>(t.spo.size());
    for (Matrix* m : ms) delete m;
  }
}

void SetArgs(benchmark::internal::Benchmark* b) {
  for (int kind : {AMTREE, BTREE, STDSET})
    for (int sorted : {1, 0})
      for (int64_t n : {100000, 1000000, 10000000}) b->Args({kind, sorted, n});
}
void ReadArgs(benchmark::internal::Benchmark* b) {
  for (int kind : {AMTREE, BTREE, STDSET})
    for (int scans : {0, 1}) b->Args({kind, 1000000, scans});
}

BENCHMARK(BM_Set)->Apply(SetArgs)->ArgNames({"kind", "sorted", "n"})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestAndScan)->Apply(ReadArgs)->ArgNames({"kind", "n", "scans"})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lubm, lubm10, "lubm10.nt.gz")->DenseRange(0, 2)->ArgName("kind")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lubm, lubm50, "lubm50.nt.gz")->DenseRange(0, 2)->ArgName("kind")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
