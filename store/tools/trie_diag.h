// Diagnostics of the term trie beside its check: a recursive dump and a
// statistics report, both on standard error. They only read the trie and
// never stop on a damaged one: defects are printed and the walk goes on.
#pragma once

#include <cstdint>

#include "store/dictionary/trie.h"

namespace tvr::trie {

// The counters of the statistics walk, per node kind (bud included).
struct Stats {
  static constexpr unsigned KINDS = BUD_T + 1;
  uint64_t occ[KINDS] = {};
  uint64_t ids[KINDS] = {};
  uint64_t count[KINDS] = {};
  uint64_t children[KINDS] = {};
  uint64_t partial[KINDS] = {};
  uint64_t page_fault[KINDS] = {};
  uint64_t range_usage[16] = {};  // nway[256] children per slot
  uint64_t sick = 0;              // unreadable nodes
  uint64_t visited = 0;
  uint64_t chains[7] = {};  // chains by the bytes they hold (1..6)
  uint64_t small_leaves = 0;
  uint64_t small_interleaved = 0;  // nway[256] nodes with at most 12 children
};

// Dumps the whole trie: S_OK, or E_FAIL when a defect was met.
int32_t dump(const Trie& trie);
// The statistics report.
void analyse(const Trie& trie);
// The statistics walk from one node (a unit index or a bud value).
void analyse(const Trie& trie, uint32_t node, Stats& stats);

}  // namespace tvr::trie
