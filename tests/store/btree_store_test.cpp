// B-trees in a persistent store against std::map: random inserts, replaces,
// updates and deletes in batches, each batch committed or rolled back, and
// the store closed and reopened along the way.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "store/media/media.h"
#include "support/store_fixture.h"
#include "tvr/store/btree.h"
#include "tvr/store/cursor.h"
#include "tvr/store/store.h"

using namespace tvr;
using namespace tvr::store;
using tvr::btree::BaseBTree;
using tvr::btree::Cursor;
using tvr::testing::IdOf;

namespace {

using Model = std::map<std::string, std::string>;

// The parameter is the base-2 logarithm of the chunk size a new store gets: 12 gives 4,096-byte
// chunks, 14 gives 16,384. Both tests run for 12, 13 and 14.
class BTreeStore : public tvr::testing::StoreDir, public ::testing::WithParamInterface<uint8_t> {
 protected:
  // The options are set before Init, which opens or creates the store. The check is an EXPECT
  // because ASSERT macros need a function that returns void.
  Store Open() {
    Store s;
    s.Configure("no-async-commit");
    s.Configure("no-flush-buffer");
    EXPECT_EQ(s.Init(path_.c_str(), 0, GetParam(), 0), 0);
    return s;
  }
  // Every call asks for the same id, so after a reopen the tree is bound to the rows stored
  // earlier.
  static void Bind(Store& s, BaseBTree& t) { t._steal(s.OpenBtree(8, 16, IdOf(77)), 8, 16); }

  // A failed ASSERT leaves only this helper, so callers must test HasFatalFailure themselves. Both
  // walks rely on std::string comparing bytes as unsigned, which gives the map the tree's order.
  static void ExpectSame(BaseBTree& t, const Model& model) {
    ASSERT_EQ(t.Check(), 1);
    ASSERT_EQ(t.Count(), model.size());
    Cursor c = t.Iterator();
    auto it = model.begin();
    // Min already makes a row current, so the row is read before Next is called. On an empty tree
    // the loop is skipped and it stays at begin, which then equals end.
    if (c.Min() == 1) {
      do {
        ASSERT_NE(it, model.end());
        ASSERT_EQ(std::string(c.Data(), 16), it->second);
        ++it;
      } while (c.Next() == 1);
    }
    ASSERT_EQ(it, model.end());
    auto rit = model.rbegin();
    if (c.Max() == 1) {
      do {
        ASSERT_NE(rit, model.rend());
        ASSERT_EQ(std::string(c.Data(), 16), rit->second);
        ++rit;
      } while (c.Previous() == 1);
    }
    ASSERT_EQ(rit, model.rend());
  }
};

std::string Key(uint32_t k) {
  std::string s(8, '\0');
  // The number is stored high byte first in bytes 4 to 7, so different numbers give different
  // keys. Byte 0 then overrides numeric order: key 1 starts with 1 and sorts after key 4, which
  // starts with 0.
  for (int i = 0; i < 4; ++i) s[7 - i] = static_cast<char>(k >> (8 * i));
  s[0] = static_cast<char>(k & 3);
  return s;
}

TEST_P(BTreeStore, RandomBatchesAcrossCommitsRollbacksAndReopen) {
  std::mt19937 rng(977 + GetParam());
  // model follows the live tree, while committed is what a rollback or an uncommitted close must
  // bring back.
  Model committed, model;
  Store s = Open();
  ASSERT_EQ(s.media()->m_log2_chunk, GetParam());
  BaseBTree t;
  Bind(s, t);
  ASSERT_TRUE(t.IsInit());
  const uint32_t batches = 40, per_batch = 6000;
  for (uint32_t b = 0; b < batches; ++b) {
    // Batches 0 to 13 are phase 0, 14 to 26 phase 1, and 27 to 39 phase 2.
    const uint32_t phase = b * 3 / batches;  // grow, churn, shrink
    for (uint32_t i = 0; i < per_batch; ++i) {
      const std::string key = Key(rng() % 30000);
      std::string row = key + std::string(8, '\0');
      for (int j = 8; j < 16; ++j) row[j] = static_cast<char>(rng());
      const bool present = model.count(key) != 0;
      const uint32_t dice = rng() % 100;
      // In phase 0 dice 0 to 14 delete, 15 to 19 update, 20 to 24 replace and the other 75 insert.
      const uint32_t del = phase == 0 ? 15 : phase == 1 ? 45 : 85;
      if (dice < del) {
        ASSERT_EQ(t._Delete(key.data()), present ? 1 : 0);
        model.erase(key);
      } else if (dice < del + 5) {
        ASSERT_EQ(t._Update(row.data()) != 0, present);
        if (present) model[key] = row;
      } else if (dice < del + 10) {
        ASSERT_EQ(t._Replace(row.data()), 1);
        model[key] = row;
      } else {
        ASSERT_EQ(t._Insert(row.data()), present ? 0 : 1);
        // Insert leaves a present row as it was, so the model keeps its old row too.
        if (!present) model[key] = row;
      }
    }
    ExpectSame(t, model);
    if (HasFatalFailure()) return;
    switch (rng() % 5) {
      case 0: {  // roll the batch back; a cursor placed before it goes invalid
        Cursor before = t.Iterator();
        before.Min();
        ASSERT_EQ(s.Rollback(), 0);
        model = committed;
        EXPECT_EQ(before.IsValid(), 0);
        EXPECT_EQ(before.Next(), 0);
        EXPECT_EQ(before.Data(), nullptr);
        break;
      }
      case 1:  // close without committing: the batch is lost
        // The tree lets go of the store first, and the old store is dropped before Open runs. A
        // plain s = Open() would open the path while the old store still held it.
        t.Close();
        s = Store();
        s = Open();
        Bind(s, t);
        model = committed;
        break;
      case 2:  // commit, close and reopen
        ASSERT_EQ(s.Commit(0).status, 1u);
        committed = model;
        t.Close();
        s = Store();
        s = Open();
        Bind(s, t);
        break;
      default:
        ASSERT_EQ(s.Commit(0).status, 1u);
        committed = model;
        break;
    }
    ExpectSame(t, model);
    if (HasFatalFailure()) return;
  }
  t.Close();
}

INSTANTIATE_TEST_SUITE_P(ChunkSizes, BTreeStore, ::testing::Values(12, 13, 14));

// A stored tree opened for other widths, as a damaged header or a caller's
// mistake would ask, is not opened; it opens again with its own widths.
TEST_P(BTreeStore, OpeningWithOtherWidthsIsRefused) {
  Store s = Open();
  BaseBTree t;
  Bind(s, t);
  ASSERT_EQ(t.Create(), 0);
  // The first 8 of these 16 bytes are the key, so the one row fits the widths Bind uses.
  ASSERT_EQ(t._Insert(std::string(16, 'a').data()), 1);
  ASSERT_EQ(s.Commit(0).status, 1u);
  t.Close();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s.OpenBtree(4, 16, IdOf(77)), nullptr);
  EXPECT_EQ(s.OpenBtree(8, 32, IdOf(77)), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(": refused"), std::string::npos);
  Bind(s, t);
  EXPECT_EQ(t.Count(), 1u);
}


}  // namespace
