// Long runs, only when TVR_GRAPH_LONG is set (each configuration in a child
// process, TVR_GRAPH_LONG_TRIPLES triples, 9 million by default):
//  - a graph store grows past 341 MiB (the bound of a tiny store) without a
//    refusal;
//  - with "tiny-store" forced through tVR_store_options the store fills:
//    adds are refused, "** store is full" is printed once, the refusals are
//    counted on both roads, and the graph stays consistent and checks clean.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/graph_support.h"
#include "tvr/cmd.h"
#include "tvr/graph.h"

namespace tvr::testing {
namespace {

uint64_t Triples() {
  const char* v = std::getenv("TVR_GRAPH_LONG_TRIPLES");
  return v ? std::strtoull(v, nullptr, 10) : 9000000;
}

// The parent's folder, named by its process id (the child reads it back).
std::filesystem::path Dir() {
  const char* pid = std::getenv("TVR_GRAPH_CHILD") ? std::getenv("TVR_GRAPH_LONG_PARENT") : nullptr;
  return std::filesystem::temp_directory_path() / ("tvr_graph_long_" + (pid ? std::string(pid) : std::to_string(getpid())));
}

TEST(GraphLargeChild, Load) {
  TVR_CHILD_ONLY();
  const std::string path = (Dir() / (std::getenv("tVR_store_options") ? "tiny.db" : "big.db")).string();
  Graph g;
  ASSERT_TRUE(g.OpenPersistent(path.c_str()));
  IGraph* graph = g.GetLetter();
  const uint64_t n = Triples();
  uint64_t refusedSync = 0;
  for (uint64_t i = 0; i < n; ++i) {
    EmplaceContext ctx;
    ctx.flags = i % 2 ? EMPLACE_ASYNCHRONOUS : 0;
    ctx.term[0] = U("http://example.org/subject/" + std::to_string(i / 7)).GetBlob();
    ctx.term[1] = U("http://example.org/p" + std::to_string(i % 13)).GetBlob();
    ctx.term[2] = L("value number " + std::to_string(i)).GetBlob();
    if (!graph->Add_async(ctx)) ++refusedSync;
  }
  graph->Steady();
  GraphRefusals r;
  ASSERT_TRUE(GetGraphRefusals(graph, r));
  store::Statistics st;
  graph->GetStatistics(st);
  std::printf("%llu triples, %llu refused (%llu synchronous), store full %d, %.1f MiB allocated\n",
              (unsigned long long)g.Size(), (unsigned long long)r.refused, (unsigned long long)refusedSync,
              r.store_full ? 1 : 0, st.allocated / 1048576.0);
  struct Counter final : IFindCallback {
    bool OnTriple(const uint64_t*, void*) override { return ++n, true; }
    uint64_t n = 0;
  } all;
  graph->Find(Pattern{0, 0, 0}, &all);
  EXPECT_EQ(all.n, g.Size());
  if (std::getenv("tVR_store_options")) {
    EXPECT_TRUE(r.store_full);
    EXPECT_GT(refusedSync, 0u);
    EXPECT_GT(r.refused, refusedSync);  // the asynchronous ones too
    EXPECT_EQ(g.Size() + r.refused, n);
  } else {
    EXPECT_EQ(r.refused, 0u);
    EXPECT_EQ(g.Size(), n);
    EXPECT_GT(st.allocated, 341ull << 20);
  }
  g.Steal(nullptr);
  const char* argv[] = {"check", path.c_str()};
  EXPECT_EQ(tools::Cmd::run("check", 2, argv), 0);
}

TEST(GraphLarge, PastTheTinyBoundAndOntoAFullStore) {
  if (!std::getenv("TVR_GRAPH_LONG")) GTEST_SKIP() << "set TVR_GRAPH_LONG to run";
  std::filesystem::remove_all(Dir());
  std::filesystem::create_directories(Dir());
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(RunSelf("GraphLargeChild.Load", {{"tVR_store_options", ""}, {"TVR_GRAPH_LONG_PARENT", pid}}), 0);
  EXPECT_EQ(RunSelf("GraphLargeChild.Load", {{"tVR_store_options", "tiny-store"}, {"TVR_GRAPH_LONG_PARENT", pid}}), 0);
  std::filesystem::remove_all(Dir());
}

}  // namespace
}  // namespace tvr::testing
