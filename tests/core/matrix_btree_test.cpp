// The B-tree matrix's own edges: the object-to-subject tree at 299, 300 and
// 301 cells, the stored keys, scan orders, Drop, and the refusals of a full
// or damaged store (undone, counted, never fatal).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/adjacencyMatrix/btree/am_btree.h"
#include "store/media/media.h"
#include "support/store_fixture.h"
#include "tvr/adjacencyMatrix/matrix.h"
#include "tvr/igraph.h"
#include "tvr/result.h"
#include "tvr/sharable.h"
#include "tvr/store/btree.h"
#include "tvr/store/cursor.h"
#include "tvr/store/store.h"
#include "tvr/threading.h"

using namespace tvr;

namespace {

using Cell = std::pair<uint32_t, uint32_t>;
constexpr uint64_t P = 42;

class Collect : public IFindCallback {
 public:
  explicit Collect(size_t limit = SIZE_MAX) : m_limit(limit) {}
  bool OnTriple(const uint64_t spo[3], void* context) override {
    predicates.push_back(spo[1]);
    contexts.push_back(context);
    cells.emplace_back(static_cast<uint32_t>(spo[0]), static_cast<uint32_t>(spo[2]));
    return cells.size() < m_limit;
  }
  std::vector<Cell> cells;
  std::vector<uint64_t> predicates;
  std::vector<void*> contexts;

 private:
  size_t m_limit;
};

std::vector<Cell> MatchAll(IAdjacencyMatrix* m, uint64_t s, uint64_t o) {
  Collect cb;
  EXPECT_TRUE(m->Match(Pattern{s, 0, o}, &cb, nullptr, P));
  return cb.cells;
}

// The rows of one of the matrix's trees, as stored.
std::vector<std::vector<uint8_t>> StoredRows(store::Store& s, uint64_t which) {
  btree::BaseBTree t;
  t._steal(s.OpenBtree(8, 8, uuid::FromHalves(P, which)), 8, 8);
  std::vector<std::vector<uint8_t>> rows;
  btree::Cursor c = t.Iterator();
  if (c.Min() == 1) {
    do rows.emplace_back(c.Data(), c.Data() + 8);
    while (c.Next() == 1);
  }
  return rows;
}

class MatrixBTree : public tvr::testing::StoreDir {
 protected:
  void SetUp() override {
    StoreDir::SetUp();
    store_ = OpenStore(12);
    store_.Configure("no-flush-buffer");
    Reopen();
  }
  void TearDown() override {
    m_ = nullptr;
    store_ = store::Store();
    StoreDir::TearDown();
  }
  void Reopen() {
    m_ = nullptr;
    m_ = SR<IAdjacencyMatrix>::adopt(OpenOrCreateAMBTree(store_, P));
    ASSERT_TRUE(m_);
  }
  AMBTree* bt() { return static_cast<AMBTree*>(m_.get()); }
  void ExpectSound() {
    std::string why;
    EXPECT_TRUE(bt()->Verify(why)) << why;
  }
  // n distinct cells, (i % 7 + 1, i + 1): seven rows, one cell per column.
  void Fill(uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) ASSERT_TRUE(m_->Set(i % 7 + 1, i + 1)) << i;
  }

  store::Store store_;
  SR<IAdjacencyMatrix> m_;
};

TEST_F(MatrixBTree, ObjectTreeAtTheThreshold) {
  Fill(0, 299);
  EXPECT_FALSE(bt()->ObjectTreeOpen());
  EXPECT_EQ(MatchAll(m_.get(), 0, 5), (std::vector<Cell>{{5, 5}}));  // the small matrix scans
  Fill(299, 300);
  ASSERT_TRUE(bt()->ObjectTreeOpen());
  EXPECT_EQ(bt()->ObjectTreeRows(), 300u);  // the 300th cell included
  EXPECT_EQ(MatchAll(m_.get(), 0, 300), (std::vector<Cell>{{300 % 7, 300}}));
  ExpectSound();
  Fill(300, 301);
  EXPECT_EQ(bt()->ObjectTreeRows(), 301u);
  // At 301 a removal leaves both trees, and the cell can come back.
  ASSERT_TRUE(m_->Unset(1, 1));
  EXPECT_EQ(bt()->ObjectTreeRows(), 300u);
  EXPECT_TRUE(MatchAll(m_.get(), 0, 1).empty());
  ASSERT_TRUE(m_->Set(1, 1));
  EXPECT_EQ(bt()->ObjectTreeRows(), 301u);
  ExpectSound();
  // Down to 299: dropped, its data space emptied; the 300th cell rebuilds it.
  ASSERT_TRUE(m_->Unset(1, 1));
  ASSERT_TRUE(m_->Unset(2, 2));
  EXPECT_EQ(m_->Count(), 299u);
  EXPECT_FALSE(bt()->ObjectTreeOpen());
  EXPECT_TRUE(StoredRows(store_, AMBTree::OBJECT_TO_SUBJECT).empty());
  EXPECT_EQ(MatchAll(m_.get(), 0, 3), (std::vector<Cell>{{3, 3}}));
  ASSERT_TRUE(m_->Set(2, 2));
  EXPECT_EQ(bt()->ObjectTreeRows(), 300u);
  EXPECT_EQ(MatchAll(m_.get(), 0, 2), (std::vector<Cell>{{2, 2}}));
  ExpectSound();
}

TEST_F(MatrixBTree, ReopenResumesTheStateItWasLeftIn) {
  for (uint32_t n : {299u, 300u, 301u}) {
    ASSERT_EQ(m_->Drop(), 0);
    Fill(0, n);
    ASSERT_NE(store_.Commit(0).status, 0u);
    Reopen();
    EXPECT_EQ(m_->Count(), n);
    EXPECT_EQ(bt()->ObjectTreeOpen(), n >= 300) << n;
    EXPECT_FALSE(bt()->ObjectTreeStale());
    ExpectSound();
  }
}

// Keys are subject then object (swapped in the second tree), each a
// big-endian u32: the trees' byte order is the identifiers' numeric order.
TEST_F(MatrixBTree, StoredKeysAreBigEndianHalves) {
  ASSERT_TRUE(m_->Set(0x01020304, 0xA0B0C0D0));
  ASSERT_TRUE(m_->Set(0x00000100, 7));
  ASSERT_TRUE(m_->Set(0x000000FF, 0xFFFFFFFF));
  auto so = StoredRows(store_, AMBTree::SUBJECT_TO_OBJECT);
  ASSERT_EQ(so.size(), 3u);
  EXPECT_EQ(so[0], (std::vector<uint8_t>{0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(so[1], (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 7}));
  EXPECT_EQ(so[2], (std::vector<uint8_t>{1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  Fill(0, 297);
  auto os = StoredRows(store_, AMBTree::OBJECT_TO_SUBJECT);
  ASSERT_EQ(os.size(), 300u);
  EXPECT_EQ(os.back(), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF}));
  EXPECT_EQ(os[os.size() - 2], (std::vector<uint8_t>{0xA0, 0xB0, 0xC0, 0xD0, 1, 2, 3, 4}));
}

// Scan orders of both states, the identifier extremes, and what the callback
// receives.
TEST_F(MatrixBTree, MatchShapesOrdersAndStops) {
  const std::vector<Cell> cells{{0, 0}, {5, 0}, {100, 0}, {5, 9}, {5, 0xFFFFFFFF}, {0xFFFFFFFF, 9},
                                {0xFFFFFFFF, 1}, {6, 9}, {4, 9}};
  for (int state = 0; state < 2; ++state) {
    SCOPED_TRACE(state ? "large" : "small");
    for (const Cell& c : cells) ASSERT_TRUE(m_->Set(c.first, c.second));
    if (state) {
      for (uint32_t i = 0; i < 300; ++i) ASSERT_TRUE(m_->Set(1000 + i % 7, 5000 + i));
    }
    EXPECT_EQ(bt()->ObjectTreeOpen(), state == 1);
    EXPECT_EQ(MatchAll(m_.get(), 5, 0), (std::vector<Cell>{{5, 0}, {5, 9}, {5, 0xFFFFFFFF}}));
    EXPECT_EQ(MatchAll(m_.get(), 0xFFFFFFFF, 0), (std::vector<Cell>{{0xFFFFFFFF, 1}, {0xFFFFFFFF, 9}}));
    EXPECT_EQ(MatchAll(m_.get(), 0, 9), (std::vector<Cell>{{4, 9}, {5, 9}, {6, 9}, {0xFFFFFFFF, 9}}));
    EXPECT_EQ(MatchAll(m_.get(), 0, 0xFFFFFFFF), (std::vector<Cell>{{5, 0xFFFFFFFF}}));
    EXPECT_TRUE(MatchAll(m_.get(), 3, 0).empty());
    const std::vector<Cell> all = MatchAll(m_.get(), 0, 0);
    EXPECT_EQ(all.size(), m_->Count());
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(all.front(), (Cell{0, 0}));
    // Both bound: one call or none, and true when absent.
    Collect one;
    EXPECT_TRUE(m_->Match(Pattern{5, 0, 9}, &one, &one, P));
    EXPECT_EQ(one.cells, (std::vector<Cell>{{5, 9}}));
    Collect none;
    EXPECT_TRUE(m_->Match(Pattern{5, 0, 8}, &none, &none, P));
    EXPECT_TRUE(none.cells.empty());
    // The middle value is the argument, never the pattern's; the context
    // passes through; false from the callback stops every shape at once.
    for (const Pattern& p : {Pattern{5, 0, 0}, Pattern{0, 77, 9}, Pattern{0, 0, 0}, Pattern{5, 0, 9}}) {
      Collect stop(1);
      EXPECT_FALSE(m_->Match(p, &stop, &stop, P));
      ASSERT_EQ(stop.cells.size(), 1u);
      EXPECT_EQ(stop.predicates[0], P);
      EXPECT_EQ(stop.contexts[0], &stop);
    }
    ExpectSound();
    ASSERT_EQ(m_->Drop(), 0);
  }
}

TEST_F(MatrixBTree, SetManySkipsZerosAndReportsEachPair) {
  ASSERT_TRUE(m_->Set(9, 9));
  TripleBatch b;
  b.pairs = {{1, 2}, {0, 3}, {4, 0}, {1, 2}, {9, 9}, {0x100000005ull, 6}, {0, 0}};
  b.isNew = {true, true};  // stale and short: every bit is written
  EXPECT_EQ(m_->SetMany(b), 2u);
  EXPECT_EQ(b.isNew, (std::vector<bool>{true, false, false, false, false, true, false}));
  EXPECT_EQ(m_->Count(), 3u);
  EXPECT_EQ(MatchAll(m_.get(), 0, 0), (std::vector<Cell>{{1, 2}, {5, 6}, {9, 9}}));
  EXPECT_EQ(m_->Failures(), 0u);
  // Across the threshold inside one batch.
  TripleBatch big;
  for (uint32_t i = 0; i < 400; ++i) big.pairs.emplace_back(i % 3 + 1, i + 10);
  big.isNew.resize(big.pairs.size());
  EXPECT_EQ(m_->SetMany(big), 400u);
  EXPECT_TRUE(bt()->ObjectTreeOpen());
  ExpectSound();
}

TEST_F(MatrixBTree, DropEmptiesBothTreesAndResetsTheCount) {
  Fill(0, 350);
  EXPECT_EQ(m_->Drop(), 0);
  EXPECT_EQ(m_->Count(), 0u);
  EXPECT_TRUE(m_->GetHandle().IsNull());
  EXPECT_TRUE(MatchAll(m_.get(), 0, 0).empty());
  EXPECT_FALSE(m_->Unset(1, 1));
  EXPECT_TRUE(StoredRows(store_, AMBTree::SUBJECT_TO_OBJECT).empty());
  EXPECT_TRUE(StoredRows(store_, AMBTree::OBJECT_TO_SUBJECT).empty());
  // A dropped matrix takes cells again, in new storage.
  ASSERT_TRUE(m_->Set(3, 4));
  EXPECT_EQ(m_->Count(), 1u);
  EXPECT_FALSE(m_->GetHandle().IsNull());
  ASSERT_NE(store_.Commit(0).status, 0u);
  Reopen();
  EXPECT_EQ(MatchAll(m_.get(), 0, 0), (std::vector<Cell>{{3, 4}}));
  ExpectSound();
}

TEST_F(MatrixBTree, HandleLockAndStaticBitmaps) {
  Fill(0, 10);
  EXPECT_EQ(m_->GetHandle().GetId(), uuid::FromHalves(P, AMBTree::SUBJECT_TO_OBJECT));
  EXPECT_NE(m_->GetLock(), nullptr);
  EXPECT_EQ(m_->GetLock(), m_->GetLock());
  std::vector<bool> t{true}, l{false, true};
  m_->GetStatic(t, l);
  EXPECT_EQ(t, std::vector<bool>{true});
  EXPECT_EQ(l, (std::vector<bool>{false, true}));
}

// A store without room for the second tree's insertion: the first tree's
// insertion is taken back. Each try leaves exactly `room` chunks free, with
// the subject tree's root leaf one row short of full, so that the insertion
// splits it (two new chunks) after its ask for room passed and before the
// object tree asks for the same room.
TEST_F(MatrixBTree, RefusedSecondInsertIsTakenBack) {
  const uint32_t nway = btree::NodeCapacity(4096, 8);
  // What a tree of nway - 1 rows asks for before an insertion: three chunks
  // and one per level.
  uint32_t ask = 3;
  for (uint64_t c = nway - 1; c >= nway / 2; c /= nway / 2) ++ask;
  Fill(0, nway - 1);
  ASSERT_NE(store_.Commit(0).status, 0u);
  bool undone = false, taken = false;
  for (uint32_t room = 0; room <= ask + 4; ++room) {
    SCOPED_TRACE(room);
    Reopen();
    store::Media* media = store_.media();
    const uint32_t saved = media->hd->max_block;
    media->hd->max_block = media->hd->total_chunks;
    while (media->hd->total_chunks - media->hd->allocated_chunks > room) ASSERT_NE(media->AllocChunk(), 0u);
    if (m_->Set(1000000, 1)) {
      taken = true;
      EXPECT_EQ(m_->Count(), nway);
      EXPECT_EQ(m_->Failures(), 0u);
      EXPECT_EQ(MatchAll(m_.get(), 0, 1), (std::vector<Cell>{{1, 1}, {1000000, 1}}));
    } else {
      EXPECT_FALSE(taken) << "refused with more room than an accepted try had";
      EXPECT_EQ(m_->Failures(), 1u);
      EXPECT_EQ(m_->LastFailure(), MATRIX_E_STORE_FULL);
      EXPECT_EQ(m_->Count(), nway - 1);
      EXPECT_TRUE(MatchAll(m_.get(), 1000000, 0).empty());
      EXPECT_EQ(MatchAll(m_.get(), 0, 1), (std::vector<Cell>{{1, 1}}));
      if (room >= ask) undone = true;  // the first tree had taken the cell
    }
    ExpectSound();
    media->hd->max_block = saved;
    m_ = nullptr;
    ASSERT_EQ(store_.Rollback(), 0);
  }
  EXPECT_TRUE(undone) << "no try had the second insertion alone refused";
  EXPECT_TRUE(taken);
}

// Inside a read transaction the store takes no write: updates are refused
// with 0x80004005 and counted, absent cells are still just absent.
TEST_F(MatrixBTree, ReadTransactionRefusesUpdates) {
  Fill(0, 310);
  ASSERT_NE(store_.Commit(0).status, 0u);
  {
    store::Transaction t(store_, store::ReadMode);
    EXPECT_FALSE(m_->Set(1, 5000));
    EXPECT_EQ(m_->LastFailure(), E_FAIL);
    EXPECT_FALSE(m_->Unset(1, 1));
    EXPECT_EQ(m_->Failures(), 2u);
    EXPECT_FALSE(m_->Unset(1, 4999));
    EXPECT_FALSE(m_->Set(1, 1));
    EXPECT_EQ(m_->Failures(), 2u);
    EXPECT_EQ(m_->Count(), 310u);
    EXPECT_EQ(MatchAll(m_.get(), 0, 1), (std::vector<Cell>{{1, 1}}));
  }
  EXPECT_EQ(m_->TakeFailures(), 2u);
  EXPECT_TRUE(m_->Set(1, 5000));
  EXPECT_TRUE(m_->Unset(1, 1));
  EXPECT_EQ(m_->Failures(), 0u);
  ExpectSound();
}

// A data space of another kind where the object tree belongs: the lazy build
// is refused and the 300th cell taken back; nothing ends the process.
TEST_F(MatrixBTree, RefusedLazyBuildIsTakenBack) {
  ASSERT_FALSE(store_.OpenOrCreate(uuid::FromHalves(P, AMBTree::OBJECT_TO_SUBJECT), 4096).IsNull());
  Fill(0, 299);
  EXPECT_FALSE(m_->Set(5000, 5000));
  EXPECT_EQ(m_->Failures(), 1u);
  EXPECT_EQ(m_->Count(), 299u);
  EXPECT_FALSE(bt()->ObjectTreeOpen());
  EXPECT_TRUE(MatchAll(m_.get(), 5000, 0).empty());
  EXPECT_EQ(MatchAll(m_.get(), 0, 7), (std::vector<Cell>{{7, 7}}));
  TripleBatch b;
  b.pairs = {{5000, 5000}, {6000, 1}};
  b.isNew.resize(2);
  EXPECT_EQ(m_->SetMany(b), 0u);
  EXPECT_EQ(m_->Failures(), 3u);
  EXPECT_TRUE(m_->Unset(1, 1));
  EXPECT_TRUE(m_->Set(1, 1));
  ExpectSound();
}

// An object tree that does not mirror the subject tree (damaged store) is
// noticed on open, bypassed by queries and rebuilt by the next update.
TEST_F(MatrixBTree, DamagedObjectTreeIsRebuiltNotFatal) {
  Fill(0, 320);
  m_ = nullptr;
  {
    btree::BaseBTree os;
    os._steal(store_.OpenBtree(8, 8, uuid::FromHalves(P, AMBTree::OBJECT_TO_SUBJECT)), 8, 8);
    uint8_t key[8] = {0, 0, 0, 5, 0, 0, 0, 5};  // the cell (5, 5)
    ASSERT_EQ(os._Delete(key), 1);
  }
  ASSERT_NE(store_.Commit(0).status, 0u);
  ::testing::internal::CaptureStderr();
  Reopen();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("!! matrix 42"), std::string::npos) << err;
  EXPECT_TRUE(bt()->ObjectTreeStale());
  EXPECT_EQ(MatchAll(m_.get(), 0, 5), (std::vector<Cell>{{5, 5}}));
  ASSERT_TRUE(m_->Unset(6, 6));  // a removal leaves it stale
  EXPECT_TRUE(bt()->ObjectTreeStale());
  ASSERT_TRUE(m_->Set(1, 9999));
  EXPECT_FALSE(bt()->ObjectTreeStale());
  EXPECT_EQ(bt()->ObjectTreeRows(), 320u);
  EXPECT_EQ(MatchAll(m_.get(), 0, 5), (std::vector<Cell>{{5, 5}}));
  ExpectSound();
}

// Readers under the shared lock and a writer under the exclusive one, as the
// graph runs them: every reader sees whole rows (a writer's cells appear
// together, one row per step).
TEST_F(MatrixBTree, ReadersShareTheLockWithAWriter) {
  Fill(0, 400);
  threading::mutex* lock = m_->GetLock();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        threading::shared_lock<threading::mutex> hold(*lock);
        Collect row;
        m_->Match(Pattern{1000 + static_cast<uint64_t>(r), 0, 0}, &row, nullptr, P);
        if (row.cells.size() % 10 != 0) torn.fetch_add(1);
        Collect col;
        m_->Match(Pattern{0, 0, 7}, &col, nullptr, P);
      }
    });
  }
  for (uint32_t step = 0; step < 200; ++step) {
    threading::unique_lock<threading::mutex> hold(*lock);
    const uint32_t row = 1000 + step % 4;
    for (uint32_t k = 0; k < 10; ++k) {
      if (step < 100) {
        ASSERT_TRUE(m_->Set(row, step * 10 + k));
      } else {
        ASSERT_TRUE(m_->Unset(row, (step - 100) * 10 + k));
      }
    }
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(m_->Count(), 400u);
  ExpectSound();
}

}  // namespace
