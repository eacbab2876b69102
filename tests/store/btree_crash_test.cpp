// A child process grows and shrinks a B-tree in batches, committing after
// each one, and is killed at a random instant. The reopened store must pass
// the tree check and hold exactly the rows of the batch that its own batch
// row names: commits of a tree are all or nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "base/platform/process.h"
#include "support/store_fixture.h"
#include "tvr/store/btree.h"
#include "tvr/store/cursor.h"
#include "tvr/store/store.h"

using namespace tvr;
using namespace tvr::store;
using tvr::btree::BaseBTree;
using tvr::btree::Cursor;

namespace {

constexpr uint32_t kOpsPerBatch = 1500;

// Row: 8-byte big-endian key, 8 bytes of value. Key 0 holds the batch number.
std::string Row(uint64_t key, uint64_t value) {
  std::string r(16, '\0');
  for (int i = 0; i < 8; ++i) r[7 - i] = static_cast<char>(key >> (8 * i));
  std::memcpy(&r[8], &value, 8);
  return r;
}

// The deterministic work of batch b (1-based), applied to a tree or a model.
template <class Apply>
void Batch(uint32_t b, Apply&& apply) {
  std::mt19937 rng(b * 7919u);
  const bool shrink = (b / 6) % 2 == 1;  // alternate growing and shrinking runs
  for (uint32_t i = 0; i < kOpsPerBatch; ++i) {
    const uint64_t key = 1 + rng() % 20000;
    const bool del = (rng() % 100) < (shrink ? 80u : 25u);
    apply(key, del, (uint64_t{b} << 32) | i);
  }
  apply(0, false, b);  // the batch row
}

std::map<std::string, std::string> Model(uint32_t batches) {
  std::map<std::string, std::string> m;
  for (uint32_t b = 1; b <= batches; ++b)
    Batch(b, [&](uint64_t key, bool del, uint64_t value) {
      std::string r = Row(key, value);
      if (del)
        m.erase(r.substr(0, 8));
      else
        m[r.substr(0, 8)] = r;
    });
  return m;
}

class BTreeCrash : public tvr::testing::StoreDir {};

TEST_F(BTreeCrash, KilledWritersLeaveWholeCommits) {
  const uuid id = tvr::testing::IdOf(4242);
  std::mt19937 rng(5);
  uint32_t rounds_with_data = 0, max_batch = 0;
  for (int round = 0; round < 12; ++round) {
    int pid = platform::ForkProcess();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Store s;
      s.Configure("no-flush-buffer");
      if (s.Init(path_.c_str(), 0, 0, 0) != 0) platform::ExitNow(3);
      BaseBTree t;
      t._steal(s.OpenBtree(8, 16, id), 8, 16);
      uint8_t meta[16] = {};
      uint32_t b = t._Locate(meta) ? static_cast<uint32_t>(meta[8] | meta[9] << 8 | meta[10] << 16) : 0;
      for (;;) {
        ++b;
        Batch(b, [&](uint64_t key, bool del, uint64_t value) {
          std::string r = Row(key, value);
          if (del)
            t._Delete(r.data());
          else
            t._Replace(r.data());
        });
        s.Commit(0);
      }
    }
    platform::SleepUs(20000 + rng() % 150000);
    ASSERT_TRUE(platform::KillProcess(pid));
    int status = 0;
    bool killed = false;
    ASSERT_TRUE(platform::WaitProcess(pid, status, killed));
    ASSERT_TRUE(killed) << "child ended by itself with " << status;

    Store s;
    s.Configure("no-async-commit");
    ASSERT_EQ(s.Init(path_.c_str(), 0, 0, 0), 0);
    BaseBTree t;
    t._steal(s.OpenBtree(8, 16, id), 8, 16);
    uint8_t meta[16] = {};
    const uint32_t b = t._Locate(meta) ? static_cast<uint32_t>(meta[8] | meta[9] << 8 | meta[10] << 16) : 0;
    ASSERT_GE(b, max_batch) << "a committed batch was lost";
    max_batch = b;
    if (b == 0) continue;
    ++rounds_with_data;
    ASSERT_EQ(t.Check(), 1);
    const auto model = Model(b);
    ASSERT_EQ(t.Count(), model.size()) << "batch " << b;
    Cursor c = t.Iterator();
    auto it = model.begin();
    ASSERT_EQ(c.Min(), 1);
    do {
      ASSERT_NE(it, model.end());
      ASSERT_EQ(std::string(c.Data(), 16), it->second) << "batch " << b;
      ++it;
    } while (c.Next() == 1);
    ASSERT_EQ(it, model.end());
  }
  EXPECT_GT(rounds_with_data, 6u) << "last batch " << max_batch;
  RecordProperty("last_batch", static_cast<int>(max_batch));
}

}  // namespace
