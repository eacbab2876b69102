// A graph of identifier triples in a std::set, with a real change log: the
// smallest IGraph that behaves like the basic graph where transactions are
// concerned. Adds and deletes take the graph lock shared and notify the
// logger for every cell they really change; the undo runs under the graph
// lock held exclusively through bodies that take no lock; the commit notifies
// NOTIFY_COMMIT as the basic graph's does.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tvr/changelog.h"
#include "tvr/crash.h"
#include "tvr/igraph.h"
#include "tvr/threading.h"

namespace tvr::testing {

using Spo = std::array<uint64_t, 3>;

class FakeGraph final : public IGraph, public ITransactionHost {
 public:
  FakeGraph() { logger.Bind(this, this); }

  // Creation reference held by the test (Sharable starts at 1).
  static SR<FakeGraph> Make() { return SR<FakeGraph>::adopt(new FakeGraph); }

  bool Add(const Spo& t) {
    threading::shared_lock<threading::mutex> g(m_graph_lock);
    return Set(t);
  }

  // --- IGraph
  bool Add_async(EmplaceContext& ctx) override {
    if (ctx.flags & EMPLACE_SKIP) return true;
    return Add({ctx.id[0], ctx.id[1], ctx.id[2]});
  }
  uint64_t Delete(const Pattern& p) override {
    threading::shared_lock<threading::mutex> g(m_graph_lock);
    std::vector<Spo> hits;
    {
      std::lock_guard<std::mutex> l(m_cells);
      for (const Spo& t : m_set)
        if (Matches(p, t)) hits.push_back(t);
    }
    uint64_t n = 0;
    for (const Spo& t : hits) n += Clear(t) ? 1 : 0;
    return n;
  }
  bool Find(const Pattern& p, IFindCallback* cb) const override {
    ++finds;
    threading::shared_lock<threading::mutex> g(m_graph_lock);
    for (const Spo& t : Snapshot()) {
      if (!Matches(p, t)) continue;
      ++callbacks;
      if (!cb->OnTriple(t.data(), const_cast<FakeGraph*>(this))) return false;
    }
    return true;
  }
  uint64_t Size() const override {
    std::lock_guard<std::mutex> l(m_cells);
    return m_set.size();
  }
  bool Clear() override { return false; }
  SR<Sharable> GetChangeLog(uint64_t) override { return nullptr; }
  uint64_t GetNumberOf(uint32_t) const override { return 0; }
  void Statistics(Report&, uint64_t) override {}
  void GetStatistics(store::Statistics&) override {}
  uint64_t Transaction(uint32_t op) override {
    switch (op) {
      case BEGIN: return logger.Begin();
      case END: return logger.End();
      case COMMIT: return logger.Checkpoint();
      case ABORT: return logger.Rollback();
      case COMMIT_STORE:
      case COMMIT_STORE_LAZY:
        // Ignored while a transaction is open.
        if (logger.deepness() == 0) Commit(false);
        return 0;
      case CLOSE: logger.Reset(); return 0;
      default: TVR_ASSERT(op <= CLOSE); return 0;
    }
  }
  void Steady() override {}
  bool Locate(uint8_t, const Blob&, uint64_t& id) const override {
    id = 0;
    return false;
  }
  bool Reserve(uint8_t, const Blob&, uint64_t& id) override {
    id = 0;
    return false;
  }
  Blob ExtractBlob(uint8_t, uint64_t) const override { return Blob(); }
  dictionaries::Dictionaries* GetDictionaries() override { return nullptr; }
  bool Configure(const char*) override { return false; }
  void Freeze() override {}
  bool CreateIndex(const char*, const char**, uint32_t) override { return false; }
  bool IndexUuid(const char*, uint8_t, uuid&) override { return false; }
  store::DataSpace Open(const uuid&) override { return store::DataSpace(); }
  store::Property GetProperties() override { return store::Property(); }

  // --- ITransactionHost
  void RunReplay(ChangeLog& log) override {
    replay_saw_free_logger = replay_saw_free_logger && LoggerIsFree();
    threading::unique_lock<threading::mutex> g(m_graph_lock);
    skipped += log.Undo(*this);
  }
  void CommitTransaction() override { Commit(false); }
  bool ReplayRemove(const uint64_t spo[3]) override {
    replayed.push_back({0, spo[0], spo[1], spo[2]});
    return Clear({spo[0], spo[1], spo[2]});
  }
  bool ReplayAdd(const uint64_t spo[3]) override {
    replayed.push_back({1, spo[0], spo[1], spo[2]});
    return Set({spo[0], spo[1], spo[2]});
  }

  std::set<Spo> Snapshot() const {
    std::lock_guard<std::mutex> l(m_cells);
    return m_set;
  }

  // True when another thread can take the logger's lock within 5 seconds:
  // the logger must not hold it while it calls into the graph.
  bool LoggerIsFree() {
    if (!probe_logger) return true;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([this, done] {
      (void)logger.deepness();
      done->store(true);
    }).detach();
    for (int i = 0; i < 6000 && !done->load(); ++i) {
      if (i < 1000) std::this_thread::yield();
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done->load();
  }

  Logger logger;
  // Probe the logger's lock from RunReplay and Commit (a thread each time).
  bool probe_logger = true;
  std::atomic<uint32_t> commits{0};
  uint64_t skipped = 0;
  bool replay_saw_free_logger = true;
  bool commit_saw_free_logger = true;
  // {0 remove / 1 add, s, p, o} in replay order.
  std::vector<std::array<uint64_t, 4>> replayed;
  mutable std::atomic<uint64_t> finds{0};
  mutable std::atomic<uint64_t> callbacks{0};  // OnTriple calls made by Find

 protected:
  uint64_t Commit(bool) override {
    commit_saw_free_logger = commit_saw_free_logger && LoggerIsFree();
    logger.Notify(NOTIFY_COMMIT);
    ++commits;
    return 0;
  }

 private:
  static bool Matches(const Pattern& p, const Spo& t) {
    return (p.s == 0 || p.s == t[0]) && (p.p == 0 || p.p == t[1]) && (p.o == 0 || p.o == t[2]);
  }
  // The cell updates: notify the logger for real changes only, as a matrix
  // does.
  bool Set(const Spo& t) {
    bool added;
    {
      std::lock_guard<std::mutex> l(m_cells);
      added = m_set.insert(t).second;
    }
    if (added) logger.OnTripleChange(EVENT_TRIPLE_ADDED, t.data());
    return added;
  }
  bool Clear(const Spo& t) {
    bool removed;
    {
      std::lock_guard<std::mutex> l(m_cells);
      removed = m_set.erase(t) == 1;
    }
    if (removed) logger.OnTripleChange(EVENT_TRIPLE_REMOVED, t.data());
    return removed;
  }

  mutable threading::mutex m_graph_lock;
  mutable std::mutex m_cells;  // the matrix's own lock
  std::set<Spo> m_set;
};

}  // namespace tvr::testing
