// Probing one matrix for many keys in one call (a join's next scope): the
// AM-tree reuses the path it descended from one key to the next; any other
// matrix answers through Match per key. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tvr/adjacencyMatrix/matrix.h"
#include "tvr/igraph.h"

namespace tvr {

// For each key in order, the cells Match reports for the pattern whose
// position `at` (0 subject, 2 object) is the key and whose other position
// is `other` (0 any). Keys in ascending order are fastest; a key 0 is
// skipped. The caller holds the matrix lock shared, as for Match. False
// when the callback stopped.
bool MatchKeys(IAdjacencyMatrix& m, uint8_t at, const uint64_t* keys, size_t n, uint64_t other,
               IFindCallback* callback, void* context, uint64_t predicate);

}  // namespace tvr
