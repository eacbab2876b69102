// The performance counters of a tracing graph: one counter per operation
// (calls, items, seconds in the inner graph) and, for Find, tables of
// counters by predicate.
//
// Counters are updated by any number of threads without a common lock:
// calls and items by atomic additions, seconds by a compare-exchange loop,
// so a report may show a call whose seconds are not added yet. A
// PredicateCounters table is changed and read under its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tvr/threading.h"

namespace tvr {
class Report;
}

namespace tvr::debug {

// A plain copy of a counter, for reports.
struct CounterValue {
  uint64_t calls = 0;
  uint64_t items = 0;
  double seconds = 0;
};

// Adds seconds to an atomic double by a compare-exchange loop.
void AtomicAdd(std::atomic<double>& target, double seconds);

class PerformanceCounter {
 public:
  // Adds the seconds and one call; the new call count.
  uint64_t Record(double seconds) {
    AtomicAdd(m_seconds, seconds);
    return m_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  void AddItems(uint64_t n) { m_items.fetch_add(n, std::memory_order_relaxed); }

  CounterValue Value() const {
    return {m_calls.load(std::memory_order_relaxed), m_items.load(std::memory_order_relaxed),
            m_seconds.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<uint64_t> m_calls{0};
  std::atomic<uint64_t> m_items{0};
  std::atomic<double> m_seconds{0};
};

// Counters of Find by predicate identifier (0: the predicate unbound).
// Keyed by a hash map: an identifier read from a graph is never used as an
// array index or size.
class PredicateCounters {
 public:
  // Adds one call with its seconds and items to the predicate's entry; the
  // entry's new call count.
  uint64_t Increment(uint64_t predicate, double seconds, uint64_t items);
  // (predicate, counter) for every entry with calls, in no fixed order.
  std::vector<std::pair<uint64_t, CounterValue>> Snapshot() const;

 private:
  mutable threading::mutex m_lock;
  std::unordered_map<uint64_t, CounterValue> m_entries;
};

// "N call[s]", ", I success" when items is neither 0 nor calls, and
// ", elapse=Ss, thoughput=T/s" when seconds is not 0.
void FormatCounter(Report& out, const CounterValue& c);

}  // namespace tvr::debug
