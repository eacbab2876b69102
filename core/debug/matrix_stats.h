// The matrix survey of graph statistics: the "[AM-trees]" section that
// IGraph::Statistics ends with. Only matrices already open in the graph's
// partition cache are surveyed; none is opened for it.
//
// Locks: the caller holds the graph lock shared; the survey holds every
// partition lock shared (each once) for its whole length, and a matrix's
// own lock shared around its Count.
#pragma once

#include <cstdint>
#include <functional>

#include "tvr/blob.h"

namespace tvr {
class Report;
namespace partitioning {
class Partitions;
}

// What the graph tells the survey about itself.
struct AMGraphSummary {
  uint64_t triples = 0;
  uint64_t allocated = 0;  // bytes allocated by the store
  uint64_t terms = 0;      // distinct subjects and objects
  uint64_t predicates = 0;
  // The term of an identifier at a position (1 for predicates).
  std::function<Blob(uint8_t, uint64_t)> extract;
};

// One matrix as the survey sees it. Only triples is known to this system's
// matrices (and only with a hard scan); the other fields are 0, their
// report lines kept all the same.
struct AMMatrixUsage {
  uint64_t triples = 0;
  uint64_t side = 0;
  uint64_t allocated = 0;
  uint64_t effective = 0;
  uint64_t tripleCost = 0;
  uint64_t internalDepth = 0;
  uint64_t finalDepth = 0;
};

// Writes the rest of the section after "  [AM-trees] " (the caller wrote
// it): the heading line, then over the open matrices the means, the top
// three and the size histogram. hard (level >= 2) counts every matrix.
void SurveyMatrices(partitioning::Partitions& partitions, Report& report, const AMGraphSummary& graph, bool hard);

}  // namespace tvr
