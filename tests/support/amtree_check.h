// The tests' view of the library's AM-tree structural check
// (core/adjacencyMatrix/amtree/check.h): every invariant the updates keep,
// with the first fault as text, the number of set cells and the pages of
// both trees.
#pragma once

#include <cstdint>
#include <string>

#include "core/adjacencyMatrix/amtree/check.h"
#include "tvr/store/data_space.h"

namespace tvr::testing {

template <unsigned K>
class AMtreeChecker {
 public:
  explicit AMtreeChecker(const store::Handle& h) : m_ds(h.descriptor()) {}

  // shape: also check that T and L form a k²-tree (off for bare page trees).
  bool Check(std::string& why, bool shape = true) {
    amtree::CheckResult r;
    const bool ok = amtree::CheckStructure<K>(m_ds, r, shape);
    why = r.why;
    cells = r.cells;
    leaf_pages = r.leaf_pages;
    node_pages = r.node_pages;
    depth_t = r.depth_t;
    depth_l = r.depth_l;
    return ok;
  }

  uint64_t cells = 0;
  uint64_t leaf_pages = 0, node_pages = 0, depth_t = 0, depth_l = 0;

 private:
  store::DataSpace m_ds;
};

}  // namespace tvr::testing
