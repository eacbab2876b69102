// A small host program on the graph: it creates a persistent graph, adds a
// few hundred triples, finds them by each pattern shape, commits, reopens
// and counts.
//
//   graph_example <store-path>
#include <cstdio>
#include <string>

#include "tvr/graph.h"
#include "tvr/node.h"

using namespace tvr;

namespace {

Node Iri(const std::string& s) { return NodeImpl::CreateURI(("http://example.org/" + s).c_str()); }
Node Var(const char* name) { return NodeImpl::CreateVariable(name); }

uint64_t Count(const Graph& g, const Triple& pattern) {
  TripleCollection rows;
  uint64_t n = 0;
  if (g.Find(pattern, rows)) {
    Triple t;
    while (rows.Next(t)) ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s store-path\n", argv[0]);
    return 1;
  }
  Graph g;
  if (!g.OpenPersistent(argv[1])) {
    std::fprintf(stderr, "** cannot open store %s\n", argv[1]);
    return 1;
  }
  // 20 people, each knowing a few others and having a name and an age.
  uint64_t added = 0;
  for (int i = 0; i < 20; ++i) {
    const Node person = Iri("person/" + std::to_string(i));
    for (int k = 1; k <= 8; ++k) added += g.Add(Triple(person, Iri("knows"), Iri("person/" + std::to_string((i + k) % 20))));
    added += g.Add(Triple(person, Iri("name"), NodeImpl::CreateLiteral(("Person " + std::to_string(i)).c_str(), "en")));
    added += g.Add(Triple(person, Iri("age"), NodeImpl::CreateLiteral(std::to_string(20 + i).c_str(), static_cast<const char*>(nullptr))));
  }
  std::printf("added %llu triples, size %llu\n", (unsigned long long)added, (unsigned long long)g.Size());

  const Node s = Iri("person/3"), p = Iri("knows"), o = Iri("person/5");
  const struct {
    const char* shape;
    Triple pattern;
  } shapes[] = {
      {"(s, p, o)", Triple(s, p, o)},         {"(s, p, ?)", Triple(s, p, Var("o"))},
      {"(s, ?, o)", Triple(s, Var("p"), o)},  {"(s, ?, ?)", Triple(s, Var("p"), Var("o"))},
      {"(?, p, o)", Triple(Var("s"), p, o)},  {"(?, p, ?)", Triple(Var("s"), p, Var("o"))},
      {"(?, ?, o)", Triple(Var("s"), Var("p"), o)}, {"(?, ?, ?)", Triple(Var("s"), Var("p"), Var("o"))},
  };
  for (const auto& sh : shapes) std::printf("%s: %llu\n", sh.shape, (unsigned long long)Count(g, sh.pattern));

  // Commit hands the changes to the store; Steady waits until they are on disk.
  g.Commit();
  g.GetLetter()->Steady();
  g.Steal(nullptr);

  if (!g.OpenPersistent(argv[1])) {
    std::fprintf(stderr, "** cannot reopen store %s\n", argv[1]);
    return 1;
  }
  const uint64_t found = Count(g, Triple(Var("s"), Var("p"), Var("o")));
  std::printf("after reopen: size %llu, found %llu\n", (unsigned long long)g.Size(), (unsigned long long)found);
  return g.Size() == found ? 0 : 2;
}
