// The tracing graph: a random script gives the same results on a plain and
// on a traced graph and the counters equal the script's own counts; trace
// lines, counter reports and the leak report at exit. Tests that need
// "TVR_DEBUG" itself run in child processes; the others switch tracing with
// SetDebugMode.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/debug/performance_counter.h"
#include "core/debug/trace_graph.h"
#include "support/graph_support.h"
#include "support/media_support.h"
#include "tvr/debug.h"
#include "tvr/graph.h"
#include "tvr/report.h"

namespace tvr::testing {
namespace {

using debug::TVRDebugGraph;

// A graph made by the factories with the given debug flags (the previous
// word is put back).
IGraph* NewVolatile(uint32_t flags) {
  // The flags need to be set only while the factory runs: a traced graph goes on printing verbose
  // lines after the old word is back. DumpPerformanceCounters, in contrast, looks at the word in
  // force when it is called.
  const uint32_t old = debug::SetDebugMode(flags);
  IGraph* g = IGraph::CreateTavrel();
  debug::SetDebugMode(old);
  return g;
}

// Returns null for a graph that is not traced. The pointer is borrowed: it holds no reference of
// its own and is good only while the caller keeps g.
TVRDebugGraph* Traced(IGraph* g) {
  void* p = nullptr;
  if (g->QueryInterface(debug::IID_TVRDebugGraph, &p) != 0) return nullptr;
  g->Release();  // the reference QueryInterface added
  return static_cast<TVRDebugGraph*>(p);
}

uint64_t Reserve(IGraph* g, uint8_t pos, const Node& n) {
  uint64_t id = 0;
  g->Reserve(pos, n.GetBlob(), id);
  return id;
}

// Collects found triples; stops after `stop_after` when it is not 0.
struct Collect final : IFindCallback {
  std::vector<std::array<uint64_t, 3>> got;
  uint64_t stop_after = 0;
  bool OnTriple(const uint64_t spo[3], void*) override {
    got.push_back({spo[0], spo[1], spo[2]});
    // Returning false ends the search. With stop_after 2 the first triple gives 1 < 2 and goes on;
    // the second gives 2 < 2 and stops, so the stopping triple is in got too.
    return stop_after == 0 || got.size() < stop_after;
  }
};

// What a script did, as the counters should see it.
struct Expected {
  // In each pair, calls counts the requests and items what they yielded: triples added, found or
  // deleted, or terms located.
  uint64_t add_calls = 0, add_items = 0;
  // Indexed by the open positions: 4 for subject, 2 for predicate, 1 for object. Entry 0 is a
  // fully bound delete, entry 7 one with nothing bound.
  uint64_t del_calls[8] = {}, del_items[8] = {};
  // Indexed by 2 for an open subject plus 1 for an open object. The predicate has no part in the
  // index, because the counters keep it as the key inside each table.
  uint64_t find_calls[4] = {}, find_items[4] = {};
  uint64_t locate_calls[3] = {}, locate_items[3] = {};
  uint64_t size_calls = 0;
};

// Runs the same random script on g; returns every result as text.
std::vector<std::string> RunScript(IGraph* g, uint64_t seed, Expected& e) {
  // Two runs with one seed draw the same steps. Results must match down to the identifiers, so
  // both graphs have to start empty and receive the same calls in the same order.
  std::mt19937_64 rng(seed);
  std::vector<std::string> log;
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  auto s = [&] { return U("http://s/" + std::to_string(pick(12))); };
  auto p = [&] { return U("http://p/" + std::to_string(pick(4))); };
  // The pools are small on purpose: 12 subjects, 4 predicates and 24 objects allow 1152 triples,
  // so repeated additions and patterns that hit something come up within 600 steps.
  auto o = [&] { return pick(2) ? U("http://o/" + std::to_string(pick(12))) : L("v" + std::to_string(pick(12))); };
  for (int step = 0; step < 600; ++step) {
    // Out of ten draws, five add, three find, one deletes and one locates.
    const int op = pick(10);
    if (op < 5) {
      EmplaceContext ctx;
      const Triple t = T(s(), p(), o());
      for (int k = 0; k < 3; ++k) ctx.term[k] = t[k].GetBlob();
      const bool r = g->Add_async(ctx);
      ++e.add_calls;
      // A refused duplicate raises the calls but not the items.
      e.add_items += r;
      log.push_back("add " + std::to_string(r));
    } else if (op < 8) {
      const int shape = pick(8);  // bit 4 subject, 2 predicate, 1 object bound
      Pattern pat;
      if (shape & 4) pat.s = Reserve(g, 0, s());
      if (shape & 2) pat.p = Reserve(g, 1, p());
      if (shape & 1) pat.o = Reserve(g, 2, o());
      Collect cb;
      // About one find in four stops after two triples; the rest run to the end.
      cb.stop_after = pick(4) == 0 ? 2 : 0;
      const bool r = g->Find(pat, &cb);
      // The order in which triples are reported is not part of the comparison, so they are sorted
      // before they go into the log.
      std::sort(cb.got.begin(), cb.got.end());
      // Taken from the identifiers in the pattern, since 0 is what marks an open position. With
      // only the predicate bound this is 2 + 1 = 3.
      const int fshape = (pat.s == 0) * 2 + (pat.o == 0);
      ++e.find_calls[fshape];
      e.find_items[fshape] += cb.got.size();
      std::ostringstream line;
      // A stopped find logs how many triples it saw, but not which. A complete one logs 0 here and
      // then lists every triple.
      line << "find " << r << " " << (cb.stop_after ? cb.got.size() : 0);
      if (!cb.stop_after)
        for (auto& t : cb.got) line << " " << t[0] << "," << t[1] << "," << t[2];
      log.push_back(line.str());
    } else if (op < 9) {
      Pattern pat;
      const int shape = pick(8);
      if (shape & 4) pat.s = Reserve(g, 0, s());
      if (shape & 2) pat.p = Reserve(g, 1, p());
      if (shape & 1) pat.o = Reserve(g, 2, o());
      const uint64_t n = g->Delete(pat);
      // The reverse of the bits in shape: with subject and object bound, shape is 5 and the index
      // is 2, as only the predicate is open.
      const int dshape = (pat.s == 0) * 4 + (pat.p == 0) * 2 + (pat.o == 0);
      ++e.del_calls[dshape];
      e.del_items[dshape] += n;
      log.push_back("delete " + std::to_string(n));
    } else {
      const uint8_t pos = static_cast<uint8_t>(pick(3));
      const Node n = pos == 0 ? s() : pos == 1 ? p() : o();
      // Starting at 0 gives both runs the same logged value if a failed Locate leaves the
      // identifier alone.
      uint64_t id = 0;
      const bool r = g->Locate(pos, n.GetBlob(), id);
      ++e.locate_calls[pos];
      e.locate_items[pos] += r;
      // Size is called once in each locate step, and size_calls follows it. Another Size call in
      // the script would need its own increment.
      log.push_back("locate " + std::to_string(r) + " " + std::to_string(id) + " size " + std::to_string(g->Size()));
      ++e.size_calls;
    }
  }
  return log;
}

// Sum of a Find table's entries.
debug::CounterValue FindTotal(const debug::PredicateCounters& t) {
  debug::CounterValue sum;
  for (auto& [p, v] : t.Snapshot()) {
    sum.calls += v.calls;
    sum.items += v.items;
  }
  return sum;
}

TEST(TraceGraph, RandomScriptSameResultsAndCountsOnPlainAndTracedGraph) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    IGraph* plain = NewVolatile(0);
    IGraph* wrapped = NewVolatile(debug::DEBUG_ENABLED);
    ASSERT_TRUE(plain && wrapped);
    // The plain graph must really be untraced, or the comparison would set two traced graphs
    // against each other.
    ASSERT_EQ(Traced(plain), nullptr);
    TVRDebugGraph* traced = Traced(wrapped);
    ASSERT_NE(traced, nullptr);

    Expected e_plain, e;
    const auto want = RunScript(plain, seed, e_plain);
    const auto got = RunScript(wrapped, seed, e);
    // Checked before the counters: if the two runs differ in their answers, comparing counts says
    // little.
    ASSERT_EQ(got, want) << "seed " << seed;

    const debug::GraphCounters& c = traced->counters();
    EXPECT_EQ(c.add.Value().calls, e.add_calls);
    EXPECT_EQ(c.add.Value().items, e.add_items);
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(c.del[i].Value().calls, e.del_calls[i]) << "delete shape " << i;
      EXPECT_EQ(c.del[i].Value().items, e.del_items[i]) << "delete shape " << i;
    }
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(FindTotal(c.find[i]).calls, e.find_calls[i]) << "find shape " << i;
      EXPECT_EQ(FindTotal(c.find[i]).items, e.find_items[i]) << "find shape " << i;
    }
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(c.locate[i].Value().calls, e.locate_calls[i]) << "locate " << i;
      EXPECT_EQ(c.locate[i].Value().items, e.locate_items[i]) << "locate " << i;
    }
    EXPECT_EQ(c.size.Value().calls, e.size_calls);
    // The script keeps no count of its Reserve calls, so this only checks that some were recorded.
    EXPECT_GT(c.reserve[0].Value().calls + c.reserve[1].Value().calls + c.reserve[2].Value().calls, 0u);

    // Copied, not referenced, because releasing the graph below also ends the traced object that
    // holds the prefix.
    const std::string prefix = traced->prefix();
    ::testing::internal::CaptureStderr();
    plain->Release();
    wrapped->Release();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(prefix + "Deleting graph (.volatile)"), std::string::npos) << err;
  }
}

TEST(TraceGraph, CounterLineForms) {
  // Each value is calls, items and seconds. Items are shown only when they are neither 0 nor equal
  // to the calls, and time only when it is not 0: 3 calls in 0.5 s give 6/s. Both 0 and 1 take the
  // singular "call".
  struct Case {
    debug::CounterValue c;
    const char* want;
  } cases[] = {
      {{0, 0, 0}, "0 call"},
      {{1, 0, 0}, "1 call"},
      {{1, 1, 0}, "1 call"},
      {{3, 3, 0.5}, "3 calls, elapse=0.5s, thoughput=6/s"},
      {{4, 0, 0}, "4 calls"},
      {{4, 2, 0}, "4 calls, 2 success"},
  };
  for (const Case& k : cases) {
    StringBuilder sb;
    debug::FormatCounter(sb, k.c);
    EXPECT_EQ(sb.str(), k.want);
  }
}

TEST(TraceGraph, PositionAndOperationNames) {
  EXPECT_STREQ(debug::PositionName(0), "Subject");
  EXPECT_STREQ(debug::PositionName(2), "Object");
  // A number outside the known positions gets a placeholder text and not null, so it can be
  // printed as it is. Operation 7 below is answered in the same way.
  EXPECT_STREQ(debug::PositionName(3), "???");
  EXPECT_STREQ(debug::TransactionOperationName(5), "COMMIT_STORE_LAZY");
  EXPECT_STREQ(debug::TransactionOperationName(7), "UNKNOWN_OPERATION");
}

// A traced graph of n triples (s_i, p_(i mod preds), o) made quietly.
struct Fixture {
  // Holds the fixture's only reference, released in the destructor. t is the same graph seen as
  // its traced type and must not be released.
  IGraph* g = nullptr;
  TVRDebugGraph* t = nullptr;
  std::vector<uint64_t> preds;

  // Everything printed during set-up is swallowed, so a test captures only what it causes itself.
  // The capture must end inside the constructor, because gtest allows one stderr capture at a
  // time.
  explicit Fixture(uint32_t flags, int n = 4, int npreds = 1) {
    ::testing::internal::CaptureStderr();
    g = NewVolatile(debug::DEBUG_ENABLED | flags);
    t = Traced(g);
    for (int i = 0; i < npreds; ++i) preds.push_back(Reserve(g, 1, U("http://p/" + std::to_string(i))));
    for (int i = 0; i < n; ++i) {
      EmplaceContext ctx;
      ctx.term[0] = U("http://s/" + std::to_string(i)).GetBlob();
      // Triples are dealt out in turn: 4 triples over 1 predicate all share it, while 20 over 20
      // give each predicate one.
      ctx.term[1] = U("http://p/" + std::to_string(i % npreds)).GetBlob();
      ctx.term[2] = U("http://o").GetBlob();
      g->Add_async(ctx);
    }
    ::testing::internal::GetCapturedStderr();
  }
  ~Fixture() {
    ::testing::internal::CaptureStderr();
    // The last release prints the deletion line and the counter report, so it is captured and
    // dropped.
    g->Release();
    ::testing::internal::GetCapturedStderr();
  }
  std::string Report() {
    // The dump is refused while the process-wide word is 0, even for a traced graph. Tracing is
    // therefore switched on for the call, and the old word put back.
    const uint32_t old = debug::SetDebugMode(debug::DEBUG_ENABLED);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(debug::DumpPerformanceCounters(*g));
    debug::SetDebugMode(old);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST(TraceGraph, VerboseFindStoppedAtTheSecondTriple) {
  Fixture f(debug::DEBUG_VERBOSE);
  Collect cb;
  cb.stop_after = 2;
  ::testing::internal::CaptureStderr();
  // The predicate has four triples, so the stop at the second is the callback's doing and not the
  // end of the data. Find then returns false, which the trace shows as "=> 0".
  const bool r = f.g->Find(Pattern{0, f.preds[0], 0}, &cb);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r);
  const std::string& px = f.t->prefix();
  EXPECT_NE(err.find(px + "Begin Find(* <http://p/0> *)\n"), std::string::npos) << err;
  // The lines are checked only up to the start of the subject, since nothing here fixes which
  // triples come first.
  EXPECT_NE(err.find(px + "  FindResult[0]=<http://s/"), std::string::npos) << err;
  EXPECT_NE(err.find(px + "  FindResult[1]=<http://s/"), std::string::npos) << err;
  EXPECT_EQ(err.find("FindResult[2]"), std::string::npos) << err;
  EXPECT_NE(err.find(px + "  (find stopped)\n"), std::string::npos) << err;
  EXPECT_NE(err.find(px + "End find(* <http://p/0> *) => 0\n"), std::string::npos) << err;
  // Subject and object are open, which is table 3. The triple at which the search stopped counts
  // as well, hence 2.
  EXPECT_EQ(FindTotal(f.t->counters().find[3]).items, 2u);
}

TEST(TraceGraph, LocateLinesNeedBothVerboseAndLocate) {
  for (uint32_t flags : std::vector<uint32_t>{0, debug::DEBUG_LOCATE, debug::DEBUG_VERBOSE, debug::DEBUG_VERBOSE | debug::DEBUG_LOCATE}) {
    Fixture f(flags);
    uint64_t id = 0;
    ::testing::internal::CaptureStderr();
    f.g->Locate(1, U("http://p/0").GetBlob(), id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const bool want = flags == (debug::DEBUG_VERBOSE | debug::DEBUG_LOCATE);
    // Comparing found with want checks the line's absence as well: three of the four flag sets
    // must print nothing of it.
    EXPECT_EQ(err.find("Locate(Predicate=<http://p/0>)") != std::string::npos, want) << flags << ": " << err;
    EXPECT_EQ(err.find(" => 1, index=" + std::to_string(id)) != std::string::npos, want) << err;
  }
}

TEST(TraceGraph, QuietTracingWritesOnlyCreationAndReport) {
  ::testing::internal::CaptureStderr();
  IGraph* g = NewVolatile(debug::DEBUG_ENABLED);
  TVRDebugGraph* t = Traced(g);
  EmplaceContext ctx;
  ctx.term[0] = U("http://s").GetBlob();
  ctx.term[1] = U("http://p").GetBlob();
  ctx.term[2] = U("http://o").GetBlob();
  EXPECT_TRUE(g->Add_async(ctx));
  EXPECT_TRUE(g->Clear());
  std::string err = ::testing::internal::GetCapturedStderr();
  // An exact match: neither the addition nor the Clear may write a line without the verbose flag.
  // They show up later as counters in the report on release.
  EXPECT_EQ(err, t->prefix() + "Graph \".volatile\" created, id=" + std::to_string(t->id()) + "\n");
  ::testing::internal::CaptureStderr();
  g->Release();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Deleting graph (.volatile)\n"), std::string::npos);
  EXPECT_NE(err.find("Method calls details:\n"), std::string::npos);
  EXPECT_NE(err.find("  - IGraph.Add_async(EmplaceContext ): 1 call"), std::string::npos) << err;
  EXPECT_NE(err.find("  - IGraph.Clear: 1 call"), std::string::npos) << err;
}

TEST(TraceGraph, ReportSections) {
  Fixture f(0, 4, 1);
  uint64_t id = 0;
  f.g->Locate(0, U("http://s/0").GetBlob(), id);
  const uint64_t s0 = id;
  f.g->Locate(2, U("http://o").GetBlob(), id);
  // All three positions are bound, so at most one triple can match. It is reported below as
  // (X,X,X), where X marks a bound position.
  EXPECT_EQ(f.g->Delete(Pattern{s0, f.preds[0], id}), 1u);
  const std::string r = f.Report();
  const std::string& px = f.t->prefix();
  // Locate by position: the rows without calls are there too.
  const size_t at = r.find(px + "  - IGraph.Locate:\n" + px + "      Subject: 1 call");
  ASSERT_NE(at, std::string::npos) << r;
  EXPECT_NE(r.find(px + "      Predicate: 0 call\n" + px + "      Object: 1 call", at), std::string::npos) << r;
  EXPECT_NE(r.find(px + "  - IGraph.Delete:\n" + px + "        (X,X,X): 1 call"), std::string::npos) << r;
  // One of four triples is gone, but the terms stay counted: 4 subjects and 1 object make 5.
  EXPECT_NE(r.find(px + "Content: 3 triples, 5 subjects/objects, 1 predicates\n"), std::string::npos) << r;
  // Protects the subtraction below: on a shorter report the unsigned difference would wrap and
  // substr would throw. The report must end with a line that holds only the prefix.
  ASSERT_GT(r.size(), px.size());
  EXPECT_EQ(r.substr(r.size() - px.size() - 1), px + "\n");
}

// Returns the rows under the Find heading without prefix and indent, in report order, and nothing
// when the heading is missing.
std::vector<std::string> FindRows(const std::string& report, const std::string& px) {
  std::vector<std::string> rows;
  std::istringstream in(report);
  std::string line;
  bool in_find = false;
  while (std::getline(in, line)) {
    if (line == px + "  - IGraph.Find:") {
      in_find = true;
      continue;
    }
    if (!in_find) continue;
    // Table rows are indented by at least six spaces. The next heading has only two before its
    // dash, so it ends the table.
    if (line.rfind(px + "      ", 0) != 0) break;
    rows.push_back(line.substr(px.size() + 6));
  }
  return rows;
}

TEST(TraceGraph, FindTableListsEveryRowUpToEightAndCutsTheNegligibleTail) {
  {
    Fixture f(0, 5, 5);
    // One collector serves all the searches. It never stops them, as stop_after stays 0; the
    // triples it gathers are not looked at.
    Collect cb;
    for (int i = 0; i < 5; ++i)
      for (int k = 0; k <= i; ++k) f.g->Find(Pattern{0, f.preds[i], 0}, &cb);
    const auto rows = FindRows(f.Report(), f.t->prefix());
    // Predicate i is searched i + 1 times, so there are 1 + 2 + 3 + 4 + 5 = 15 calls, each finding
    // one triple. The rows are the total and five predicates, the most used first.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].rfind("total: 15 calls, 15 results", 0), 0u) << rows[0];
    EXPECT_EQ(rows[1].rfind("(*,<http://p/4>,*): 5 calls, 5 results", 0), 0u) << rows[1];
    EXPECT_EQ(rows[5].rfind("(*,<http://p/0>,*): 1 call, 1 result", 0), 0u) << rows[5];
  }
  {
    // 20 predicates, 50 calls: the cut point is 50 / 100 * 95 = 0 calls, so
    // the table stops after its first predicate row.
    Fixture f(0, 20, 20);
    Collect cb;
    // With 31 calls here and one for each of the other 19 predicates, the total is the 50 used
    // above.
    for (int k = 0; k < 31; ++k) f.g->Find(Pattern{0, f.preds[7], 0}, &cb);
    for (int i = 0; i < 20; ++i)
      if (i != 7) f.g->Find(Pattern{0, f.preds[i], 0}, &cb);
    const auto rows = FindRows(f.Report(), f.t->prefix());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].rfind("total: 50 calls", 0), 0u) << rows[0];
    EXPECT_EQ(rows[1].rfind("(*,<http://p/7>,*): 31 calls", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2], "others: negligible");
  }
}

TEST(TraceGraph, ProgressiveDumpOnlyAfterTenSecondsOfFind) {
  // 1024 finds reach the progressive check, but they take far less than
  // the 10 s threshold.
  Fixture f(debug::DEBUG_PROGRESSIVE, 2, 1);
  Collect cb;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1024; ++i) f.g->Find(Pattern{0, f.preds[0], 0}, &cb);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  // The calls are counted although nothing was printed, so the empty output does not come from
  // searches that went unrecorded.
  EXPECT_EQ(FindTotal(f.t->counters().find[3]).calls, 1024u);
}

TEST(TraceGraph, DumpPerformanceCountersRefusesPlainGraphsAndTracingSwitchedOff) {
  IGraph* plain = NewVolatile(0);
  EXPECT_FALSE(debug::DumpPerformanceCounters(*plain));
  plain->Release();

  ::testing::internal::CaptureStderr();
  IGraph* g = NewVolatile(debug::DEBUG_ENABLED);
  // The graph was created as a traced one and stays so. Only the current word changes between the
  // two dumps, so that word decides whether the dump is given.
  const uint32_t old = debug::SetDebugMode(0);
  EXPECT_FALSE(debug::DumpPerformanceCounters(*g));
  debug::SetDebugMode(debug::DEBUG_ENABLED);
  EXPECT_TRUE(debug::DumpPerformanceCounters(*g));
  debug::SetDebugMode(old);
  g->Release();
  ::testing::internal::GetCapturedStderr();
}

TEST(TraceGraph, ReferencesMirrorTheInnerGraphAndRefusalsAreAnswered) {
  ::testing::internal::CaptureStderr();
  IGraph* g = NewVolatile(debug::DEBUG_ENABLED);
  TVRDebugGraph* t = Traced(g);
  // Borrowed from the traced graph; the test reads its count but never releases it.
  IGraph* inner = t->inner();
  EXPECT_EQ(inner->RefCount(), g->RefCount() + 1);
  g->AddRef();
  // The inner count stays one above the outer through AddRef and Release: here 2 outside and 3
  // inside. A change passed on in one direction only would break this.
  EXPECT_EQ(inner->RefCount(), g->RefCount() + 1);
  g->Release();
  GraphRefusals r;
  EXPECT_TRUE(GetGraphRefusals(g, r));  // answered around the inner graph, not by it
  // The query must leave both counts as they were, back at 1 outside and 2 inside.
  EXPECT_EQ(inner->RefCount(), g->RefCount() + 1);
  EXPECT_EQ(g->RefCount(), 1u);
  g->Release();
  ::testing::internal::GetCapturedStderr();
}

// ---- with "TVR_DEBUG" itself, in child processes ----

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty text, so the checks for expected lines in it fail.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Children write their stderr to this file.
void RedirectStderr() {
  const char* out = std::getenv("TRACE_TEST_OUT");
  ASSERT_NE(out, nullptr);
  // Only what is written after this call reaches the file, so children call it before making a
  // graph. It also catches what is printed while the process exits.
  ASSERT_NE(std::freopen(out, "w", stderr), nullptr);
}

TEST(TraceGraphChild, FactoriesWrap) {
  TVR_CHILD_ONLY();
  RedirectStderr();
  Graph g;
  g.GetLetter();  // nothing yet
  IGraph* v = IGraph::CreateTavrel();
  // Accepted without any SetDebugMode call, so it is the environment variable that switched
  // tracing on.
  ASSERT_TRUE(debug::DumpPerformanceCounters(*v));
  v->Release();
  // Made after the volatile graph on purpose: the parent test expects number 1 for the volatile
  // graph and number 2 for this one.
  IGraph* p = IGraph::CreatePersistentLayer(std::getenv("TRACE_TEST_STORE"), GenericSettings::DirectWrite);
  ASSERT_NE(p, nullptr);
  p->Release();
}

TEST(TraceGraphChild, LeakedAtExit) {
  TVR_CHILD_ONLY();
  RedirectStderr();
  IGraph* v = IGraph::CreateTavrel();
  ASSERT_NE(v, nullptr);  // never released
}

TEST(TraceGraph, TvrDebugWrapsFactoryGraphsQuietly) {
  ScratchDir dir;
  const std::string out = dir.file("err.txt"), store = dir.file("g.db");
  ASSERT_EQ(RunSelf("TraceGraphChild.FactoriesWrap", {{"TVR_DEBUG", "1"}, {"TRACE_TEST_OUT", out}, {"TRACE_TEST_STORE", store}}), 0);
  const std::string err = ReadFile(out);
  // The first tracing graph of a process is number 1; a volatile one writes
  // only its creation line, a persistent one its content and an empty line.
  EXPECT_EQ(err.rfind("[TVR#1] Graph \".volatile\" created, id=1\n[TVR#1] Content: 0 triples", 0), 0u) << err;
  EXPECT_NE(err.find("[TVR#1] Deleting graph (.volatile)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[TVR#2] Graph \"" + store + "\" created, id=2\n[TVR#2] Content: 0 triples, 0 subjects/objects, "
                     "0 predicates\n[TVR#2] \n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[TVR#2] Deleting graph (" + store + ")\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Begin Find"), std::string::npos) << err;
  // The child released both of its graphs, so no leak report may appear at its exit.
  EXPECT_EQ(err.find("remain in memory"), std::string::npos) << err;
}

TEST(TraceGraph, GraphLeftOpenAtExitIsReported) {
  ScratchDir dir;
  const std::string out = dir.file("err.txt");
  // The child leaks on purpose: the leak checker of a sanitizer build must
  // not fail it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept and the new one is appended after a colon: "a=1" becomes
  // "a=1:detect_leaks=0". With none set there is no leading colon.
  const std::string asan_options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
  ASSERT_EQ(RunSelf("TraceGraphChild.LeakedAtExit",
                    {{"TVR_DEBUG", "verbose"}, {"TRACE_TEST_OUT", out}, {"ASAN_OPTIONS", asan_options}}),
            0);
  const std::string err = ReadFile(out);
  const size_t at = err.find("[E] 1 tvr::IGraph remain in memory:\n[TVR#1] Content: 0 triples");
  EXPECT_NE(at, std::string::npos) << err;
  // Searched from the leak line onward, so the counter report has to follow it. The graph was
  // never released, so no deletion could have printed this report.
  EXPECT_NE(err.find("[TVR#1] Method calls details:\n", at), std::string::npos) << err;
}

}  // namespace
}  // namespace tvr::testing
