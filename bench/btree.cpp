// B-tree against std::map with the same 16-byte keys in the same run:
// inserts in random and sorted order, point lookups and a full scan.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/platform/platform.h"
#include "tvr/store/btree.h"
#include "tvr/store/cursor.h"
#include "tvr/store/store.h"

namespace {

using Key = std::array<uint8_t, 16>;

// The seed is fixed, so the same n and order give the tree and the map identical keys. Keys are
// distinct because each starts with its own index; the scan's row check relies on that.
std::vector<Key> MakeKeys(size_t n, bool sorted) {
  std::vector<Key> keys(n);
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < n; ++i) {
    // Big-endian index first so sorted order is index order; random tail.
    uint64_t hi = i, lo = rng();
    // The lowest byte of the index lands in byte 7: i = 258 gives byte 6 = 1 and byte 7 = 2.
    // Comparing bytes from the left therefore follows the index, and the random tail never decides
    // the order.
    for (int b = 0; b < 8; ++b) keys[i][7 - b] = static_cast<uint8_t>(hi >> (8 * b));
    std::memcpy(keys[i].data() + 8, &lo, 8);
  }
  if (!sorted) std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

// The file name depends only on the process id, so two of these alive at once in one process would
// share a path, and the second would delete the first one's files.
struct TreeStore {
  TreeStore() {
    path = (std::filesystem::temp_directory_path() /
            ("tvr_bench_btree_" + std::to_string(tvr::platform::ProcessId()) + ".db"))
               .string();
    // An earlier process with the same id may have left files behind; the tree has to start empty.
    Remove();
    store.Configure("no-async-commit");
    store.Configure("no-flush-buffer");
    store.Configure("no-log");
    if (store.Init(path.c_str(), 0, 12, 0) != 0) std::abort();
    tree._steal(store.NewBtree(16, 16), 16, 16);
  }
  ~TreeStore() {
    // The order matters: the tree is closed while its store still exists, and the store is
    // replaced by an empty one before its files are removed.
    tree.Close();
    store = tvr::store::Store();
    Remove();
  }
  void Remove() {
    // With an error_code a failed removal does not throw, which matters because the destructor
    // calls this too.
    std::error_code ec;
    for (const char* ext : {"", ".log", ".journal", ".1", ".2", ".3", ".4"})
      std::filesystem::remove(path + ext, ec);
  }
  std::string path;
  tvr::store::Store store;
  tvr::btree::BaseBTree tree;
};

void BM_BTreeInsert(benchmark::State& state, bool sorted) {
  const auto keys = MakeKeys(static_cast<size_t>(state.range(0)), sorted);
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that it can be destroyed while the clock is paused; a local would be torn
    // down after timing resumes.
    auto* ts = new TreeStore;
    state.ResumeTiming();
    for (const Key& k : keys) ts->tree._Insert(k.data());
    state.PauseTiming();
    delete ts;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MapInsert(benchmark::State& state, bool sorted) {
  const auto keys = MakeKeys(static_cast<size_t>(state.range(0)), sorted);
  for (auto _ : state) {
    std::map<Key, Key> m;
    for (const Key& k : keys) m.emplace(k, k);
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    // Frees the nodes untimed, leaving only an empty map for the destructor at the end of the
    // iteration.
    m.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BTreeLookup(benchmark::State& state) {
  const auto keys = MakeKeys(static_cast<size_t>(state.range(0)), false);
  TreeStore ts;
  for (const Key& k : keys) ts.tree._Insert(k.data());
  size_t i = 0, found = 0;
  for (auto _ : state) {
    // _Locate gets a mutable copy, so the key list stays intact; the copy is part of the timed
    // work.
    Key buf = keys[i];
    found += ts.tree._Locate(buf.data());
    if (++i == keys.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

void BM_MapLookup(benchmark::State& state) {
  const auto keys = MakeKeys(static_cast<size_t>(state.range(0)), false);
  std::map<Key, Key> m;
  for (const Key& k : keys) m.emplace(k, k);
  size_t i = 0, found = 0;
  for (auto _ : state) {
    auto it = m.find(keys[i]);
    found += it != m.end();
    if (++i == keys.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

void BM_BTreeScan(benchmark::State& state) {
  const auto keys = MakeKeys(static_cast<size_t>(state.range(0)), false);
  TreeStore ts;
  for (const Key& k : keys) ts.tree._Insert(k.data());
  for (auto _ : state) {
    tvr::btree::Cursor c = ts.tree.Iterator();
    uint64_t rows = 0, sum = 0;
    // A result of 1 means the cursor stands on a row; any other value ends the scan, or skips it
    // at the start.
    if (c.Min() == 1) {
      do {
        // Reading one byte of each row makes the scan touch the data, as the map scan does with
        // byte 15 of its values.
        sum += static_cast<uint8_t>(c.Data()[15]);
        ++rows;
      } while (c.Next() == 1);
    }
    benchmark::DoNotOptimize(sum);
    if (rows != keys.size()) state.SkipWithError("scan lost rows");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_MapScan(benchmark::State& state) {
  const auto keys = MakeKeys(static_cast<size_t>(state.range(0)), false);
  std::map<Key, Key> m;
  for (const Key& k : keys) m.emplace(k, k);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& kv : m) sum += kv.second[15];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(BM_BTreeInsert, random, false)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_MapInsert, random, false)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_BTreeInsert, sorted, true)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_MapInsert, sorted, true)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->Iterations(1);
// No fixed iteration count here: one iteration is a single lookup, so the library picks how many
// to run.
BENCHMARK(BM_BTreeLookup)->Arg(1 << 20)->Arg(10 << 20);
BENCHMARK(BM_MapLookup)->Arg(1 << 20)->Arg(10 << 20);
BENCHMARK(BM_BTreeScan)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapScan)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
