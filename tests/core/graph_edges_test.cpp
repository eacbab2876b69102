// Edge cases of the basic graph: in-memory transactions (the default model),
// the update flags, Clear, two graphs on the shared queues, the wildcard
// indexes, a full store, the spatial index build, and Clear, Steady and
// ABORT beside producers that keep adding.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/graph/basic_graph.h"
#include "core/ingestion/partitions.h"
#include "support/graph_support.h"
#include "support/store_fixture.h"
#include "tvr/graph.h"
#include "tvr/settings.h"
#include "tvr/store/data_space.h"
#include "tvr/store/property.h"

namespace tvr::testing {
namespace {

class GraphEdges : public StoreDir {
 protected:
  void SetUp() override {
    StoreDir::SetUp();
    ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
    graph = g.GetLetter();
  }
  // The graph closes (and commits) before its folder goes.
  void TearDown() override {
    g.Steal(nullptr);
    StoreDir::TearDown();
  }
  uint64_t Id(uint8_t pos, const Node& n) {
    uint64_t id = 0;
    graph->Locate(pos, n.GetBlob(), id);
    return id;
  }
  uint64_t Count(const Pattern& p) {
    struct C final : IFindCallback {
      bool OnTriple(const uint64_t*, void*) override { return ++n, true; }
      uint64_t n = 0;
    } c;
    graph->Find(p, &c);
    return c.n;
  }
  Graph g;
  IGraph* graph = nullptr;
};

TEST_F(GraphEdges, AbortUndoesEveryChangeOfTheTransaction) {
  ASSERT_EQ(GenericSettings::single().transaction_model, GenericSettings::MODEL_ATOMIC_OPERATION_LOG);
  const Triple kept = T(U("k"), U("p"), U("v"));
  ASSERT_TRUE(g.Add(kept));
  // 100 new triples (two chunks of records), a deleted one, one added then
  // deleted: all undone.
  EXPECT_EQ(graph->Transaction(BEGIN), 1u);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(g.Add(T(U("s" + std::to_string(i)), U("p"), L("x"))));
  EXPECT_TRUE(g.Delete(kept));
  ASSERT_TRUE(g.Add(T(U("tmp"), U("p"), U("v"))));
  EXPECT_TRUE(g.Delete(T(U("tmp"), U("p"), U("v"))));
  EXPECT_EQ(graph->Transaction(COMMIT_STORE), 0u);
  graph->Transaction(ABORT);
  EXPECT_EQ(graph->Transaction(END), 0u);
  EXPECT_EQ(g.Size(), 1u);
  EXPECT_TRUE(g.Contains(kept));
  EXPECT_FALSE(g.Contains(T(U("tmp"), U("p"), U("v"))));
  EXPECT_NE(Id(0, U("s42")), 0u);  // terms are not undone
  // An inner END drops its records: the outer ABORT keeps its triple.
  EXPECT_EQ(graph->Transaction(BEGIN), 1u);
  EXPECT_EQ(graph->Transaction(BEGIN), 2u);
  ASSERT_TRUE(g.Add(T(U("inner"), U("p"), U("v"))));
  EXPECT_EQ(graph->Transaction(END), 1u);
  graph->Transaction(ABORT);
  EXPECT_EQ(graph->Transaction(END), 0u);
  EXPECT_TRUE(g.Contains(T(U("inner"), U("p"), U("v"))));
  EXPECT_EQ(graph->Transaction(END), 0u);  // none open: nothing
}

TEST_F(GraphEdges, AsynchronousAddsInsideATransactionAreUndoneToo) {
  EXPECT_EQ(graph->Transaction(BEGIN), 1u);
  for (int i = 0; i < 50; ++i) {
    EmplaceContext ctx;
    ctx.flags = EMPLACE_ASYNCHRONOUS;
    ctx.term[0] = U("a" + std::to_string(i)).GetBlob();
    ctx.term[1] = U("p").GetBlob();
    ctx.term[2] = L("v").GetBlob();
    graph->Add_async(ctx);
  }
  graph->Transaction(ABORT);  // waits for the queued adds first
  graph->Transaction(END);
  EXPECT_EQ(g.Size(), 0u);
}

// The dictionary workers reuse the identifier of the term just before at the
// same position: runs of one subject, and neighbours whose bytes agree but
// whose kinds do not (an IRI and a literal of the same text), each keep
// their own term.
TEST_F(GraphEdges, AsynchronousRunsOfOneSubjectAndLookAlikeTermsKeepTheirOwnTerms) {
  std::vector<Triple> added;
  for (int i = 0; i < 300; ++i) {
    const std::string s = "s" + std::to_string(i / 7);  // seven triples per subject in a row
    const std::string x = "x" + std::to_string(i / 2);
    added.push_back(T(U(s), U("p" + std::to_string(i % 3)), i % 2 ? L(x) : U(x)));
    if (i % 2 == 0) added.push_back(T(U(x), U("q"), U(s)));  // a subject that was an object just before
  }
  for (const Triple& t : added) {
    EmplaceContext ctx;
    ctx.flags = EMPLACE_ASYNCHRONOUS;
    for (int k = 0; k < 3; ++k) ctx.term[k] = t[k].GetBlob();
    graph->Add_async(ctx);
  }
  graph->Steady();
  EXPECT_EQ(g.Size(), added.size());
  for (const Triple& t : added) EXPECT_TRUE(g.Contains(t)) << t.ToString();
  for (int i = 0; i < 150; ++i) {
    const std::string x = "x" + std::to_string(i);
    EXPECT_NE(Id(2, U(x)), Id(2, L(x))) << x;
    EXPECT_NE(Id(2, L(x)), 0u) << x;
  }
}

// The outermost END commits the transaction whole: its queued adds first.
// Steady inside a transaction applies them without ending it, and a graph
// released with the transaction open aborts it.
TEST_F(GraphEdges, OutermostEndAppliesQueuedAddsAndReleaseAborts) {
  ASSERT_EQ(GenericSettings::single().transaction_model, GenericSettings::MODEL_ATOMIC_OPERATION_LOG);
  auto async_add = [&](const std::string& s) { AddAsync(graph, s); };
  ASSERT_TRUE(g.Add(T(U("base"), U("p"), L("v"))));
  graph->Steady();
  EXPECT_EQ(graph->Transaction(BEGIN), 1u);
  for (int i = 0; i < 2000; ++i) async_add("e" + std::to_string(i));
  EXPECT_EQ(graph->Transaction(END), 0u);
  EXPECT_EQ(g.Size(), 2001u);  // no Steady needed

  EXPECT_EQ(graph->Transaction(BEGIN), 1u);
  for (int i = 0; i < 3; ++i) async_add("t" + std::to_string(i));
  graph->Steady();
  EXPECT_EQ(g.Size(), 2004u);
  EXPECT_EQ(graph->Transaction(COMMIT), 1u);  // still open
  ::testing::internal::CaptureStderr();
  g.Steal(nullptr);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("released inside 1 open transaction(s): aborted"), std::string::npos) << said;
  ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
  graph = g.GetLetter();
  EXPECT_EQ(g.Size(), 2001u);
  EXPECT_FALSE(g.Contains(T(U("t1"), U("p"), L("v"))));
}

// A graph opened copy-on-write never commits, so it starts no commit worker:
// the process has no more threads while it is open (one opened for writing
// has its worker), and it still reads what the store holds.
TEST_F(GraphEdges, ACopyOnWriteOpenStartsNoThread) {
  auto count = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  // Threads of graphs released just before may still be on their way out:
  // the count is read once it has held for 50 ms (at most 2 s).
  auto threads = [&] {
    size_t n = count();
    for (int held = 0, tries = 0; held < 5 && tries < 200; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const size_t m = count();
      held = m == n ? held + 1 : 0;
      n = m;
    }
    return n;
  };
  ASSERT_TRUE(g.Add(T(U("s"), U("p"), U("o"))));
  g.Commit();
  graph->Steady();
  g.Steal(nullptr);
  const std::string other = path_ + ".other";
  const size_t before = threads();
  IGraph* reader = IGraph::CreatePersistentLayer(path_.c_str(), GenericSettings::CopyOnWrite);
  ASSERT_NE(reader, nullptr);
  EXPECT_LE(threads(), before);
  EXPECT_EQ(reader->Size(), 1u);
  reader->Release();
  const size_t idle = threads();
  IGraph* writer = IGraph::CreatePersistentLayer(other.c_str(), GenericSettings::ReadWrite);
  ASSERT_NE(writer, nullptr);
  EXPECT_GT(count(), idle);
  writer->Release();
  std::filesystem::remove(other);
  std::filesystem::remove(other + ".log");
  ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
  graph = g.GetLetter();
}

TEST_F(GraphEdges, UpdateFlags) {
  EmplaceContext skip;
  skip.flags = EMPLACE_SKIP | EMPLACE_ASYNCHRONOUS | EMPLACE_DICTIONARY_ONLY;
  skip.term[0] = U("s").GetBlob();
  skip.term[1] = U("p").GetBlob();
  skip.term[2] = U("o").GetBlob();
  EXPECT_TRUE(graph->Add_async(skip));
  EXPECT_EQ(Id(0, U("s")), 0u);
  EXPECT_EQ(graph->GetNumberOf(SubjectOrObject), 0u);

  EmplaceContext dict;
  dict.flags = EMPLACE_DICTIONARY_ONLY;
  dict.term[0] = U("s").GetBlob();
  dict.term[1] = U("p").GetBlob();
  dict.term[2] = U("o").GetBlob();
  EXPECT_TRUE(graph->Add_async(dict));
  EXPECT_EQ(g.Size(), 0u);
  EXPECT_NE(Id(0, U("s")), 0u);
  EXPECT_NE(Id(1, U("p")), 0u);
  EXPECT_FALSE(g.Contains(T(U("s"), U("p"), U("o"))));

  // Resolved identifiers are used as they are: the terms may be empty.
  EmplaceContext ids;
  ids.id[0] = Id(0, U("s"));
  ids.id[1] = Id(1, U("p"));
  ids.id[2] = Id(2, U("o"));
  EXPECT_TRUE(graph->Add_async(ids));
  EXPECT_TRUE(g.Contains(T(U("s"), U("p"), U("o"))));
  EXPECT_FALSE(graph->Add_async(ids));

  EXPECT_TRUE(graph->ExtractBlob(0, 0x7FFF0001).empty());
  uuid out = uuid::FromHalves(7, 7);
  EXPECT_FALSE(graph->IndexUuid("never reserved", 17, out));
  EXPECT_EQ(out, uuid::FromHalves(7, 7));
}

TEST_F(GraphEdges, ClearStartsIdentifiersAgainAndDeleteAllCounts) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(g.Add(T(U("s" + std::to_string(i)), U("p" + std::to_string(i % 3)), L("o"))));
  EXPECT_EQ(graph->Delete(Pattern{0, 0, 0}), 20u);
  EXPECT_EQ(g.Size(), 0u);
  ASSERT_TRUE(g.Add(T(U("s1"), U("p1"), L("o"))));
  EXPECT_TRUE(graph->Clear());
  EXPECT_EQ(g.Size(), 0u);
  EXPECT_FALSE(g.Contains(T(U("s1"), U("p1"), L("o"))));
  ASSERT_TRUE(g.Add(T(U("fresh"), U("first"), U("other"))));
  EXPECT_EQ(Id(0, U("fresh")), 1u);
  EXPECT_EQ(Id(1, U("first")), 1u);
  EXPECT_EQ(Id(0, U("s1")), 0u);
  // The asynchronous road's caches start again too.
  EmplaceContext ctx;
  ctx.flags = EMPLACE_ASYNCHRONOUS;
  ctx.term[0] = U("fresh").GetBlob();
  ctx.term[1] = U("second").GetBlob();
  ctx.term[2] = U("other").GetBlob();
  graph->Add_async(ctx);
  graph->Steady();
  EXPECT_TRUE(g.Contains(T(U("fresh"), U("second"), U("other"))));
  EXPECT_EQ(g.Size(), 2u);
  // A volatile graph has no files to drop: cleared all the same.
  Graph v;
  v.CreateVolatile();
  ASSERT_TRUE(v.Add(T(U("s1"), U("p1"), L("o"))));
  EXPECT_TRUE(v.GetLetter()->Clear());
  EXPECT_EQ(v.Size(), 0u);
  EXPECT_FALSE(v.Contains(T(U("s1"), U("p1"), L("o"))));
}

// A store that another handle holds cannot be dropped: Clear says so and
// changes nothing, and once the holder lets go Clear empties the graph.
TEST_F(GraphEdges, ClearOfAStoreHeldElsewhereChangesNothing) {
  for (const bool by_properties : {false, true}) {
    SCOPED_TRACE(by_properties ? "a copy of GetProperties" : "a DataSpace from Open");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(g.Add(T(U("s" + std::to_string(i)), U("p"), L("o"))));
    std::optional<store::DataSpace> space;
    std::optional<store::Property> props;
    if (by_properties)
      props.emplace(graph->GetProperties());
    else
      space.emplace(graph->Open(uuid::FromHalves(77, 1)));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(graph->Clear());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot clear"), std::string::npos) << said;
    EXPECT_EQ(g.Size(), 100u);
    EXPECT_TRUE(g.Contains(T(U("s7"), U("p"), L("o"))));
    EXPECT_TRUE(g.Add(T(U("after"), U("p"), L("o"))));  // the graph goes on
    space.reset();
    props.reset();
    EXPECT_TRUE(graph->Clear());
    EXPECT_EQ(g.Size(), 0u);
    EXPECT_FALSE(g.Contains(T(U("s7"), U("p"), L("o"))));
  }
  g.Steal(nullptr);
  ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
  graph = g.GetLetter();
  EXPECT_EQ(g.Size(), 0u);
  EXPECT_EQ(Id(0, U("s7")), 0u);
}

// Items resolved before the graph's identifiers started again (what a Clear
// or a store rollback does between a producer's enqueue and the workers)
// are refused and counted, never applied under the new numbers.
TEST_F(GraphEdges, QueuedAddsOfAnEarlierGenerationAreRefused) {
  auto* basic = dynamic_cast<BasicGraph*>(graph);
  ASSERT_NE(basic, nullptr);
  {
    // Held exclusively, so that no worker resolves or applies meanwhile.
    threading::unique_lock<threading::mutex> hold(basic->GraphMutex());
    for (int i = 0; i < 50; ++i) {
      EmplaceContext ctx;
      ctx.flags = EMPLACE_ASYNCHRONOUS;
      ctx.term[0] = U("s" + std::to_string(i)).GetBlob();
      ctx.term[1] = U("p").GetBlob();
      ctx.term[2] = L("o").GetBlob();
      basic->partitions().Enqueue(ctx, basic->GetDictionaries());
    }
    basic->partitions().ClearPredicateCache();
  }
  graph->Steady();
  EXPECT_EQ(g.Size(), 0u);
  EXPECT_EQ(Count(Pattern{0, 0, 0}), 0u);
  GraphRefusals r;
  ASSERT_TRUE(GetGraphRefusals(graph, r));
  EXPECT_EQ(r.refused, 50u);
}

TEST_F(GraphEdges, TwoGraphsShareTheQueuesButNotTheirCounts) {
  Graph other;
  ASSERT_TRUE(other.OpenPersistent((path_ + ".2").c_str()));
  for (int i = 0; i < 300; ++i) {
    for (IGraph* target : {graph, other.GetLetter()}) {
      EmplaceContext ctx;
      ctx.flags = EMPLACE_ASYNCHRONOUS;
      ctx.term[0] = U("s" + std::to_string(i)).GetBlob();
      ctx.term[1] = U(target == graph ? "p" : "q").GetBlob();
      ctx.term[2] = NodeImpl::CreateLiteral(std::to_string(i).c_str(), 12).GetBlob();  // an integer
      target->Add_async(ctx);
    }
  }
  graph->Steady();
  other.GetLetter()->Steady();
  EXPECT_EQ(g.Size(), 300u);
  EXPECT_EQ(other.Size(), 300u);
  EXPECT_FALSE(g.Contains(T(U("s1"), U("q"), V("o"))));
}

// The sp and op indexes: finds with a bound subject or object and no
// predicate report exactly what a full scan reports, block 0 included.
TEST_F(GraphEdges, WildcardIndexesFindWhatAScanFinds) {
  {
    // The copy shares the store's handles: it must go before the store closes.
    store::Property props = graph->GetProperties();
    ASSERT_EQ(props.Set(Blob(kSpIndexProperty, 0), Blob(kWildIndexProperty, 0), Blob("true", 0)), 0);
    ASSERT_EQ(props.Set(Blob(kOpIndexProperty, 0), Blob(kWildIndexProperty, 0), Blob("true", 0)), 0);
  }
  g.Commit();
  graph->Steady();
  g.Steal(nullptr);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("-- sp index update is on"), std::string::npos);
  EXPECT_NE(said.find("-- op index update is on"), std::string::npos);
  graph = g.GetLetter();
  // 70,000 subjects: two blocks of identifiers.
  for (int i = 0; i < 70000; ++i) {
    EmplaceContext ctx;
    ctx.flags = i % 2 ? EMPLACE_ASYNCHRONOUS : 0;
    ctx.term[0] = U("s" + std::to_string(i)).GetBlob();
    ctx.term[1] = U("p" + std::to_string(i % 4)).GetBlob();
    ctx.term[2] = U("o" + std::to_string(i % 9)).GetBlob();
    graph->Add_async(ctx);
  }
  graph->Steady();
  for (const char* s : {"s1", "s65600", "s69999"}) {
    const uint64_t id = Id(0, U(s));
    ASSERT_NE(id, 0u) << s;
    uint64_t scan = 0;
    for (uint64_t p = 1; p <= graph->GetNumberOf(Predicate); ++p) scan += Count(Pattern{id, p, 0});
    EXPECT_EQ(Count(Pattern{id, 0, 0}), scan) << s;
    EXPECT_EQ(scan, 1u) << s;
  }
  const uint64_t o = Id(2, U("o3"));
  uint64_t scan = 0;
  for (uint64_t p = 1; p <= graph->GetNumberOf(Predicate); ++p) scan += Count(Pattern{0, p, o});
  EXPECT_EQ(Count(Pattern{0, 0, o}), scan);
  // Index triples are triples: Size counts them beside the 70,000.
  EXPECT_GT(g.Size(), 70000u);
}

// Once the matrices' bounds are known (an AM-tree's box starts at
// identifier 0 and grows by powers of 4; a B-tree matrix has its first and
// last subject), a read with a bound subject or object skips the matrices
// that cannot hold it without opening them, and an add outside the bounds
// (on either road) is found by the next read. B-tree matrices in a child.
TEST_F(GraphEdges, ReadsSkipMatricesWhoseBoxCannotHoldTheTerm) {
  auto* bg = dynamic_cast<BasicGraph*>(graph);
  ASSERT_NE(bg, nullptr);
  partitioning::Partitions& parts = bg->partitions();
  constexpr int kPreds = 200;
  auto add = [&](const std::string& s, int p, const std::string& o, bool async) {
    EmplaceContext ctx;
    ctx.flags = async ? EMPLACE_ASYNCHRONOUS : 0;
    ctx.term[0] = U(s).GetBlob();
    ctx.term[1] = U("p" + std::to_string(p)).GetBlob();
    ctx.term[2] = U(o).GetBlob();
    graph->Add_async(ctx);
  };
  // Predicate p holds identifiers near 8p: the early ones have small boxes.
  for (int p = 0; p < kPreds; ++p)
    for (int j = 0; j < 4; ++j) add("s" + std::to_string(p * 4 + j), p, "o" + std::to_string(p * 4 + j), false);
  graph->Steady();  // releases every matrix: reads open them again
  const std::string last = std::to_string(kPreds * 4 - 1);
  const uint64_t s = Id(0, U("s" + last)), o = Id(2, U("o" + last));
  ASSERT_GT(s, 1100u);
  EXPECT_EQ(Count(Pattern{s, 0, 0}), 1u);  // opens all, learns their boxes
  const uint64_t before = parts.BoxSkips();
  EXPECT_EQ(Count(Pattern{s, 0, 0}), 1u);
  EXPECT_EQ(Count(Pattern{0, 0, o}), 1u);
  // AM-trees: the boxes of side 1,024 and less, twice; B-trees: all but the
  // last predicate for the subject (their objects are not bounded).
  EXPECT_GT(parts.BoxSkips() - before, uint64_t{kPreds} * 9 / 10);
  // Outside the boxes of two early predicates, one add on each road.
  add("s" + last, 0, "o" + last, false);
  add("s" + last, 1, "o-new", true);
  graph->Steady();
  EXPECT_EQ(Count(Pattern{s, 0, 0}), 3u);
  EXPECT_EQ(Count(Pattern{0, 0, o}), 2u);
  EXPECT_EQ(Count(Pattern{s, 0, o}), 2u);
  EXPECT_EQ(Count(Pattern{s, 0, 0}), 3u);  // with the boxes learnt again
}

TEST(GraphEdgesBtree, ReadsSkipMatricesWhoseBoxCannotHoldTheTerm) {
  if (std::getenv("TVR_GRAPH_CHILD")) GTEST_SKIP() << "the parent's";
  EXPECT_EQ(RunSelf("GraphEdges.ReadsSkipMatricesWhoseBoxCannotHoldTheTerm", {{"TVR_USE_BTREE", "1"}}), 0);
}

TEST_F(GraphEdges, SpatialIndexFromSixNumericPredicates) {
  const char* preds[] = {"x0", "y0", "z0", "x1", "y1", "z1", nullptr};
  ASSERT_TRUE(g.Add(T(U("a"), U("x0"), L("12.5abc"))));
  ASSERT_TRUE(g.Add(T(U("a"), U("y0"), L(""))));
  ASSERT_TRUE(g.Add(T(U("a"), U("z0"), L(std::string(40, '7')))));  // a long literal: no assertion
  ASSERT_TRUE(g.Add(T(U("b"), U("x1"), L("-3e2"))));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(graph->CreateIndex("box", preds, 0));
  const std::string first = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("indexing#0:x0\nindexing#0:1/1\n"), std::string::npos) << first;
  EXPECT_NE(first.find("indexing#1:1/1"), std::string::npos) << first;  // the empty literal counts as added
  EXPECT_NE(first.find("indexing#4:0/0"), std::string::npos) << first;  // no triples
  EXPECT_NE(first.find("index:box "), std::string::npos) << first;
  uuid out{};
  ASSERT_TRUE(graph->IndexUuid("box", 17, out));
  EXPECT_EQ(out, uuid::FromHalves(Id(1, U("box")), 17));
  // Built again over unchanged values: nothing added but the empty ones.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(graph->CreateIndex("box", preds, 0));
  const std::string second = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(second.find("indexing#0:0/1"), std::string::npos) << second;
  const char* five[] = {"x0", "y0", "z0", "x1", "y1", nullptr};
  EXPECT_FALSE(graph->CreateIndex("bad", five, 0));
}

// A store commit that fails (its journal cannot be made: a folder stands in
// its place) reaches the host: every wait for a commit (Steady, a commit's
// wait for the job before it, the outermost END) counts it beside the
// refused adds, and a commit that made nothing durable answers 0.
TEST_F(GraphEdges, FailedStoreCommitsAreCountedAndCommitAnswersZero) {
  auto failed = [&] {
    GraphRefusals r;
    EXPECT_TRUE(GetGraphRefusals(graph, r));
    EXPECT_EQ(r.refused, 0u);  // never counted into the refused adds
    return r.failed_commits;
  };
  ASSERT_TRUE(g.Add(T(U("kept"), U("p"), U("o"))));
  graph->Steady();
  EXPECT_EQ(failed(), 0u);
  ASSERT_TRUE(std::filesystem::create_directory(path_ + ".journal"));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(g.Add(T(U("lost1"), U("p"), U("o"))));
  graph->Steady();  // the job fails on its own thread; Steady waits for it
  EXPECT_EQ(failed(), 1u);
  ASSERT_TRUE(g.Add(T(U("lost2"), U("p"), U("o"))));
  EXPECT_EQ(graph->Transaction(COMMIT_STORE), 0u);  // refused by the failed store
  EXPECT_EQ(failed(), 2u);
  if (graph->Transaction(BEGIN) == 1) {  // the atomic-operation-log model
    ASSERT_TRUE(g.Add(T(U("lost3"), U("p"), U("o"))));
    graph->Transaction(END);
    EXPECT_EQ(failed(), 3u);
  }
  graph->Steady();  // nothing new: nothing more counted
  const uint64_t before_release = failed();
  g.Steal(nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failed"), std::string::npos) << err;
  EXPECT_GE(before_release, 2u);
  std::filesystem::remove(path_ + ".journal");
  ASSERT_TRUE(g.OpenPersistent(path_.c_str()));
  graph = g.GetLetter();
  EXPECT_EQ(g.Size(), 1u);
  EXPECT_TRUE(g.Contains(T(U("kept"), U("p"), U("o"))));
  EXPECT_EQ(failed(), 0u);  // counted since the graph opened
}

// Four producers that never pause, beside rounds of Clear, Steady and ABORT
// (of the model in force): each call waits only for the adds queued before
// it, and every triple found is one a producer added, under its own
// predicate and with its own object, whatever Clear overtook.
TEST(GraphConcurrentChild, ClearSteadyAndAbortBesideProducers) {
  TVR_CHILD_ONLY();
  const auto dir = std::filesystem::temp_directory_path() / ("tvr_graph_busy_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    Graph g;
    ASSERT_TRUE(g.OpenPersistent((dir / "busy.db").string().c_str()));
    IGraph* graph = g.GetLetter();
    auto* basic = dynamic_cast<BasicGraph*>(graph);
    ASSERT_NE(basic, nullptr);
    partitioning::Partitions& parts = basic->partitions();
    const bool atomic = GenericSettings::single().transaction_model == GenericSettings::MODEL_ATOMIC_OPERATION_LOG;
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&, t] {
        for (uint64_t i = 0; !stop.load(); ++i) {
          const std::string k = std::to_string(t) + "_" + std::to_string(i);
          EmplaceContext ctx;
          ctx.flags = EMPLACE_ASYNCHRONOUS;
          ctx.term[0] = U("s" + k).GetBlob();
          ctx.term[1] = U("p" + std::to_string(i % 3)).GetBlob();
          ctx.term[2] = L("v" + k).GetBlob();
          graph->Add_async(ctx);
          // A stream the calls must not wait out, kept thin so that what
          // they do wait for stays small on a slow or loaded machine.
          if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          while (!stop.load() && parts.Enqueued() - parts.Done() > 4096)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    auto rounds = std::async(std::launch::async, [&] {
      for (int round = 0; round < 4; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(graph->Clear()) << "round " << round;
        graph->Steady();
        if (atomic) graph->Transaction(BEGIN);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        graph->Transaction(ABORT);
        if (atomic) graph->Transaction(END);
      }
    });
    const bool finished = rounds.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "Clear, Steady or ABORT waited for the producers to stop";
    stop.store(true);
    for (auto& p : producers) p.join();
    rounds.get();
    graph->Steady();
    uint64_t found = 0;
    TripleCollection rows;
    if (g.Find(T(V("s"), V("p"), V("o")), rows)) {
      Triple t;
      while (rows.Next(t)) {
        ++found;
        const std::string s(t.subject.GetBlob().str()), p(t.predicate.GetBlob().str()), o(t.object.GetBlob().str());
        ASSERT_GT(s.size(), 1u) << t.ToString();
        const std::string k = s.substr(1);
        EXPECT_EQ(o, "v" + k) << t.ToString();
        const uint64_t i = std::stoull(k.substr(k.find('_') + 1));
        EXPECT_EQ(p, "p" + std::to_string(i % 3)) << t.ToString();
        if (::testing::Test::HasFailure()) break;
      }
    }
    EXPECT_EQ(g.Size(), found);
  }
  std::filesystem::remove_all(dir);
}

TEST(GraphConcurrent, ClearSteadyAndAbortBesideProducers) {
  for (const char* model : {"atomic-operation-log", "store-rollback"}) {
    SCOPED_TRACE(model);
    EXPECT_EQ(RunSelf("GraphConcurrentChild.ClearSteadyAndAbortBesideProducers", {{"tVR_transaction_model", model}}), 0);
  }
}

}  // namespace
}  // namespace tvr::testing
