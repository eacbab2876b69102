/*
 * Reads triples line by line into one reused buffer, parses the three terms of each in place and
 * hands the graph copies, so nothing passed on depends on the buffer that the next line
 * overwrites.
 */
#include "support/ntriples_load.h"

#include <vector>

#include "tools/ntriples_term.h"
#include "tvr/io.h"

namespace tvr::testing {

int64_t LoadNTriples(IGraph* graph, const std::string& path, uint32_t flags, std::vector<LoadedTriple>* terms) {
  // The length test asks for at least one character before the suffix, so a path of just ".gz" is
  // opened as plain text.
  bool gz = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
  Reader* in = gz ? gzopen(path.c_str()) : open(path.c_str());
  if (!in) return -1;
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
    // One term without data or with size zero drops the whole line. n therefore counts the triples
    // offered to the graph, duplicates included, whatever Add_async returns.
    if (!ok) continue;
    EmplaceContext ctx;
    ctx.flags = flags;
    for (int i = 0; i < 3; ++i) ctx.term[i].Copy(slot[i].blob);
    if (terms) {
      LoadedTriple t;
      t.s.Copy(slot[0].blob);
      t.p.Copy(slot[1].blob);
      t.o.Copy(slot[2].blob);
      terms->push_back(std::move(t));
    }
    graph->Add_async(ctx);
    ++n;
  }
  in->Release();
  return n;
}

}  // namespace tvr::testing
