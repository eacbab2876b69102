// The process-wide graph of Graph::GetTavrel and its shutdown hook.
#include "tvr/bootstrap.h"
#include "tvr/graph.h"
#include "tvr/threading.h"

namespace tvr {

namespace {

threading::mutex& ProcessGraphLock() {
  static threading::mutex* lock = new threading::mutex();  // lives until exit
  return *lock;
}

Graph& ProcessGraph() {
  static Graph graph;
  return graph;
}

unsigned GraphHook(unsigned event) {
  if (event == bootstrap::EVENT_STOP || event == bootstrap::EVENT_EXIT) {
    // The last release closes the graph's store; GetTavrel waits for it.
    threading::unique_lock<threading::mutex> hold(ProcessGraphLock());
    ProcessGraph().Steal(nullptr);
  }
  return 0;
}

struct GraphEntry {
  bootstrap::Entry entry{"tvr_core_Graph", GraphHook};
  GraphEntry() { entry.AddConstraint("tvr_core_partitioning"); }
} s_graph_entry;

}  // namespace

Graph& Graph::GetTavrel() {
  threading::unique_lock<threading::mutex> hold(ProcessGraphLock());
  Graph& g = ProcessGraph();
  if (g.IsNull()) g.Steal(IGraph::CreateTavrel());
  return g;
}

}  // namespace tvr
