// The state of one execution of a compiled query: what every planning and
// evaluation step receives. Diagnostics go to the Report it derives from
// (the standard error stream).
//
// One thread uses a context at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "tvr/report.h"
#include "tvr/skiv/expr.h"

namespace tvr {
class IGraph;
}

namespace tvr::skiv {

// How one variable gets its value during an execution.
struct Binding {
  uint32_t variable = 0xFFFFFFFFu;  // the variable's slot
  int32_t scope = -1;               // the scope that solves it; -1 for none
  uint8_t position = 0;             // 0 subject, 1 predicate, 2 object
  uint8_t bound = 0;                // a bound parameter gives the value
  SR<Expr> value;                   // the bound parameter, or an AS value
};

class ExecutionContext : public Report {
 public:
  enum Flags : uint8_t {
    RangeOptimize = 1,
    QueryTime = 2,
    Verbose = 4,
    PrefetchJoin = 8,
  };

  explicit ExecutionContext(IGraph* graph_ = nullptr) : Report(stderr), graph(graph_) {}

  // The binding of a slot, or null when the slot has none.
  Binding* BindingAt(uint32_t slot) { return slot < bindings.size() ? &bindings[slot] : nullptr; }

  // The term of the current solution of `scope` at `position`, or null.
  Expr* ValueAt(int32_t scope, uint8_t position);

  IGraph* graph;
  uint64_t limit = ~0ull;
  uint32_t variableCount = 0;
  uint32_t scopeCount = 0;
  uint32_t projectionCount = 0;
  uint32_t aggregateIndex = 0;
  uint8_t flags = PrefetchJoin;
  std::vector<Binding> bindings;
  Scope* scopes = nullptr;
  SR<Row> currentRow;
};

}  // namespace tvr::skiv
