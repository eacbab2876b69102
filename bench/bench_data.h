// What the query benchmarks share: the data folder and the loading of an
// N-Triples file into a graph on the asynchronous road.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/ntriples_load.h"
#include "tvr/igraph.h"

namespace tvr::bench {

inline const char* DataDir() {
  const char* d = std::getenv("TVR_SHARED_DATA");
  return d ? d : "../shared/data";
}

// Adds the triples of DataDir()/name to g and waits for them; the count of
// lines that gave a triple, or -1 when the file cannot be opened.
inline int64_t LoadNTriples(IGraph* g, const std::string& name) {
  const std::string path = std::string(DataDir()) + "/" + name;
  const int64_t n = testing::LoadNTriples(g, path, EMPLACE_ASYNCHRONOUS);
  if (n < 0) {
    std::fprintf(stderr, "** cannot open %s (set TVR_SHARED_DATA)\n", path.c_str());
    return -1;
  }
  g->Steady();
  return n;
}

}  // namespace tvr::bench
