// Add, Locate and Extract throughput of the term dictionary beside
// std::unordered_map<std::string, uint32_t> on the same keys in the same
// run, and the dictionary's bytes per key (slots, blobs, trie) against the
// raw key bytes. Keys: generated IRIs shaped like real data (a few hundred
// namespaces, 30 to 120 bytes), 1 M and 10 M of them; and the distinct terms
// of lubm1.nt.gz (read with zlib's gz functions) when the file is there.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tvr/store/dictionary.h"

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
  std::string path = std::string(__FILE__);
  path = path.substr(0, path.rfind('/')) + "/../../shared/data/lubm1.nt.gz";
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

struct Built {
  std::unique_ptr<tvr::store::MemoryCatalog> cat;
  tvr::store::Dictionary dict;
};

Built Build(const std::vector<std::string>& keys) {
  Built b;
  b.cat = std::make_unique<tvr::store::MemoryCatalog>(20);
  b.dict.Bind(b.cat->Create());
  for (const std::string& k : keys) b.dict.Add(B(k));
  return b;
}

void Sizes(benchmark::State& state, const Built& b, const std::vector<std::string>& keys) {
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

void BM_DictAdd(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  if (keys.empty()) return state.SkipWithError("no keys (lubm1.nt.gz not found)");
  Built b;
  for (auto _ : state) b = Build(keys);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
  Sizes(state, b, keys);
}

void BM_MapAdd(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  if (keys.empty()) return state.SkipWithError("no keys (lubm1.nt.gz not found)");
  for (auto _ : state) {
    std::unordered_map<std::string, uint32_t> m;
    uint32_t id = 0;
    for (const std::string& k : keys) m.emplace(k, ++id);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_DictLocate(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  if (keys.empty()) return state.SkipWithError("no keys (lubm1.nt.gz not found)");
  Built b = Build(keys);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string& k : keys) sum += b.dict.Locate(B(k));
    benchmark::DoNotOptimize(sum);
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
    uint64_t sum = 0;
    for (const std::string& k : keys) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

void BM_DictExtract(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  if (keys.empty()) return state.SkipWithError("no keys (lubm1.nt.gz not found)");
  Built b = Build(keys);
  uint32_t n = static_cast<uint32_t>(keys.size());
  for (auto _ : state) {
    uint64_t sum = 0;
    Blob out;
    for (uint32_t id = 1; id <= n; ++id) {
      b.dict.Extract(id, out);
      sum += out.size;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

// The map's reverse direction: id -> key through a vector of the keys.
void BM_VectorExtract(benchmark::State& state) {
  const auto& keys = Keys(static_cast<int>(state.range(0)));
  if (keys.empty()) return state.SkipWithError("no keys (lubm1.nt.gz not found)");
  std::vector<std::string> byId(keys.begin(), keys.end());
  for (auto _ : state) {
    uint64_t sum = 0;
    std::string out;
    for (const std::string& k : byId) {
      out = k;
      sum += out.size();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

// Argument: 0 = lubm1 terms, N = N million generated IRIs with random
// tails, 100 + N = N million numbered resources.
#define TVR_DICT_BENCH(fn) \
  BENCHMARK(fn)->Arg(0)->Arg(1)->Arg(10)->Arg(101)->Arg(110)->Unit(benchmark::kMillisecond)->Iterations(1)
TVR_DICT_BENCH(BM_DictAdd);
TVR_DICT_BENCH(BM_MapAdd);
TVR_DICT_BENCH(BM_DictLocate);
TVR_DICT_BENCH(BM_MapLocate);
TVR_DICT_BENCH(BM_DictExtract);
TVR_DICT_BENCH(BM_VectorExtract);

}  // namespace
