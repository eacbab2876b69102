// A graph's find for many keys in one call: a join probes the matrix of its
// next scope for every value an earlier scope gave, in ascending order, with
// the graph's and the matrix's locks taken once. Internal to the library,
// reached through QueryInterface(IID_IKeyedFind); a graph without it (the
// tracing graph) is asked once per key through Find.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tvr/igraph.h"
#include "tvr/sharable.h"

namespace tvr {

class IKeyedFind {
 public:
  // The triples Find reports for `pattern` with position `at` (0 subject,
  // 2 object) set to each key in turn, key after key. Fastest with the
  // predicate bound and the keys ascending; 0 keys are skipped. Like Find,
  // false exactly when the callback stopped.
  virtual bool FindKeyed(const Pattern& pattern, uint8_t at, const uint64_t* keys, size_t n, IFindCallback* cb) = 0;

 protected:
  ~IKeyedFind() = default;
};
// {3F1B7C52-9A0E-4D6B-8E21-6B65796564C1}
inline constexpr GUID IID_IKeyedFind = {0x3F1B7C52, 0x9A0E, 0x4D6B, {0x8E, 0x21, 0x6B, 0x65, 0x79, 0x65, 0x64, 0xC1}};

}  // namespace tvr
