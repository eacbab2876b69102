// The AM-tree factories: data space {predicate, 0} for the production tree,
// {predicate, 5} for the test tree.
#include <new>

#include "core/adjacencyMatrix/amtree/amtree.h"
#include "core/adjacencyMatrix/open_existing.h"

namespace tvr {

IAdjacencyMatrix* OpenOrCreateAM(store::Store& store, uint64_t predicate) {
  return new (std::nothrow) amtree::AMtree<4>(store, uuid::FromHalves(predicate, 0));
}

IAdjacencyMatrix* OpenOrCreateAM_tst(store::Store& store, uint64_t predicate) {
  return new (std::nothrow) amtree::AMtree<2>(store, uuid::FromHalves(predicate, 5));
}

IAdjacencyMatrix* OpenExistingAM(store::Store& store, uint64_t predicate, bool& absent) {
  const uuid id = uuid::FromHalves(predicate, 0);
  store::DataSpace ds = store.Open(id);
  absent = ds.IsNull();
  if (absent) return nullptr;
  return new (std::nothrow) amtree::AMtree<4>(store, id, ds);
}

}  // namespace tvr
