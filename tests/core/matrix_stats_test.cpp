// The "[AM-trees]" survey of graph statistics over the open matrices: the
// heading, the warnings, the means, the top three and the histogram.
#include <string>

#include <gtest/gtest.h>

#include "support/graph_support.h"
#include "tvr/debug.h"
#include "tvr/igraph.h"
#include "tvr/report.h"

namespace tvr::testing {
namespace {

// Each test starts with its own graph, made while debug mode is 0. Known and Fill put predicates
// and triples into it, Section cuts out the part of the statistics under test, and Has looks for
// one expected piece of that text.
class Survey : public ::testing::Test {
 protected:
  void SetUp() override {
    debug::SetDebugMode(0);
    g = IGraph::CreateTavrel();
    ASSERT_NE(g, nullptr);
  }
  void TearDown() override { g->Release(); }

  static std::string P(int i) { return "http://p/" + std::to_string(i); }
  // A predicate the graph knows, without a matrix.
  void Known(int p) {
    uint64_t id = 0;
    g->Reserve(1, U(P(p)).GetBlob(), id);
  }
  // n triples of predicate p: its matrix opens.
  void Fill(int p, int n) {
    // Subjects differ while predicate and object stay the same, so for a predicate not filled
    // before, its matrix ends up with exactly n triples. A failed assertion here leaves only this
    // helper; the calling test goes on.
    for (int i = 0; i < n; ++i) {
      EmplaceContext ctx;
      ctx.term[0] = U("http://s/" + std::to_string(i)).GetBlob();
      ctx.term[1] = U(P(p)).GetBlob();
      ctx.term[2] = U("http://o").GetBlob();
      ASSERT_TRUE(g->Add_async(ctx));
    }
  }
  // The text after "  [AM-trees] ".
  std::string Section(uint64_t level) {
    StringBuilder sb;
    g->Statistics(sb, level);
    const std::string all = sb.str();
    // The marker is 13 characters long, hence the offset below. Its absence is recorded with
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    const size_t at = all.find("  [AM-trees] ");
    EXPECT_NE(at, std::string::npos) << all;
    return at == std::string::npos ? "" : all.substr(at + 13);
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  IGraph* g = nullptr;
};

TEST_F(Survey, ThreeOfTenBoundWithTheirSizeClassesAndTopThree) {
  // Fill reuses three of these ten predicates, so the heading must read 3 over 10, 30%.
  for (int p = 0; p < 10; ++p) Known(p);
  Fill(1, 5);
  Fill(2, 500);
  Fill(3, 50);
  const std::string s = Section(2);
  EXPECT_EQ(s.rfind("3 bound predicate tables over 10 (30%)\n    [indexing]\n"
                    "    [WARNING] all AM-trees are not bound, and force loading is not available yet\n"
                    "    [WARNING] we are doing a hard scan of AM-trees, triples number aren't cached, so this might take a "
                    "while ...\n",
                    0),
            0u)
      << s;
  EXPECT_TRUE(Has(s, "      0%, elapsed time : ")) << s;
  EXPECT_TRUE(Has(s, "\r      100%, elapsed time : ")) << s;
  // The mean is (5 + 500 + 50) / 3 = 185.
  EXPECT_TRUE(Has(s, "    [mean facts] (min, max)\n      185 triples (5, 500)\n")) << s;
  EXPECT_TRUE(Has(s, "      0 is the depth of the final dynamic AM-tree (0, 0)\n")) << s;
  // Shares are cut to whole percents of the 555 triples: 500 gives 90, 50 gives 9, and 5 gives 0
  // although it is about 0.9.
  EXPECT_TRUE(Has(s, "    [top3 triples]\n      the gold is for {http://p/2}#10^^1\n        500 triples (90%) ")) << s;
  EXPECT_TRUE(Has(s, "      the silver is for {http://p/3}#10^^1\n        50 triples (9%) ")) << s;
  EXPECT_TRUE(Has(s, "      the bronze is for {http://p/1}#10^^1\n        5 triples (0%) 5 / 0 0^2 <0|0>\n")) << s;
  // All allocated memory is 0: the memory top list differs from the triples one.
  EXPECT_TRUE(Has(s, "    [top3 memory footprint] \n")) << s;
  EXPECT_TRUE(Has(s, "    [empty AM-trees] none\n    [mono-triple AM-trees] none\n")) << s;
  // The sizes 5, 50 and 500 were picked to fall into three different classes, one matrix of three
  // each, shown as 33%.
  EXPECT_TRUE(Has(s, "    [max 8 triples AM-trees] 1 (33%) take 0 (0%)\n")) << s;
  EXPECT_TRUE(Has(s, "    [from 8 to 100 triples AM-trees] 1 (33%) take 0 (0%)\n")) << s;
  EXPECT_TRUE(Has(s, "    [from 10^2 to 10^3 triples AM-trees]  1 (33%) take 0 (0%)\n")) << s;
}

TEST_F(Survey, AllBoundOneMatrixAndNone) {
  Known(0);
  // Compared as a whole: with no matrix open, nothing may follow the heading line.
  EXPECT_EQ(Section(2), "0 bound predicate tables over 1 (0%)\n");

  Fill(0, 9);
  const std::string one = Section(2);
  EXPECT_EQ(one.rfind("all the 1 predicate tables are bound\n    [indexing]\n    [WARNING] we are doing a hard scan", 0), 0u)
      << one;
  EXPECT_FALSE(Has(one, "not bound")) << one;
  // With a single matrix the plain facts replace the mean, and no minimum or maximum is printed.
  EXPECT_TRUE(Has(one, "    [facts]\n      9 triples\n      0 is the allocated memory\n")) << one;
  EXPECT_FALSE(Has(one, "[top3")) << one;
  // Nine triples are class 1.
  EXPECT_TRUE(Has(one, "    [from 8 to 100 triples AM-trees] 1 (100%) take 0 (0%)\n")) << one;
}

TEST_F(Survey, LevelOneCountsNothing) {
  Fill(0, 3);
  Fill(1, 2);
  const std::string s = Section(1);
  // The matrices hold 3 and 2 triples, but level 1 reports 0 for both. They therefore show up as
  // empty and also in the class of at most 8.
  EXPECT_TRUE(Has(s, "      0 triples (0, 0)\n")) << s;
  EXPECT_TRUE(Has(s, "    [empty AM-trees] 2 (100%) take 0 (0%)\n")) << s;
  EXPECT_TRUE(Has(s, "    [max 8 triples AM-trees] 2 (100%) take 0 (0%)\n")) << s;
  // No top lists: nothing beats an empty place with 0.
  EXPECT_TRUE(Has(s, "    [top3 triples]\n    [top3 memory footprint] same as above\n")) << s;
}

TEST_F(Survey, ProgressEveryHundredMatrices) {
  for (int p = 0; p < 250; ++p) Fill(p, 1);
  const std::string s = Section(2);
  EXPECT_TRUE(Has(s, "all the 250 predicate tables are bound\n")) << s.substr(0, 200);
  // Progress is written at matrices 0, 100 and 200 of 250, which are 0%, 40% and 80%. A 20% line
  // would mean a report at matrix 50.
  for (const char* pct : {"      0%, elapsed", "      40%, elapsed", "      80%, elapsed"}) EXPECT_TRUE(Has(s, pct)) << pct;
  EXPECT_FALSE(Has(s, "      20%, elapsed"));
  EXPECT_TRUE(Has(s, "    [mono-triple AM-trees] 250 (100%) take 0 (0%)\n"));
}

}  // namespace
}  // namespace tvr::testing
