// AM-tree cells: Set with the growth of the box, Unset, SetMany, the cell
// test, and the orders of the row, column and full scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "core/adjacencyMatrix/amtree/amtree.h"
#include "support/amtree_check.h"
#include "support/store_fixture.h"
#include "tvr/igraph.h"

using namespace tvr;
using namespace tvr::amtree;

namespace {

using Cells = std::vector<std::pair<uint64_t, uint64_t>>;

// Runs cells of an AM-tree matrix through updates and scans, checking both the stored bits and the
// cells reported. The fixture opens a fresh store per test and keeps each matrix it opens for
// release at the end. Tests update a matrix, turn its T and L bit strings into words for
// comparison with literal values, and often finish with a structural check. Scans go through a
// callback that records cells and predicates and can stop early, so both the order and the return
// value of a scan are tested.
class Collect : public IFindCallback {
 public:
  explicit Collect(size_t limit = SIZE_MAX) : m_limit(limit) {}
  bool OnTriple(const uint64_t spo[3], void*) override {
    cells.emplace_back(spo[0], spo[2]);
    predicates.push_back(spo[1]);
    // The cell that reaches the limit is already recorded when this returns false, so a limit of 1
    // yields one cell and then stops the scan.
    return cells.size() < m_limit;
  }
  Cells cells;
  std::vector<uint64_t> predicates;

 private:
  size_t m_limit;
};

// T or L as words of k² bits.
std::vector<uint32_t> Words(const std::vector<bool>& bits, uint32_t k2) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i + k2 <= bits.size(); i += k2) {
    uint32_t w = 0;
    // The first bit of a group ends up highest: with k2 = 16, a lone bit 0 gives 0x8000 and a lone
    // bit 4 gives 0x0800.
    for (uint32_t b = 0; b < k2; ++b) w = (w << 1) | (bits[i + b] ? 1 : 0);
    out.push_back(w);
  }
  return out;
}

class AMtreeCells : public tvr::testing::StoreDir {
 protected:
  void SetUp() override {
    StoreDir::SetUp();
    s_ = OpenStore();
  }
  void TearDown() override {
    // Matrices go before the store they were opened from. A result of 0 shows that the test held
    // the last reference.
    for (IAdjacencyMatrix* m : open_) EXPECT_EQ(m->Release(), 0u);
    s_ = store::Store();
    StoreDir::TearDown();
  }
  AMtree<4>* Prod(uint64_t p = 1) {
    open_.push_back(OpenOrCreateAM(s_, p));
    return static_cast<AMtree<4>*>(open_.back());
  }
  AMtree<2>* Test2(uint64_t p = 1) {
    open_.push_back(OpenOrCreateAM_tst(s_, p));
    return static_cast<AMtree<2>*>(open_.back());
  }
  template <class M>
  static void Static(M* m, std::vector<uint32_t>& t, std::vector<uint32_t>& l) {
    std::vector<bool> tb, lb;
    m->GetStatic(tb, lb);
    t = Words(tb, Derived<M::D::K>::K2);
    l = Words(lb, Derived<M::D::K>::K2);
  }
  template <class M>
  static void ExpectSound(M* m) {
    tvr::testing::AMtreeChecker<M::D::K> check(m->GetHandle());
    std::string why;
    EXPECT_TRUE(check.Check(why)) << why;
  }
  static Cells Match(IAdjacencyMatrix* m, uint64_t s, uint64_t o, bool* done = nullptr, size_t limit = SIZE_MAX) {
    Collect cb(limit);
    // The pattern leaves the predicate at 0 and passes 77 separately; the loop below expects that
    // value back in each triple.
    const bool r = m->Match(Pattern{s, 0, o}, &cb, nullptr, 77);
    if (done) *done = r;
    for (uint64_t p : cb.predicates) EXPECT_EQ(p, 77u);
    return cb.cells;
  }

  store::Store s_;
  // Each matrix opened through Prod or Test2, in order; TearDown releases them, so a test must not
  // do so itself.
  std::vector<IAdjacencyMatrix*> open_;
};

TEST_F(AMtreeCells, FirstCellsGrowTheBox) {
  AMtree<4>* m = Prod();
  std::vector<uint32_t> t, l;
  Static(m, t, l);
  EXPECT_TRUE(t.empty() && l.empty());
  ASSERT_TRUE(m->Set(0, 0));
  // With K = 4 the box side is a power of 4, and a single leaf block of side 4 holds the cell
  // without any T word.
  EXPECT_EQ(m->pages().side(), 4u);
  Static(m, t, l);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(l, (std::vector<uint32_t>{0x8000}));
  EXPECT_EQ(m->Count(), 1u);
  ASSERT_TRUE(m->Set(5, 0));
  EXPECT_EQ(m->pages().side(), 16u);
  Static(m, t, l);
  // Row 5 lies in block (1, 0) of side 4, which is bit 1 * 4 + 0 = 4 of the root, or 0x0800. The
  // old root keeps block (0, 0), bit 0, or 0x8000; together they give 0x8800.
  EXPECT_EQ(t, (std::vector<uint32_t>{0x8800}));
  // Inside its block the cell is (5 % 4, 0) = (1, 0), again bit 4. The leaf words follow the order
  // of the T bits above them.
  EXPECT_EQ(l, (std::vector<uint32_t>{0x8000, 0x0800}));
  EXPECT_FALSE(m->Set(5, 0));
  EXPECT_EQ(m->Count(), 2u);
  ExpectSound(m);

  AMtree<4>* far = Prod(2);
  ASSERT_TRUE(far->Set(100, 0));
  EXPECT_EQ(far->pages().side(), 256u);
  Static(far, t, l);
  // Side 256 is needed because 64 <= 100 < 256. The path halts at blocks of side 64, 16 and 4, one
  // T word for each step, and then one L word.
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(l.size(), 1u);
  EXPECT_TRUE(far->Test(100, 0));
  EXPECT_FALSE(far->Test(100, 1));
  ExpectSound(far);

  // The test geometry: nibbles, bit 0 the highest of four.
  AMtree<2>* k2 = Test2(3);
  ASSERT_TRUE(k2->Set(0, 0));
  EXPECT_EQ(k2->pages().side(), 2u);
  Static(k2, t, l);
  EXPECT_EQ(l, (std::vector<uint32_t>{0x8}));
  ASSERT_TRUE(k2->Set(3, 1));
  EXPECT_EQ(k2->pages().side(), 4u);
  Static(k2, t, l);
  EXPECT_EQ(t, (std::vector<uint32_t>{0xA}));  // old root in band (0, 0), the cell in (1, 0)
  // Cell (3, 1) is (1, 1) within its block of side 2, so bit 3 of the nibble, 0x1.
  EXPECT_EQ(l, (std::vector<uint32_t>{0x8, 0x1}));
  ExpectSound(k2);
}

TEST_F(AMtreeCells, UnsetKeepsTheBoxAndChangesNothingWhenAbsent) {
  AMtree<4>* m = Prod();
  ASSERT_TRUE(m->Set(100, 0));
  // Inside the box, the path stops at a 0 bit of T.
  ASSERT_EQ(s_.Commit(0).status, 1u);
  store::DataSpace ds = s_.Open(uuid::FromHalves(1, 0));
  std::vector<uint8_t> before(ds.GetR(0), ds.GetR(0) + 4096);
  EXPECT_FALSE(m->Unset(3, 200));
  EXPECT_FALSE(m->Unset(100, 1));
  EXPECT_FALSE(m->Set(100, 0));
  // Row and column 1000 lie outside the box of side 256; an Unset there must neither grow it nor
  // write.
  EXPECT_FALSE(m->Unset(1000, 1000));
  EXPECT_EQ(s_.LogSize(), 0u) << "a no-op touched a chunk";
  EXPECT_EQ(std::memcmp(before.data(), ds.GetR(0), 4096), 0);
  ASSERT_TRUE(m->Unset(100, 0));
  std::vector<uint32_t> t, l;
  Static(m, t, l);
  EXPECT_TRUE(t.empty() && l.empty());
  // Removing the last cell drops every word of T and L, yet the side stays, so the later Set(200,
  // 3) needs no growth.
  EXPECT_EQ(m->pages().side(), 256u);
  EXPECT_EQ(m->Count(), 0u);
  EXPECT_TRUE(Match(m, 0, 0).empty());
  ExpectSound(m);
  ASSERT_TRUE(m->Set(200, 3));
  EXPECT_EQ(m->pages().side(), 256u);
  EXPECT_EQ(Match(m, 0, 0), (Cells{{200, 3}}));
  ExpectSound(m);
}

TEST_F(AMtreeCells, SetManySkipsZeroPairs) {
  AMtree<4>* m = Prod();
  TripleBatch b;
  b.pairs = {{0, 4}, {1, 2}, {3, 0}, {1, 2}, {(uint64_t{7} << 32) | 9, 9}};
  // Starting with true shows that SetMany itself writes false for skipped pairs and for the
  // repeated {1, 2}.
  b.isNew.assign(5, true);
  EXPECT_EQ(m->SetMany(b), 2u);
  EXPECT_EQ(b.isNew, (std::vector<bool>{false, true, false, false, true}));
  EXPECT_EQ(m->Count(), 2u);
  EXPECT_TRUE(m->Test(9, 9));  // the low 32 bits
}

TEST_F(AMtreeCells, ScanOrders) {
  AMtree<4>* m = Prod();
  for (auto [r, c] : Cells{{0, 3}, {0, 1}, {2, 0}}) ASSERT_TRUE(m->Set(r, c));
  EXPECT_EQ(m->pages().side(), 4u);
  EXPECT_EQ(Match(m, 0, 0), (Cells{{0, 1}, {0, 3}, {2, 0}}));
  EXPECT_EQ(Match(m, 2, 0), (Cells{{2, 0}}));
  // A bound position selects by its low 32 bits (row or column 0 can only be
  // reached that way: 0 itself means any).
  EXPECT_EQ(Match(m, 0, uint64_t{1} << 32), (Cells{{2, 0}}));
  EXPECT_EQ(Match(m, uint64_t{1} << 32, 0), (Cells{{0, 1}, {0, 3}}));
  AMtree<4>* b = Prod(2);
  for (auto [r, c] : Cells{{1, 3}, {1, 1}, {3, 1}}) ASSERT_TRUE(b->Set(r, c));
  EXPECT_EQ(Match(b, 1, 0), (Cells{{1, 1}, {1, 3}}));
  EXPECT_EQ(Match(b, 0, 1), (Cells{{1, 1}, {3, 1}}));
  // Block (0, 0) of side 4 is finished before block (0, 1).
  AMtree<4>* w = Prod(3);
  ASSERT_TRUE(w->Set(1, 1));
  ASSERT_TRUE(w->Set(1, 5));
  ASSERT_TRUE(w->Set(1, 0));
  // Clearing (1, 1) leaves (1, 0) in the same leaf word, so the word stays and the scans below
  // must skip only that bit.
  ASSERT_TRUE(w->Unset(1, 1));
  EXPECT_EQ(w->pages().side(), 16u);
  ASSERT_TRUE(w->Set(2, 6));
  EXPECT_EQ(Match(w, 0, 0), (Cells{{1, 0}, {1, 5}, {2, 6}}));
  EXPECT_EQ(Match(w, 1, 0), (Cells{{1, 0}, {1, 5}}));
  // Both bound: the pattern's own 64-bit values come back.
  const uint64_t s64 = (uint64_t{3} << 32) | 1, o64 = (uint64_t{1} << 40) | 5;
  // The low halves are 1 and 5, which is a set cell, but the callback receives s64 and o64
  // unshortened.
  EXPECT_EQ(Match(w, s64, o64), (Cells{{s64, o64}}));
  EXPECT_TRUE(Match(w, 1, 6).empty());
  // Outside the box, and an early stop.
  bool done = false;
  EXPECT_TRUE(Match(w, 99, 0, &done).empty());
  // A scan that finds nothing still counts as complete and returns true; false means that the
  // callback stopped it.
  EXPECT_TRUE(done);
  EXPECT_TRUE(Match(w, 0, 99, &done).empty());
  EXPECT_TRUE(done);
  EXPECT_EQ(Match(w, 0, 0, &done, 1).size(), 1u);
  EXPECT_FALSE(done);
  EXPECT_EQ(Match(w, 1, 5, &done, 1).size(), 1u);
  // Even with a single possible cell, the callback's false is passed on as the result.
  EXPECT_FALSE(done);
  AMtree<4>* empty = Prod(4);
  EXPECT_TRUE(Match(empty, 0, 0, &done).empty());
  EXPECT_TRUE(done);
  EXPECT_TRUE(Match(empty, 1, 1, &done).empty());
  EXPECT_TRUE(done);
}

// After many probes a matrix keeps which bands of rows hold cells; absent
// rows then answer nothing at once. The cells must stay exactly those of the
// tree, through probes of every shape, and a Set must not be hidden by it.
TEST_F(AMtreeCells, RowProbesAfterTheRowBandsAreLearnt) {
  for (uint32_t wide : {0u, 1u}) {
    AMtree<4>* m = Prod(10 + wide);
    // A box of 2^24 rows shares bands between neighbouring rows.
    const uint32_t far = wide ? (1u << 24) - 3 : 60;
    const Cells cells{{1, 7}, {2, 3}, {2, 9}, {40, 1}, {far, 5}};
    for (auto [r, c] : cells) ASSERT_TRUE(m->Set(static_cast<uint32_t>(r), static_cast<uint32_t>(c)));
    for (int i = 0; i < 4000; ++i) ASSERT_TRUE(Match(m, 3 + (i % 30), 0).empty());
    EXPECT_EQ(Match(m, 2, 0), (Cells{{2, 3}, {2, 9}}));
    EXPECT_EQ(Match(m, far, 0), (Cells{{far, 5}}));
    EXPECT_EQ(Match(m, 40, 1), (Cells{{40, 1}}));
    EXPECT_TRUE(Match(m, 41, 1).empty());
    EXPECT_EQ(Match(m, 0, 9), (Cells{{2, 9}}));
    const uint64_t keys[] = {1, 2, 3, 40, 41, far};
    Collect all;
    EXPECT_TRUE(m->MatchKeys(true, keys, 6, 0, &all, nullptr, 77));
    EXPECT_EQ(all.cells, (Cells{{1, 7}, {2, 3}, {2, 9}, {40, 1}, {far, 5}}));
    Collect col;
    EXPECT_TRUE(m->MatchKeys(false, keys, 6, 2, &col, nullptr, 77));
    EXPECT_EQ(col.cells, (Cells{{2, 3}}));
    // A new cell in a row that was absent is seen at once.
    ASSERT_TRUE(m->Set(20, 4));
    EXPECT_EQ(Match(m, 20, 0), (Cells{{20, 4}}));
    EXPECT_TRUE(m->Test(20, 4));
    for (int i = 0; i < 4000; ++i) ASSERT_TRUE(Match(m, 21, 0).empty());
    ASSERT_TRUE(m->Set(21, 0));
    EXPECT_EQ(Match(m, 21, 0), (Cells{{21, 0}}));
    // Growing the box moves the rows' bands.
    ASSERT_TRUE(m->Set(uint32_t{1} << 30, 2));
    EXPECT_EQ(Match(m, 2, 0), (Cells{{2, 3}, {2, 9}}));
    for (int i = 0; i < 40000; ++i) ASSERT_TRUE(Match(m, 100 + (i % 30), 0).empty());
    EXPECT_EQ(Match(m, uint32_t{1} << 30, 0), (Cells{{uint64_t{1} << 30, 2}}));
    EXPECT_EQ(Match(m, far, 0), (Cells{{far, 5}}));
    EXPECT_EQ(Match(m, 21, 0), (Cells{{21, 0}}));
    EXPECT_EQ(m->Count(), cells.size() + 3);
  }
}

// Readers (shared hold) probe rows often enough to learn the row bands
// while a writer (exclusive hold) sets cells in rows they reported absent:
// a cell set before a probe began is always found.
TEST_F(AMtreeCells, ConcurrentRowProbesBesideSets) {
  AMtree<4>* m = Prod();
  ASSERT_TRUE(m->Set(0, 0));
  ASSERT_TRUE(m->Set(5000, 1));
  constexpr uint32_t kRows = 400;
  std::atomic<uint32_t> published{0};
  std::atomic<int> missed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      uint32_t seen = 0;
      for (uint64_t i = 0; seen < kRows; ++i) {
        seen = published.load(std::memory_order_acquire);
        // Rows already set, and rows still absent (which learn the bands).
        const uint32_t row = 1 + static_cast<uint32_t>((i * 7 + t) % (seen + 50));
        threading::shared_lock<threading::mutex> hold(*m->GetLock());
        const bool found = !Match(m, row, 0).empty();
        if (row <= seen && !found) ++missed;
      }
    });
  for (uint32_t r = 1; r <= kRows; ++r) {
    for (int spin = 0; spin < 200; ++spin) std::this_thread::yield();
    {
      threading::unique_lock<threading::mutex> hold(*m->GetLock());
      EXPECT_TRUE(m->Set(r, r % 7));
    }
    published.store(r, std::memory_order_release);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(missed.load(), 0);
}

// The same on a deep tree (k = 2: node pages from a few cells on), where
// readers learn the leaf indexes and T's words and the writer both sets and
// removes cells: the cells that stay, and every cell published before a
// probe, are always found by row, column and cell probes alike.
TEST_F(AMtreeCells, ConcurrentProbesOfADeepTreeBesideSetsAndUnsets) {
  AMtree<2>* m = Test2();
  constexpr uint32_t kStay = 600, kNew = 300;
  auto stay = [](uint32_t i) { return std::pair<uint32_t, uint32_t>{i * 37 % 5000 + 1, i * 11 % 3000 + 1}; };
  for (uint32_t i = 0; i < kStay; ++i) ASSERT_TRUE(m->Set(stay(i).first, stay(i).second));
  ASSERT_GT(m->ttree().Depth(), 0u);
  std::atomic<uint32_t> published{0};
  std::atomic<int> missed{0}, learnt{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      uint32_t seen = 0;
      for (uint64_t i = 0; seen < kNew; ++i) {
        seen = published.load(std::memory_order_acquire);
        threading::shared_lock<threading::mutex> hold(*m->GetLock());
        if (m->Indexes() != nullptr) ++learnt;
        const auto [r, c] = stay(static_cast<uint32_t>((i * 13 + t) % kStay));
        auto has = [&](const Cells& cells, uint64_t row, uint64_t col) {
          return std::find(cells.begin(), cells.end(), std::pair<uint64_t, uint64_t>{row, col}) != cells.end();
        };
        if (!has(Match(m, r, 0), r, c) || !has(Match(m, 0, c), r, c) || !m->Test(r, c)) ++missed;
        if (seen > 0) {
          const uint32_t k = 1 + static_cast<uint32_t>(i % seen);
          if (!m->Test(9000 + k, k) || !has(Match(m, 9000 + k, 0), 9000 + k, k)) ++missed;
        }
      }
    });
  for (uint32_t k = 1; k <= kNew; ++k) {
    for (int spin = 0; spin < 100; ++spin) std::this_thread::yield();
    {
      threading::unique_lock<threading::mutex> hold(*m->GetLock());
      EXPECT_TRUE(m->Set(9000 + k, k));
      // A cell set and removed again: the trees change twice.
      EXPECT_TRUE(m->Set(20000 + k, 7 * k));
      EXPECT_TRUE(m->Unset(20000 + k, 7 * k));
    }
    published.store(k, std::memory_order_release);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_GT(learnt.load(), 0) << "the readers never probed through kept state";
  ExpectSound(m);
}

TEST_F(AMtreeCells, SixteenBoxFullScanOrder) {
  AMtree<4>* m = Prod();
  ASSERT_TRUE(m->Set(0, 5));
  ASSERT_TRUE(m->Set(1, 0));
  EXPECT_EQ(m->pages().side(), 16u);
  // Block (0, 0) comes before block (0, 1), so (1, 0) precedes (0, 5) although its row is higher.
  // A plain row order would give the reverse.
  EXPECT_EQ(Match(m, 0, 0), (Cells{{1, 0}, {0, 5}}));
}

}  // namespace

namespace {

// Inside a read transaction nothing may be written: updates are refused and
// counted, and the matrix is unchanged.
TEST_F(AMtreeCells, UpdatesInsideAReadTransactionAreRefused) {
  AMtree<4>* m = Prod();
  ASSERT_TRUE(m->Set(1, 1));
  // The first cell is committed before the read transaction opens, so the refusals below leave a
  // known state to compare with.
  ASSERT_EQ(s_.Commit(0).status, 1u);
  {
    store::Transaction read(s_, store::ReadMode);
    EXPECT_FALSE(m->Set(2, 2));
    EXPECT_FALSE(m->Set(100000, 2));  // would grow the box
    EXPECT_FALSE(m->Unset(1, 1));
    EXPECT_FALSE(m->Set(1, 1));  // already set: no refusal
    EXPECT_TRUE(m->Test(1, 1));
  }
  EXPECT_EQ(m->Failures(), 3u);
  EXPECT_EQ(m->LastFailure(), static_cast<int32_t>(0x80070005));
  EXPECT_EQ(Match(m, 0, 0), (Cells{{1, 1}}));
  // Still 4: the refused Set(100000, 2) must fail before the box changes.
  EXPECT_EQ(m->pages().side(), 4u);
  ExpectSound(m);
}

}  // namespace
