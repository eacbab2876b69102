// Every matrix kind against a std::set of pairs: random Set, Unset, SetMany,
// Test and Match (all four pattern shapes, with early stops) in batches, each
// batch committed, rolled back (the matrix objects released and reopened
// around it) or followed by a reopen of the store; then the store fills up
// and every refused update must leave the matrix, its invariants and the
// store sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/adjacencyMatrix/amtree/amtree.h"
#include "core/adjacencyMatrix/btree/am_btree.h"
#include "core/adjacencyMatrix/keyed_match.h"
#include "store/media/media.h"
#include "support/amtree_check.h"
#include "support/store_fixture.h"
#include "support/storetools_support.h"
#include "tvr/adjacencyMatrix/matrix.h"
#include "tvr/igraph.h"
#include "tvr/store/store.h"

using namespace tvr;

namespace {

using Cell = std::pair<uint32_t, uint32_t>;
using Model = std::set<Cell>;

// One matrix implementation under test.
struct MatrixKind {
  const char* name;
  IAdjacencyMatrix* (*open)(store::Store&, uint64_t predicate);
  // The implementation's own invariants; true when they hold, else false
  // with what is wrong in `why`. Null when the kind has no checker.
  bool (*verify)(IAdjacencyMatrix* m, std::string& why);
};

bool VerifyBTree(IAdjacencyMatrix* m, std::string& why) { return static_cast<AMBTree*>(m)->Verify(why); }
template <unsigned K>
bool VerifyAMtree(IAdjacencyMatrix* m, std::string& why) {
  tvr::testing::AMtreeChecker<K> check(m->GetHandle());
  if (!check.Check(why)) return false;
  if (check.cells != m->Count()) {
    why = "Count differs from the 1-bits of L";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The matrix kinds. Add further kinds here (the AM-tree, production and k = 2,
// with their invariant checkers).
const MatrixKind kKinds[] = {
    {"BTree", OpenOrCreateAMBTree, VerifyBTree},
    {"AMtree", OpenOrCreateAM, VerifyAMtree<4>},
    {"AMtreeK2", OpenOrCreateAM_tst, VerifyAMtree<2>},
};
// ---------------------------------------------------------------------------

// Collects what Match reports; stops after `limit` calls.
class Collect : public IFindCallback {
 public:
  explicit Collect(uint64_t predicate, size_t limit = SIZE_MAX) : m_predicate(predicate), m_limit(limit) {}
  bool OnTriple(const uint64_t spo[3], void* context) override {
    EXPECT_EQ(spo[1], m_predicate);
    EXPECT_EQ(context, static_cast<void*>(this));
    EXPECT_LE(spo[0], 0xFFFFFFFFull);
    EXPECT_LE(spo[2], 0xFFFFFFFFull);
    cells.emplace_back(static_cast<uint32_t>(spo[0]), static_cast<uint32_t>(spo[2]));
    return cells.size() < m_limit;
  }
  std::vector<Cell> cells;

 private:
  uint64_t m_predicate;
  size_t m_limit;
};

// Caps the store at the chunks it has: no extension file can be added, so
// allocations fail once its free chunks are used. Lifted before any commit
// (the cap lives in the header copy a commit writes).
class StoreCap {
 public:
  explicit StoreCap(store::Store& s) : m_media(s.media()), m_saved(m_media->hd->max_block) {
    m_media->hd->max_block = m_media->hd->total_chunks;
  }
  ~StoreCap() { Lift(); }
  void Lift() {
    if (m_media) m_media->hd->max_block = m_saved;
    m_media = nullptr;
  }

 private:
  store::Media* m_media;
  uint32_t m_saved;
};

// One predicate's matrix and its model.
struct Subject {
  Subject(uint64_t p, uint32_t r, size_t t) : predicate(p), range(r), target(t) {}
  uint64_t predicate;
  uint32_t range;  // identifiers are drawn below this, with a few extremes
  size_t target;   // the number of cells the random walk hovers around
  IAdjacencyMatrix* m = nullptr;
  Model model, committed;
};

class MatrixModel : public tvr::testing::StoreDir, public ::testing::WithParamInterface<MatrixKind> {
 protected:
  store::Store Open(bool tiny = false) {
    store::Store s;
    s.Configure("no-async-commit");
    s.Configure("no-flush-buffer");
    if (tiny) s.Configure("tiny-store");
    EXPECT_EQ(s.Init(path_.c_str(), 0, 12, 0), 0);
    return s;
  }

  void OpenAll(store::Store& s) {
    for (Subject& x : subjects_) {
      x.m = GetParam().open(s, x.predicate);
      ASSERT_NE(x.m, nullptr);
    }
  }
  void ReleaseAll() {
    for (Subject& x : subjects_) {
      if (x.m) {
        EXPECT_EQ(x.m->Release(), 0u);
      }
      x.m = nullptr;
    }
  }

  uint32_t Id(Subject& x) {
    const uint32_t r = rng_() % 64;
    if (r == 0) return 0;
    if (r == 1) return 0xFFFFFFFFu - rng_() % 3;
    return 1 + rng_() % x.range;
  }
  // An existing cell `existing` percent of the time (so removals and
  // duplicates hit), else a cell of an existing row or a random one.
  Cell AnyCell(Subject& x, uint32_t existing = 50) {
    if (!x.model.empty() && rng_() % 100 < existing) {
      auto it = x.model.lower_bound({Id(x), Id(x)});
      if (it == x.model.end()) it = x.model.begin();
      return *it;
    }
    if (!x.model.empty() && rng_() % 2) {
      auto it = x.model.lower_bound({Id(x), 0});
      if (it == x.model.end()) it = x.model.begin();
      return {it->first, Id(x)};  // rows get long
    }
    return {Id(x), Id(x)};
  }

  // Expects every reply to agree with the model; a refused update (the
  // failure count grew) must have changed nothing.
  void Step(Subject& x) {
    IAdjacencyMatrix* m = x.m;
    const uint64_t failures = m->Failures();
    const uint32_t op = rng_() % 100;
    // Below its target the walk mostly sets, above it mostly removes.
    const bool grow = x.model.size() < x.target;
    const uint32_t set_end = grow ? 40 : 10, unset_end = set_end + (grow ? 15 : 45), many_end = unset_end + 8;
    if (op < set_end) {
      const Cell c = AnyCell(x, 25);
      const bool fresh = m->Set(c.first, c.second);
      if (m->Failures() != failures) {
        ASSERT_FALSE(fresh);
        ++refused_;
      } else {
        ASSERT_EQ(fresh, x.model.insert(c).second) << c.first << "," << c.second;
      }
    } else if (op < unset_end) {
      const Cell c = AnyCell(x, 80);
      const bool gone = m->Unset(c.first, c.second);
      ASSERT_EQ(m->Failures(), failures) << "a removal was refused";
      ASSERT_EQ(gone, x.model.erase(c) == 1) << c.first << "," << c.second;
    } else if (op < many_end) {
      TripleBatch b;
      b.predicate = x.predicate;
      const size_t n = 1 + rng_() % (grow ? 40 : 4);
      for (size_t i = 0; i < n; ++i) {
        Cell c = AnyCell(x);
        uint64_t s = c.first, o = c.second;
        if (rng_() % 16 == 0) (rng_() % 2 ? s : o) = 0;
        b.pairs.emplace_back(s, o);
      }
      b.isNew.assign(n, rng_() % 2);  // stale bits must be overwritten
      const uint64_t added = m->SetMany(b);
      ASSERT_EQ(b.isNew.size(), n);
      uint64_t bits = 0;
      const bool refusals = m->Failures() != failures;
      for (size_t i = 0; i < n; ++i) {
        const auto [s, o] = b.pairs[i];
        const Cell c{static_cast<uint32_t>(s), static_cast<uint32_t>(o)};
        if (s == 0 || o == 0) {
          ASSERT_FALSE(b.isNew[i]) << "pair " << i << " holds a zero";
          continue;
        }
        if (b.isNew[i]) {
          ++bits;
          ASSERT_TRUE(x.model.insert(c).second) << "pair " << i << " was set already";
        } else if (!refusals) {
          ASSERT_TRUE(x.model.count(c)) << "pair " << i << " answered not new but is absent";
        }
      }
      ASSERT_EQ(added, bits);
      if (refusals) refused_ += m->Failures() - failures;
    } else if (op < many_end + 15) {
      // Test: both positions bound.
      const Cell c = AnyCell(x);
      if (c.first == 0 || c.second == 0) return;
      const bool stop = rng_() % 2;
      Collect cb(x.predicate, stop ? 1 : SIZE_MAX);
      const bool present = x.model.count(c) == 1;
      ASSERT_EQ(m->Match(Pattern{c.first, 0, c.second}, &cb, &cb, x.predicate), !(stop && present));
      ASSERT_EQ(cb.cells.size(), present ? 1u : 0u);
      if (present) {
        ASSERT_EQ(cb.cells[0], c);
      }
    } else {
      MatchShape(x);
    }
  }

  // A row, column or whole-matrix match, sometimes stopped early.
  void MatchShape(Subject& x) {
    const Cell c = AnyCell(x);
    const uint32_t shape = rng_() % 3;
    const uint64_t s = shape == 0 ? c.first : 0, o = shape == 1 ? c.second : 0;
    std::vector<Cell> want;
    if (s != 0) {
      for (auto it = x.model.lower_bound({static_cast<uint32_t>(s), 0}); it != x.model.end() && it->first == s; ++it)
        want.push_back(*it);
    } else {
      for (const Cell& k : x.model)
        if (o == 0 || k.second == o) want.push_back(k);
    }
    // Whole scans of large matrices stop early (each batch ends with a
    // complete one).
    const bool stop = !want.empty() && ((shape == 2 && want.size() > 64) || rng_() % 3 == 0);
    const size_t limit = stop ? 1 + rng_() % std::min<size_t>(want.size(), 64) : SIZE_MAX;
    Collect cb(x.predicate, limit);
    // The pattern's own predicate is not consulted.
    const bool done = x.m->Match(Pattern{s, rng_() % 2 ? x.predicate + 7 : 0, o}, &cb, &cb, x.predicate);
    ASSERT_EQ(done, !stop);
    std::vector<Cell> got = cb.cells;
    std::sort(got.begin(), got.end());
    ASSERT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end()) << "a cell reported twice";
    if (!stop) {
      ASSERT_EQ(got, want);
    } else {
      ASSERT_EQ(got.size(), limit);
      ASSERT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end()));
    }
  }

  // Many rows (or columns) in one call, as a join probes them: the cells of
  // one Match per key, key after key, whatever the keys' order.
  void MatchKeysShape(Subject& x) {
    const bool rows = rng_() % 2;
    std::vector<uint64_t> keys;
    const size_t n = 1 + rng_() % 40;
    for (size_t i = 0; i < n; ++i) {
      const Cell c = AnyCell(x, 70);
      keys.push_back(rows ? c.first : c.second);
    }
    const bool ascending = rng_() % 4 != 0;  // else any order, repeats kept
    if (ascending) {
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    uint64_t other = 0;
    if (rng_() % 4 == 0) {
      const Cell c = AnyCell(x, 70);
      other = rows ? c.second : c.first;
    }
    std::vector<Cell> want;
    for (uint64_t key : keys) {
      if (key == 0) continue;
      for (const Cell& c : x.model)
        if ((rows ? c.first : c.second) == key && (other == 0 || (rows ? c.second : c.first) == other)) want.push_back(c);
    }
    const bool stop = !want.empty() && rng_() % 4 == 0;
    const size_t limit = stop ? 1 + rng_() % want.size() : SIZE_MAX;
    Collect cb(x.predicate, limit);
    const bool done = MatchKeys(*x.m, rows ? 0 : 2, keys.data(), keys.size(), other, &cb, &cb, x.predicate);
    ASSERT_EQ(done, !stop);
    if (stop) {
      ASSERT_EQ(cb.cells.size(), limit);
      return;
    }
    // Key after key: the cells' keys come in the order of the keys.
    if (ascending) {
      for (size_t i = 1; i < cb.cells.size(); ++i) {
        const uint32_t a = rows ? cb.cells[i - 1].first : cb.cells[i - 1].second;
        const uint32_t b = rows ? cb.cells[i].first : cb.cells[i].second;
        ASSERT_LE(a, b) << "keys out of order";
      }
    }
    std::vector<Cell> got = cb.cells;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want) << (rows ? "rows" : "columns") << ", other " << other;
  }

  // Count, every cell through a full match, many keys in one call, and the
  // kind's invariants.
  void ExpectSame(Subject& x, const char* when) {
    SCOPED_TRACE(when);
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(MatchKeysShape(x));
    ASSERT_EQ(x.m->Count(), x.model.size()) << "predicate " << x.predicate;
    Collect cb(x.predicate);
    ASSERT_TRUE(x.m->Match(Pattern{}, &cb, &cb, x.predicate));
    std::sort(cb.cells.begin(), cb.cells.end());
    ASSERT_EQ(cb.cells, std::vector<Cell>(x.model.begin(), x.model.end())) << "predicate " << x.predicate;
    std::string why;
    if (GetParam().verify) {
      ASSERT_TRUE(GetParam().verify(x.m, why)) << "predicate " << x.predicate << ": " << why;
    }
  }
  void ExpectAll(const char* when) {
    for (Subject& x : subjects_) ASSERT_NO_FATAL_FAILURE(ExpectSame(x, when));
  }

  void Commit(store::Store& s) {
    ASSERT_NE(s.Commit(0).status, 0u);
    for (Subject& x : subjects_) x.committed = x.model;
  }

  std::mt19937 rng_{20261226};
  uint64_t refused_ = 0;
  // A matrix that crosses 300 cells back and forth, a sparse one with long
  // rows, and a dense one.
  std::vector<Subject> subjects_{{11, 30, 300}, {12, 1u << 30, 1500}, {13, 90, 2500}};
};

TEST_P(MatrixModel, RandomBatchesAcrossCommitsRollbacksAndReopen) {
  store::Store s = Open();
  ASSERT_NO_FATAL_FAILURE(OpenAll(s));
  // A rollback goes back to the last commit; a store never committed has
  // none to go back to.
  ASSERT_NO_FATAL_FAILURE(Commit(s));
  const int batches = 28;
  for (int b = 0; b < batches; ++b) {
    // The last batches shrink the matrices, the first one to nothing.
    // The first matrix swings across 300 cells every batch.
    subjects_[0].target = b % 2 ? 250 : 350;
    if (b >= batches - 6)
      for (Subject& x : subjects_) x.target = 0;
    for (Subject& x : subjects_)
      for (int i = 0; i < 400; ++i) ASSERT_NO_FATAL_FAILURE(Step(x));
    ASSERT_NO_FATAL_FAILURE(ExpectAll("after a batch"));
    switch (rng_() % 4) {
      case 0:
      case 1:
        ASSERT_NO_FATAL_FAILURE(Commit(s));
        break;
      case 2:
        // The objects keep state in memory: they go before the rollback.
        ReleaseAll();
        ASSERT_EQ(s.Rollback(), 0);
        for (Subject& x : subjects_) x.model = x.committed;
        ASSERT_NO_FATAL_FAILURE(OpenAll(s));
        ASSERT_NO_FATAL_FAILURE(ExpectAll("after a rollback"));
        break;
      default:
        ASSERT_NO_FATAL_FAILURE(Commit(s));
        ReleaseAll();
        s = store::Store();
        s = Open();
        ASSERT_NO_FATAL_FAILURE(OpenAll(s));
        ASSERT_NO_FATAL_FAILURE(ExpectAll("after a reopen"));
        break;
    }
  }
  EXPECT_EQ(refused_, 0u);
  for (Subject& x : subjects_) EXPECT_EQ(x.m->Failures(), 0u);
  ASSERT_NO_FATAL_FAILURE(Commit(s));
  ReleaseAll();
  s = store::Store();
  const tvr::testing::CheckResult check = tvr::testing::CheckStoreText(path_);
  EXPECT_TRUE(check.ok) << check.text;
}

// Reads alone, many of them: an AM-tree then keeps what it learnt of its
// pages in memory (leaf indexes, copies of T's and L's words, row bands),
// which every update must forget. Runs of reads alternate with single
// updates, a rollback and a reopen of the object (as the matrix cache's
// eviction does); once with the copies of words, once with the leaf
// indexes alone (no room for copies).
class MatrixModelKept : public MatrixModel {
 protected:
  void TearDown() override {
    amtree::FlatBudget::limit.store(amtree::FlatBudget::BUDGET);
    MatrixModel::TearDown();
  }
  void Run(bool copies);
};

TEST_P(MatrixModelKept, WithCopiesOfWords) { Run(true); }
TEST_P(MatrixModelKept, WithLeafIndexesAlone) { Run(false); }

void MatrixModelKept::Run(bool copies) {
  amtree::FlatBudget::limit.store(copies ? amtree::FlatBudget::BUDGET : 0);
  store::Store s = Open();
  ASSERT_NO_FATAL_FAILURE(OpenAll(s));
  for (Subject& x : subjects_)
    while (x.model.size() < x.target) {
      const Cell c = AnyCell(x, 0);
      if (c.first == 0 || c.second == 0) continue;
      ASSERT_EQ(x.m->Set(c.first, c.second), x.model.insert(c).second);
    }
  ASSERT_NO_FATAL_FAILURE(Commit(s));
  auto reads = [&](Subject& x, int n) {
    for (int i = 0; i < n; ++i) {
      const Cell c = AnyCell(x, 60);
      switch (rng_() % 4) {
        case 0:
          ASSERT_NO_FATAL_FAILURE(MatchKeysShape(x));
          break;
        case 1: {
          if (c.first == 0 || c.second == 0) break;
          Collect cb(x.predicate);
          ASSERT_TRUE(x.m->Match(Pattern{c.first, 0, c.second}, &cb, &cb, x.predicate));
          ASSERT_EQ(cb.cells.size(), x.model.count(c)) << c.first << "," << c.second;
          break;
        }
        default:
          ASSERT_NO_FATAL_FAILURE(MatchShape(x));
      }
    }
  };
  // A tree of one leaf page each has nothing to learn.
  auto learnt = [copies](Subject& x) {
    auto kept = [copies](const auto* a) {
      if (a->ttree().Depth() == 0 && a->ltree().Depth() == 0) return true;
      const auto* ix = a->Indexes();
      return ix != nullptr && (copies || (ix->flat_t == nullptr && ix->flat_l == nullptr));
    };
    if (auto* a = dynamic_cast<amtree::AMtree<4>*>(x.m)) return kept(a);
    if (auto* a = dynamic_cast<amtree::AMtree<2>*>(x.m)) return kept(a);
    return true;
  };
  for (int round = 0; round < 6; ++round) {
    for (Subject& x : subjects_) {
      // Large trees wait longer before they learn.
      for (int run = 0; run < 30 && (run < 3 || !learnt(x)); ++run) ASSERT_NO_FATAL_FAILURE(reads(x, 100));
      EXPECT_TRUE(learnt(x)) << "predicate " << x.predicate << " kept nothing after 3,000 reads";
      // One update, then reads at once: a cell set or removed in a row
      // (column) the kept state has seen.
      const Cell c = AnyCell(x, round % 2 ? 90 : 10);
      if (c.first == 0 || c.second == 0) continue;
      if (x.model.count(c)) {
        ASSERT_TRUE(x.m->Unset(c.first, c.second));
        x.model.erase(c);
      } else {
        ASSERT_TRUE(x.m->Set(c.first, c.second));
        x.model.insert(c);
      }
      ASSERT_NO_FATAL_FAILURE(reads(x, 40));
      ASSERT_NO_FATAL_FAILURE(ExpectSame(x, "after an update among reads"));
    }
    if (round == 2) {
      // Learnt state goes with the objects, released before the rollback.
      ReleaseAll();
      ASSERT_EQ(s.Rollback(), 0);
      for (Subject& x : subjects_) x.model = x.committed;
      ASSERT_NO_FATAL_FAILURE(OpenAll(s));
      ASSERT_NO_FATAL_FAILURE(ExpectAll("after a rollback"));
    } else if (round == 4) {
      ASSERT_NO_FATAL_FAILURE(Commit(s));
      ReleaseAll();
      ASSERT_NO_FATAL_FAILURE(OpenAll(s));
      ASSERT_NO_FATAL_FAILURE(ExpectAll("after the objects were opened again"));
    }
  }
  ReleaseAll();
}

INSTANTIATE_TEST_SUITE_P(Kinds, MatrixModelKept, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<MatrixKind>& i) { return std::string(i.param.name); });

TEST_P(MatrixModel, FullStoreRefusesUpdatesAndStaysSound) {
  store::Store s = Open(/*tiny=*/true);
  ASSERT_NO_FATAL_FAILURE(OpenAll(s));
  for (Subject& x : subjects_) x.target = 1u << 20;  // grow until the store is full
  uint64_t failures = 0;
  {
    StoreCap cap(s);
    for (int b = 0; b < 60 && failures < 200; ++b) {
      for (Subject& x : subjects_)
        for (int i = 0; i < 400; ++i) ASSERT_NO_FATAL_FAILURE(Step(x));
      ASSERT_NO_FATAL_FAILURE(ExpectAll("on a full store"));
      failures = 0;
      for (Subject& x : subjects_) failures += x.m->Failures();
    }
    ASSERT_GE(failures, 200u) << "the store never filled up";
    EXPECT_EQ(failures, refused_);
    for (Subject& x : subjects_) {
      const uint64_t f = x.m->Failures();
      if (f != 0) {
        EXPECT_EQ(x.m->LastFailure(), MATRIX_E_STORE_FULL);
      }
      EXPECT_EQ(x.m->TakeFailures(), f);
      EXPECT_EQ(x.m->Failures(), 0u);
      EXPECT_EQ(x.m->LastFailure(), 0);
      // Removals need no room.
      size_t half = x.model.size() / 2;
      while (half-- > 0) {
        const Cell c = *x.model.begin();
        ASSERT_TRUE(x.m->Unset(c.first, c.second));
        x.model.erase(x.model.begin());
      }
      ASSERT_NO_FATAL_FAILURE(ExpectSame(x, "after removals on a full store"));
    }
    cap.Lift();
  }
  // Once the store may grow again, every matrix takes cells again.
  for (Subject& x : subjects_) {
    for (uint32_t i = 0; i < 400; ++i) {
      const Cell c{0xF0000000u + i % 20, 5 + i};
      ASSERT_EQ(x.m->Set(c.first, c.second), x.model.insert(c).second);
    }
    EXPECT_EQ(x.m->Failures(), 0u);
    ASSERT_NO_FATAL_FAILURE(ExpectSame(x, "after the store grew again"));
  }
  ASSERT_NO_FATAL_FAILURE(Commit(s));
  ReleaseAll();
  s = store::Store();
  const tvr::testing::CheckResult check = tvr::testing::CheckStoreText(path_);
  EXPECT_TRUE(check.ok) << check.text;
  s = Open();
  ASSERT_NO_FATAL_FAILURE(OpenAll(s));
  for (Subject& x : subjects_) x.model = x.committed;
  ASSERT_NO_FATAL_FAILURE(ExpectAll("after reopening the filled store"));
  ReleaseAll();
}

INSTANTIATE_TEST_SUITE_P(Kinds, MatrixModel, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<MatrixKind>& i) { return std::string(i.param.name); });

}  // namespace
