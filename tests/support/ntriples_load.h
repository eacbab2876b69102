// Loading an N-Triples file (gzip or plain) into a graph through Add_async,
// for tests and benchmarks that need a real data set before the importer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tvr/blob.h"
#include "tvr/igraph.h"

namespace tvr::testing {

struct LoadedTriple {
  Blob s, p, o;
};

// Adds every well-formed line of the file; the number of triples read, or -1
// when the file cannot be opened. With `terms`, keeps a copy of each triple.
// flags: the EmplaceContext flags of each add (0 synchronous).
int64_t LoadNTriples(IGraph* graph, const std::string& path, uint32_t flags = 0,
                     std::vector<LoadedTriple>* terms = nullptr);

}  // namespace tvr::testing
