// CommitWorker: the background task of a persistent graph. Every 30 seconds
// in which no conditional commit wrote anything it asks the graph for a
// lazy commit (Transaction(COMMIT_STORE_LAZY), itself conditional: an idle
// graph whose changes are below the mark and the journal limit is not
// committed; a host calls Commit or Steady to make its last changes
// durable).
//
// Lock order: the worker's lock, then the graph lock (the worker commits
// while holding its own lock; the owner takes that lock only to detach).
#pragma once

#include <atomic>

#include "tvr/threading.h"

namespace tvr {

class BasicGraph;

class CommitWorker final : public threading::FunctorBasic {
 public:
  explicit CommitWorker(BasicGraph* graph) : m_graph(graph) {}
  void Run() override;
  // The owner's first step at destruction: the worker wakes, sees its
  // graph gone and ends. Drops the owner's reference.
  void Detach();

  // The wait between lazy commits, in nanoseconds.
  static constexpr long long kPeriod = 30000000000LL;
  // The wait workers started from now on use (kPeriod; tests shorten it to
  // run the worker's commits beside readers). Not exported.
  static void SetPeriodForTests(long long ns) { s_period.store(ns); }

 private:
  threading::mutex m_lock;
  threading::condition_variable m_cv;
  std::atomic<bool> m_stop{false};
  BasicGraph* m_graph;  // not counted; under m_lock
  static inline std::atomic<long long> s_period{kPeriod};
};

}  // namespace tvr
