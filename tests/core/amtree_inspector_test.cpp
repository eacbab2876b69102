// The "index::AMTREE" inspector: its texts, one geometry for every AM-tree
// data space, and damaged data spaces read by the inspector and by a matrix
// without crashing or reading out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/le.h"
#include "core/adjacencyMatrix/amtree/amtree.h"
#include "core/adjacencyMatrix/amtree/check.h"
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
  EXPECT_EQ(Inspect(What::Check, empty), "empty AMTree\n");

  IAdjacencyMatrix* m = OpenOrCreateAM(s_, 2);
  store::DataSpace ds = s_.Open(uuid::FromHalves(2, 0));
  EXPECT_EQ(Inspect(What::Dump, ds), "");
  std::string a = Inspect(What::Analyse, ds);
  EXPECT_TRUE(Has(a, "\nsize: 0\n")) << a;
  EXPECT_FALSE(Has(a, "number of bit per entry")) << a;
  EXPECT_TRUE(Has(a, "box is (18446744073709551615, 0) x (18446744073709551615, 0)\n")) << a;
  EXPECT_TRUE(Has(a, "matrix bit size: 0\n")) << a;

  ASSERT_TRUE(m->Set(3, 7));
  EXPECT_EQ(Inspect(What::Dump, ds), "3, 7\n");
  EXPECT_EQ(Inspect(What::Check, ds), "AM-tree of inode 1 is sound: 1 cells, 2 leaf pages, 0 node pages\n");
  a = Inspect(What::Analyse, ds);
  EXPECT_TRUE(Has(a, "data_space size: ")) << a;
  EXPECT_TRUE(Has(a, "\nsize: 1\nnumber of bit per entry: 32768\n")) << a;
  EXPECT_TRUE(Has(a, "box is (3, 3) x (7, 7)\nmatrix bit size: 0\n")) << a;
  EXPECT_TRUE(Has(a, "allocationSize 4096\nsize 4096\ntripleCost (bits) 8\n")) << a;
  EXPECT_TRUE(Has(a, "TTree depth 0\nLTree depth 0\nleaf size 520\nnode size 48\n")) << a;
  // Two leaf pages of 33 units: 66 of 256 units, 25 %.
  EXPECT_TRUE(Has(a, "treeUsage - We have 1 pages with  un taux de remplissage de 25\n")) << a;
  EXPECT_EQ(m->Release(), 0u);

  // A test tree is dumped and analysed with the production geometry (the
  // inspector's data space carries no identifier to tell it by); its check
  // knows it for what it is.
  IAdjacencyMatrix* t = OpenOrCreateAM_tst(s_, 2);
  for (uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(t->Set(i * 3, 1000 - i));
  store::DataSpace tds = s_.Open(uuid::FromHalves(2, 5));
  EXPECT_FALSE(Has(Inspect(What::Analyse, tds), "\nsize: 40\n"));
  (void)Inspect(What::Dump, tds);
  EXPECT_TRUE(Has(Inspect(What::Check, tds), "is sound as a test tree (k = 2): 40 cells\n"));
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
    EXPECT_EQ(m->Release(), 0u);
    store::DataSpace ds = s_.Open(uuid::FromHalves(p, seed % 2 ? 5 : 0));
    const uint64_t size = ds.Size();
    for (int n = 0; n < 30; ++n) {
      const uint64_t at = (seed % 4 == 0 ? 0 : 72) + rng() % (size - 80);
      uint8_t* w = ds.GetW(at);
      const int bytes = 1 + rng() % 8;
      for (int b = 0; b < bytes && (at & 4095) + b < 4096; ++b) w[b] = static_cast<uint8_t>(rng());
    }
    (void)Inspect(What::Dump, ds);
    (void)Inspect(What::Analyse, ds);
    m = (seed % 2 ? OpenOrCreateAM_tst : OpenOrCreateAM)(s_, p);
    Count c;
    m->Match(Pattern{}, &c, nullptr, p);
    m->Match(Pattern{17, 0, 0}, &c, nullptr, p);
    m->Match(Pattern{0, 0, 17}, &c, nullptr, p);
    (void)m->Count();
    // Enough probes for the matrix to keep what it reads of its pages.
    for (uint32_t i = 0; i < 400; ++i) {
      const uint64_t r = 1 + rng() % 5000, col = 1 + rng() % 5000;
      m->Match(i % 3 == 0 ? Pattern{r, 0, 0} : i % 3 == 1 ? Pattern{0, 0, col} : Pattern{r, 0, col}, &c, nullptr, p);
    }
    for (uint32_t i = 0; i < 200; ++i) {
      m->Set(rng() % 5000, rng() % 5000);
      m->Unset(rng() % 5000, rng() % 5000);
    }
    std::vector<bool> T, L;
    m->GetStatic(T, L);
    EXPECT_EQ(m->Release(), 0u);
  }
}

// A head the matrix cannot walk makes it read as empty: the open says so
// once, naming the predicate and its data space, and the check reports it.
TEST_F(AMtreeInspect, UnsoundHeadIsSaid) {
  IAdjacencyMatrix* m = OpenOrCreateAM(s_, 9);
  ASSERT_TRUE(m->Set(1, 2));
  EXPECT_EQ(m->Release(), 0u);
  store::DataSpace ds = s_.Open(uuid::FromHalves(9, 0));
  le::Store64(ds.GetW(0) + HEAD_SIDE, 3);  // no power of 4
  ::testing::internal::CaptureStderr();
  m = OpenOrCreateAM(s_, 9);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "!! matrix 9: the head of its AM-tree (data space {9, 0}) is damaged; it reads as empty\n");
  EXPECT_EQ(m->Count(), 0u);
  EXPECT_EQ(m->Release(), 0u);
  CheckResult c;
  EXPECT_FALSE(CheckStructure<4>(ds, c));
  EXPECT_EQ(c.why, "side 3 is no power of 4 up to 2^32");
}

// What a reader of the matrix sees: every cell of the full scan, some rows
// and columns, point tests and Count.
struct Reading {
  std::vector<std::pair<uint64_t, uint64_t>> all, rows, cols;
  std::vector<bool> points;
  uint64_t count = 0;
  bool operator==(const Reading&) const = default;
};

class Collect : public IFindCallback {
 public:
  explicit Collect(std::vector<std::pair<uint64_t, uint64_t>>& out, size_t limit) : m_out(out), m_limit(limit) {}
  bool OnTriple(const uint64_t* spo, void*) override {
    m_out.emplace_back(spo[0], spo[2]);
    return m_out.size() < m_limit;
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>>& m_out;
  size_t m_limit;
};

Reading Read(IAdjacencyMatrix* m, const std::vector<std::pair<uint32_t, uint32_t>>& probes, size_t limit) {
  Reading r;
  Collect all(r.all, limit), rows(r.rows, limit), cols(r.cols, limit);
  m->Match(Pattern{}, &all, nullptr, 1);
  for (size_t i = 0; i < 8 && i < probes.size(); ++i) {
    m->Match(Pattern{probes[i].first, 0, 0}, &rows, nullptr, 1);
    m->Match(Pattern{0, 0, probes[i].second}, &cols, nullptr, 1);
  }
  for (const auto& [row, col] : probes) {
    std::vector<std::pair<uint64_t, uint64_t>> one;
    Collect c(one, 2);
    m->Match(Pattern{row, 0, col}, &c, nullptr, 1);
    r.points.push_back(!one.empty());
  }
  r.count = m->Count();
  return r;
}

// A few hundred damages of one stored matrix (single bit flips anywhere it
// holds bytes, changed heads, redirected node entries, free lists into the
// trees): each is reported by the check, or the matrix reads back as it was.
// Never a crash (this suite also runs under the sanitizers).
TEST_F(AMtreeInspect, EveryDamageIsReportedOrHarmless) {
  constexpr uint64_t kPredicate = 77;
  std::mt19937 rng(2027);
  std::vector<std::pair<uint32_t, uint32_t>> probes;
  {
    IAdjacencyMatrix* m = OpenOrCreateAM(s_, kPredicate);
    // Clustered and scattered cells: a TTree and an LTree with node pages
    // and overflow pages.
    for (uint32_t i = 0; i < 3000; ++i) {
      const uint32_t r = i % 3 ? rng() % 300 : rng() % 100000, c = i % 3 ? rng() % 300 : rng() % 100000;
      m->Set(r, c);
      if (i % 97 == 0) probes.emplace_back(r, c);
    }
    for (uint32_t i = 0; i < 12; ++i) probes.emplace_back(rng() % 300, rng() % 300);
    EXPECT_EQ(m->Release(), 0u);
  }
  store::DataSpace ds = s_.Open(uuid::FromHalves(kPredicate, 0));
  ASSERT_FALSE(ds.IsNull());
  const uint64_t size = ds.Size(), cs = ds.ChunkSize();
  CheckResult sound;
  ASSERT_TRUE(CheckStructure<4>(ds, sound)) << sound.why;
  ASSERT_GT(sound.node_pages, 0u) << "the fixture needs node pages";
  std::vector<uint8_t> image(size);
  for (uint64_t at = 0; at < size; at += cs) std::memcpy(image.data() + at, ds.GetR(at), cs);
  auto restore = [&] {
    for (uint64_t at = 0; at < size; at += cs)
      if (std::memcmp(ds.GetR(at), image.data() + at, cs) != 0) std::memcpy(ds.GetW(at), image.data() + at, cs);
  };
  auto open = [&] { return OpenOrCreateAM(s_, kPredicate); };
  IAdjacencyMatrix* base = open();
  const Reading want = Read(base, probes, 1u << 20);
  EXPECT_EQ(base->Release(), 0u);
  ASSERT_EQ(want.count, sound.cells);
  const size_t limit = want.all.size() * 4 + 16;

  auto u64 = [&](uint64_t at) { return le::Load64(image.data() + at); };
  auto put64 = [&](uint64_t at, uint64_t v) { le::Store64(ds.GetW(at & ~(cs - 1)) + (at & (cs - 1)), v); };
  auto put32 = [&](uint64_t at, uint32_t v) { le::Store32(ds.GetW(at & ~(cs - 1)) + (at & (cs - 1)), v); };
  const uint64_t l_root = u64(HEAD_LTREE), t_root = u64(HEAD_TTREE);
  // The structured damages; random bit flips make up the rest.
  const std::vector<std::pair<const char*, std::function<void()>>> shaped = {
      {"box row0", [&] { put32(HEAD_ROW0, 16); }},
      {"box side times k", [&] { put64(HEAD_SIDE, u64(HEAD_SIDE) * 4); }},
      {"box side over k", [&] { put64(HEAD_SIDE, u64(HEAD_SIDE) / 4); }},
      {"box side zero", [&] { put64(HEAD_SIDE, 0); }},
      {"root node", [&] { put64(HEAD_ROOT, 1); }},
      {"T depth", [&] { put32(HEAD_TTREE + 8, le::Load32(image.data() + HEAD_TTREE + 8) + 1); }},
      {"L depth", [&] { put32(HEAD_LTREE + 8, le::Load32(image.data() + HEAD_LTREE + 8) - 1); }},
      {"T root is L root", [&] { put64(HEAD_TTREE, l_root); }},
      {"L node entry 1 to entry 0", [&] { put64(l_root + 16, u64(l_root)); }},
      {"L node entry 0 to a free leaf", [&] { put64(l_root, u64(HEAD_FREE_LEAF)); }},
      {"L node entries swapped", [&] {
         put64(l_root, u64(l_root + 16));
         put64(l_root + 16, u64(l_root));
       }},
      {"free leaf list head into the tree", [&] { put64(HEAD_FREE_LEAF, u64(l_root)); }},
      {"free node list head into the tree", [&] { put64(HEAD_FREE_NODE, l_root); }},
      {"free leaf list link into the tree", [&] { put64(u64(HEAD_FREE_LEAF), t_root); }},
  };
  uint32_t reported = 0, harmless = 0;
  for (uint32_t n = 0; n < 400; ++n) {
    std::string what;
    if (n < shaped.size()) {
      what = shaped[n].first;
      shaped[n].second();
    } else {
      // Mostly bytes that hold something, some anywhere.
      uint64_t at = rng() % size;
      for (int tries = 0; tries < 64 && n % 4 != 0 && image[at] == 0; ++tries) at = rng() % size;
      const unsigned bit = rng() % 8;
      what = "bit " + std::to_string(bit) + " of byte " + std::to_string(at);
      uint8_t* p = ds.GetW(at & ~(cs - 1)) + (at & (cs - 1));
      *p ^= static_cast<uint8_t>(1u << bit);
    }
    CheckResult c;
    const bool ok = CheckStructure<4>(ds, c);
    ::testing::internal::CaptureStderr();
    IAdjacencyMatrix* m = open();
    const Reading got = Read(m, probes, limit);
    EXPECT_EQ(m->Release(), 0u);
    ::testing::internal::GetCapturedStderr();
    if (!ok) {
      ++reported;
    } else {
      EXPECT_TRUE(got == want) << what << ": the check calls the matrix sound, it reads otherwise";
      ++harmless;
    }
    restore();
  }
  EXPECT_GT(reported, 200u);
  CheckResult again;
  EXPECT_TRUE(CheckStructure<4>(ds, again)) << again.why;
  std::printf("damages: %u reported, %u read back unchanged\n", reported, harmless);
}

}  // namespace
