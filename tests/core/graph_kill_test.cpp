// A child loads lubm1 into a persistent graph, committing every batch, and
// is killed at a random moment. A batch counts as committed only once
// Steady has returned (the child then records it). After reopen the store
// passes its check, Size equals what Find returns, and the content is
// exactly the triples of the last recorded batch or of the one after it
// (killed after its Steady but before the record). TVR_GRAPH_KILL_ROUNDS
// sets the rounds (3). Below, transactions of the atomic-operation-log
// model are killed too: what survives is whole transactions.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/graph_support.h"
#include "support/shared_data.h"
#include "tools/ntriples_term.h"
#include "tvr/cmd.h"
#include "tvr/graph.h"
#include "tvr/io.h"

namespace tvr::testing {
namespace {

constexpr size_t kBatch = 1000;

std::string Key(const Blob& b) { return std::to_string(b.type) + ":" + std::string(b.str()); }

// The triples of the file, in order (each as three Blobs owned).
std::vector<Triple> ReadTriples(const std::string& path) {
  std::vector<Triple> out;
  SR<Reader> in(gzopen(path.c_str()));
  if (!in) return out;
  std::vector<char> line(1 << 16);
  while (in->GetLine(line.data(), static_cast<int64_t>(line.size()))) {
    char* cursor = line.data();
    tools::TermSlot slot[3];
    bool ok = true;
    for (auto& s : slot) {
      tools::ParseNTriplesTerm(s, cursor);
      if (!s.blob.data) ok = false;
    }
    if (!ok) continue;
    Triple t;
    for (int i = 0; i < 3; ++i) {
      Node n;
      if (!NodeImpl::TryCreateBlobbed(slot[i].blob, n)) ok = false;
      t[i] = n;
    }
    if (ok) out.push_back(t);
  }
  return out;
}

std::string KeyOf(const Triple& t) { return Key(t.subject.GetBlob()) + " " + Key(t.predicate.GetBlob()) + " " + Key(t.object.GetBlob()); }

TEST(GraphKillChild, Load) {
  TVR_CHILD_ONLY();
  const char* data = std::getenv("TVR_KILL_DATA");
  const char* store = std::getenv("TVR_KILL_STORE");
  ASSERT_TRUE(data && store);
  const std::vector<Triple> triples = ReadTriples(data);
  Graph g;
  ASSERT_TRUE(g.OpenPersistent(store));
  const std::string progress = std::string(store) + ".progress";
  for (size_t i = 0; i < triples.size(); ++i) {
    g.Add(triples[i]);
    if ((i + 1) % kBatch == 0 || i + 1 == triples.size()) {
      g.Commit();
      g.GetLetter()->Steady();
      // Written aside and renamed: a kill between truncating and writing
      // would read back as 0 recorded lines.
      std::ofstream(progress + ".tmp", std::ios::trunc) << (i + 1) << "\n" << std::flush;
      std::filesystem::rename(progress + ".tmp", progress);
    }
  }
}

TEST(GraphKill, KilledLoadsReopenAtACommittedState) {
  std::string data;
  TVR_SHARED_DATA_OR_SKIP(data, "lubm1.nt.gz");
  const std::vector<Triple> triples = ReadTriples(data);
  ASSERT_GT(triples.size(), 10000u);
  const char* rounds_env = std::getenv("TVR_GRAPH_KILL_ROUNDS");
  const int rounds = rounds_env ? std::atoi(rounds_env) : 3;
  const auto dir = std::filesystem::temp_directory_path() / ("tvr_graph_kill_" + std::to_string(getpid()));
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string store = (dir / "kill.db").string();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("TVR_GRAPH_CHILD", "1", 1);
      setenv("TVR_KILL_DATA", data.c_str(), 1);
      setenv("TVR_KILL_STORE", store.c_str(), 1);
      execl("/proc/self/exe", "child", "--gtest_filter=GraphKillChild.Load", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Kill somewhere in the load: after the first recorded batch, at a
    // random moment of the next commits.
    for (int i = 0; i < 20000 && !std::filesystem::exists(store + ".progress"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);

    size_t recorded = 0;
    std::ifstream(store + ".progress") >> recorded;
    const char* argv[] = {"check", store.c_str()};
    EXPECT_EQ(tools::Cmd::run("check", 2, argv), 0) << "round " << round;

    Graph g;
    ASSERT_TRUE(g.OpenPersistent(store.c_str())) << "round " << round;
    std::set<std::string> got;
    TripleCollection rows;
    if (g.Find(T(V("s"), V("p"), V("o")), rows)) {
      Triple t;
      while (rows.Next(t)) got.insert(KeyOf(t));
    }
    EXPECT_EQ(g.Size(), got.size()) << "round " << round;
    // The state after `recorded` lines, or after the next batch.
    std::set<std::string> want;
    for (size_t i = 0; i < recorded; ++i) want.insert(KeyOf(triples[i]));
    bool same = got == want;
    if (!same) {
      for (size_t i = recorded; i < std::min(triples.size(), recorded + kBatch); ++i) want.insert(KeyOf(triples[i]));
      same = got == want;
    }
    std::printf("round %d: killed after %zu committed lines of %zu; %zu triples found\n", round, recorded,
                triples.size(), got.size());
    EXPECT_TRUE(same) << "round " << round << ": " << got.size() << " triples after " << recorded << " recorded lines";
    g.Steal(nullptr);
  }
  std::filesystem::remove_all(dir);
}

// Transactions of the atomic-operation-log model killed mid-way. "rounds":
// the child adds rounds of kRound asynchronous adds, each inside BEGIN ..
// END, back to back; whatever a kill leaves is whole rounds. "steady": a
// committed triple, then BEGIN, three adds and Steady; the kill leaves only
// the committed triple (Steady inside a transaction does not commit it).
constexpr uint64_t kRound = 2000;

TEST(GraphKillChild, Transactions) {
  TVR_CHILD_ONLY();
  const char* store = std::getenv("TVR_KILL_STORE");
  const char* mode = std::getenv("TVR_KILL_MODE");
  ASSERT_TRUE(store && mode);
  Graph g;
  ASSERT_TRUE(g.OpenPersistent(store));
  IGraph* graph = g.GetLetter();
  auto async_add = [&](const std::string& s) { AddAsync(graph, s); };
  const std::string progress = std::string(store) + ".progress";
  if (std::string(mode) == "steady") {
    ASSERT_TRUE(g.Add(T(U("base"), U("p"), L("v"))));
    g.Commit();
    graph->Steady();
    graph->Transaction(BEGIN);
    ASSERT_TRUE(g.Add(T(U("inside"), U("p"), L("v"))));
    async_add("a1");
    async_add("a2");
    graph->Steady();
    std::ofstream(progress) << 1 << "\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::seconds(60));  // killed here
    return;
  }
  for (int round = 0; round < 1000; ++round) {
    graph->Transaction(BEGIN);
    for (uint64_t i = 0; i < kRound; ++i) async_add("r" + std::to_string(round) + "_" + std::to_string(i));
    graph->Transaction(END);
    if (round == 0) {
      graph->Steady();
      std::ofstream(progress) << 1 << "\n" << std::flush;
    }
  }
}

TEST(GraphKill, TransactionsAreWholeAfterAKill) {
  struct Case {
    const char* mode;
    int kills;
  };
  const auto dir = std::filesystem::temp_directory_path() / ("tvr_graph_kill_tx_" + std::to_string(getpid()));
  std::mt19937 rng(static_cast<unsigned>(getpid()));
  for (const Case& c : {Case{"rounds", 6}, Case{"steady", 1}}) {
    for (int kill_no = 0; kill_no < c.kills; ++kill_no) {
      SCOPED_TRACE(std::string(c.mode) + " kill " + std::to_string(kill_no));
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      const std::string store = (dir / "tx.db").string();
      fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) {
        setenv("TVR_GRAPH_CHILD", "1", 1);
        setenv("tVR_transaction_model", "atomic-operation-log", 1);
        setenv("TVR_KILL_STORE", store.c_str(), 1);
        setenv("TVR_KILL_MODE", c.mode, 1);
        execl("/proc/self/exe", "child", "--gtest_filter=GraphKillChild.Transactions", static_cast<char*>(nullptr));
        _exit(127);
      }
      for (int i = 0; i < 20000 && !std::filesystem::exists(store + ".progress"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_TRUE(std::filesystem::exists(store + ".progress"));
      if (std::string(c.mode) == "rounds") std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400000));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended before the kill";

      Graph g;
      ASSERT_TRUE(g.OpenPersistent(store.c_str()));
      uint64_t found = 0;
      TripleCollection rows;
      if (g.Find(T(V("s"), V("p"), V("o")), rows)) {
        Triple t;
        while (rows.Next(t)) ++found;
      }
      EXPECT_EQ(g.Size(), found);
      if (std::string(c.mode) == "rounds") {
        EXPECT_GE(found, kRound);
        EXPECT_EQ(found % kRound, 0u) << found << " triples: a round cut by the kill";
        std::printf("killed after %llu whole rounds\n", static_cast<unsigned long long>(found / kRound));
      } else {
        EXPECT_EQ(found, 1u);
        EXPECT_TRUE(g.Contains(T(U("base"), U("p"), L("v"))));
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tvr::testing
