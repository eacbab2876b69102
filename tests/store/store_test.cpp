// The store handle and transactions: open and close counts, drop, log size,
// statistics, autocommit, B-tree spaces, inode-addressed spaces, and a commit
// that fails half-way, repaired by the journal on reopen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "store/media/media.h"
#include "support/commit_failure.h"
#include "support/store_fixture.h"
#include "tvr/blob.h"
#include "tvr/result.h"
#include "tvr/store/btree.h"
#include "tvr/store/data_space.h"
#include "tvr/store/store.h"

using namespace tvr;
using namespace tvr::store;
using tvr::btree::BaseBTree;
using tvr::testing::IdOf;

namespace {


class StoreTest : public tvr::testing::StoreDir {};

TEST_F(StoreTest, TinyStoreWithDefaults) {
  Store s;
  ASSERT_EQ(s.Configure("tiny-store"), 0);
  ASSERT_EQ(s.Init(path_.c_str(), 0, 0, 0), 0);
  Statistics st;
  s.GetStatistics(st);
  EXPECT_EQ(st.chunk_size, 4096u);
  EXPECT_EQ(st.capacity, 256u * 1024);
  EXPECT_EQ(st.other_references, 0u);
  EXPECT_STREQ(s.GetStoreFileName(), path_.c_str());
  EXPECT_EQ(s.Configure("no-such-word"), E_FAIL);
}

TEST_F(StoreTest, UnreadableHeaderLeavesTheHandleEmpty) {
  {
    std::ofstream f(path_, std::ios::binary);
    std::string junk(8192, 'J');
    f << junk;
  }
  Store s;
  EXPECT_EQ(s.Init(path_.c_str(), 0, 0, 0), E_FAIL);
  EXPECT_TRUE(s.IsNull());
  EXPECT_TRUE(s.Open(IdOf(1)).IsNull());
  EXPECT_EQ(s.Commit(0).status, 0u);
  EXPECT_EQ(s.Close(), E_FAIL);
  EXPECT_EQ(s.DropStore(), E_FAIL);
  EXPECT_EQ(s.Rollback(), E_FAIL);
  EXPECT_EQ(s.LogSize(), 0u);
}

TEST_F(StoreTest, CloseCountsOtherReferences) {
  Store a = OpenStore();
  Store b = a;
  Statistics st;
  a.GetStatistics(st);
  EXPECT_EQ(st.other_references, 1u);
  EXPECT_EQ(b.Close(), 1);
  EXPECT_TRUE(b.IsNull());
  {
    DataSpace ds = a.OpenOrCreate(IdOf(1), 0);
    Store via = ds.GetStore();
    EXPECT_EQ(via.media(), a.media());
    EXPECT_EQ(via.Close(), 1);
  }
  EXPECT_EQ(a.Close(), 0);
}

TEST_F(StoreTest, DropStoreNeedsTheOnlyReference) {
  Store s = OpenStore();
  {
    DataSpace ds = s.OpenOrCreate(IdOf(1), 4096);
    EXPECT_EQ(s.DropStore(), E_FAIL);  // the data space holds the store
    EXPECT_FALSE(s.IsNull());
  }
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_EQ(s.DropStore(), 0);
  EXPECT_TRUE(s.IsNull());
  EXPECT_FALSE(std::filesystem::exists(path_));
  // A file that cannot be removed once the store is closed: the drop fails
  // and the handle is empty, never bound to the closed store.
  Store t = OpenStore();
  std::filesystem::create_directories(path_ + ".journal/x");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(t.DropStore(), E_FAIL);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot remove file"), std::string::npos);
  EXPECT_TRUE(t.IsNull());
  EXPECT_EQ(t.Commit(0).status, 0u);
}

TEST_F(StoreTest, LogSizeCountsDirtyChunks) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(1), 0);
  ASSERT_EQ(ds.Append(3 * 4096, 0, 0), 0u);
  s.Commit(0);
  EXPECT_EQ(s.LogSize(), 0u);
  for (uint64_t c = 0; c < 3; ++c) std::memcpy(ds.GetW(c * 4096 + 10), "abc", 3);
  EXPECT_EQ(s.LogSize(), 3u * 4096);
  CommitInfo info = s.Commit(100ull << 20);  // below the threshold: deferred
  EXPECT_EQ(info.status, 2u);
  info = s.Commit(0);
  EXPECT_EQ(info.status, 1u);
  EXPECT_EQ(info.bytes, 3u * 4096);
  EXPECT_EQ(s.LogSize(), 0u);
}

TEST_F(StoreTest, LogSizeDoesNotWrapPastFourGiB) {
  Store s = OpenStore();
  // 2^20 dirty 4 KiB chunks are 4 GiB: the count is set directly, since a test
  // cannot dirty that much. It is put back before the store closes.
  const uint32_t saved = s.media()->m_dirty_count.exchange(1u << 20);
  EXPECT_EQ(s.LogSize(), uint64_t{1} << 32);
  s.media()->m_dirty_count.store(saved);
}

TEST_F(StoreTest, WriteTransactionAutocommitsBeforeItEnds) {
  {
    Store s = OpenStore();
    {
      Transaction t(s, WriteMode, true);
      DataSpace ds = s.OpenOrCreate(IdOf(5), 0);
      ASSERT_EQ(ds.Append(4, 0, 0), 0u);
      std::memcpy(ds.GetW(0), "tvr!", 4);
    }
    EXPECT_EQ(s.LogSize(), 0u);
    {
      Transaction t(s, WriteMode, true);  // nothing to do: still fine
    }
    {
      Transaction t(s, WriteMode, true);
      DataSpace ds = s.Open(IdOf(5));
      *ds.GetW(0) = 'T';
      EXPECT_TRUE(t.Rollback());
      EXPECT_FALSE(t.Commit());  // finished already
    }
    Transaction r(s, ReadMode);
    EXPECT_FALSE(r.Commit());
  }
  Store s = OpenStore();
  DataSpace ds = s.Open(IdOf(5));
  ASSERT_FALSE(ds.IsNull());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ds.GetR(0)), 4), "tvr!");
}

// A reader waiting for a write transaction must find its autocommit done:
// the commit runs before the transaction lock is let go.
TEST_F(StoreTest, AutocommitFinishesBeforeTheNextTransactionEnters) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(7), 3 * 4096);
  ASSERT_EQ(ds.SetSize(3 * 4096), 0);
  ASSERT_EQ(s.Commit(0).status, 1u);
  std::atomic<bool> waiting{false};
  uint64_t seen = ~uint64_t{0};
  std::thread reader;
  {
    Transaction t(s, WriteMode, true);
    for (uint64_t c = 0; c < 3; ++c) std::memcpy(ds.GetW(c * 4096), "abc", 3);
    ASSERT_EQ(s.LogSize(), 3u * 4096);
    reader = std::thread([&] {
      waiting = true;
      Transaction r(s, ReadMode);
      seen = s.LogSize();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block on the lock
  }
  reader.join();
  EXPECT_EQ(seen, 0u);
}

// A store that has given out all its chunks refuses new rows and new data
// spaces with clear results and stays whole; freed chunks serve again.
TEST_F(StoreTest, FullStoreRefusesInsteadOfStopping) {
  Store s;
  s.Configure("tiny-store");
  s.Configure("no-async-commit");
  ASSERT_EQ(s.Init(path_.c_str(), 0, 0, 0), 0);
  BaseBTree t;
  t._steal(s.NewBtree(8, 16), 8, 16);
  uint64_t row[2] = {1, 1};
  ASSERT_EQ(t._Insert(row), 1);
  DataSpace filler = s.OpenOrCreate(IdOf(1), 0);
  ::testing::internal::CaptureStderr();
  for (uint32_t grow = 1u << 14; grow >= 1; grow >>= 1)
    while (filler.Append(grow * 4096u, 1, 12) != ~uint64_t{0}) {
    }
  uint64_t k = 2;
  for (; k < 1000000; ++k) {
    row[0] = row[1] = k;
    if (t._Insert(row) != 1) break;
  }
  EXPECT_TRUE(s.OpenOrCreate(IdOf(2), 8192).IsNull());
  EXPECT_TRUE(s.OpenOrCreate(IdOf(3), 0).IsNull());
  BaseBTree other;
  other._steal(s.NewBtree(8, 16), 8, 16);
  row[0] = row[1] = 7;
  EXPECT_EQ(other._Insert(row), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_LT(k, 1000000u);
  EXPECT_EQ(t.Count(), k - 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(t.Check(), 1);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(filler.Drop(), 0);
  row[0] = row[1] = k;
  EXPECT_EQ(t._Insert(row), 1);
  EXPECT_FALSE(s.OpenOrCreate(IdOf(2), 8192).IsNull());
  ASSERT_EQ(s.Commit(0).status, 1u);
}

TEST_F(StoreTest, ReadTransactionsRunTogether) {
  Store s = OpenStore();
  DataSpace ds = s.OpenOrCreate(IdOf(1), 4096);
  ds.SetSize(1);
  std::atomic<int> inside{0}, peak{0};
  auto reader = [&] {
    Transaction t(s, ReadMode);
    int now = ++inside;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    for (int i = 0; i < 50 && peak.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ds.GetW(0), nullptr);
    --inside;
  };
  std::thread a(reader), b(reader);
  a.join();
  b.join();
  EXPECT_EQ(peak.load(), 2);
  EXPECT_NE(ds.GetW(0), nullptr);
}

// A writer without a transaction beside threads that keep entering read
// transactions: each write either happens whole or is refused before it
// touches anything; the process never stops on a page it could not write.
TEST_F(StoreTest, WritersWithoutATransactionBesideReadersWriteWholeOrNothing) {
  Store s = OpenStore();
  BaseBTree t;
  t._steal(s.OpenBtree(8, 64, IdOf(20)), 8, 64);
  DataSpace log = s.OpenOrCreate(IdOf(21), 0);
  ASSERT_FALSE(log.IsNull());
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  auto reader = [&] {
    while (!stop.load()) {
      {
        Transaction tx(s, ReadMode);
        EXPECT_LE(t.Count(), 4000u);
        uint8_t key[64] = {};
        t._Locate(key);
        ++reads;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  };
  std::thread r1(reader), r2(reader);
  std::set<uint64_t> model;
  uint64_t appended = 0;
  for (uint64_t i = 0; i < 4000; ++i) {
    uint8_t row[64] = {};
    const uint64_t k = (i * 2654435761u) % 100003;
    for (int b = 0; b < 8; ++b) row[b] = static_cast<uint8_t>(k >> (56 - 8 * b));
    if (t._Insert(row) == 1) model.insert(k);
    if (i % 3 == 0 && !model.empty()) {
      const uint64_t gone = *model.begin();
      uint8_t key[8];
      for (int b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(gone >> (56 - 8 * b));
      if (t._Delete(key) == 1) model.erase(gone);
    }
    const uint64_t at = log.Append(700, 0, 0);
    if (at != ~uint64_t{0}) {
      EXPECT_EQ(at, appended);
      appended += 700;
      const std::string text(700, static_cast<char>('a' + i % 26));
      Blob b(text.c_str());
      if (log.CopyFrom(at, b) != 0) {
        // Refused whole: nothing of it was written, the bytes stay zero.
        const uint8_t* p = log.GetR(at);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 0);
      }
    }
  }
  stop.store(true);
  r1.join();
  r2.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(log.Size(), appended);
  // (A writer may have been refused every time: the tree then has no root.)
  if (!model.empty()) EXPECT_EQ(t.Check(), 1);
  EXPECT_EQ(t.Count(), model.size());
  for (uint64_t k : model) {
    uint8_t key[64] = {};
    for (int b = 0; b < 8; ++b) key[b] = static_cast<uint8_t>(k >> (56 - 8 * b));
    EXPECT_TRUE(t._Exists(key)) << k;
  }
}

TEST_F(StoreTest, BtreeSpacesAreFoundByUuid) {
  {
    Store s = OpenStore();
    BaseBTree t;
    t._steal(s.OpenBtree(8, 16, IdOf(3)), 8, 16);
    uint8_t row[16] = {0, 0, 0, 0, 0, 0, 0, 42, 'v'};
    ASSERT_EQ(t._Insert(row), 1);
    BaseBTree fresh;
    fresh._steal(s.NewBtree(16, 24), 16, 24);
    EXPECT_EQ(fresh.Nway(), 145);
    EXPECT_NE(fresh.GetInode(), t.GetInode());
    // A data space of that uuid does not exist: the uuid names a B-tree.
    EXPECT_TRUE(s.Open(IdOf(3)).IsNull());
    EXPECT_TRUE(s.OpenOrCreate(IdOf(3), 0).IsNull());
    s.Commit(0);
  }
  Store s = OpenStore();
  BaseBTree t;
  t._steal(s.OpenBtree(8, 16, IdOf(3)), 8, 16);
  EXPECT_EQ(t.Count(), 1u);
  uint8_t buf[16] = {0, 0, 0, 0, 0, 0, 0, 42};
  ASSERT_TRUE(t._Locate(buf));
  EXPECT_EQ(buf[8], 'v');
}

TEST_F(StoreTest, OpenWithInodeMakesOrFindsASmallSpace) {
  Store s = OpenStore();
  DataSpace ds;
  uint32_t inode = 0;
  ASSERT_EQ(s.OpenWithInode(ds, 100, IdOf(8), inode), 1);
  EXPECT_NE(inode, 0u);
  EXPECT_EQ(ds.Size(), 100u);
  EXPECT_EQ(*ds.GetR(99), 0);
  *ds.GetW(5) = 9;
  EXPECT_EQ(s.OpenWithInode(ds, 100, IdOf(8), inode), 0);  // already held
  DataSpace again;
  EXPECT_EQ(s.OpenWithInode(again, 100, IdOf(8), inode), 0);
  EXPECT_EQ(*again.GetR(5), 9);
  uint32_t none = 0;
  DataSpace other;
  EXPECT_EQ(s.OpenWithInode(other, 100, IdOf(8), none), 0);  // exists, not empty
  EXPECT_EQ(none, inode);
}

TEST_F(StoreTest, FailedCommitIsRepairedByTheJournal) {
  {
    Store s = OpenStore();
    DataSpace ds = s.OpenOrCreate(IdOf(1), 0);
    ASSERT_EQ(ds.Append(64 * 4096, 0, 0), 0u);
    for (uint64_t c = 0; c < 64; ++c) *ds.GetW(c * 4096) = 1;
    ASSERT_EQ(s.Commit(0).status, 1u);
    for (uint64_t c = 0; c < 64; ++c) *ds.GetW(c * 4096) = 2;
    BaseBTree t;
    t._steal(s.OpenBtree(8, 16, IdOf(2)), 8, 16);
    uint8_t row[16] = {};
    for (int k = 0; k < 3000; ++k) {
      row[6] = static_cast<uint8_t>(k >> 8);
      row[7] = static_cast<uint8_t>(k);
      ASSERT_EQ(t._Insert(row), 1);
    }
    ds.Close();
    t.Close();
    TestStore ts(s.media());
    s = Store();
    ts.CommitFailure();
    EXPECT_TRUE(ts.IsNull());
  }
  Store s = OpenStore();
  DataSpace ds = s.Open(IdOf(1));
  ASSERT_FALSE(ds.IsNull());
  for (uint64_t c = 0; c < 64; ++c) ASSERT_EQ(*ds.GetR(c * 4096), 2) << c;
  BaseBTree t;
  t._steal(s.OpenBtree(8, 16, IdOf(2)), 8, 16);
  EXPECT_EQ(t.Count(), 3000u);
  EXPECT_EQ(t.Check(), 1);
}

}  // namespace

namespace {

// A store whose root directory names other widths is refused, not followed.
TEST_F(StoreTest, DamagedRootDirectoryIsRefused) {
  {
    Store s = OpenStore();
    s.OpenOrCreate(IdOf(1), 4096);
    ASSERT_EQ(s.Commit(0).status, 1u);
  }
  {
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(48 + 24);  // root directory inode: key width
    const char kw[2] = {9, 0};
    f.write(kw, 2);
  }
  ::testing::internal::CaptureStderr();
  Store s;
  s.Configure("no-log");
  EXPECT_EQ(s.Init(path_.c_str(), 0, 0, 0), E_FAIL);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("root directory"), std::string::npos) << err;
  EXPECT_TRUE(s.IsNull());
}

}  // namespace
