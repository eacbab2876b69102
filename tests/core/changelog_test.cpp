// The change log: nested in-memory transactions over a graph, checked on a
// std::set graph (tests/support/fake_graph.h) against scripted expectations
// and against a model on random scripts.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_graph.h"
#include "tvr/changelog.h"
#include "tvr/igraph.h"
#include "tvr/result.h"

namespace tvr {
namespace {

using testing::FakeGraph;
using testing::Spo;

Spo T(uint64_t n) { return {n, 100 + n % 3, 1000 + n}; }

// A script of words: "B" BEGIN, "E" END, "A" ABORT, "C" COMMIT, "S"
// COMMIT_STORE, "X" CLOSE, "+n" add T(n), "-n" delete T(n).
void RunScript(FakeGraph& g, const std::string& script) {
  std::istringstream in(script);
  std::string w;
  while (in >> w) {
    if (w == "B") g.Transaction(BEGIN);
    else if (w == "E") g.Transaction(END);
    else if (w == "A") g.Transaction(ABORT);
    else if (w == "C") g.Transaction(COMMIT);
    else if (w == "S") g.Transaction(COMMIT_STORE);
    else if (w == "X") g.Transaction(CLOSE);
    else if (w[0] == '+') g.Add(T(std::stoull(w.substr(1))));
    else if (w[0] == '-') {
      const Spo t = T(std::stoull(w.substr(1)));
      g.Delete(Pattern{t[0], t[1], t[2]});
    } else FAIL() << "bad script word " << w;
  }
}

std::set<Spo> SetOf(std::initializer_list<uint64_t> ns) {
  std::set<Spo> s;
  for (uint64_t n : ns) s.insert(T(n));
  return s;
}

struct ScriptCase {
  const char* name;
  const char* setup;   // run before, outside any transaction
  const char* script;
  std::set<Spo> after;
  uint32_t commits;    // commits made by the script
  uint32_t depth;      // open transactions at the end
};

TEST(ChangeLog, ScriptedTransactions) {
  const ScriptCase cases[] = {
      {"abort undoes three adds", "+7", "B +1 +2 +3 A E", SetOf({7}), 1, 0},
      {"abort brings back a deleted triple", "+1 +2", "B -1 A", SetOf({1, 2}), 0, 1},
      {"add then delete, abort: absent", "", "B +5 -5 A E", SetOf({}), 1, 0},
      {"delete then add, abort: present", "+5", "B -5 +5 A E", SetOf({5}), 1, 0},
      {"inner END drops its records", "", "B B +1 E A E", SetOf({1}), 1, 0},
      {"inner abort leaves the outer changes", "", "B +1 B +2 A E E", SetOf({1}), 1, 0},
      {"outer abort after an inner abort", "", "B +1 B +2 A E A E", SetOf({}), 1, 0},
      {"COMMIT_STORE inside a transaction commits nothing", "", "B +1 S", SetOf({1}), 0, 1},
      {"COMMIT_STORE outside one commits", "", "S", SetOf({}), 1, 0},
      {"the outermost END commits once", "", "B B B +1 E E E", SetOf({1}), 1, 0},
      {"END, ABORT, COMMIT without a transaction", "+1", "E A C", SetOf({1}), 0, 0},
      {"COMMIT keeps the transaction open", "", "B +1 C A E", SetOf({}), 1, 0},
      {"adds already present record nothing", "+1", "B +1 A E", SetOf({1}), 1, 0},
      {"a second ABORT does nothing", "", "B +1 A A E", SetOf({}), 1, 0},
      // The log is detached between ABORT and END: the add is kept.
      {"a change after ABORT is not undone", "", "B +1 A +2 A E", SetOf({2}), 1, 0},
      {"CLOSE drops the logs and the depth", "", "B B +1 X A E", SetOf({1}), 0, 0},
      // An inner transaction that ended changed triples the outer one had
      // changed: each returns to its state before the outer one touched it,
      // the inner change to other triples stays.
      {"outer add, inner delete, outer abort", "", "B +1 B -1 +2 E A E", SetOf({2}), 1, 0},
      {"outer delete, inner add, outer abort", "+1", "B -1 B +1 E A E", SetOf({1}), 1, 0},
      {"inner add, outer delete, outer abort", "", "B B +1 E -1 A E", SetOf({1}), 1, 0},
  };
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = FakeGraph::Make();
    RunScript(*g, c.setup);
    const uint32_t before = g->commits;
    RunScript(*g, c.script);
    EXPECT_EQ(g->Snapshot(), c.after);
    EXPECT_EQ(g->commits - before, c.commits);
    EXPECT_EQ(g->logger.deepness(), c.depth);
    EXPECT_TRUE(g->replay_saw_free_logger);
    EXPECT_TRUE(g->commit_saw_free_logger);
  }
}

TEST(ChangeLog, DepthsReturnedByEachOperation) {
  auto g = FakeGraph::Make();
  EXPECT_EQ(g->Transaction(END), 0u);
  EXPECT_EQ(g->Transaction(ABORT), 0u);
  EXPECT_EQ(g->Transaction(COMMIT), 0u);
  EXPECT_EQ(g->Transaction(BEGIN), 1u);
  EXPECT_EQ(g->Transaction(BEGIN), 2u);
  EXPECT_EQ(g->Transaction(COMMIT), 2u);
  EXPECT_EQ(g->Transaction(ABORT), 2u);
  EXPECT_EQ(g->Transaction(END), 1u);
  EXPECT_EQ(g->Transaction(END), 0u);
  EXPECT_EQ(g->Transaction(END), 0u);
  EXPECT_EQ(g->commits, 1u);
}

// A hundred adds fill two chunks; the undo walks them newest first, then the
// ended transaction's log keeps its records but takes no more.
TEST(ChangeLog, AbortRemovesNewestFirstAcrossChunks) {
  auto g = FakeGraph::Make();
  g->Transaction(BEGIN);
  for (uint64_t n = 1; n <= 100; ++n) g->Add(T(n));
  SR<ChangeLog> log = g->logger.current();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Size(), 100u);
  g->Transaction(ABORT);
  EXPECT_EQ(g->Size(), 0u);
  ASSERT_EQ(g->replayed.size(), 100u);
  for (uint64_t i = 0; i < 100; ++i) {
    const Spo t = T(100 - i);
    EXPECT_EQ(g->replayed[i], (std::array<uint64_t, 4>{0, t[0], t[1], t[2]})) << i;
  }
  EXPECT_TRUE(log->detached());
  EXPECT_EQ(log->Size(), 100u);
  // The replay's own removals were not recorded (not even refused).
  EXPECT_EQ(log->Dropped(), 0u);
  EXPECT_EQ(g->skipped, 0u);
  g->Transaction(END);
  EXPECT_FALSE(g->logger.current());
}

TEST(ChangeLog, DeleteThenAddIsUndoneInReverse) {
  auto g = FakeGraph::Make();
  g->Add(T(1));
  g->Transaction(BEGIN);
  g->Delete(Pattern{});
  g->Add(T(1));
  g->Add(T(2));
  g->Transaction(ABORT);
  const Spo a = T(1), b = T(2);
  const std::vector<std::array<uint64_t, 4>> expect = {
      {0, b[0], b[1], b[2]}, {0, a[0], a[1], a[2]}, {1, a[0], a[1], a[2]}};
  EXPECT_EQ(g->replayed, expect);
  EXPECT_EQ(g->Snapshot(), SetOf({1}));
}

// Notifications reach a log only inside a transaction, and an EVENT_NEW_TERM
// is never recorded (terms stay in the dictionaries after an abort).
TEST(ChangeLog, WhatIsRecorded) {
  auto g = FakeGraph::Make();
  g->logger.Notify(NOTIFY_OPEN);
  g->Add(T(1));
  g->Transaction(BEGIN);
  SR<ChangeLog> log = g->logger.current();
  EXPECT_EQ(log->Size(), 0u);
  g->logger.OnNewTerm(EVENT_NEW_TERM, Blob("term"), 5);
  EXPECT_EQ(log->Size(), 0u);
  g->logger.Notify(NOTIFY_STEADY);
  g->Add(T(2));
  g->Delete(Pattern{T(1)[0], 0, 0});
  ASSERT_EQ(log->Size(), 3u);

  log->Detach();
  ChangeRecord r;
  ASSERT_EQ(log->Pop(r), 0);
  EXPECT_EQ(r.op, NOTIFY_STEADY);
  EXPECT_EQ(r.spo[0], kNoChangeId);
  EXPECT_EQ(r.spo[2], kNoChangeId);
  ASSERT_EQ(log->Pop(r), 0);
  EXPECT_EQ(r.op, 'A');
  EXPECT_EQ(Spo({r.spo[0], r.spo[1], r.spo[2]}), T(2));
  ASSERT_EQ(log->Pop(r), 0);
  EXPECT_EQ(r.op, 'B');
  EXPECT_EQ(Spo({r.spo[0], r.spo[1], r.spo[2]}), T(1));
  EXPECT_EQ(log->Pop(r), 1);
  EXPECT_EQ(r.op, 0);
  g->Transaction(CLOSE);
}

TEST(ChangeLogRecords, PopAndMergeKeepPushOrderOverChunks) {
  auto pa = SR<ChangeLog>::adopt(new ChangeLog(nullptr, nullptr));
  auto pb = SR<ChangeLog>::adopt(new ChangeLog(nullptr, nullptr));
  ChangeLog &a = *pa, &b = *pb;
  ChangeRecord r;
  EXPECT_EQ(a.Pop(r), E_UNEXPECTED);  // not detached
  EXPECT_EQ(r.op, 0);
  EXPECT_EQ(a.Merge(b), 1);  // b is empty
  for (uint64_t n = 0; n < 70; ++n) {
    const Spo t = T(n);
    a.OnTripleChange(EVENT_TRIPLE_ADDED, t.data());
  }
  for (uint64_t n = 70; n < 200; ++n) {
    const Spo t = T(n);
    b.OnTripleChange(EVENT_TRIPLE_REMOVED, t.data());
  }
  EXPECT_EQ(a.Merge(b), 0);
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(a.Size(), 200u);
  const Spo late = T(200);
  a.OnTripleChange(EVENT_TRIPLE_ADDED, late.data());  // after the merged chunks
  a.Detach();
  a.OnEvent(NOTIFY_COMMIT);  // refused
  EXPECT_EQ(a.Dropped(), 1u);
  for (uint64_t n = 0; n <= 200; ++n) {
    ASSERT_EQ(a.Pop(r), 0) << n;
    EXPECT_EQ(r.op, n < 70 || n == 200 ? 'A' : 'B') << n;
    EXPECT_EQ(r.spo[0], T(n)[0]) << n;
  }
  EXPECT_EQ(a.Pop(r), 1);
  EXPECT_EQ(a.Size(), 0u);
}

// CLOSE releases the whole chain of logs and leaves no transaction open; a
// later END finds nothing to end.
TEST(ChangeLog, CloseReleasesEveryLog) {
  auto g = FakeGraph::Make();
  g->Transaction(BEGIN);
  SR<ChangeLog> outer = g->logger.current();
  g->Transaction(BEGIN);
  SR<ChangeLog> inner = g->logger.current();
  EXPECT_EQ(inner->GetParent(), outer);
  EXPECT_EQ(inner->GetGraph().get(), static_cast<IGraph*>(g.get()));
  inner = nullptr;
  EXPECT_EQ(outer->RefCount(), 2u);  // the test's and the inner log's
  g->Transaction(CLOSE);
  EXPECT_EQ(outer->RefCount(), 1u);
  EXPECT_EQ(g->logger.deepness(), 0u);
  EXPECT_EQ(g->Transaction(END), 0u);
  EXPECT_EQ(g->commits, 0u);
}

// The log counts no reference on its graph: the graph's last release
// destroys it, open transaction and all.
TEST(ChangeLog, AnOpenTransactionDoesNotKeepTheGraphAlive) {
  auto g = FakeGraph::Make();
  g->Transaction(BEGIN);
  g->Add(T(1));
  EXPECT_EQ(g->RefCount(), 1u);
}

// The model: per open transaction, each triple it changed while innermost
// and the state it had before that first change. ABORT puts those back and
// stops the transaction from recording; END drops the level.
class Model {
 public:
  void Add(const Spo& t) {
    if (set.insert(t).second) Touch(t, false);
  }
  void Delete(const Spo& t) {
    if (set.erase(t)) Touch(t, true);
  }
  uint32_t Begin() {
    levels.push_back({});
    return static_cast<uint32_t>(levels.size());
  }
  uint32_t End(uint32_t& commits) {
    if (levels.empty()) return 0;
    levels.pop_back();
    if (levels.empty()) ++commits;
    return static_cast<uint32_t>(levels.size());
  }
  uint32_t Abort() {
    if (levels.empty()) return 0;
    Level& l = levels.back();
    if (!l.aborted) {
      for (const auto& [t, was] : l.before) {
        if (was) set.insert(t);
        else set.erase(t);
      }
      l.aborted = true;
    }
    return static_cast<uint32_t>(levels.size());
  }
  void Close() { levels.clear(); }

  std::set<Spo> set;

 private:
  struct Level {
    std::map<Spo, bool> before;
    bool aborted = false;
  };
  void Touch(const Spo& t, bool was) {
    if (levels.empty() || levels.back().aborted) return;
    levels.back().before.emplace(t, was);
  }
  std::vector<Level> levels;
};

TEST(ChangeLog, RandomScriptsMatchTheModel) {
  for (uint32_t seed = 1; seed <= 1000; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto g = FakeGraph::Make();
    g->probe_logger = false;  // the scripted cases probe
    Model m;
    uint32_t model_commits = 0;
    const int steps = 50 + static_cast<int>(rng() % 300);
    for (int step = 0; step < steps; ++step) {
      const uint32_t r = rng() % 100;
      const Spo t = T(rng() % 24);  // few triples, so transactions overlap
      if (r < 40) {
        g->Add(t);
        m.Add(t);
      } else if (r < 65) {
        g->Delete(Pattern{t[0], t[1], t[2]});
        m.Delete(t);
      } else if (r < 78) {
        ASSERT_EQ(g->Transaction(BEGIN), m.Begin());
      } else if (r < 89) {
        ASSERT_EQ(g->Transaction(END), m.End(model_commits));
      } else if (r < 98) {
        ASSERT_EQ(g->Transaction(ABORT), m.Abort());
      } else {
        g->Transaction(CLOSE);
        m.Close();
      }
      ASSERT_EQ(g->Snapshot(), m.set) << "step " << step;
    }
    uint32_t depth = g->logger.deepness();
    while (depth > 0) {
      ASSERT_EQ(g->Transaction(ABORT), m.Abort());
      depth = static_cast<uint32_t>(g->Transaction(END));
      ASSERT_EQ(depth, m.End(model_commits));
      ASSERT_EQ(g->Snapshot(), m.set);
    }
    EXPECT_EQ(g->commits, model_commits);
  }
}

// The log is graph-wide: an ABORT undoes the changes of every thread.
TEST(ChangeLog, AbortUndoesTheChangesOfEveryThread) {
  auto g = FakeGraph::Make();
  for (uint64_t n = 0; n < 1000; n += 2) g->Add(T(n));
  const std::set<Spo> before = g->Snapshot();
  g->Transaction(BEGIN);
  std::vector<std::thread> threads;
  for (uint64_t k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (uint64_t n = k; n < 1000; n += 8) {
        const Spo t = T(n);
        if (n % 2) g->Add(t);
        else g->Delete(Pattern{t[0], t[1], t[2]});
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(g->Size(), 500u);
  EXPECT_NE(g->Snapshot(), before);
  g->Transaction(ABORT);
  EXPECT_EQ(g->Snapshot(), before);
  g->Transaction(END);
}

// Threads keep changing the graph while another opens, aborts and ends
// transactions: nobody waits forever on the logger's lock, and with no
// transaction left open nothing stays recorded.
TEST(ChangeLog, ChangesDuringAbortsAndCommitsNeverDeadlock) {
  auto g = FakeGraph::Make();
  g->probe_logger = false;  // a deadlock shows as a hang
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (uint64_t k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      std::mt19937 rng(static_cast<uint32_t>(k));
      while (!stop.load()) {
        const Spo t = T(rng() % 64);
        if (rng() % 2) g->Add(t);
        else g->Delete(Pattern{t[0], t[1], t[2]});
      }
    });
  }
  for (int i = 0; i < 3000; ++i) {
    g->Transaction(BEGIN);
    if (i % 3) g->Transaction(ABORT);
    g->Transaction(END);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(g->logger.deepness(), 0u);
  EXPECT_FALSE(g->logger.current());
  EXPECT_EQ(g->commits, 3000u);
}

}  // namespace
}  // namespace tvr
