// The "index::AMTREE" inspector: its texts, its choice of geometry by the
// data space's identifier, and damaged data spaces read by the inspector
// and by a matrix without crashing or reading out of bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "core/adjacencyMatrix/amtree/amtree.h"
#include "support/store_fixture.h"
#include "tvr/igraph.h"
#include "tvr/store/debug.h"

using namespace tvr;
using namespace tvr::amtree;

namespace {

// Runs the registered AM-tree inspector on empty, small and damaged data spaces. A helper captures
// stderr around one Check, Dump or Analyse call and returns the text, which the tests compare
// whole or search for fragments. The damage test builds a matrix, releases it, overwrites bytes in
// its data space, then inspects, reopens, scans and updates it.
store::Inspector& Inspector() {
  const store::ApplicativeType* t = store::ApplicativeType::Find(0, APPTYPE_AMTREE);
  EXPECT_NE(t, nullptr);
  EXPECT_STREQ(t->name, "index::AMTREE");
  return t->inspector();
}

enum class What { Check, Dump, Analyse };
std::string Inspect(What what, store::DataSpace& ds) {
  // Flushing before the capture starts keeps earlier output out of the text; the flush after the
  // call gets pending output into it.
  std::fflush(stderr);
  ::testing::internal::CaptureStderr();
  store::DebugArgs args = store::DebugArgs::Parse("d 1");
  switch (what) {
    case What::Check: EXPECT_TRUE(Inspector().Check(ds, 1)); break;
    case What::Dump: EXPECT_TRUE(Inspector().Dump(ds, args, 2)); break;
    case What::Analyse: EXPECT_TRUE(Inspector().Analyse(ds, 1)); break;
  }
  std::fflush(stderr);
  return ::testing::internal::GetCapturedStderr();
}
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AMtreeInspect : public tvr::testing::StoreDir {
 protected:
  void SetUp() override {
    StoreDir::SetUp();
    s_ = OpenStore();
  }
  store::Store s_;
};

TEST_F(AMtreeInspect, Texts) {
  store::DataSpace empty = s_.OpenOrCreate(uuid::FromHalves(1, 0), 0);
  EXPECT_EQ(Inspect(What::Dump, empty), "empty AMTree\n");
  EXPECT_EQ(Inspect(What::Analyse, empty), "empty AMTree\n");
  EXPECT_EQ(Inspect(What::Check, empty), "not supported\n");

  IAdjacencyMatrix* m = OpenOrCreateAM(s_, 2);
  // The matrix number is the lower half of the identifier; the upper half is 0 for production
  // trees and 5 for test trees.
  store::DataSpace ds = s_.Open(uuid::FromHalves(2, 0));
  EXPECT_EQ(Inspect(What::Dump, ds), "");
  std::string a = Inspect(What::Analyse, ds);
  EXPECT_TRUE(Has(a, "\nsize: 0\n")) << a;
  EXPECT_FALSE(Has(a, "number of bit per entry")) << a;
  // With no cells, the minimum is still the largest 64-bit value and the maximum 0. The
  // bits-per-entry line is absent, as there is no entry to divide by.
  EXPECT_TRUE(Has(a, "box is (18446744073709551615, 0) x (18446744073709551615, 0)\n")) << a;
  EXPECT_TRUE(Has(a, "matrix bit size: 0\n")) << a;

  ASSERT_TRUE(m->Set(3, 7));
  EXPECT_EQ(Inspect(What::Dump, ds), "3, 7\n");
  a = Inspect(What::Analyse, ds);
  EXPECT_TRUE(Has(a, "data_space size: ")) << a;
  // One chunk of 4096 bytes is 32768 bits, here spent on one entry.
  EXPECT_TRUE(Has(a, "\nsize: 1\nnumber of bit per entry: 32768\n")) << a;
  EXPECT_TRUE(Has(a, "box is (3, 3) x (7, 7)\nmatrix bit size: 0\n")) << a;
  EXPECT_TRUE(Has(a, "allocationSize 4096\nsize 4096\ntripleCost (bits) 8\n")) << a;
  EXPECT_TRUE(Has(a, "TTree depth 0\nLTree depth 0\nleaf size 520\nnode size 48\n")) << a;
  // Two leaf pages of 33 units: 66 of 256 units, 25 %.
  EXPECT_TRUE(Has(a, "treeUsage - We have 1 pages with  un taux de remplissage de 25\n")) << a;
  EXPECT_EQ(m->Release(), 0u);

  // A test tree is read with its own geometry.
  IAdjacencyMatrix* t = OpenOrCreateAM_tst(s_, 2);
  for (uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(t->Set(i * 3, 1000 - i));
  // Same lower half as the production matrix above, but upper half 5 makes it a separate data
  // space.
  store::DataSpace tds = s_.Open(uuid::FromHalves(2, 5));
  const std::string d = Inspect(What::Dump, tds);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_TRUE(Has(d, std::to_string(i * 3) + ", " + std::to_string(1000 - i) + "\n"));
  EXPECT_TRUE(Has(Inspect(What::Analyse, tds), "\nsize: 40\n"));
  EXPECT_EQ(t->Release(), 0u);
}

class Count : public IFindCallback {
 public:
  // The cap ends scans that damage has made very long. The counter is shared by the three scans of
  // a seed, so once it is reached a later scan stops at its first cell.
  bool OnTriple(const uint64_t*, void*) override { return ++n < 100000; }
  uint64_t n = 0;
};

// Random bytes over the pages (the head too, sometimes): every read stays
// inside the data space and updates fail or succeed, never crash.
TEST_F(AMtreeInspect, DamagedDataSpaces) {
  for (uint32_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    const uint64_t p = 100 + seed;
    IAdjacencyMatrix* m = (seed % 2 ? OpenOrCreateAM_tst : OpenOrCreateAM)(s_, p);
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < 2000; ++i) m->Set(rng() % 5000, rng() % 5000);
    // Released before the damage, so that the matrix opened afterwards has to read the changed
    // bytes.
    EXPECT_EQ(m->Release(), 0u);
    store::DataSpace ds = s_.Open(uuid::FromHalves(p, seed % 2 ? 5 : 0));
    const uint64_t size = ds.Size();
    for (int n = 0; n < 30; ++n) {
      // Only seeds divisible by 4 may hit the 72-byte head. In the other case the highest start is
      // 72 + size - 81 = size - 9, so 8 bytes still end inside the data space.
      const uint64_t at = (seed % 4 == 0 ? 0 : 72) + rng() % (size - 80);
      uint8_t* w = ds.GetW(at);
      const int bytes = 1 + rng() % 8;
      // Stops at the 4096-byte boundary, so a write never runs from one chunk into the next
      // through this pointer.
      for (int b = 0; b < bytes && (at & 4095) + b < 4096; ++b) w[b] = static_cast<uint8_t>(rng());
    }
    (void)Inspect(What::Dump, ds);
    (void)Inspect(What::Analyse, ds);
    m = (seed % 2 ? OpenOrCreateAM_tst : OpenOrCreateAM)(s_, p);
    Count c;
    // The three patterns cover the full, row and column scans.
    m->Match(Pattern{}, &c, nullptr, p);
    m->Match(Pattern{17, 0, 0}, &c, nullptr, p);
    m->Match(Pattern{0, 0, 17}, &c, nullptr, p);
    (void)m->Count();
    // Results are ignored because damage may make an update fail; the test only needs each call to
    // return.
    for (uint32_t i = 0; i < 200; ++i) {
      m->Set(rng() % 5000, rng() % 5000);
      m->Unset(rng() % 5000, rng() % 5000);
    }
    std::vector<bool> T, L;
    m->GetStatic(T, L);
    EXPECT_EQ(m->Release(), 0u);
  }
}

}  // namespace
