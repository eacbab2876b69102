// A naive evaluator of compiled SELECT queries for differential tests:
// nested loops over a list of term triples, following the query language's
// semantics rather than the planner's machinery:
//  - a variable takes its value at the first pattern (in WHERE order) that
//    names it, at its first position there; a second occurrence in that same
//    pattern does not constrain it; later patterns must match its value;
//  - an OPTIONAL pattern without a match gives one solution in which its
//    new variables are unbound, and an unbound value matches anything later;
//  - a FILTER is tested at the pattern where its last variable is first
//    named, on that pattern's matches (not on an OPTIONAL's empty solution);
//  - GROUP BY one expression; SUM adds up per group.
// Rows come out in their printed form (Row::Print without the line end).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "tvr/blob.h"
#include "tvr/skiv.h"

namespace tvr::testing {

struct NaiveTriple {
  Blob s, p, o;
};

// The triples indexed by subject, predicate and object, to pick the triples
// a pattern can match without scanning them all.
class NaiveIndex {
 public:
  explicit NaiveIndex(std::vector<NaiveTriple> triples);
  const std::vector<NaiveTriple>& Triples() const { return m_triples; }
  // The triples whose term at `position` is `term` (by the dictionaries'
  // equality); null for none.
  const std::vector<size_t>* With(int position, const Blob& term) const;

 private:
  std::vector<NaiveTriple> m_triples;
  std::unordered_map<std::string, std::vector<size_t>> m_by[3];
};

// The rows of the query; false (rows incomplete) when there would be more
// than maxRows of them, or the walk would try more than 200 x maxRows
// candidate triples.
bool NaiveEvaluate(const skiv::Select& query, const NaiveIndex& index, std::vector<std::string>& rows,
                   size_t maxRows = ~size_t{0});

}  // namespace tvr::testing
