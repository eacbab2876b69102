// AM-tree layout: chunk geometry, the values a new matrix is created with
// (both instances), reopening, page allocation, freeing and reuse.
#include <gtest/gtest.h>

#include <cstring>

#include "core/adjacencyMatrix/amtree/amtree.h"
#include "store/space/inode.h"
#include "support/amtree_check.h"
#include "support/store_fixture.h"

using namespace tvr;
using namespace tvr::amtree;

namespace {

uint64_t U64(const store::DataSpace& ds, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, ds.GetR(at), 8);
  return v;
}
uint32_t U32(const store::DataSpace& ds, uint64_t at) {
  uint32_t v;
  std::memcpy(&v, ds.GetR(at), 4);
  return v;
}

TEST(AMtreeGeometry, ChunkTables) {
  struct Row {
    uint64_t s;
    uint8_t log2;
    uint64_t leaf, leaves, node_area, nodes;
  };
  const Row rows[] = {
      {4096, 12, 536, 3, 1680, 50},
      {65536, 16, 536, 61, 32768, 682},
      {4096, 12, 24, 83, 2064, 42},
      {65536, 16, 24, 1363, 32784, 682},
  };
  for (const Row& r : rows) {
    const ChunkGeometry g = ChunkGeometry::For(r.s, r.log2, r.leaf);
    EXPECT_EQ(g.leaves_per_chunk, r.leaves) << r.s << "/" << r.leaf;
    EXPECT_EQ(g.node_area, r.node_area) << r.s << "/" << r.leaf;
    EXPECT_EQ(g.nodes_per_chunk, r.nodes) << r.s << "/" << r.leaf;
  }
  // Page slots: chunk 0's leaves start after the head, other chunks' at 0;
  // offsets stay exact past 4 GiB.
  const ChunkGeometry g = ChunkGeometry::For(4096, 12, 536);
  EXPECT_TRUE(g.IsLeaf(72));
  EXPECT_TRUE(g.IsLeaf(608));
  EXPECT_FALSE(g.IsLeaf(0));
  EXPECT_FALSE(g.IsLeaf(1680));
  EXPECT_TRUE(g.IsLeaf(4096));
  EXPECT_TRUE(g.IsNode(1680 + 48));
  EXPECT_FALSE(g.IsNode(1680 + 47));
  const uint64_t far = (uint64_t{1} << 32) / 4096 * 4096 + 4096 * 7;
  EXPECT_TRUE(g.IsLeaf(far + 2 * 536));
  EXPECT_EQ(g.FirstNode(far >> 12), far + 1680);
  static_assert(Derived<4>::THRESHOLD == 192 && Derived<4>::DETACHED_BITS == 3088);
  static_assert(Derived<2>::THRESHOLD == 1 && Derived<2>::DETACHED_BITS == 8);
}

class AMtreeLayout : public tvr::testing::StoreDir {};

struct Creation {
  const char* name;
  IAdjacencyMatrix* (*open)(store::Store&, uint64_t);
  uint64_t high;  // the uuid's upper half
  uint64_t t_root, l_root, free_leaf, free_node;
};

TEST_F(AMtreeLayout, CreationValues) {
  // The test geometry's values follow from its 24-byte leaf pages: the two
  // roots are the first two leaf slots (72, 96), the free-leaf list starts at
  // the third (120), the node area at 72 + 83 x 24 = 2064.
  const Creation rows[] = {
      {"production", OpenOrCreateAM, 0, 72, 608, 1144, 1680},
      {"test", OpenOrCreateAM_tst, 5, 72, 96, 120, 2064},
  };
  store::Store s = OpenStore();
  for (const Creation& c : rows) {
    SCOPED_TRACE(c.name);
    IAdjacencyMatrix* m = c.open(s, 9);
    ASSERT_NE(m, nullptr);
    store::DataSpace ds = s.Open(uuid::FromHalves(9, c.high));
    ASSERT_FALSE(ds.IsNull());
    EXPECT_EQ(ds.Size(), 4096u);
    EXPECT_EQ(U64(ds, 24), c.t_root);
    EXPECT_EQ(U32(ds, 32), 0u);
    EXPECT_EQ(U64(ds, 40), c.l_root);
    EXPECT_EQ(U32(ds, 48), 0u);
    EXPECT_EQ(U64(ds, 56), c.free_leaf);
    EXPECT_EQ(U64(ds, 64), c.free_node);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(ds.GetR(0)[i], 0) << i;
    EXPECT_EQ(ds.inode()->applicative_type, APPTYPE_AMTREE);
    EXPECT_EQ(m->Count(), 0u);
    EXPECT_EQ(m->Release(), 0u);
  }
}

TEST_F(AMtreeLayout, ReopenRestoresTheHeadAndAllocatesNothing) {
  store::Store s = OpenStore();
  IAdjacencyMatrix* m = OpenOrCreateAM(s, 3);
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_TRUE(m->Set(i * 7919 % 5000, i % 300));
  store::DataSpace ds = s.Open(uuid::FromHalves(3, 0));
  uint8_t head[72];
  std::memcpy(head, ds.GetR(0), sizeof head);
  const uint64_t size = ds.Size();
  EXPECT_EQ(m->Release(), 0u);
  m = OpenOrCreateAM(s, 3);
  EXPECT_EQ(ds.Size(), size);
  EXPECT_EQ(std::memcmp(head, ds.GetR(0), sizeof head), 0);
  auto* t = static_cast<AMtree<4>*>(m);
  EXPECT_EQ(std::memcmp(t->pages().head(), head, HEADER_SIZE), 0);
  EXPECT_EQ(m->Count(), 2000u);
  EXPECT_TRUE(t->Test(0, 0));
  EXPECT_EQ(m->Release(), 0u);
}

TEST_F(AMtreeLayout, AllocationGrowsOneChunkAndReusesFreedPages) {
  store::Store s = OpenStore();
  store::DataSpace ds = s.OpenOrCreate(uuid::FromHalves(1, 0), 4096);
  Pages pages(536);
  ASSERT_TRUE(pages.Bind(ds, 4));
  ASSERT_EQ(pages.Create(), 0);
  PageAccess acc(ds, pages.geo());
  // The third and last leaf of chunk 0, then the list is empty.
  EXPECT_EQ(pages.Allocate(acc, PageKind::Leaf), 1144u);
  EXPECT_EQ(pages.Allocate(acc, PageKind::Leaf), 0u);
  // Growth appends one chunk and links both kinds of its pages.
  ASSERT_EQ(pages.Grow(), 0);
  acc.Reset();
  EXPECT_EQ(ds.Size(), 8192u);
  EXPECT_EQ(pages.FreeCount(PageKind::Leaf), 3u);
  EXPECT_EQ(pages.FreeCount(PageKind::Node), 100u);
  EXPECT_EQ(pages.Allocate(acc, PageKind::Leaf), 4096u);  // offset 0 of the chunk
  EXPECT_EQ(pages.Allocate(acc, PageKind::Node), 4096u + 1680);
  // A freed page is the next one handed out, cleared.
  uint8_t* p = acc.W(4096, 536);
  std::memset(p, 0xEE, 536);
  pages.Free(acc, PageKind::Leaf, 4096);
  EXPECT_EQ(pages.Allocate(acc, PageKind::Leaf), 4096u);
  p = acc.W(4096, 536);
  for (int i = 0; i < 536; ++i) ASSERT_EQ(p[i], 0) << i;
  // Reserve tops up the lists by whole chunks.
  ASSERT_EQ(pages.Reserve(7, 0), 0);
  EXPECT_GE(pages.FreeCount(PageKind::Leaf), 7u);
  EXPECT_EQ(ds.Size(), 4u * 4096);
}

TEST_F(AMtreeLayout, DamagedFreeListIsCutNotFollowed) {
  store::Store s = OpenStore();
  store::DataSpace ds = s.OpenOrCreate(uuid::FromHalves(1, 0), 4096);
  Pages pages(536);
  ASSERT_TRUE(pages.Bind(ds, 4));
  ASSERT_EQ(pages.Create(), 0);
  // The free node list's second page points into the middle of a page.
  const uint64_t second = 1680 + 48;
  const uint64_t bad = 1680 + 48 * 2 + 5;
  std::memcpy(ds.GetW(second), &bad, 8);
  Pages again(536);
  ASSERT_TRUE(again.Bind(ds, 4));
  EXPECT_EQ(again.FreeCount(PageKind::Node), 2u);
  PageAccess acc(ds, again.geo());
  EXPECT_EQ(again.Allocate(acc, PageKind::Node), 1680u);
  EXPECT_EQ(again.Allocate(acc, PageKind::Node), second);
  EXPECT_EQ(again.Allocate(acc, PageKind::Node), 0u);
}

}  // namespace
