// The B-tree against std::map on random operations, at several chunk sizes
// and fan-outs (odd and even), with copy-on-write pages that poison stale
// pointers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/store_mem_io.h"
#include "tvr/store/btree.h"
#include "tvr/store/cursor.h"

using tvr::btree::BaseBTree;
using tvr::btree::Cursor;
using tvr::testing::MemChunkIo;

namespace {

struct Config {
  uint8_t log2_chunk;
  uint16_t key_width;
  uint16_t row_width;
  uint32_t key_range;
  uint32_t ops;
};

std::string KeyOf(uint32_t k, uint16_t kw) {
  std::string s(kw, '\0');
  for (int i = 0; i < 4 && i < kw; ++i) s[kw - 1 - i] = static_cast<char>(k >> (8 * i));
  if (kw > 4) s[0] = static_cast<char>(k % 7);  // keys differ beyond the low bytes too
  return s;
}

std::string RowOf(const std::string& key, uint16_t rw, uint32_t salt) {
  std::string r = key;
  r.resize(rw);
  for (size_t i = key.size(); i < rw; ++i) r[i] = static_cast<char>(salt * 31 + i);
  return r;
}

void ExpectSame(BaseBTree& t, const std::map<std::string, std::string>& model, uint16_t rw) {
  ASSERT_EQ(t.Check(), 1);
  ASSERT_EQ(t.Count(), model.size());
  ASSERT_EQ(t.Size(), uint64_t{model.size()} * rw);
  Cursor c = t.Iterator();
  auto it = model.begin();
  size_t seen = 0;
  if (c.Min() == 1) {
    do {
      ASSERT_NE(it, model.end());
      ASSERT_EQ(std::string(c.Data(), rw), it->second) << "forward row " << seen;
      ++it;
      ++seen;
    } while (c.Next() == 1);
  }
  // Min makes the first row current and leaves the gap after it, so the walk
  // shows the row Min gave, then the rows Next gives.
  ASSERT_EQ(seen, model.size());
  auto rit = model.rbegin();
  seen = 0;
  if (c.Max() == 1) {
    do {
      ASSERT_NE(rit, model.rend());
      ASSERT_EQ(std::string(c.Data(), rw), rit->second) << "backward row " << seen;
      ++rit;
      ++seen;
    } while (c.Previous() == 1);
  }
  ASSERT_EQ(seen, model.size());
}

void RunModel(const Config& cfg, uint32_t seed) {
  MemChunkIo io(cfg.log2_chunk);
  BaseBTree t;
  t._steal(io.NewTree(), cfg.key_width, cfg.row_width);
  ASSERT_TRUE(t.IsInit());
  std::map<std::string, std::string> model;
  std::mt19937 rng(seed);
  const uint32_t batch = cfg.ops / 20;
  for (uint32_t op = 0; op < cfg.ops; ++op) {
    // Phases: grow, churn, shrink, so that every rebalancing path runs.
    const uint32_t phase = (op * 3) / cfg.ops;
    const uint32_t dice = rng() % 100;
    const uint32_t k = rng() % cfg.key_range;
    const std::string key = KeyOf(k, cfg.key_width);
    const std::string row = RowOf(key, cfg.row_width, rng());
    const bool present = model.count(key) != 0;
    const uint32_t del_share = phase == 0 ? 20 : phase == 1 ? 50 : 85;
    if (dice < del_share) {
      ASSERT_EQ(t._Delete(key.data()), present ? 1 : 0);
      model.erase(key);
    } else if (dice < del_share + 5) {
      int rc = t._Update(row.data());
      if (present) {
        ASSERT_TRUE(rc == 1 || rc == 2);
        model[key] = row;
      } else {
        ASSERT_EQ(rc, 0);
      }
    } else if (dice < del_share + 10) {
      ASSERT_EQ(t._Replace(row.data()), 1);
      model[key] = row;
    } else if (dice < del_share + 13) {
      std::string buf = key;
      buf.resize(cfg.row_width);
      ASSERT_EQ(t._Locate(buf.data()), present);
      if (present) {
        ASSERT_EQ(buf, model[key]);
      }
      ASSERT_EQ(t._Exists(key.data()), present);
    } else {
      ASSERT_EQ(t._Insert(row.data()), present ? 0 : 1);
      if (!present) model[key] = row;
    }
    if ((op + 1) % batch == 0) {
      ExpectSame(t, model, cfg.row_width);
      if (::testing::Test::HasFatalFailure()) return;
      io.Commit();
    }
  }
  for (auto& kv : model) ASSERT_EQ(t._Delete(kv.first.data()), 1);
  ASSERT_EQ(t.Count(), 0u);
  ASSERT_EQ(t.IsValid(), 0);
  ASSERT_EQ(t.AllocationSize(), uint64_t{1} << cfg.log2_chunk);  // the empty root leaf
  ASSERT_EQ(io.Allocated(), 1u);
  t.RemoveAll();
  ASSERT_EQ(io.Allocated(), 0u);
  ASSERT_EQ(t.AllocationSize(), 0u);
}

class BTreeModel : public ::testing::TestWithParam<Config> {};

TEST_P(BTreeModel, RandomOperationsMatchStdMap) {
  const Config& cfg = GetParam();
  const uint16_t nway = tvr::btree::NodeCapacity(1u << cfg.log2_chunk, cfg.row_width);
  SCOPED_TRACE("nway " + std::to_string(nway));
  RunModel(cfg, 12345 + cfg.row_width + cfg.log2_chunk);
}

INSTANTIATE_TEST_SUITE_P(
    ChunkSizesAndFanOuts, BTreeModel,
    ::testing::Values(
        // Wide rows give tiny fan-outs and deep trees: nway 8 and 6 are even,
        // 5 and 7 odd.
        Config{12, 8, 500, 3000, 60000}, Config{12, 8, 660, 3000, 60000},
        Config{12, 8, 800, 2000, 40000}, Config{12, 8, 580, 2000, 40000},
        // The store's own shapes: 4 KiB gives 145/203/339, 8 and 16 KiB even
        // fan-outs (408, 818 for 16-byte rows; 584 for 24-byte rows).
        Config{12, 16, 24, 40000, 200000}, Config{12, 8, 16, 40000, 200000},
        Config{12, 8, 8, 40000, 150000}, Config{13, 8, 16, 60000, 200000},
        Config{14, 8, 16, 60000, 200000}, Config{14, 16, 24, 60000, 150000}));

}  // namespace
