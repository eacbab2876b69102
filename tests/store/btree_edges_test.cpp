// B-tree and cursor edge cases: capacities, codes, in-place root split,
// rotations before splits, cursor gaps and shared bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/store_mem_io.h"
#include "tvr/result.h"
#include "tvr/store/btree.h"
#include "tvr/store/cursor.h"

using tvr::btree::BaseBTree;
using tvr::btree::Cursor;
using tvr::btree::NodeCapacity;
using tvr::testing::MemChunkIo;

using tvr::E_FAIL;

namespace {

// 8-byte big-endian keys, so memcmp order is numeric order.
std::vector<uint8_t> Row(uint64_t k, uint16_t rw, uint8_t fill = 0) {
  std::vector<uint8_t> r(rw, fill);
  // Byte 7 - i takes bits 8*i and up, so the lowest byte lands last: k = 0x0102 gives r[6] = 1 and
  // r[7] = 2. The row must be at least 8 bytes wide; a width of exactly 8 makes a bare key for
  // Seek and _Locate.
  for (int i = 0; i < 8; ++i) r[7 - i] = static_cast<uint8_t>(k >> (8 * i));
  return r;
}
uint64_t KeyAt(const char* p) {
  uint64_t k = 0;
  // The cast to uint8_t keeps key bytes of 0x80 and above from being sign-extended into the higher
  // bits where char is signed.
  for (int i = 0; i < 8; ++i) k = (k << 8) | static_cast<uint8_t>(p[i]);
  return k;
}

// One tree over an in-memory chunk store. io is declared before t, so it is built first and
// destroyed last, and the tree handle never outlives the store it points into.
struct Fixture {
  explicit Fixture(uint16_t rw = 16, uint8_t log2 = 12) : io(log2), row_width(rw) {
    t._steal(io.NewTree(), 8, rw);
  }
  // A failed ASSERT here returns from Insert only; the calling test goes on, so later checks may
  // report follow-on failures.
  void Insert(uint64_t k) { ASSERT_EQ(t._Insert(Row(k, row_width).data()), 1); }
  MemChunkIo io;
  uint16_t row_width;
  BaseBTree t;
};

// The expected values fit a node of 16 header bytes, nway + 1 child handles of 4 bytes and nway
// rows. For 4096 and 16: 203 rows take 16 + 816 + 3248 = 4080 bytes, while 204 would take 4100.
TEST(BTreeEdges, CapacitiesAtFourKiB) {
  EXPECT_EQ(NodeCapacity(4096, 24), 145);
  EXPECT_EQ(NodeCapacity(4096, 16), 203);
  EXPECT_EQ(NodeCapacity(4096, 8), 339);
  EXPECT_EQ(NodeCapacity(8192, 16), 408);
  EXPECT_EQ(NodeCapacity(16384, 16), 818);
  // One row of 4000 bytes would fit the chunk (16 + 8 + 4000), yet the capacity is 0: a fan-out
  // that small counts as unusable.
  EXPECT_EQ(NodeCapacity(4096, 4000), 0);
  // More rows than a node's u16 count holds: unusable, not a stop.
  EXPECT_EQ(NodeCapacity(1u << 20, 8), 0);
}

TEST(BTreeEdges, FreshTreeIsEmptyAndNotValidUntilFirstInsert) {
  MemChunkIo io(12);
  BaseBTree t;
  t._steal(io.NewTree(), 16, 24);
  EXPECT_EQ(t.Nway(), 145);
  EXPECT_TRUE(t.IsInit());
  EXPECT_EQ(t.Count(), 0u);
  // IsValid tells whether the tree has a root, not whether it has rows. It is E_FAIL here before
  // the first insert, but 0 in the shrink test below, where every row was deleted and an empty
  // root leaf remains.
  EXPECT_EQ(t.IsValid(), E_FAIL);
  EXPECT_EQ(t.Check(), 0);
  Cursor c = t.Iterator();
  EXPECT_EQ(c.Min(), 0);
  EXPECT_EQ(c.Max(), 0);
  uint8_t key[16] = {};
  EXPECT_EQ(c.Seek(key, 16), 0);
  EXPECT_EQ(c.IsValid(), 0);
  std::vector<uint8_t> row(24, 1);
  EXPECT_EQ(t._Insert(row.data()), 1);
  EXPECT_EQ(t.IsValid(), 0);
  EXPECT_EQ(t.Check(), 1);
}

TEST(BTreeEdges, UnusableWidthRefusesRows) {
  MemChunkIo io(12);
  BaseBTree t;
  t._steal(io.NewTree(), 8, 3000);
  EXPECT_FALSE(t.IsInit());
  EXPECT_EQ(t.Create(), E_FAIL);
  std::vector<uint8_t> row(3000, 0);
  EXPECT_EQ(t._Insert(row.data()), 0);
  EXPECT_EQ(t._Replace(row.data()), 0);
}

TEST(BTreeEdges, EmptyHandleGivesNeutralResults) {
  BaseBTree t;
  uint8_t row[16] = {};
  EXPECT_EQ(t._Insert(row), 0);
  EXPECT_EQ(t._Delete(row), 0);
  EXPECT_FALSE(t._Exists(row));
  EXPECT_EQ(t.Count(), 0u);
  EXPECT_EQ(t.Check(), 0);
  Cursor c;
  // A cursor bound to no tree answers E_FAIL to Min, whereas a cursor on a tree without rows
  // answers 0.
  EXPECT_EQ(c.Min(), E_FAIL);
  EXPECT_EQ(c.Next(), 0);
  EXPECT_EQ(c.Data(), nullptr);
}

TEST(BTreeEdges, InsertReplaceUpdateCodes) {
  Fixture f;
  auto r = Row(7, 16, 1);
  EXPECT_EQ(f.t._Insert(r.data()), 1);
  EXPECT_EQ(f.t._Insert(Row(7, 16, 2).data()), 0);
  std::vector<uint8_t> buf = Row(7, 16);
  // This form of _Locate works in place: the key is read from the front of the buffer and the
  // whole stored row is written over it, so the buffer must be a full row wide.
  ASSERT_TRUE(f.t._Locate(buf.data()));
  EXPECT_EQ(buf, r);  // the stored row is unchanged by the refused insert
  EXPECT_EQ(f.t._Replace(Row(7, 16, 3).data()), 1);
  EXPECT_EQ(f.t.Count(), 1u);
  // _Update never adds a row: an absent key gives 0 and the count stays. _Replace, by contrast,
  // stores the row whether or not the key was there.
  EXPECT_EQ(f.t._Update(Row(8, 16).data()), 0);
  EXPECT_EQ(f.t.Count(), 1u);
  EXPECT_EQ(f.t._Update(Row(7, 16, 4).data()), 1);
  EXPECT_EQ(f.t._Insert(nullptr), 0);
}

TEST(BTreeEdges, UpdateTellsLeafFromSeparator) {
  Fixture f;
  for (uint64_t k = 1; k <= 204; ++k) f.Insert(k);  // nway 203: one root split
  ASSERT_EQ(f.t.Check(), 1);
  // The root is inner now; its single row is the old middle row.
  const uint8_t* root = f.io.Read(f.t.Root());
  // Byte 8 of a node is its leaf flag, 0 for an inner node; the first two bytes hold its row
  // count.
  ASSERT_EQ(root[8], 0);
  uint16_t n;
  std::memcpy(&n, root, 2);
  ASSERT_EQ(n, 1);
  // Rows start after the 16-byte header and all 204 child handle slots, used or not: 16 + 4 * 204
  // = 20 + 4 * 203. The offset therefore depends on nway and not on the row count n.
  const uint64_t sep = KeyAt(reinterpret_cast<const char*>(root + 20 + 4 * 203));
  EXPECT_EQ(f.t._Update(Row(sep, 16, 9).data()), 2);
  // The root holds a single row, so any key other than sep is in a leaf, and _Update answers 1
  // instead of 2.
  EXPECT_EQ(f.t._Update(Row(sep == 1 ? 2 : 1, 16, 9).data()), 1);
}

TEST(BTreeEdges, RootSplitsInPlaceAndTreeShrinksBack) {
  Fixture f;
  f.Insert(1);
  // The root handle is taken while the root is still a leaf. It must stay the same through splits
  // and merges, so a growing root has to move its rows into new nodes and keep its own chunk.
  const uint32_t root = f.t.Root();
  for (uint64_t k = 2; k <= 10000; ++k) f.Insert(k);
  EXPECT_EQ(f.t.Root(), root);
  EXPECT_EQ(f.t.Check(), 1);
  EXPECT_EQ(f.t.Count(), 10000u);
  EXPECT_EQ(f.t.Size(), 10000u * 16);
  for (uint64_t k = 10000; k >= 1; --k) ASSERT_EQ(f.t._Delete(Row(k, 16).data()), 1);
  EXPECT_EQ(f.t.Root(), root);
  EXPECT_EQ(f.t.IsValid(), 0);
  // Deleting rows one by one stops at one empty root leaf, which still occupies a chunk of 4096
  // bytes. RemoveAll goes further and gives that chunk back too.
  EXPECT_EQ(f.t.AllocationSize(), 4096u);
  EXPECT_EQ(f.io.Allocated(), 1u);
}

TEST(BTreeEdges, DescendingAndRandomOrdersPassCheck) {
  Fixture f;
  for (uint64_t k = 10000; k >= 1; --k) f.Insert(k);
  EXPECT_EQ(f.t.Check(), 1);
  EXPECT_EQ(f.t.Count(), 10000u);
  Fixture g;
  // The xorshift state must not be zero, because the three shift steps would then yield zero
  // forever.
  uint64_t x = 88172645463325252ull;
  uint32_t distinct = 0;
  for (int i = 0; i < 10000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // _Insert returns 1 for a new key and 0 for a duplicate, so the sum of the codes is the number
    // of distinct keys.
    distinct += g.t._Insert(Row(x % 20000, 16).data());
  }
  EXPECT_EQ(g.t.Check(), 1);
  EXPECT_EQ(g.t.Count(), distinct);
}

TEST(BTreeEdges, FullNodeRotatesIntoLeftSiblingBeforeSplitting) {
  Fixture f(500);  // nway 8
  ASSERT_EQ(f.t.Nway(), 8);
  for (uint64_t k = 10; k <= 90; k += 10) f.Insert(k);  // root split: 4 | 40 | 4 rows
  const uint32_t chunks = f.io.Allocated();
  // The first split leaves three chunks: the root, which stays in place, and two leaves.
  ASSERT_EQ(chunks, 3u);
  // Fill the right leaf to 8 rows: its left sibling has 4 free slots.
  for (uint64_t k = 91; k <= 94; ++k) f.Insert(k);
  EXPECT_EQ(f.io.Allocated(), chunks);  // rotated, not split
  EXPECT_EQ(f.t.Check(), 1);
  Cursor c = f.t.Iterator();
  ASSERT_EQ(c.Min(), 1);
  std::vector<uint64_t> keys{KeyAt(c.Data())};
  while (c.Next() == 1) keys.push_back(KeyAt(c.Data()));
  EXPECT_EQ(keys, (std::vector<uint64_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 91, 92, 93, 94}));
}

TEST(BTreeEdges, RemoveAllReturnsEveryNode) {
  Fixture f;
  for (uint64_t k = 1; k <= 5000; ++k) f.Insert(k);
  f.t.RemoveAll();
  EXPECT_EQ(f.io.Allocated(), 0u);
  EXPECT_EQ(f.t.AllocationSize(), 0u);
  EXPECT_EQ(f.t.Size(), 0u);
  EXPECT_EQ(f.t.Count(), 0u);
  EXPECT_NE(f.t.IsValid(), 0);
  // RemoveAll frees the root as well, so this insert has to create a new one before it can store
  // the row.
  f.Insert(3);
  EXPECT_EQ(f.t.Count(), 1u);
  EXPECT_EQ(f.t.Check(), 1);
  // Frees that fail leave their chunks in the allocation.
  for (uint64_t k = 4; k <= 3000; ++k) f.Insert(k);
  f.io.refuse_free = true;
  // The count is read before RemoveAll, since it is what the allocation must still show when every
  // free is refused.
  const uint32_t held = f.io.Allocated();
  ASSERT_GT(held, 1u);
  f.t.RemoveAll();
  EXPECT_EQ(f.io.Allocated(), held);
  EXPECT_EQ(f.t.AllocationSize(), uint64_t{held} * 4096);
}

TEST(BTreeEdges, WritesFailCleanlyWhenNothingIsWritable) {
  Fixture f;
  f.Insert(1);
  f.io.read_only = true;
  // The code is 0, the same as for a duplicate key, so a caller can't tell the two apart from the
  // result alone.
  EXPECT_EQ(f.t._Insert(Row(2, 16).data()), 0);
  EXPECT_EQ(f.t._Delete(Row(1, 16).data()), 0);
  f.io.read_only = false;
  EXPECT_EQ(f.t.Count(), 1u);
}

// A store that cannot give a node refuses the row before anything changes:
// the tree stays whole and takes rows again once room is back.
TEST(BTreeEdges, FullStoreRefusesRowsAndKeepsTheTree) {
  // With 2 chunks the root leaf can't split, as the first split needs 3 in total. The larger
  // limits let the store run out at different points of a growing tree.
  for (uint32_t max_chunks : {2u, 3u, 9u, 40u, 97u}) {
    MemChunkIo io(12, true, max_chunks);
    BaseBTree t;
    t._steal(io.NewTree(), 8, 500);  // 8 rows a node: deep trees, many splits
    std::mt19937 rng(max_chunks);
    std::map<uint64_t, bool> model;
    for (;;) {
      uint64_t k = rng() % 100000;
      // Keys already stored must be skipped: _Insert returns 0 for a duplicate too, and the loop
      // would take that for a full store and end early.
      if (model.count(k)) continue;
      if (t._Insert(Row(k, 500).data()) != 1) break;
      model[k] = true;
    }
    EXPECT_EQ(t.Count(), model.size()) << max_chunks;
    // The random keys end at 99999, so 100001 is absent and _Replace would have to add a row, for
    // which there is no room.
    EXPECT_EQ(t._Replace(Row(100001, 500).data()), 0);
    // Check returns 0 for a tree that never took a row, so it can only be expected to pass when
    // the model has rows.
    if (!model.empty()) {
      ::testing::internal::CaptureStdout();
      EXPECT_EQ(t.Check(), 1);
      ::testing::internal::GetCapturedStdout();
    }
    Cursor c = t.Iterator();
    auto it = model.begin();
    // The loop ends at the end of the model even if the cursor has more rows; surplus rows are
    // caught by the Count comparison above, missing ones by the check after the loop.
    for (int r = c.Min(); r == 1 && it != model.end(); r = c.Next(), ++it) EXPECT_EQ(KeyAt(c.Data()), it->first);
    EXPECT_EQ(it, model.end());
    // Rows leave and come back; an update needs no room.
    size_t half = model.size() / 2;
    for (size_t i = 0; i < half; ++i) {
      EXPECT_EQ(t._Delete(Row(model.begin()->first, 500).data()), 1);
      model.erase(model.begin());
    }
    if (!model.empty()) EXPECT_EQ(t._Update(Row(model.begin()->first, 500).data()), 1);
    if (half > 2) EXPECT_EQ(t._Insert(Row(100002, 500).data()), 1);
  }
}

// A tree stored with other widths is refused (the handle stays empty, with a
// message), whether the widths are the caller's mistake or a damaged header;
// the tree and its other handles are untouched.
TEST(BTreeEdges, BindingWithOtherWidthsIsRefused) {
  MemChunkIo io(12);
  tvr::store::DataSpaceDescriptor* d = io.NewTree();
  BaseBTree t;
  t._steal(d, 8, 16);
  ASSERT_TRUE(t.IsInit());
  ASSERT_EQ(t._Insert(Row(7, 16).data()), 1);
  // The pairs differ from the stored 8/16 in the key width only, in the row width only, with a key
  // as wide as the row, and with a row no wider than the key.
  const struct {
    uint16_t kw, rw;
  } other[] = {{4, 16}, {8, 24}, {16, 16}, {8, 8}};
  for (const auto& o : other) {
    BaseBTree u;
    ::testing::internal::CaptureStderr();
    u._bind(d, o.kw, o.rw);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(u.IsNull()) << o.kw << "/" << o.rw;
    EXPECT_FALSE(u.IsInit());
    EXPECT_EQ(u._Insert(Row(9, 16).data()), 0);
    EXPECT_NE(err.find("holds rows of 16 bytes with keys of 8"), std::string::npos) << err;
  }
  EXPECT_EQ(t.KeyWidth(), 8u);
  EXPECT_EQ(t.RowWidth(), 16u);
  EXPECT_EQ(t.Count(), 1u);
  EXPECT_TRUE(t._Exists(Row(7, 16).data()));
}

TEST(BTreeEdges, RebindToTheSameDescriptorKeepsIt) {
  MemChunkIo io(12);
  BaseBTree t;
  t._steal(io.NewTree(), 8, 16);
  ASSERT_EQ(t.descriptor()->m_cRef.load(), 1u);
  // The handle holds the only reference. Releasing the old descriptor before taking the new one
  // would drop the count to 0 while the same descriptor is still needed.
  t._bind(t.descriptor(), 8, 16);  // must not release it first
  EXPECT_EQ(t.descriptor()->m_cRef.load(), 1u);
  EXPECT_TRUE(t.IsInit());
}

// A damaged tree is reported by Check, never followed out of bounds.
TEST(BTreeEdges, CheckReportsDamageInsteadOfStopping) {
  struct Damage {
    const char* what;
    void (*apply)(uint8_t* root_child_page, uint8_t* root_page);
    const char* message;
    bool fails = true;  // an empty node is only a warning
  } damages[] = {
      {"leaf flag", [](uint8_t* c, uint8_t*) { c[8] = 1; }, "[E] BT-LEAF"},
      {"child handle", [](uint8_t*, uint8_t* r) { std::memset(r + 16 + 4, 0xFF, 4); }, "contains error"},
      {"row count", [](uint8_t* c, uint8_t*) { c[0] = 0xFF, c[1] = 0x7F; }, "contains error"},
      {"empty child", [](uint8_t* c, uint8_t*) { c[0] = 0, c[1] = 0; }, "[W] BT-DRP", false},
  };
  for (const Damage& d : damages) {
    Fixture f(800);  // nway 5: deep trees from few rows
    for (uint64_t k = 1; k <= 200; ++k) f.Insert(k);
    ASSERT_EQ(f.t.Check(), 1);
    uint8_t* root = f.io.Write(f.t.Root(), false);
    uint32_t child0;
    std::memcpy(&child0, root + 16, 4);
    d.apply(f.io.Write(child0, false), root);
    ::testing::internal::CaptureStdout();
    int rc = f.t.Check();
    std::string out = ::testing::internal::GetCapturedStdout();
    if (d.fails) {
      EXPECT_EQ(rc, 0) << d.what;
    }
    EXPECT_NE(out.find(d.message), std::string::npos) << d.what << ": " << out;
  }
}

// ---- cursors ---------------------------------------------------------------

// Rows 10, 20, 30 in a leaf root, and the same keys with the sought row as a
// separator of an inner node (wide rows, nway 5).
class CursorGaps : public ::testing::TestWithParam<uint16_t> {};

// Seek leaves the cursor in the gap before the row it finds. That row can be read at once, the
// first Next returns it again, and the first Previous returns the row before it.
TEST_P(CursorGaps, SeekThenNextAndPrevious) {
  Fixture f(GetParam());
  std::vector<uint64_t> keys{10, 20, 30};
  if (f.t.Nway() <= 8)
    for (uint64_t k = 1; k <= 9; ++k) keys.push_back(k), keys.push_back(20 + k), keys.push_back(30 + k);
  for (uint64_t k : keys) f.Insert(k);
  ASSERT_EQ(f.t.Check(), 1);
  Cursor c = f.t.Iterator();
  auto key = Row(20, 8);
  // Seek gives 0 for an exact hit and 1 when it stands on the next greater row. Past the last row
  // it gives 0 as well, so IsValid or Data must be asked to tell a hit from no row.
  ASSERT_EQ(c.Seek(key.data(), 8), 0);
  EXPECT_EQ(KeyAt(c.Data()), 20u);
  ASSERT_EQ(c.Next(), 1);
  EXPECT_EQ(KeyAt(c.Data()), 20u);
  std::vector<uint64_t> after;
  while (c.Next() == 1) after.push_back(KeyAt(c.Data()));
  std::vector<uint64_t> want;
  for (uint64_t k : keys)
    if (k > 20) want.push_back(k);
  // In the deep case the keys were appended in mixed order, while the cursor returns them sorted.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(after, want);
  EXPECT_EQ(c.IsValid(), 0);
  EXPECT_EQ(c.Next(), 0);
  // The first Previous after Seek gives the row before.
  ASSERT_EQ(c.Seek(key.data(), 8), 0);
  ASSERT_EQ(c.Previous(), 1);
  EXPECT_LT(KeyAt(c.Data()), 20u);
  // Seek(25) stands on the next greater row, Seek past the end on none.
  const bool deep = f.t.Nway() <= 8;
  // The deep tree also holds 21 to 29, so 25 is no gap there; 11 to 19 are absent, and 15 leads to
  // 20.
  auto gap = Row(deep ? 15 : 25, 8);
  ASSERT_EQ(c.Seek(gap.data(), 8), 1);
  EXPECT_EQ(KeyAt(c.Data()), deep ? 20u : 30u);
  auto k99 = Row(99, 8);
  EXPECT_EQ(c.Seek(k99.data(), 8), 0);
  EXPECT_EQ(c.IsValid(), 0);
  EXPECT_EQ(c.Data(), nullptr);
}

TEST_P(CursorGaps, SeekToEverySeparatorAndGap) {
  Fixture f(GetParam());
  for (uint64_t k = 2; k <= 400; k += 2) f.Insert(k);
  Cursor c = f.t.Iterator();
  for (uint64_t k = 1; k <= 401; ++k) {
    auto key = Row(k, 8);
    long rc = c.Seek(key.data(), 8);
    // Only even keys are stored. For k = 7, Seek gives 1 and stands on 8, two Next calls give 8
    // and 10, and after a new Seek Previous gives 6. For k = 401 there is no row left.
    const uint64_t want = k % 2 ? k + 1 : k;
    if (want > 400) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(c.IsValid(), 0);
      continue;
    }
    ASSERT_EQ(rc, k % 2 ? 1 : 0) << k;
    ASSERT_EQ(KeyAt(c.Data()), want);
    ASSERT_EQ(c.Next(), 1);
    ASSERT_EQ(KeyAt(c.Data()), want);
    if (want < 400) {
      ASSERT_EQ(c.Next(), 1);
      ASSERT_EQ(KeyAt(c.Data()), want + 2) << k;
    }
    // The Next calls have moved the cursor, so it must be placed again before Previous is tried
    // from the same gap.
    ASSERT_EQ(c.Seek(key.data(), 8), k % 2 ? 1 : 0);
    if (want > 2) {
      ASSERT_EQ(c.Previous(), 1);
      ASSERT_EQ(KeyAt(c.Data()), want - 2) << k;
    } else {
      ASSERT_EQ(c.Previous(), 0);
    }
  }
}

TEST_P(CursorGaps, DirectionChangesReturnTheCurrentRowAgain) {
  Fixture f(GetParam());
  for (uint64_t k = 1; k <= 300; ++k) f.Insert(k);
  Cursor c = f.t.Iterator();
  ASSERT_EQ(c.Min(), 1);
  EXPECT_EQ(KeyAt(c.Data()), 1u);
  // Min makes row 1 current with the gap after it, so Next crosses row 2. Previous then crosses
  // row 2 backwards and returns it again, and only the following Previous reaches row 1.
  ASSERT_EQ(c.Next(), 1);
  EXPECT_EQ(KeyAt(c.Data()), 2u);
  ASSERT_EQ(c.Previous(), 1);
  EXPECT_EQ(KeyAt(c.Data()), 2u);
  ASSERT_EQ(c.Previous(), 1);
  EXPECT_EQ(KeyAt(c.Data()), 1u);
  EXPECT_EQ(c.Previous(), 0);
  // A zig-zag across the whole tree: forward k steps, back k-1.
  ASSERT_EQ(c.Min(), 1);
  uint64_t cur = 1;
  // A round makes up to five Next and two Previous calls. After a turn the first call repeats the
  // current row, so cur ends at 5, then 8, then 11, gaining 3 a round, and touches row 300 in the
  // last round.
  for (int step = 0; step < 100; ++step) {
    for (int i = 0; i < 5 && cur < 300; ++i) {
      ASSERT_EQ(c.Next(), 1);
      uint64_t got = KeyAt(c.Data());
      ASSERT_TRUE(got == cur || got == cur + 1) << got << " after " << cur;
      cur = got;
    }
    for (int i = 0; i < 2 && cur > 1; ++i) {
      ASSERT_EQ(c.Previous(), 1);
      uint64_t got = KeyAt(c.Data());
      ASSERT_TRUE(got == cur || got == cur - 1);
      cur = got;
    }
  }
  // Max then Previous visits everything backwards.
  ASSERT_EQ(c.Max(), 1);
  // The count starts at 1 because Max itself already gave row 300.
  uint32_t seen = 1;
  uint64_t last = KeyAt(c.Data());
  EXPECT_EQ(last, 300u);
  while (c.Previous() == 1) {
    uint64_t k = KeyAt(c.Data());
    ASSERT_LT(k, last);
    last = k;
    ++seen;
  }
  EXPECT_EQ(seen, 300u);
}

// Width 16 gives nway 203, so the 200 rows of the separator test stay in a root leaf; width 800
// gives nway 5 and several levels.
INSTANTIATE_TEST_SUITE_P(LeafRootAndDeepTrees, CursorGaps, ::testing::Values(16, 800));

TEST(Cursor, CopiesShareThePosition) {
  Fixture f;
  for (uint64_t k = 1; k <= 10; ++k) f.Insert(k);
  Cursor a = f.t.Iterator();
  ASSERT_EQ(a.Min(), 1);
  Cursor b = a;
  ASSERT_EQ(b.Next(), 1);
  // The copy has no position of its own: b.Next moved a as well. Moving b hands the shared
  // position on and leaves b without one.
  EXPECT_EQ(KeyAt(a.Data()), 2u);
  Cursor moved = std::move(b);
  ASSERT_EQ(moved.Next(), 1);
  EXPECT_EQ(KeyAt(a.Data()), 3u);
  EXPECT_EQ(b.Data(), nullptr);
}

TEST(Cursor, AnyWriteInvalidatesTheCursor) {
  Fixture f;
  for (uint64_t k = 1; k <= 10; ++k) f.Insert(k);
  Cursor c;
  // This form of _Locate places a cursor and returns 0 when the key is found, unlike the buffer
  // form, which returns true. It needs the 8 key bytes only.
  ASSERT_EQ(f.t._Locate(Row(5, 8).data(), c), 0);
  EXPECT_EQ(KeyAt(c.Data()), 5u);
  f.Insert(11);
  EXPECT_EQ(c.IsValid(), 0);
  EXPECT_EQ(c.Data(), nullptr);
  EXPECT_EQ(c.Next(), 0);
  ASSERT_EQ(c.Min(), 1);  // placing it again works
  EXPECT_EQ(KeyAt(c.Data()), 1u);
}

TEST(Cursor, LocateOnInvalidTreeOrNullKey) {
  MemChunkIo io(12);
  BaseBTree t;
  t._steal(io.NewTree(), 8, 16);
  Cursor c;
  auto key = Row(1, 8);
  // Code 2 means that no search took place, either because the tree has no root yet or because the
  // key is null.
  EXPECT_EQ(t._Locate(key.data(), c), 2);
  std::vector<uint8_t> row = Row(1, 16);
  t._Insert(row.data());
  EXPECT_EQ(t._Locate(nullptr, c), 2);
  EXPECT_EQ(t._Locate(key.data(), c), 0);
}

}  // namespace

namespace {

// A node read from a file is checked before use: whatever its damage, the
// lookups, writes and walks that reach it fail cleanly.
TEST(BTreeEdges, DamagedNodesFailTheOperationsThatReachThem) {
  // Each kind damages the root or its first leaf, both on the way to the smallest keys. The
  // operations below use keys 0 and 1, so they are bound to meet the damage.
  enum Damage { HugeNway, ZeroNway, OtherRowWidth, LeafFlag, ChildBeyondStore, ChildZero, FullLeaf };
  for (Damage dmg : {HugeNway, ZeroNway, OtherRowWidth, LeafFlag, ChildBeyondStore, ChildZero, FullLeaf}) {
    Fixture f;
    for (uint64_t k = 1; k <= 600; ++k) f.Insert(k);
    uint8_t* root = f.io.Write(f.t.Root(), false);
    ASSERT_EQ(root[8], 0) << "the root must be an inner node";
    uint32_t first_child;
    std::memcpy(&first_child, root + 16, 4);
    uint8_t* leaf = f.io.Write(first_child, false);
    const uint16_t huge = 60000, zero = 0, width = 17;
    const uint32_t beyond = 0xFFFFFF, none = 0;
    // The header fields used here are the row count at offset 0, nway at 2, the row width at 4 and
    // the leaf flag at 8, with child handles from 16. An nway of 60000 would put the rows at 20 +
    // 4 * 60000 = 240020, far outside the 4096-byte chunk.
    switch (dmg) {
      case HugeNway: std::memcpy(root + 2, &huge, 2); break;
      case ZeroNway: std::memcpy(leaf + 2, &zero, 2); break;
      case OtherRowWidth: std::memcpy(leaf + 4, &width, 2); break;
      case LeafFlag: leaf[8] = 7; break;
      case ChildBeyondStore: std::memcpy(root + 16, &beyond, 4); break;
      case ChildZero: std::memcpy(root + 16, &none, 4); break;
      // No node at rest holds nway rows: an insertion into it would stop
      // the process.
      case FullLeaf: std::memcpy(leaf, leaf + 2, 2); break;
    }
    const auto key = Row(1, 16);
    EXPECT_FALSE(f.t._Exists(key.data())) << dmg;
    testing::internal::CaptureStderr();
    // Key 0 is not in the tree, so a result of 0 can't come from a duplicate.
    const int inserted = f.t._Insert(Row(0, 16).data());
    const int deleted = f.t._Delete(key.data());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(inserted, 0) << dmg;
    EXPECT_EQ(deleted, 0) << dmg;
    EXPECT_NE(err.find("is damaged"), std::string::npos) << dmg;
    // The count is still 600 although part of the tree can't be reached, so it does not come from
    // a walk over the nodes.
    EXPECT_EQ(f.t.Count(), 600u) << dmg;
    Cursor c = f.t.Iterator();
    uint32_t steps = 0;
    if (c.Min() == 1)
      while (c.Next() == 1 && steps < 10000) ++steps;
    // Min gives the first row, so a walk over 600 rows takes 599 steps; more would mean rows seen
    // twice. The cap of 10000 ends a walk that goes in circles.
    EXPECT_LT(steps, 600u) << dmg;
    uint8_t probe[16] = {};
    // The result is not compared, as it may differ with the damage; the call only has to return.
    c.Seek(probe, 8);
    testing::internal::CaptureStdout();
    const int checked = f.t.Check();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(checked, 0) << dmg;
  }
}

}  // namespace
