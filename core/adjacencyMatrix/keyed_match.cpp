/*
 * Passes the whole key array to an AM-tree of either width, or else calls Match once per key and
 * stops at the first false.
 */
#include "core/adjacencyMatrix/keyed_match.h"

#include "core/adjacencyMatrix/amtree/amtree.h"

namespace tvr {

bool MatchKeys(IAdjacencyMatrix& m, uint8_t at, const uint64_t* keys, size_t n, uint64_t other,
               IFindCallback* callback, void* context, uint64_t predicate) {
  const bool rows = at == 0;
  if (auto* a = dynamic_cast<amtree::AMtree<4>*>(&m)) return a->MatchKeys(rows, keys, n, other, callback, context, predicate);
  if (auto* a = dynamic_cast<amtree::AMtree<2>*>(&m)) return a->MatchKeys(rows, keys, n, other, callback, context, predicate);
  for (size_t i = 0; i < n; ++i) {
    // A zero key would act as a wildcard in Match and report cells of every key.
    if (keys[i] == 0) continue;
    Pattern p;
    p.s = rows ? keys[i] : other;
    p.p = predicate;
    p.o = rows ? other : keys[i];
    if (!m.Match(p, callback, context, predicate)) return false;
  }
  return true;
}

}  // namespace tvr
