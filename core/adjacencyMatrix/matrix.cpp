/*
 * Defines GetStatic with an empty body, leaving both vectors as passed.
 */
#include "tvr/adjacencyMatrix/matrix.h"

namespace tvr {

void IAdjacencyMatrix::GetStatic(std::vector<bool>&, std::vector<bool>&) const {}

}  // namespace tvr
