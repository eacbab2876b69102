#include "core/debug/trace_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "base/platform/platform.h"
#include "core/debug/trace_graph.h"
#include "tvr/debug.h"

namespace tvr::debug {

namespace {

struct LiveSet {
  threading::mutex lock;
  // ~address, so that iteration runs from the highest address down.
  std::set<uint64_t> keys;
};

LiveSet& Live() {
  static LiveSet* live = new LiveSet();  // never destroyed
  return *live;
}

uint64_t KeyOf(TVRDebugGraph* g) { return ~reinterpret_cast<uint64_t>(g); }

std::atomic<uint64_t> g_lastId{0};

uint32_t ReadFlags() {
  const char* v = platform::GetEnv("TVR_DEBUG");
  if (!v) return 0;
  uint32_t f = DEBUG_ENABLED;
  if (std::strstr(v, "verbose")) f |= DEBUG_VERBOSE;
  if (std::strstr(v, "locate")) f |= DEBUG_LOCATE;
  if (std::strstr(v, "progressive")) f |= DEBUG_PROGRESSIVE;
  return f;
}

std::atomic<uint32_t>& Flags() {
  static std::atomic<uint32_t>* flags = new std::atomic<uint32_t>(ReadFlags());
  return *flags;
}

void ExitHandler() { ReportLeakedGraphs(); }

}  // namespace

threading::mutex& TraceLock() {
  static threading::mutex* lock = new threading::mutex();  // never destroyed
  return *lock;
}

uint64_t NextGraphId() { return g_lastId.fetch_add(1) + 1; }

void WriteTraceText(const std::string& text) {
  threading::unique_lock<threading::mutex> hold(TraceLock());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void AddLiveGraph(TVRDebugGraph* graph) {
  // Registered on first use rather than at load: exit handlers run before
  // the destructors of statics finished before them, so everything a
  // report touches is still there.
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(ExitHandler); });
  LiveSet& live = Live();
  threading::unique_lock<threading::mutex> hold(live.lock);
  live.keys.insert(KeyOf(graph));
}

void RemoveLiveGraph(TVRDebugGraph* graph) {
  LiveSet& live = Live();
  threading::unique_lock<threading::mutex> hold(live.lock);
  live.keys.erase(KeyOf(graph));
}

uint64_t LiveGraphCount() {
  LiveSet& live = Live();
  threading::shared_lock<threading::mutex> hold(live.lock);
  return live.keys.size();
}

void ReportLeakedGraphs() {
  LiveSet& live = Live();
  // Held throughout: a graph being destroyed meanwhile waits at its
  // removal, which comes before it touches anything the report reads.
  threading::unique_lock<threading::mutex> hold(live.lock);
  if (live.keys.empty()) return;
  {
    threading::unique_lock<threading::mutex> trace(TraceLock());
    std::fprintf(stderr, "[E] %llu tvr::IGraph remain in memory:\n", static_cast<unsigned long long>(live.keys.size()));
    std::fflush(stderr);
  }
  for (uint64_t k : live.keys) reinterpret_cast<TVRDebugGraph*>(~k)->DumpCounters();
  live.keys.clear();
}

uint32_t DebugMode() { return Flags().load(); }

uint32_t SetDebugMode(uint32_t mode) { return Flags().exchange(mode); }

const char* PositionName(uint32_t position) {
  switch (position) {
    case 0:
      return "Subject";
    case 1:
      return "Predicate";
    case 2:
      return "Object";
    default:
      return "???";
  }
}

const char* TransactionOperationName(uint32_t op) {
  static const char* const kNames[] = {"BEGIN", "END", "COMMIT", "ABORT", "COMMIT_STORE", "COMMIT_STORE_LAZY", "CLOSE"};
  return op < 7 ? kNames[op] : "UNKNOWN_OPERATION";
}

}  // namespace tvr::debug
