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
#include <vector>

#include "tvr/blob.h"
#include "tvr/skiv.h"

namespace tvr::testing {

struct NaiveTriple {
  Blob s, p, o;
};

std::vector<std::string> NaiveEvaluate(const skiv::Select& query, const std::vector<NaiveTriple>& triples);

}  // namespace tvr::testing
