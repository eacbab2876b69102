// AM-tree page trees on their own: the detach of an overflow page, node
// splits, removal upkeep, emptying, and random word inserts and bit changes
// against a plain vector of words, for both geometries and both trees.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/adjacencyMatrix/amtree/page_tree.h"
#include "support/amtree_check.h"
#include "support/store_fixture.h"

using namespace tvr;
using namespace tvr::amtree;

namespace {

class AMtreePageTree : public tvr::testing::StoreDir {
public:
  template <unsigned K>
  void Make(Pages& pages) {
    ds_ = s_.OpenOrCreate(uuid::FromHalves(1, K == 2 ? 5 : 0), 4096);
    ASSERT_TRUE(pages.Bind(ds_, K));
    ASSERT_EQ(pages.Create(), 0);
  }
  void SetUp() override {
    StoreDir::SetUp();
    s_ = OpenStore();
  }
  template <class Tree>
  static std::vector<uint32_t> Words(Tree& t, PageAccess& acc) {
    std::vector<uint32_t> out;
    auto none = [](uint64_t) {};
    auto add = [&](uint64_t page) {
      const uint8_t* p = acc.R(page, Tree::D::LEAF_SIZE);
      for (uint32_t i = 0; i < Leaf<Tree::D::K>::Used(p); ++i) out.push_back(Leaf<Tree::D::K>::Get(p, i));
    };
    t.Walk(acc, none, none, [&](uint64_t leaf) {
      add(leaf);
      const uint64_t ov = Leaf<Tree::D::K>::Overflow(acc.R(leaf, Tree::D::LEAF_SIZE));
      if (ov) add(ov);
    });
    return out;
  }
  // Appends a word with bit 0 set.
  template <class Tree>
  static void Append(Tree& t, PageAccess& acc) {
    Location loc;
    ASSERT_TRUE(t.Locate(acc, t.TotalBits(acc), loc));
    ASSERT_TRUE(t.InsertWord(acc, loc));
  }
  template <unsigned K>
  void ExpectSound() {
    tvr::testing::AMtreeChecker<K> check(ds_);
    std::string why;
    EXPECT_TRUE(check.Check(why, false)) << why;
  }

  store::Store s_;
  store::DataSpace ds_;
};

using LTree4 = PageTree<4, false>;
using Entry3 = LTree4::Entry;

TEST_F(AMtreePageTree, DetachMakesARootAndASplitMakesALevel) {
  Pages pages(536);
  ASSERT_NO_FATAL_FAILURE(Make<4>(pages));
  LTree4 l(pages, HEAD_LTREE);
  ASSERT_EQ(pages.Reserve(64, 64), 0);
  PageAccess acc(ds_, pages.geo());
  const uint64_t first = l.RootPage();
  for (int i = 0; i < 257; ++i) ASSERT_NO_FATAL_FAILURE(Append(l, acc));
  EXPECT_EQ(l.Depth(), 0u);
  EXPECT_NE(Leaf<4>::Overflow(acc.R(first, 536)), 0u) << "the 257th word opens an overflow page";
  for (int i = 257; i < 449; ++i) ASSERT_NO_FATAL_FAILURE(Append(l, acc));
  ASSERT_EQ(l.Depth(), 1u);
  const uint8_t* root = acc.R(l.RootPage(), 48);
  EXPECT_EQ(LTree4::Get(root, 0).child, first);
  EXPECT_EQ(LTree4::Get(root, 0).bits, 4096u);
  EXPECT_EQ(LTree4::Get(root, 1).bits, 3088u);
  EXPECT_EQ(LTree4::Get(root, 2).child, 0u);
  EXPECT_EQ(Leaf<4>::Overflow(acc.R(first, 536)), 0u);
  ExpectSound<4>();

  // Fill the detached page P2 until it detaches P3: the root holds P1, P2, P3.
  const uint64_t p2 = LTree4::Get(root, 1).child;
  while (LTree4::Get(acc.R(l.RootPage(), 48), 2).child == 0) ASSERT_NO_FATAL_FAILURE(Append(l, acc));
  const uint64_t old_root = l.RootPage();
  root = acc.R(old_root, 48);
  const Entry3 e1 = LTree4::Get(root, 0), e2 = LTree4::Get(root, 1), e3 = LTree4::Get(root, 2);
  EXPECT_EQ(e1.child, first);
  EXPECT_EQ(e2.child, p2);
  // Words in front of P1 push its tail into an overflow page until it
  // detaches N: (P1, N, P2) stay, P3 goes to a new node page M under a new
  // root.
  while (l.Depth() == 1) {
    Location loc;
    ASSERT_TRUE(l.Locate(acc, 0, loc));
    ASSERT_EQ(loc.leaf, first);
    ASSERT_TRUE(l.InsertWord(acc, loc));
  }
  ASSERT_EQ(l.Depth(), 2u);
  const uint8_t* top = acc.R(l.RootPage(), 48);
  const Entry3 a = LTree4::Get(top, 0), b = LTree4::Get(top, 1);
  EXPECT_EQ(a.child, old_root);
  EXPECT_EQ(LTree4::Get(top, 2).child, 0u);
  const uint8_t* left = acc.R(old_root, 48);
  EXPECT_EQ(LTree4::Get(left, 0).child, first);
  EXPECT_EQ(LTree4::Get(left, 0).bits, 4096u);
  EXPECT_EQ(LTree4::Get(left, 1).bits, 3088u);  // N
  EXPECT_EQ(LTree4::Get(left, 2).child, p2);
  EXPECT_EQ(a.bits, 4096u + 3088 + e2.bits);
  const uint8_t* m = acc.R(b.child, 48);
  EXPECT_EQ(LTree4::Get(m, 0).child, e3.child);
  EXPECT_EQ(LTree4::Get(m, 1).child, 0u);
  EXPECT_EQ(b.bits, e3.bits);
  EXPECT_EQ(a.bits + b.bits, e1.bits + e2.bits + e3.bits + 16 * 193);  // the 193rd word detaches N
  ExpectSound<4>();
}

TEST_F(AMtreePageTree, RemovalKeepsAFullLeafFullAndAnEmptyTreeIsOneLeaf) {
  Pages pages(536);
  ASSERT_NO_FATAL_FAILURE(Make<4>(pages));
  PageTree<4, true> t(pages, HEAD_TTREE);
  ASSERT_EQ(pages.Reserve(64, 64), 0);
  const uint64_t free_leaves = pages.FreeCount(PageKind::Leaf), free_nodes = pages.FreeCount(PageKind::Node);
  PageAccess acc(ds_, pages.geo());
  const uint64_t first = t.RootPage();
  for (int i = 0; i < 300; ++i) ASSERT_NO_FATAL_FAILURE(Append(t, acc));
  const uint64_t ov = Leaf<4>::Overflow(acc.R(first, 536));
  ASSERT_NE(ov, 0u);
  const uint32_t second = Leaf<4>::Get(acc.R(ov, 536), 0);
  // Remove word 5: the overflow page's first word moves into slot 255.
  Location loc;
  ASSERT_TRUE(t.Locate(acc, 5 * 16, loc));
  bool removed = false;
  ASSERT_TRUE(t.ClearBit(acc, loc, removed));
  EXPECT_TRUE(removed);
  EXPECT_EQ(Leaf<4>::Used(acc.R(first, 536)), 256u);
  EXPECT_EQ(Leaf<4>::Get(acc.R(first, 536), 255), second);
  EXPECT_EQ(Leaf<4>::Used(acc.R(ov, 536)), 43u);
  ExpectSound<4>();
  // Grow a root node page, then clear every bit from the end.
  for (int i = 0; i < 2000; ++i) ASSERT_NO_FATAL_FAILURE(Append(t, acc));
  ASSERT_GE(t.Depth(), 1u);
  while (t.TotalBits(acc) != 0) {
    ASSERT_TRUE(t.Locate(acc, t.TotalBits(acc) - 16, loc));
    ASSERT_TRUE(t.ClearBit(acc, loc, removed));
    ASSERT_TRUE(removed);
  }
  EXPECT_EQ(t.Depth(), 0u);
  EXPECT_EQ(Leaf<4>::Used(acc.R(t.RootPage(), 536)), 0u);
  // Every page went back, the emptied overflow pages with their leaves.
  EXPECT_EQ(pages.FreeCount(PageKind::Leaf), free_leaves);
  EXPECT_EQ(pages.FreeCount(PageKind::Node), free_nodes);
  ExpectSound<4>();
}

// Random inserts, sets and clears at random positions against a vector of
// words; the tree's invariants after every batch.
template <unsigned K, bool IsT>
void RandomAgainstVector(AMtreePageTree& f, Pages& pages, const store::DataSpace& ds, uint32_t seed, int rounds,
                         bool front) {
  using Tree = PageTree<K, IsT>;
  using D = Derived<K>;
  Tree t(pages, IsT ? HEAD_TTREE : HEAD_LTREE);
  std::vector<uint32_t> model;
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    for (int op = 0; op < 200; ++op) {
      uint64_t l = 0, n = 0;
      {
        PageAccess a(ds, pages.geo());
        t.Need(a, 1, l, n);
      }
      ASSERT_EQ(pages.Reserve(l, n), 0);
      PageAccess acc(ds, pages.geo());
      const uint32_t kind = rng() % 10;
      const uint64_t words = model.size();
      Location loc;
      if (kind < 6 || words == 0) {
        // Insert at a random word boundary (or at the front).
        const uint64_t w = front ? 0 : rng() % (words + 1);
        const uint32_t b = rng() % D::K2;
        ASSERT_TRUE(t.Locate(acc, w * D::K2 + b, loc));
        uint64_t ones_before = 0;
        for (uint64_t i = 0; i < w; ++i) ones_before += static_cast<uint64_t>(std::popcount(model[i]));
        if (IsT) ASSERT_EQ(loc.rank_before + t.OnesBeforeWord(acc, loc.leaf, loc.pos), ones_before);
        ASSERT_TRUE(t.InsertWord(acc, loc));
        model.insert(model.begin() + static_cast<int64_t>(w), 1u << (D::K2 - 1 - b));
      } else {
        const uint64_t w = rng() % words;
        const uint32_t b = rng() % D::K2;
        const uint32_t mask = 1u << (D::K2 - 1 - b);
        ASSERT_TRUE(t.Locate(acc, w * D::K2 + b, loc));
        ASSERT_EQ(t.Test(acc, loc.leaf, loc.pos), (model[w] & mask) != 0);
        if (model[w] & mask) {
          bool removed = false;
          ASSERT_TRUE(t.ClearBit(acc, loc, removed));
          model[w] &= ~mask;
          ASSERT_EQ(removed, model[w] == 0);
          if (model[w] == 0) model.erase(model.begin() + static_cast<int64_t>(w));
        } else {
          ASSERT_TRUE(t.SetBit(acc, loc));
          model[w] |= mask;
        }
      }
      ASSERT_FALSE(acc.bad());
    }
    PageAccess acc(ds, pages.geo());
    ASSERT_EQ(t.TotalBits(acc), model.size() * D::K2);
    std::vector<uint32_t> got = AMtreePageTree::Words(t, acc);
    ASSERT_EQ(got, model) << "round " << round;
    tvr::testing::AMtreeChecker<K> check(ds);
    std::string why;
    ASSERT_TRUE(check.Check(why, false)) << why;
    // Logarithmic whatever the order: a level at least doubles... roughly.
    const uint64_t leaves = check.leaf_pages + 1;
    ASSERT_LE(t.Depth(), 2 * std::bit_width(leaves) + 2) << "leaves " << leaves;
  }
}

TEST_F(AMtreePageTree, RandomEditsMatchAVectorOfWords) {
  {
    Pages pages(536);
    ASSERT_NO_FATAL_FAILURE(Make<4>(pages));
    RandomAgainstVector<4, true>(*this, pages, ds_, 1, 15, false);
  }
  {
    Pages pages(536);
    ds_ = s_.OpenOrCreate(uuid::FromHalves(2, 0), 4096);
    ASSERT_TRUE(pages.Bind(ds_, 4));
    ASSERT_EQ(pages.Create(), 0);
    RandomAgainstVector<4, false>(*this, pages, ds_, 2, 15, false);
  }
  for (bool front : {false, true}) {
    Pages pages(24);
    ds_ = s_.OpenOrCreate(uuid::FromHalves(front ? 3 : 4, 5), 4096);
    ASSERT_TRUE(pages.Bind(ds_, 2));
    ASSERT_EQ(pages.Create(), 0);
    RandomAgainstVector<2, true>(*this, pages, ds_, 3, 10, front);
    RandomAgainstVector<2, false>(*this, pages, ds_, 4, 10, front);
  }
}

}  // namespace
