// What the query benchmarks share: the data folder and the loading of an
// N-Triples file into a graph on the asynchronous road (benchmarks do not
// link the tests' support code).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/ntriples_term.h"
#include "tvr/igraph.h"
#include "tvr/io.h"

namespace tvr::bench {

inline const char* DataDir() {
  const char* d = std::getenv("TVR_SHARED_DATA");
  return d ? d : "../shared/data";
}

// Adds the triples of DataDir()/name to g and waits for them; the count of
// lines that gave a triple, or -1 when the file cannot be opened.
inline int64_t LoadNTriples(IGraph* g, const std::string& name) {
  const std::string path = std::string(DataDir()) + "/" + name;
  Reader* in = gzopen(path.c_str());
  if (!in) {
    std::fprintf(stderr, "** cannot open %s (set TVR_SHARED_DATA)\n", path.c_str());
    return -1;
  }
  in->AddRef();
  std::vector<char> line(1 << 20);
  int64_t n = 0;
  while (in->GetLine(line.data(), static_cast<int64_t>(line.size()))) {
    char* cursor = line.data();
    tools::TermSlot slot[3];
    bool ok = true;
    for (auto& s : slot) {
      tools::ParseNTriplesTerm(s, cursor);
      ok = ok && s.blob.data && s.blob.size;
    }
    if (!ok) continue;
    EmplaceContext ctx;
    ctx.flags = EMPLACE_ASYNCHRONOUS;
    for (int i = 0; i < 3; ++i) ctx.term[i].Copy(slot[i].blob);
    g->Add_async(ctx);
    ++n;
  }
  in->Release();
  g->Steady();
  return n;
}

}  // namespace tvr::bench
