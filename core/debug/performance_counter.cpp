/*
 * Adds up calls, items and seconds, per predicate under a lock, and turns one counter into report
 * text.
 */
#include "core/debug/performance_counter.h"

#include "tvr/report.h"

namespace tvr::debug {

void AtomicAdd(std::atomic<double>& target, double seconds) {
  double seen = target.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the next try adds to the newest value and no other thread's
  // addition is lost.
  while (!target.compare_exchange_weak(seen, seen + seconds, std::memory_order_relaxed)) {
  }
}

uint64_t PredicateCounters::Increment(uint64_t predicate, double seconds, uint64_t items) {
  threading::unique_lock<threading::mutex> hold(m_lock);
  // A predicate met for the first time gets a zeroed entry here.
  CounterValue& e = m_entries[predicate];
  e.items += items;
  e.seconds += seconds;
  return ++e.calls;
}

std::vector<std::pair<uint64_t, CounterValue>> PredicateCounters::Snapshot() const {
  threading::shared_lock<threading::mutex> hold(m_lock);
  std::vector<std::pair<uint64_t, CounterValue>> out;
  out.reserve(m_entries.size());
  // Copying under the lock lets the caller format the result without holding it.
  for (const auto& [p, c] : m_entries)
    if (c.calls) out.emplace_back(p, c);
  return out;
}

void FormatCounter(Report& out, const CounterValue& c) {
  out << c.calls << " call";
  if (c.calls > 1) out << "s";
  if (c.items != 0 && c.items != c.calls) out << ", " << c.items << " success";
  // Also keeps the throughput from dividing by zero.
  if (c.seconds != 0) {
    out << ", elapse=" << c.seconds << "s, thoughput=" << _Throughput(static_cast<double>(c.calls) / c.seconds, "");
  }
}

}  // namespace tvr::debug
