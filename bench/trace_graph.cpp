// What the tracing graph costs. One mix of operations on a volatile graph:
// adds of triples whose identifiers are already resolved, alternating with
// finds of one subject's objects under one predicate ({s, p, *}), run
//   plain     on the graph itself (tracing off),
//   counting  on a tracing graph that only counts ("TVR_DEBUG=1"),
//   verbose   on a tracing graph that also writes every trace line (stderr
//             sent to /dev/null).
// These are the cheapest calls a host makes, so the fixed cost of tracing
// (two clock reads, a few atomic additions, the Find table's lock) weighs
// most here. Goal: counting costs at most 20% over plain, read from
// BM_CountingOverhead (the same mix on both graphs in alternating slices).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tvr/debug.h"
#include "tvr/igraph.h"
#include "tvr/node.h"

namespace {

using namespace tvr;

constexpr int kSubjects = 1000, kPredicates = 8, kObjects = 1000;

struct Ids {
  std::vector<uint64_t> s, p, o;
};

Ids Reserve(IGraph* g) {
  Ids ids;
  auto add = [&](uint8_t pos, const std::string& text, std::vector<uint64_t>& out) {
    uint64_t id = 0;
    g->Reserve(pos, NodeImpl::CreateURI(text.c_str()).GetBlob(), id);
    out.push_back(id);
  };
  for (int i = 0; i < kSubjects; ++i) add(0, "http://bench/s" + std::to_string(i), ids.s);
  for (int i = 0; i < kPredicates; ++i) add(1, "http://bench/p" + std::to_string(i), ids.p);
  for (int i = 0; i < kObjects; ++i) add(2, "http://bench/o" + std::to_string(i), ids.o);
  return ids;
}

struct Count final : IFindCallback {
  uint64_t n = 0;
  bool OnTriple(const uint64_t*, void*) override {
    ++n;
    return true;
  }
};

// Sends stderr to /dev/null while it lives.
class QuietStderr {
 public:
  QuietStderr() : m_saved(dup(2)) {
    std::fflush(stderr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
  }

 private:
  int m_saved;
};

// One graph and the mix's position in it. The mix reaches at most 1,000
// distinct triples, so the graph stops growing early and every variant
// runs on the same contents whatever its number of iterations.
class Mix {
 public:
  explicit Mix(uint32_t flags) {
    const uint32_t old = debug::SetDebugMode(flags);
    m_graph = IGraph::CreateTavrel();
    debug::SetDebugMode(old);
    m_ids = Reserve(m_graph);
  }
  ~Mix() { m_graph->Release(); }
  Mix(const Mix&) = delete;
  Mix& operator=(const Mix&) = delete;

  void Step() {
    const uint64_t k = m_step++;
    const uint64_t s = m_ids.s[(k * 7919) % kSubjects];
    const uint64_t p = m_ids.p[k % kPredicates];
    if (k & 1) {
      Count cb;
      m_graph->Find(Pattern{s, p, 0}, &cb);
      benchmark::DoNotOptimize(cb.n);
    } else {
      EmplaceContext ctx;
      ctx.id[0] = s;
      ctx.id[1] = p;
      ctx.id[2] = m_ids.o[(k * 104729) % kObjects];
      benchmark::DoNotOptimize(m_graph->Add_async(ctx));
    }
  }

 private:
  IGraph* m_graph;
  Ids m_ids;
  uint64_t m_step = 0;
};

void RunMix(benchmark::State& state, uint32_t flags) {
  QuietStderr quiet;  // creation lines and the final report too
  Mix mix(flags);
  for (auto _ : state) mix.Step();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Plain(benchmark::State& state) { RunMix(state, 0); }
void BM_Counting(benchmark::State& state) { RunMix(state, debug::DEBUG_ENABLED); }
void BM_Verbose(benchmark::State& state) { RunMix(state, debug::DEBUG_ENABLED | debug::DEBUG_VERBOSE); }

// Plain and counting in alternating slices of 10,000 operations, so that a
// change of the machine's load falls on both alike; overhead_pct is the
// counting graph's extra time over the plain graph's.
void BM_CountingOverhead(benchmark::State& state) {
  QuietStderr quiet;
  Mix plain(0), counting(debug::DEBUG_ENABLED);
  double plain_ns = 0, counting_ns = 0;
  auto slice = [](Mix& m) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) m.Step();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    plain_ns += slice(plain);
    counting_ns += slice(counting);
  }
  const double ops = 10000.0 * static_cast<double>(state.iterations());
  state.counters["plain_ns_per_op"] = plain_ns / ops;
  state.counters["counting_ns_per_op"] = counting_ns / ops;
  state.counters["overhead_pct"] = (counting_ns / plain_ns - 1) * 100;
}

BENCHMARK(BM_Plain)->MinTime(1.0);
BENCHMARK(BM_Counting)->MinTime(1.0);
BENCHMARK(BM_Verbose)->MinTime(1.0);
BENCHMARK(BM_CountingOverhead)->MinTime(2.0);

}  // namespace
