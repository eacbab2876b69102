// The structural check of a stored AM-tree (layout in geometry.h): what
// every update keeps, read back without trusting any stored number.
//  - the head: row0 = col0 = 0 and root = 0 (the box only grows from the
//    origin), side 0 or a power of k up to 2^32, depths within MAX_DEPTH;
//  - node pages: entries packed, an empty entry all zero, bits (and, in the
//    TTree, ones) equal to the totals of the subtree, no entry without bits,
//    no node without entries, every leaf page at the same depth;
//  - leaf pages: no word after the first zero slot, each rank byte the
//    group's 1-bits minus 1 (0 without words), an overflow page holds words
//    only behind a full leaf page, at most three quarters of a page, and has
//    no overflow page itself;
//  - every page a page slot of its kind inside the data space, no page in
//    two places (trees and free lists alike);
//  - T and L a k²-tree of the box: level by level from the root word, each
//    level holds as many words as the level above has 1-bits, T ends after
//    the last level but one and L holds the last level.
// Time and memory are bounded by the data space: each page is read once,
// and the only allocation is one bit per page slot.
#pragma once

#include <cstdint>
#include <string>

#include "tvr/store/data_space.h"

namespace tvr::amtree {

struct CheckResult {
  std::string why;  // the first fault, empty when the tree is sound
  uint64_t cells = 0;  // 1-bits of L
  uint64_t leaf_pages = 0, node_pages = 0;  // in both trees, overflow pages included
  uint32_t depth_t = 0, depth_l = 0;
};

// True when the data space holds a sound AM-tree of this instance. shape
// false checks the page trees and free lists only (bare page trees whose
// sequences form no k²-tree). An empty data space is sound.
template <unsigned K>
bool CheckStructure(const store::DataSpace& ds, CheckResult& out, bool shape = true);

}  // namespace tvr::amtree
