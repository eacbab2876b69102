// Arbitrary bytes compiled as a query text and, when it compiles, planned
// and run (with and without the prefetch join and the range rewrite) against
// a small volatile graph of IRIs, plain literals and doubles. Run with
// -close_fd_mask=2 to silence the compile and planner messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tvr/datatypes.h"
#include "tvr/igraph.h"
#include "tvr/skiv.h"

namespace {

tvr::IGraph* Graph() {
  static tvr::IGraph* g = [] {
    tvr::IGraph* graph = tvr::IGraph::CreateTavrel();
    auto add = [&](const char* s, const char* p, const char* o, uint32_t type) {
      tvr::EmplaceContext ctx;
      ctx.term[0].Copy(tvr::Blob(s, tvr::TYPE_URI));
      ctx.term[1].Copy(tvr::Blob(p, tvr::TYPE_URI));
      ctx.term[2].Copy(tvr::Blob(o, type));
      graph->Add_async(ctx);
    };
    const char* nodes[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
      add(nodes[i], "p", nodes[(i + 1) % 4], tvr::TYPE_URI);
      add(nodes[i], "q", std::to_string(i).c_str(), tvr::TYPE_RAW);
      add(nodes[i], "r", (std::to_string(i) + ".5").c_str(), tvr::XSD_DOUBLE);
    }
    return graph;
  }();
  return g;
}

class Sink : public tvr::skiv::RowSink {
 public:
  bool Accept(const tvr::skiv::Row& row, tvr::skiv::ExecutionContext&) override {
    tvr::StringBuilder sb;
    row.Print(sb);
    return ++rows < 10000;
  }
  uint64_t rows = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const uint8_t flags[] = {0, tvr::skiv::ExecutionContext::PrefetchJoin,
                           tvr::skiv::ExecutionContext::PrefetchJoin | tvr::skiv::ExecutionContext::RangeOptimize};
  for (uint8_t f : flags) {
    // Each run compiles anew: planning folds constants in place.
    tvr::skiv::Factory factory;
    tvr::SR<tvr::skiv::Select> query = factory.Compile(text.c_str());
    if (!query) return 0;
    tvr::skiv::ExecutionContext ctx(Graph());
    ctx.flags = f;
    if (!ctx.Plan(query.get(), factory)) return 0;
    Sink sink;
    ctx.Run(query.get(), sink);
  }
  return 0;
}
