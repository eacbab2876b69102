// Matching one predicate's matrix for many keys in one hold of its lock.
#include "core/adjacencyMatrix/keyed_match.h"
#include "core/ingestion/partitions.h"

namespace tvr::partitioning {

bool Partitions::MatchKeyed(const Pattern& pattern, uint8_t at, const uint64_t* keys, size_t n,
                            IFindCallback* callback, void* context) {
  const uint64_t q = pattern.p;
  if (q == 0 || q > MaxPredicate() || n == 0) return true;
  // As Match reaches it: a predicate without storage is empty, and a read
  // creates nothing.
  IAdjacencyMatrix* m = FindAM(q);
  if (!m) return true;
  bool go;
  {
    threading::shared_lock<threading::mutex> hold(*m->GetLock());
    go = MatchKeys(*m, at, keys, n, at == 0 ? pattern.o : pattern.s, callback, context, q);
  }
  m->Release();
  return go;
}

}  // namespace tvr::partitioning
