// Random adds (synchronous, asynchronous, batch), deletes and finds over all
// eight pattern shapes against a std::set of triples, with commits,
// rollbacks, transactions, reopen and Clear, for each matrix kind and each
// transaction model (each configuration in its own process: the settings
// are read once). TVR_GRAPH_MODEL_OPS sets the operations per run (600).
// Then readers beside every road that commits or reaps a commit job.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/adjacencyMatrix/amtree/amtree.h"
#include "core/commit/commit_worker.h"
#include "core/graph/basic_graph.h"
#include "core/ingestion/partitions.h"
#include "support/graph_support.h"
#include "support/tool_run.h"
#include "tvr/dictionaries.h"
#include "tvr/graph.h"
#include "tvr/store/store.h"

namespace tvr::testing {
namespace {

using Key = std::tuple<std::string, std::string, std::string>;
using Model = std::set<Key>;

// Drives a persistent graph through random operations and mirrors each change in a plain set,
// which then says what the graph must answer. Runner::Step draws one operation, which changes both
// sides or compares them through Find and Size. A second set, committed, holds what a store
// rollback must bring back, so the operations that settle changes copy model into it.
// RandomOperations runs one Runner per seed in a child process, which the closing test starts for
// each configuration. The ranges allow only 24 * 5 * 24 = 2880 triples, so repeats and hits are
// frequent.
constexpr int kSubjects = 24, kPredicates = 5, kObjects = 24;

std::string SubjectText(int i) { return "http://x/s" + std::to_string(i); }
std::string PredicateText(int i) { return "http://x/p" + std::to_string(i); }
// Even objects are IRIs, odd ones literals: two typed dictionaries.
Node ObjectNode(int i) { return i % 2 ? L("lit" + std::to_string(i)) : U("http://x/o" + std::to_string(i)); }

// Text stands for identity: two triples count as the same when all three strings agree, so rows
// from the graph can be looked up in the model.
Key KeyOf(const Triple& t) { return {t.subject.ToString(), t.predicate.ToString(), t.object.ToString()}; }

class Runner {
 public:
  Runner(const std::string& path, uint32_t model, uint64_t seed) : m_path(path), m_model(model), m_rng(seed) {
    Open();
  }

  void Open() {
    g.Steal(nullptr);
    EXPECT_TRUE(g.OpenPersistent(m_path.c_str()));
  }

  Triple RandomTriple() {
    return T(U(SubjectText(Pick(kSubjects))), U(PredicateText(Pick(kPredicates))), ObjectNode(Pick(kObjects)));
  }
  int Pick(int n) { return static_cast<int>(m_rng() % n); }

  void AddSync() {
    const Triple t = RandomTriple();
    // insert tells whether the key was absent, which is what Add must return: true for a new
    // triple, false for a repeat.
    const bool fresh = model.insert(KeyOf(t)).second;
    EXPECT_EQ(g.Add(t), fresh) << t.ToString();
  }

  // With steady, Steady follows; without, the adds stay queued for whatever
  // comes next to apply (an END or an ABORT drains them).
  void AddAsync(int n, bool steady = true) {
    for (int i = 0; i < n; ++i) {
      const Triple t = RandomTriple();
      model.insert(KeyOf(t));
      EmplaceContext ctx;
      ctx.flags = EMPLACE_ASYNCHRONOUS;
      for (int k = 0; k < 3; ++k) ctx.term[k] = t[k].GetBlob();
      EXPECT_TRUE(g.GetLetter()->Add_async(ctx));
    }
    if (!steady) return;
    g.GetLetter()->Steady();
    committed = model;
  }

  void AddBatch(int n) {
    IGraph* graph = g.GetLetter();
    const int p = Pick(kPredicates);
    uint64_t pid = 0;
    // A batch holds identifiers, not terms: one predicate for all its pairs. Reserve turns each
    // term into its identifier, with 0, 1 or 2 for the subject, predicate or object position.
    graph->Reserve(1, U(PredicateText(p)).GetBlob(), pid);
    ASSERT_NE(pid, 0u);
    auto* batch = new TripleBatch();
    batch->predicate = pid;
    for (int i = 0; i < n; ++i) {
      const Node s = U(SubjectText(Pick(kSubjects)));
      const Node o = ObjectNode(Pick(kObjects));
      uint64_t sid = 0, oid = 0;
      graph->Reserve(0, s.GetBlob(), sid);
      graph->Reserve(2, o.GetBlob(), oid);
      batch->pairs.emplace_back(sid, oid);
      // This key must be spelled as KeyOf would spell it, or Find would report a mismatch. Pairs
      // may repeat within the batch or exist already; the set absorbs both.
      model.insert({s.ToString(), PredicateText(p), o.ToString()});
    }
    batch->isNew.resize(batch->pairs.size());
    EmplaceContext ctx;
    ctx.flags = EMPLACE_BATCH | EMPLACE_ASYNCHRONOUS;
    ctx.batch = TripleBatchPtr(batch);
    EXPECT_TRUE(graph->Add_async(ctx));
    graph->Steady();
    committed = model;
  }

  // A pattern of the given shape (bit 4 subject, 2 predicate, 1 object bound).
  Triple PatternOf(int shape) {
    // Shape 5 (binary 101) keeps the subject and object and leaves the predicate a variable; 7 is
    // a full triple and 0 matches everything.
    const Triple t = RandomTriple();
    return T((shape & 4) ? t.subject : V("s"), (shape & 2) ? t.predicate : V("p"), (shape & 1) ? t.object : V("o"));
  }
  static bool Matches(const Key& k, const Triple& pat) {
    return (!pat.subject.IsConcrete() || std::get<0>(k) == pat.subject.ToString()) &&
           (!pat.predicate.IsConcrete() || std::get<1>(k) == pat.predicate.ToString()) &&
           (!pat.object.IsConcrete() || std::get<2>(k) == pat.object.ToString());
  }

  void Find(int shape) {
    const Triple pat = PatternOf(shape);
    // The expected rows come from a plain scan of the model, so they do not depend on which index
    // the graph uses for this shape.
    Model want;
    for (const Key& k : model)
      if (Matches(k, pat)) want.insert(k);
    TripleCollection rows;
    const bool found = g.Find(pat, rows);
    Model got;
    Triple t;
    while (found && rows.Next(t)) EXPECT_TRUE(got.insert(KeyOf(t)).second) << "reported twice: " << t.ToString();
    EXPECT_EQ(got, want) << "shape " << shape << " pattern " << pat.ToString();
    EXPECT_EQ(found, !want.empty());
    if (shape == 7) EXPECT_EQ(g.Contains(pat), !want.empty());
  }

  void Delete(int shape) {
    const Triple pat = PatternOf(shape);
    bool any = false;
    // The model is changed first, to learn whether anything matches; Delete must return the same.
    // erase already yields the next element, so only the other branch advances.
    for (auto it = model.begin(); it != model.end();) {
      if (Matches(*it, pat)) {
        it = model.erase(it);
        any = true;
      } else {
        ++it;
      }
    }
    EXPECT_EQ(g.Delete(pat), any) << pat.ToString();
  }

  void Commit() {
    g.Commit();
    committed = model;
  }

  void CheckAll() {
    EXPECT_EQ(g.Size(), model.size());
    for (int shape = 0; shape < 8; ++shape) Find(shape);
  }

  void Step() {
    // The bounds are cumulative percentages: 40 synchronous adds, 8 asynchronous, 4 batches, 8
    // deletes, 25 finds, 4 commits, 5 rollbacks, 3 reopens, 1 Clear (op 97 alone) and 2 full
    // checks.
    const int op = Pick(100);
    if (op < 40) {
      AddSync();
    } else if (op < 48) {
      AddAsync(1 + Pick(40));
    } else if (op < 52) {
      AddBatch(1 + Pick(30));
    } else if (op < 60) {
      Delete(Pick(8));
    } else if (op < 85) {
      Find(Pick(8));
    } else if (op < 89) {
      Commit();
    } else if (op < 94) {
      Rollback();
    } else if (op < 97) {
      g.GetLetter()->Steady();
      // The reopened graph must hold the whole model, so changes without an explicit commit count
      // as committed from here on.
      committed = model;
      Open();
      EXPECT_EQ(g.Size(), model.size());
    } else if (op < 98) {
      EXPECT_TRUE(g.GetLetter()->Clear());
      model.clear();
      // Without this, a later store rollback would be expected to bring back triples from before
      // the Clear.
      committed.clear();
      EXPECT_EQ(g.Size(), 0u);
    } else {
      CheckAll();
    }
  }

  void Rollback() {
    IGraph* graph = g.GetLetter();
    switch (m_model) {
      case GenericSettings::MODEL_LEGACY:
        EXPECT_EQ(graph->Transaction(ABORT), 0u);  // changes nothing
        break;
      case GenericSettings::MODEL_STORE_ROLLBACK:
        graph->Transaction(ABORT);
        model = committed;
        EXPECT_EQ(g.Size(), model.size());
        break;
      default: {
        // A transaction of a few changes, undone; Clear is refused inside.
        const Model before = model;
        EXPECT_EQ(graph->Transaction(BEGIN), 1u);
        for (int i = Pick(12); i >= 0; --i) {
          const int what = Pick(6);
          if (what < 3)
            AddSync();
          else if (what < 5)
            Delete(Pick(8));
          else
            AddAsync(1 + Pick(20));  // Steady inside commits nothing
        }
        if (Pick(2)) AddAsync(1 + Pick(20), false);  // left for the END or the ABORT
        EXPECT_EQ(graph->Transaction(COMMIT_STORE), 0u);
        EXPECT_FALSE(graph->Clear());
        if (Pick(4) == 0) {
          EXPECT_EQ(graph->Transaction(END), 0u);  // kept, and committed
          committed = model;
        } else {
          graph->Transaction(ABORT);
          model = before;
          EXPECT_EQ(g.Size(), model.size());
          EXPECT_EQ(graph->Transaction(END), 0u);
          committed = model;
        }
        break;
      }
    }
  }

  Graph g;
  Model model;
  Model committed;

 private:
  std::string m_path;
  uint32_t m_model;
  std::mt19937_64 m_rng;
};

TEST(GraphModelChild, RandomOperations) {
  TVR_CHILD_ONLY();
  const char* ops_env = std::getenv("TVR_GRAPH_MODEL_OPS");
  const int ops = ops_env ? std::atoi(ops_env) : 600;
  // The parent test chose this through the child's environment. Runner needs it to know what an
  // ABORT should do.
  const uint32_t model = GenericSettings::single().transaction_model;
  const auto dir = std::filesystem::temp_directory_path() / ("tvr_graph_model_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (uint64_t seed : {1u, 2u}) {
    Runner r((dir / ("g" + std::to_string(seed) + ".db")).string(), model, seed);
    // Stepping stops at the first failure, since the two sides may differ from then on and later
    // mismatches would say little.
    for (int i = 0; i < ops && !::testing::Test::HasFailure(); ++i) r.Step();
    r.CheckAll();
  }
  std::filesystem::remove_all(dir);
}

// Every file of a store folder but the text logs, by name.
std::map<std::string, std::string> StoreBytes(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() != ".log") out[e.path().filename().string()] = SlurpFile(e.path().string());
  return out;
}

// A graph of thousands of predicates, half of them reserved but without
// triples: reads and deletes by pattern never give such a predicate a
// matrix, the matrix cache stays within its bound while a matrix a caller
// holds survives eviction, answers equal the model, and opening, reading
// and closing the graph leaves its store files as they were.
TEST(GraphModelChild, ManyPredicates) {
  TVR_CHILD_ONLY();
  constexpr int kPreds = 3000, kTriples = 5000, kTerms = 40;
  const auto dir = std::filesystem::temp_directory_path() / ("tvr_graph_many_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "many.db").string();
  std::mt19937_64 rng(11);
  Model model;
  std::vector<uint64_t> pid(kPreds);
  auto subject = [](int i) { return U(SubjectText(i)); };
  auto object = [](int i) { return ObjectNode(i); };

  auto check = [&](Graph& g, BasicGraph& bg) {
    SCOPED_TRACE("reads");
    auto find = [&](const Triple& pat) {
      Model want;
      for (const Key& k : model)
        if (Runner::Matches(k, pat)) want.insert(k);
      TripleCollection rows;
      g.Find(pat, rows);
      Model got;
      Triple t;
      while (rows.Next(t)) got.insert(KeyOf(t));
      EXPECT_EQ(got, want) << pat.ToString();
    };
    for (int i = 0; i < kTerms; i += 3) {
      find(T(subject(i), V("p"), V("o")));
      find(T(V("s"), V("p"), object(i)));
      find(T(subject(i), V("p"), object(i + 1)));
    }
    find(T(V("s"), V("p"), V("o")));
    for (int p : {0, 1, 2, 999, kPreds - 2, kPreds - 1}) find(T(V("s"), U(PredicateText(p)), V("o")));
    // The empty predicates have no storage, whatever was read.
    const bool btree = bg.Header().UsesBtree();
    store::Store& st = bg.GraphStore();
    int created = 0;
    for (int p = 1; p < kPreds; p += 2) {
      if (p == kPreds - 1) continue;  // holds one triple
      if (btree) {
        store::DataSpaceDescriptor* d = st.FindBtree(8, 8, uuid::FromHalves(pid[p], 2));
        store::Handle h;
        h._adopt(d);
        created += d != nullptr;
      } else {
        created += !st.Open(uuid::FromHalves(pid[p], 0)).IsNull();
      }
    }
    EXPECT_EQ(created, 0) << "matrices made by reads";
  };

  {
    Graph g;
    ASSERT_TRUE(g.OpenPersistent(path.c_str()));
    auto* bg = dynamic_cast<BasicGraph*>(g.GetLetter());
    ASSERT_NE(bg, nullptr);
    partitioning::Partitions& parts = bg->partitions();
    parts.SetCacheCapacity(64);
    const uint64_t n = parts.N();
    const uint64_t bound = (parts.CacheCapacity() + n - 1) / n * n;
    for (int p = 0; p < kPreds; ++p) {
      bg->Reserve(1, U(PredicateText(p)).GetBlob(), pid[p]);
      ASSERT_NE(pid[p], 0u);
    }
    // Triples on the even predicates, and one on the last (odd) one.
    auto add = [&](int p, int s, int o, bool async) {
      const Triple t = T(subject(s), U(PredicateText(p)), object(o));
      model.insert(KeyOf(t));
      EmplaceContext ctx;
      ctx.flags = async ? EMPLACE_ASYNCHRONOUS : 0;
      for (int k = 0; k < 3; ++k) ctx.term[k] = t[k].GetBlob();
      bg->Add_async(ctx);
    };
    add(0, 1, 2, false);
    // A caller holds predicate 0's matrix (as a cursor would) across the
    // evictions that synchronous adds over every predicate make (no
    // unconditional commit in between: that releases every matrix).
    IAdjacencyMatrix* held = parts.GetAM(pid[0]);
    ASSERT_NE(held, nullptr);
    for (int i = 0; i < kTriples / 2; ++i)
      add(static_cast<int>(rng() % (kPreds / 2)) * 2, rng() % kTerms, rng() % kTerms, false);
    add(0, 5, 6, false);
    EXPECT_LE(parts.CountCached(), bound + 1);
    IAdjacencyMatrix* again = parts.GetAM(pid[0]);
    EXPECT_EQ(again, held) << "a second matrix object for a held predicate";
    if (again) again->Release();
    {
      struct Rows final : IFindCallback {
        bool OnTriple(const uint64_t*, void*) override { return ++n, true; }
        uint64_t n = 0;
      } rows;
      threading::shared_lock<threading::mutex> hold(*held->GetLock());
      held->Match(Pattern{0, pid[0], 0}, &rows, nullptr, pid[0]);
      uint64_t want = 0;
      for (const Key& k : model) want += std::get<1>(k) == U(PredicateText(0)).ToString();
      EXPECT_EQ(rows.n, want);
    }
    held->Release();
    for (int i = 0; i < kTriples / 2; ++i)
      add(static_cast<int>(rng() % (kPreds / 2)) * 2, rng() % kTerms, rng() % kTerms, i % 2 == 0);
    add(kPreds - 1, 3, 4, true);
    bg->Steady();
    EXPECT_LE(parts.CountCached(), bound);
    EXPECT_EQ(g.Size(), model.size());
    check(g, *bg);
    EXPECT_LE(parts.CountCached(), bound);
    // A delete by a subject over every predicate creates nothing either.
    const Node gone = subject(7);
    for (auto it = model.begin(); it != model.end();)
      it = std::get<0>(*it) == gone.ToString() ? model.erase(it) : std::next(it);
    g.Delete(T(gone, V("p"), V("o")));
    check(g, *bg);
    g.Commit();
    bg->Steady();
  }
  const auto before = StoreBytes(dir);
  {
    Graph g;
    ASSERT_TRUE(g.OpenPersistent(path.c_str()));
    auto* bg = dynamic_cast<BasicGraph*>(g.GetLetter());
    ASSERT_NE(bg, nullptr);
    bg->partitions().SetCacheCapacity(64);
    EXPECT_EQ(g.Size(), model.size());
    check(g, *bg);
  }
  EXPECT_TRUE(StoreBytes(dir) == before) << "a graph only read changed its store files";
  std::filesystem::remove_all(dir);
}

// Finds over every predicate beside a loader, with the smallest matrix
// cache: matrices are opened, evicted and reopened under the readers, who
// only ever see triples that were added.
TEST(GraphModelChild, ConcurrentFindsWhileTheCacheEvicts) {
  TVR_CHILD_ONLY();
  constexpr int kPreds = 2000, kTriples = 3000, kTerms = 30;
  const auto dir = std::filesystem::temp_directory_path() / ("tvr_graph_evict_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Graph g;
  ASSERT_TRUE(g.OpenPersistent((dir / "evict.db").string().c_str()));
  auto* bg = dynamic_cast<BasicGraph*>(g.GetLetter());
  ASSERT_NE(bg, nullptr);
  bg->partitions().SetCacheCapacity(0);  // one matrix a partition
  std::vector<Triple> triples;
  std::mt19937_64 rng(5);
  Model model;
  for (int i = 0; i < kTriples; ++i) {
    triples.push_back(T(U(SubjectText(rng() % kTerms)), U(PredicateText(rng() % kPreds)), ObjectNode(rng() % kTerms)));
    model.insert(KeyOf(triples.back()));
  }
  std::atomic<bool> done{false};
  std::atomic<int> strangers{0};
  std::thread loader([&] {
    for (int i = 0; i < kTriples; ++i) {
      EmplaceContext ctx;
      ctx.flags = i % 3 ? 0 : EMPLACE_ASYNCHRONOUS;
      for (int k = 0; k < 3; ++k) ctx.term[k] = triples[i][k].GetBlob();
      bg->Add_async(ctx);
    }
    bg->Steady();
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      std::mt19937_64 pick(100 + r);
      while (!done) {
        const int term = static_cast<int>(pick() % kTerms);
        const Triple pat = r == 0   ? T(U(SubjectText(term)), V("p"), V("o"))
                           : r == 1 ? T(V("s"), V("p"), ObjectNode(term))
                                    : T(V("s"), U(PredicateText(pick() % kPreds)), V("o"));
        TripleCollection rows;
        g.Find(pat, rows);
        Triple t;
        while (rows.Next(t))
          if (!model.count(KeyOf(t))) ++strangers;
      }
    });
  loader.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(strangers.load(), 0);
  EXPECT_EQ(g.Size(), model.size());
  TripleCollection rows;
  g.Find(T(V("s"), V("p"), V("o")), rows);
  Model got;
  Triple t;
  while (rows.Next(t)) got.insert(KeyOf(t));
  EXPECT_EQ(got, model);
  g.Steal(nullptr);
  std::filesystem::remove_all(dir);
}

// Matrices large enough to have node pages, read often enough to keep what
// they learn of their pages, then changed by adds and deletes, evicted by a
// cache of one matrix a partition and read again: every find answers what
// the model holds.
TEST(GraphModel, FindsAgreeAfterMatricesKeptStateAcrossUpdatesAndEviction) {
  Graph g;
  g.CreateVolatile();
  auto* bg = dynamic_cast<BasicGraph*>(g.GetLetter());
  ASSERT_NE(bg, nullptr);
  // Predicates p and p + N share a partition: reading one evicts the other.
  const int n = static_cast<int>(bg->partitions().N());
  bg->partitions().SetCacheCapacity(0);
  constexpr int kSubj = 4000, kObj = 300;
  std::mt19937_64 rng(29);
  Model model;
  auto add = [&](int s, int p, int o) {
    const Triple t = T(U(SubjectText(s)), U(PredicateText(p)), U("http://x/o" + std::to_string(o)));
    g.Add(t);
    model.insert(KeyOf(t));
  };
  // The graph's first predicates: 0 and n share a partition (identifiers
  // are dense from 1 in the order of their first use).
  std::vector<int> preds;
  for (int p = 0; p <= n; ++p) preds.push_back(p);
  for (int p : preds) add(1, p, 1);
  for (int i = 0; i < 12000; ++i) add(static_cast<int>(rng() % kSubj), i % 2 ? 0 : n, static_cast<int>(rng() % kObj));
  auto expect = [&](const Triple& pat, const char* what) {
    Model want;
    const std::string ps = pat.predicate.ToString();
    for (const Key& k : model) {
      if (!pat.subject.IsVariable() && std::get<0>(k) != pat.subject.ToString()) continue;
      if (!pat.predicate.IsVariable() && std::get<1>(k) != ps) continue;
      if (!pat.object.IsVariable() && std::get<2>(k) != pat.object.ToString()) continue;
      want.insert(k);
    }
    TripleCollection rows;
    g.Find(pat, rows);
    Model got;
    Triple t;
    while (rows.Next(t)) got.insert(KeyOf(t));
    ASSERT_EQ(got, want) << what;
  };
  // Reads over every predicate open both predicates of the partition.
  auto reads = [&](int p, int count, bool every, const char* what) {
    for (int i = 0; i < count; ++i) {
      const int s = static_cast<int>(rng() % kSubj), o = static_cast<int>(rng() % kObj);
      switch (every ? 2 : i % 2) {
        case 0:
          ASSERT_NO_FATAL_FAILURE(expect(T(U(SubjectText(s)), U(PredicateText(p)), V("o")), what));
          break;
        case 1:
          ASSERT_NO_FATAL_FAILURE(expect(T(V("s"), U(PredicateText(p)), U("http://x/o" + std::to_string(o))), what));
          break;
        default:
          ASSERT_NO_FATAL_FAILURE(expect(T(U(SubjectText(s)), V("p"), V("o")), what));
      }
    }
  };
  auto kept = [&](int p) {
    uint64_t id = 0;
    if (!g.GetLetter()->Locate(1, Blob(PredicateText(p).c_str(), 1), id)) return false;
    IAdjacencyMatrix* m = bg->partitions().FindAM(id);
    if (m == nullptr) return false;
    auto* a = dynamic_cast<amtree::AMtree<4>*>(m);
    const bool yes = a != nullptr && a->Indexes() != nullptr;
    m->Release();
    return yes;
  };
  for (int round = 0; round < 4; ++round) {
    const int p = round % 2 ? n : 0;
    ASSERT_NO_FATAL_FAILURE(reads(p, 400, false, "after many reads"));
    EXPECT_TRUE(kept(p)) << "round " << round << ": the matrix kept nothing";
    // A new cell and a removed one in the rows and columns just read.
    const int s = static_cast<int>(rng() % kSubj), o = static_cast<int>(rng() % kObj);
    add(s, p, o);
    ASSERT_NO_FATAL_FAILURE(reads(p, 30, false, "after an add"));
    auto at = model.lower_bound({SubjectText(s), "", ""});
    const Key gone = at == model.end() ? *model.begin() : *at;
    g.Delete(T(U(std::get<0>(gone)), U(std::get<1>(gone)), U(std::get<2>(gone))));
    model.erase(gone);
    ASSERT_NO_FATAL_FAILURE(reads(p, 30, false, "after a delete"));
    // The other predicate of the partition evicts this one.
    ASSERT_NO_FATAL_FAILURE(reads(p, 20, true, "beside evictions"));
    ASSERT_NO_FATAL_FAILURE(reads(round % 2 ? 0 : n, 30, false, "after an eviction"));
  }
  EXPECT_EQ(g.Size(), model.size());
}

TEST(GraphModel, ConcurrentFindsWhileTheCacheEvictsOnBothMatrixKinds) {
  for (const char* btree : {"", "1"}) {
    SCOPED_TRACE(std::string("TVR_USE_BTREE=") + btree);
    EXPECT_EQ(RunSelf("GraphModelChild.ConcurrentFindsWhileTheCacheEvicts", {{"TVR_USE_BTREE", btree}}), 0);
  }
}

TEST(GraphModel, ManyPredicatesOnBothMatrixKinds) {
  for (const char* btree : {"", "1"}) {
    SCOPED_TRACE(std::string("TVR_USE_BTREE=") + btree);
    EXPECT_EQ(RunSelf("GraphModelChild.ManyPredicates", {{"TVR_USE_BTREE", btree}}), 0);
  }
}

TEST(GraphModel, EveryMatrixKindAndTransactionModel) {
  for (const char* btree : {"", "1"}) {
    for (const char* model : {"legacy", "store-rollback", "atomic-operation-log"}) {
      SCOPED_TRACE(std::string("TVR_USE_BTREE=") + btree + " model=" + model);
      // Two matrix settings times three models give six child runs; each must exit with 0.
      EXPECT_EQ(RunSelf("GraphModelChild.RandomOperations", {{"TVR_USE_BTREE", btree}, {"tVR_transaction_model", model}}), 0);
    }
  }
}

// Four threads scan the whole graph while a writer adds rounds of triples
// and ends each with Steady, COMMIT_STORE or COMMIT_STORE_LAZY, a commit
// worker with a short period runs, and one round goes through the
// asynchronous road. A reaped commit job must never unmap pages a scan
// that began after its commit still reads.
struct CountAll final : IFindCallback {
  bool OnTriple(const uint64_t*, void*) override { return ++n, true; }
  uint64_t n = 0;
};

void ReadersBesideCommits(IGraph* graph, int rounds, int adds) {
  Graph g;
  g.SetLetter(graph);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> scans{0}, shrank{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      uint64_t last = 0;
      // A host's copy of the property table reads beside the commits too.
      store::Property props = graph->GetProperties();
      while (!stop.load()) {
        if (r == 0) props.Get(Blob("http://x/p0", 1), Blob("http://x/p1", 1));
        CountAll c;
        // Whole scans, and scans of one predicate through its matrix.
        const Pattern p{0, r % 2 ? uint64_t(1 + r / 2) : 0, 0};
        graph->Find(p, &c);
        if (p.p == 0 && c.n < last) shrank.fetch_add(1);
        if (p.p == 0) last = c.n;
        scans.fetch_add(1);
      }
    });
  }
  uint64_t expected = 0;
  for (int round = 0; round < rounds; ++round) {
    const bool async = round == rounds / 2;
    for (int i = 0; i < adds; ++i) {
      const Node s = U("http://x/r" + std::to_string(round) + "s" + std::to_string(i / 7));
      const Node p = U(PredicateText(i % 3));
      const Node o = ObjectNode(i);
      if (async) {
        EmplaceContext ctx;
        ctx.flags = EMPLACE_ASYNCHRONOUS;
        ctx.term[0] = s.GetBlob();
        ctx.term[1] = p.GetBlob();
        ctx.term[2] = o.GetBlob();
        graph->Add_async(ctx);
      } else {
        EXPECT_TRUE(g.Add(T(s, p, o)));
      }
      ++expected;
    }
    switch (round % 3) {
      case 0:
        graph->Steady();
        break;
      case 1:
        graph->Transaction(COMMIT_STORE);
        break;
      default:
        graph->Transaction(COMMIT_STORE_LAZY);
        break;
    }
    if (async) graph->Steady();
  }
  graph->Steady();
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(scans.load(), 0u);
  EXPECT_EQ(shrank.load(), 0u);
  EXPECT_EQ(graph->Size(), expected);
  CountAll all;
  graph->Find(Pattern{0, 0, 0}, &all);
  EXPECT_EQ(all.n, expected);
}

// ThreadSanitizer runs this some forty times slower: fewer adds per round.
#if defined(__SANITIZE_THREAD__)
constexpr int kAddsPerRound = 400;
#else
constexpr int kAddsPerRound = 1500;
#endif

TEST(GraphConcurrencyChild, ReadersBesideCommits) {
  TVR_CHILD_ONLY();
  CommitWorker::SetPeriodForTests(20000000);  // 20 ms
  const auto dir = std::filesystem::temp_directory_path() / ("tvr_graph_readers_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    IGraph* persistent = IGraph::CreatePersistentLayer((dir / "g.db").string().c_str(), GenericSettings::DirectWrite);
    ASSERT_NE(persistent, nullptr);
    ReadersBesideCommits(persistent, 6, kAddsPerRound);
    persistent->Release();
  }
  {
    IGraph* volatile_graph = IGraph::CreatePersistentLayer((dir / "v.db").string().c_str(), GenericSettings::Volatile);
    ASSERT_NE(volatile_graph, nullptr);
    ReadersBesideCommits(volatile_graph, 4, kAddsPerRound);
    volatile_graph->Release();
  }
  std::filesystem::remove_all(dir);
}

TEST(GraphConcurrency, ReadersBesideSteadyCommitAndTheWorker) {
  for (const char* btree : {"", "1"}) {
    SCOPED_TRACE(std::string("TVR_USE_BTREE=") + btree);
    EXPECT_EQ(RunSelf("GraphConcurrencyChild.ReadersBesideCommits", {{"TVR_USE_BTREE", btree}}), 0);
  }
}

}  // namespace
}  // namespace tvr::testing
