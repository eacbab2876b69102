// Add, Locate and Extract throughput of the term dictionary beside
// std::unordered_map<std::string, uint32_t> (and a vector for id -> key) on
// the same keys in the same run, and the dictionary's bytes per key (slots,
// blobs, trie) against the raw key bytes.
//
// Both sides time the same work: filling the container (Add) or the lookups
// (Locate, Extract); building and tearing down outside the timed part are
// left out on both sides alike. Every case is repeated.
//
// Keys (first argument): 0 the distinct terms of lubm1.nt.gz (read with
// zlib's gz functions) when the file is there (TVR_SHARED_DATA_DIR, else
// ../shared/data beside the clone); N = N million generated IRIs shaped like
// real data (a few hundred namespaces, 30 to 120 bytes); 100 + N = N million
// numbered resources. Backing (second argument, dictionary cases): 0 memory
// pages of 1 MiB, 1 memory pages of 4 KiB, 2 a real store of 4 KiB chunks
// (committed before lookups; TVR_BENCH_DIR chooses its folder).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/platform/platform.h"
#include "store/dictionary/dictionary_internal.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

namespace {

using tvr::Blob;

Blob B(const std::string& s) { return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size())); }

std::vector<std::string> GenerateIris(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::string> ns;
  const char* kinds[] = {"resource", "ontology", "data/person", "page", "entity/item", "id"};
  for (int i = 0; i < 300; ++i)
    ns.push_back("http://" + std::string(i % 3 ? "www." : "") + "site" + std::to_string(i * 7919 % 10007) +
                 ".example.org/" + kinds[i % 6] + "/");
  std::vector<std::string> keys;
  keys.reserve(n);
  std::unordered_set<std::string> seen;
  seen.reserve(n * 2);
  while (keys.size() < n) {
    const std::string& base = ns[rng() % ns.size()];
    std::string k = base + (rng() % 2 ? "Item_" : "res-") + std::to_string(rng() % 100000000);
    size_t target = 30 + rng() % 91;
    while (k.size() < target) k += "_abcdefghijklmnopqrstuvwxyz"[rng() % 27];
    if (k.size() > 120) k.resize(120);
    if (seen.insert(k).second) keys.push_back(std::move(k));
  }
  return keys;
}

std::vector<std::string> LubmTerms() {
  const char* env = std::getenv("TVR_SHARED_DATA_DIR");
  std::string dir = env && *env ? env : std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) +
                                            "/../../shared/data";
  std::string path = dir + "/lubm1.nt.gz";
  std::vector<std::string> keys;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return keys;
  std::unordered_set<std::string> seen;
  char line[1 << 16];
  while (gzgets(f, line, sizeof line)) {
    std::string s(line);
    size_t i = 0;
    for (int term = 0; term < 3 && i < s.size(); ++term) {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      size_t start = i;
      if (s[i] == '<') {
        i = s.find('>', i);
        if (i == std::string::npos) break;
        ++i;
      } else if (s[i] == '"') {
        ++i;
        while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
        ++i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
      } else {
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
      }
      std::string t = s.substr(start, i - start);
      if (seen.insert(t).second) keys.push_back(t);
    }
  }
  gzclose(f);
  return keys;
}

// Numbered resources: namespaces of 20 to 110 bytes, local names
// "Item_<number>", so keys differ only in their last digits.
std::vector<std::string> GenerateNumbered(size_t n) {
  std::mt19937_64 rng(43);
  std::vector<std::string> ns;
  const char* words[] = {"resource", "data", "university", "department", "person", "ontology", "item", "v1"};
  for (int i = 0; i < 300; ++i) {
    std::string s = "http://www.site" + std::to_string(i) + ".example.org/";
    size_t target = 20 + rng() % 91;
    while (s.size() < target) s += std::string(words[rng() % 8]) + "/";
    ns.push_back(s);
  }
  std::vector<std::string> keys;
  keys.reserve(n);
  std::vector<uint32_t> next(ns.size(), 0);
  while (keys.size() < n) {
    size_t i = rng() % ns.size();
    keys.push_back(ns[i] + "Item_" + std::to_string(100000 + next[i]++));
  }
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

const std::vector<std::string>& Keys(int which) {
  static std::map<int, std::vector<std::string>> cache;
  auto it = cache.find(which);
  if (it != cache.end()) return it->second;
  std::vector<std::string> v = which == 0     ? LubmTerms()
                               : which >= 100 ? GenerateNumbered(static_cast<size_t>(which - 100) * 1000000)
                                              : GenerateIris(static_cast<size_t>(which) * 1000000);
  return cache.emplace(which, std::move(v)).first->second;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// An empty dictionary on one of the backings; the dictionary goes first,
// then its space, then the store's files.
class DictOn {
 public:
  explicit DictOn(int backing) {
    if (backing == 2) {
      const char* base = std::getenv("TVR_BENCH_DIR");
      m_dir = (base && *base ? std::string(base) : tvr::platform::TempDirectory()) + "/tvr-bench-dict-" +
              std::to_string(tvr::platform::ProcessId());
      std::filesystem::create_directories(m_dir);
      m_store.Configure("no-async-commit");
      m_store.Configure("no-log");
      tvr::uuid id{};
      id.bytes[0] = 1;
      ok = m_store.Init((m_dir + "/d.db").c_str(), 0, 12, 0) == 0 && dict.Bind(m_store.OpenOrCreate(id, 0)) == 0;
    } else {
      m_cat = std::make_unique<tvr::store::MemoryCatalog>(backing == 0 ? 20 : 12);
      ok = dict.Bind(m_cat->Create()) == 0;
    }
  }
  ~DictOn() {
    dict = tvr::store::Dictionary();
    if (!m_dir.empty()) {
      m_store.DropStore();
      std::filesystem::remove_all(m_dir);
    }
  }
  // Makes the dictionary's pages the store's committed pages.
  bool Commit() { return m_dir.empty() || m_store.Commit(0).status == 1; }

  bool ok = false;

 private:
  std::unique_ptr<tvr::store::MemoryCatalog> m_cat;
  tvr::store::Store m_store;
  std::string m_dir;

 public:
  tvr::store::Dictionary dict;
};

// Fills the dictionary; the seconds it took, or a negative value when a key
// was refused.
double Fill(DictOn& d, const std::vector<std::string>& keys) {
  auto t0 = std::chrono::steady_clock::now();
  for (const std::string& k : keys)
    if (d.dict.Add(B(k)) == 0) return -1;
  return Since(t0);
}

void Sizes(benchmark::State& state, DictOn& b, const std::vector<std::string>& keys) {
  double raw = 0;
  for (const std::string& k : keys) raw += static_cast<double>(k.size());
  double n = static_cast<double>(keys.size());
  tvr::store::DictionaryInternal* d = b.dict.body();
  double slots = static_cast<double>(d->master()->Size());
  double blobs = static_cast<double>(d->blobs()->Size());
  double trie = static_cast<double>(d->trie().space()->Size());
  state.counters["raw_B/key"] = raw / n;
  state.counters["slot_B/key"] = slots / n;
  state.counters["blob_B/key"] = blobs / n;
  state.counters["trie_B/key"] = trie / n;
  state.counters["store/raw"] = (slots + blobs + trie) / raw;
}

// A dictionary of the keys, filled untimed, for the lookup cases.
std::unique_ptr<DictOn> Filled(benchmark::State& state, const std::vector<std::string>& keys) {
  auto d = std::make_unique<DictOn>(static_cast<int>(state.range(1)));
  if (!d->ok || Fill(*d, keys) < 0 || !d->Commit()) {
    state.SkipWithError("cannot build the dictionary");
    return nullptr;
  }
  return d;
}

void BM_DictAdd(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  if (keys.empty()) return state.SkipWithError("no keys (lubm1.nt.gz not found)");
  for (auto _ : state) {
    DictOn d(static_cast<int>(state.range(1)));
    if (!d.ok) return state.SkipWithError("cannot bind the dictionary");
    double s = Fill(d, keys);
    if (s < 0) return state.SkipWithError("a key was refused");
    state.SetIterationTime(s);
    Sizes(state, d, keys);
  }  // the teardown is untimed, as the map's
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_MapAdd(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  if (keys.empty()) return state.SkipWithError("no keys (lubm1.nt.gz not found)");
  for (auto _ : state) {
    std::unordered_map<std::string, uint32_t> m;
    auto t0 = std::chrono::steady_clock::now();
    uint32_t id = 0;
    for (const std::string& k : keys) m.emplace(k, ++id);
    benchmark::DoNotOptimize(m.size());
    state.SetIterationTime(Since(t0));
  }  // the teardown is untimed, as the dictionary's
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_DictLocate(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  if (keys.empty()) return state.SkipWithError("no keys (lubm1.nt.gz not found)");
  std::unique_ptr<DictOn> d = Filled(state, keys);
  if (!d) return;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    for (const std::string& k : keys) sum += d->dict.Locate(B(k));
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(Since(t0));
    if (sum == 0) return state.SkipWithError("keys not found");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_MapLocate(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  if (keys.empty()) return state.SkipWithError("no keys (lubm1.nt.gz not found)");
  std::unordered_map<std::string, uint32_t> m;
  uint32_t id = 0;
  for (const std::string& k : keys) m.emplace(k, ++id);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    for (const std::string& k : keys) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(Since(t0));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_DictExtract(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  if (keys.empty()) return state.SkipWithError("no keys (lubm1.nt.gz not found)");
  std::unique_ptr<DictOn> d = Filled(state, keys);
  if (!d) return;
  uint32_t n = static_cast<uint32_t>(keys.size());
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    Blob out;
    for (uint32_t id = 1; id <= n; ++id) {
      d->dict.Extract(id, out);
      sum += out.size;
    }
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(Since(t0));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

// The map's reverse direction: id -> key through a vector of the keys, each
// copied out as the dictionary copies its term.
void BM_VectorExtract(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  if (keys.empty()) return state.SkipWithError("no keys (lubm1.nt.gz not found)");
  std::vector<std::string> byId(keys.begin(), keys.end());
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    std::string out;
    for (const std::string& k : byId) {
      out = k;
      sum += out.size();
    }
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(Since(t0));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

// Dictionary cases: every key set on memory pages of 1 MiB; lubm1 and the
// 1-million sets also on memory pages of 4 KiB and on a real store of 4 KiB
// chunks (10 million keys would need a store of several GiB).
void DictArgs(benchmark::internal::Benchmark* b) {
  for (int keys : {0, 1, 10, 101, 110}) b->Args({keys, 0});
  for (int keys : {0, 1, 101})
    for (int backing : {1, 2}) b->Args({keys, backing});
  b->ArgNames({"keys", "backing"});
}
void MapArgs(benchmark::internal::Benchmark* b) {
  for (int keys : {0, 1, 10, 101, 110}) b->Args({keys});
  b->ArgNames({"keys"});
}

#define TVR_DICT_BENCH(fn, args) \
  BENCHMARK(fn)->Apply(args)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseManualTime()
TVR_DICT_BENCH(BM_DictAdd, DictArgs);
TVR_DICT_BENCH(BM_MapAdd, MapArgs);
TVR_DICT_BENCH(BM_DictLocate, DictArgs);
TVR_DICT_BENCH(BM_MapLocate, MapArgs);
TVR_DICT_BENCH(BM_DictExtract, DictArgs);
TVR_DICT_BENCH(BM_VectorExtract, MapArgs);

}  // namespace
