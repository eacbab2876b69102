// IGraph::CreateTavrel and IGraph::CreatePersistentLayer.
#include <string>

#include "core/graph/basic_graph.h"
#include "tvr/debug.h"
#include "tvr/uuid.h"

namespace tvr {

namespace {

// Null when the transaction model is refused or Init fails. A graph that failed to open is given
// up through its reference count, not deleted directly.
IGraph* NewGraph(const std::string& path, GenericSettings::Mode mode) {
  if (!GenericSettings::CheckTransactionModel()) return nullptr;
  auto* g = new BasicGraph();
  if (!g->Init(path.c_str(), mode)) {
    g->Release();
    return nullptr;
  }
  return debug::WrapIfDebug(g, path.c_str(), mode);
}

}  // namespace

IGraph* IGraph::CreateTavrel() {
  // Without a platform directory the graph is volatile; with one, the null path below makes a new,
  // uniquely named swap file there.
  if (!GenericSettings::single().platform_db) return NewGraph(".volatile", GenericSettings::Volatile);
  return CreatePersistentLayer(nullptr, GenericSettings::DirectWrite);
}

IGraph* IGraph::CreatePersistentLayer(const char* path, GenericSettings::Mode mode) {
  std::string p;
  if (path) {
    p = path;
  } else {
    const char* dir = GenericSettings::single().platform_db;
    // Only a null path needs the directory; a given path is used as it is.
    if (!dir) return nullptr;  // no directory to put a new file in
    p = std::string(dir) + "/" + genUniqueFileName("Tavrel", "swp", false);
  }
  return NewGraph(p, mode);
}

}  // namespace tvr
