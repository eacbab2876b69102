// Opening a matrix for reading: the matrix of a predicate whose storage
// exists, never creating it. A predicate without storage has no cells, so
// readers skip it; only updates go through the creating factories
// (tvr/adjacencyMatrix/matrix.h).
#pragma once

#include <cstdint>

#include "tvr/adjacencyMatrix/matrix.h"

namespace tvr {

// The matrix with one reference for the caller, or null: with absent set
// when the store holds no storage for it (an empty matrix), clear when the
// object could not be made. Nothing is written to the store.
IAdjacencyMatrix* OpenExistingAM(store::Store& store, uint64_t predicate, bool& absent);
IAdjacencyMatrix* OpenExistingAMBTree(store::Store& store, uint64_t predicate, bool& absent);

}  // namespace tvr
