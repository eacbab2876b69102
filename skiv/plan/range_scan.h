// RangeScanTask: the identifier set behind a rewritten range filter. It runs
// on a pool thread while the query executes, slices the graph's xsd:double
// dictionary between the two bounds, and keeps every identifier whose value
// the range filter would accept, so those rows skip the filter. Rows whose
// object is not in the set are still tested: the set is an accelerator, never
// a reason to reject (objects of other numeric types are not in it).
//
// The task holds a counted reference to the graph and its own copies of the
// bounds; it never writes into a scope. The scope that started it cancels
// and joins it before it is freed. The set is published once, with release
// ordering, and read after an acquire load of Complete().
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_set>

#include "tvr/blob.h"
#include "tvr/threading.h"

namespace tvr {
class IGraph;
}

namespace tvr::skiv {

class RangeScanTask : public threading::FunctorBasic {
 public:
  // from and to are the bounds' values; the set keeps the identifiers whose
  // value v passes low < v < high (or equality on an inclusive side).
  RangeScanTask(IGraph* graph, const Blob& from, const Blob& to, double low, double high, bool lowInclusive,
                bool highInclusive);
  ~RangeScanTask() override;

  void Run() override;
  // Starts the task on a pool thread (counts as joined when none starts).
  void Start();
  // Asks a running scan to stop early; it then publishes no set.
  void Cancel() { m_cancel.store(true, std::memory_order_relaxed); }
  // Waits until Run has returned (at once when it never started).
  void Join();

  bool Complete() const { return m_complete.load(std::memory_order_acquire); }
  // Only after Complete(): whether the identifier is known to lie in range.
  bool Contains(uint64_t id) const {
    return id >= m_smallest && id <= m_largest && m_ids.count(id) != 0;
  }
  uint32_t Found() const { return m_found; }

 private:
  bool _Inside(const Blob& term) const;
  void _Finish();

  IGraph* m_graph;
  Blob m_from;
  Blob m_to;
  double m_low;
  double m_high;
  bool m_lowInclusive;
  bool m_highInclusive;
  uint64_t m_largest = 0;
  uint64_t m_smallest = ~0ull;
  uint32_t m_found = 0;
  std::unordered_set<uint64_t> m_ids;
  std::atomic<bool> m_cancel{false};
  std::atomic<bool> m_complete{false};
  threading::mutex m_lock;
  threading::condition_variable m_done;
  bool m_running = false;  // under m_lock
};

}  // namespace tvr::skiv
