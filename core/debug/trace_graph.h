// TVRDebugGraph: the tracing graph around an inner IGraph (tvr/debug.h).
// It forwards every operation and returns the inner result unchanged,
// times the inner call, feeds the counters (performance_counter.h) and,
// with DEBUG_VERBOSE in its flags, writes a trace line before and after.
//
// References mirror the inner graph's: every AddRef and Release goes to the
// inner graph too, so its count stays one above the tracing graph's (the
// one taken at creation is given back by the destructor).
//
// The inner graph's other interfaces are never handed out around the
// tracing graph; IGraphRefusals is answered by the tracing graph itself,
// reading the inner graph's counters.
//
// Thread safety: as the inner graph. Each line is composed before TraceLock
// is taken for it; no lock is held across an inner call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/debug/performance_counter.h"
#include "tvr/debug.h"
#include "tvr/graph.h"
#include "tvr/igraph.h"

namespace tvr::debug {

// The counter set, in report order.
struct GraphCounters {
  PerformanceCounter add;
  PerformanceCounter steady;
  PerformanceCounter del[8];  // 4 x (s unbound) + 2 x (p unbound) + (o unbound)
  std::atomic<double> findSeconds{0};
  PredicateCounters find[4];  // 2 x (s unbound) + (o unbound)
  PerformanceCounter size;
  PerformanceCounter clear;
  PerformanceCounter count;
  PerformanceCounter statistics;
  PerformanceCounter transaction;
  PerformanceCounter locate[3];
  PerformanceCounter reserve[3];
  PerformanceCounter extract[3];
  PerformanceCounter configure;
  PerformanceCounter freeze;
  PerformanceCounter index;
  PerformanceCounter open;
};

class TVRDebugGraph final : public IGraph, public IGraphRefusals {
 public:
  // Takes over the caller's reference to inner and adds its own; writes the
  // creation lines and joins LiveGraphs.
  TVRDebugGraph(IGraph* inner, const char* name, GenericSettings::Mode mode, uint32_t flags);

  int32_t QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bool Add_async(EmplaceContext& ctx) override;
  uint64_t Delete(const Pattern& pattern) override;
  bool Find(const Pattern& pattern, IFindCallback* cb) const override;
  uint64_t Size() const override;
  bool Clear() override;
  SR<Sharable> GetChangeLog(uint64_t key) override;
  uint64_t GetNumberOf(uint32_t kind) const override;
  void Statistics(Report& report, uint64_t level) override;
  void GetStatistics(store::Statistics& out) override;
  uint64_t Transaction(uint32_t op) override;
  void Steady() override;
  bool Locate(uint8_t position, const Blob& term, uint64_t& id) const override;
  bool Reserve(uint8_t position, const Blob& term, uint64_t& id) override;
  Blob ExtractBlob(uint8_t position, uint64_t id) const override;
  dictionaries::Dictionaries* GetDictionaries() override;
  bool Configure(const char* option) override;
  void Freeze() override;
  bool CreateIndex(const char* name, const char** predicates, uint32_t flags) override;
  bool IndexUuid(const char* name, uint8_t kind, uuid& out) override;
  store::DataSpace Open(const uuid& id) override;
  store::Property GetProperties() override;

  // ---- IGraphRefusals: the inner graph's, or 0 ----
  uint64_t RefusedAdds() const override;
  int32_t LastRefusal() const override;
  bool StoreFull() const override;
  uint64_t FailedCommits() const override;

  // The full counter report (trace_report.cpp).
  void DumpCounters() const;
  // The progressive dump check of Find.
  void DumpProgressive() const;

  uint64_t id() const { return m_id; }
  const std::string& prefix() const { return m_prefix; }
  uint32_t flags() const { return m_flags; }
  const GraphCounters& counters() const { return m_counters; }
  IGraph* inner() const { return m_graph; }

 private:
  class FindProxy;
  ~TVRDebugGraph() override;

  bool Verbose() const { return (m_flags & DEBUG_VERBOSE) != 0; }
  // prefix + text + "\n", under TraceLock.
  void Line(const std::string& text) const;
  // "Content: ..." (the inner graph called directly, neither traced nor
  // counted).
  std::string ContentText() const;
  // A triple from identifiers: 0 is the wildcard, others the inner graph's
  // terms at their positions.
  std::string TripleText(const uint64_t spo[3]) const;
  std::string TermText(uint8_t position, uint64_t id) const;

  IGraph* m_graph;
  std::string m_name;
  uint64_t m_id;
  uint32_t m_flags;
  std::string m_prefix;
  mutable std::atomic<double> m_lastDump{0};
  mutable std::atomic<double> m_threshold{10.0};
  mutable GraphCounters m_counters;
};

// The system tick counter (100 ns), and the seconds between two readings.
uint64_t Ticks();
inline double TickSeconds(uint64_t before, uint64_t after) { return static_cast<double>(after - before) / 1e7; }

}  // namespace tvr::debug
