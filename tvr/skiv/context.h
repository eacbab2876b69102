// The state of one execution of a compiled query: what every planning and
// evaluation step receives. Diagnostics go to the Report it derives from
// (the standard error stream).
//
// An execution is Plan (bindings, one scope per WHERE element, filters at the
// earliest scope that knows their variables) followed by Run (a depth-first
// walk over the scopes, every solution going to a RowSink). A context plans
// and runs once.
//
// One thread uses a context at a time; the only other thread is the range
// scan of a rewritten scope, which the scope joins before it is freed.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tvr/export.h"
#include "tvr/report.h"
#include "tvr/skiv/expr.h"

namespace tvr {
class IGraph;
}

namespace tvr::skiv {

class Factory;
class PrefetchCache;
class TermCache;

// How one variable gets its value during an execution.
struct TVR_API Binding {
  uint32_t variable = 0xFFFFFFFFu;  // the variable's slot
  int32_t scope = -1;               // the scope that solves it; -1 for none
  uint8_t position = 0;             // 0 subject, 1 predicate, 2 object
  uint8_t bound = 0;                // a bound parameter gives the value
  SR<Expr> value;                   // the bound parameter, or an AS value
};

// Where the rows of a run go. Accept returning false stops the run.
class TVR_API RowSink {
 public:
  virtual bool Accept(const Row& row, ExecutionContext& ctx) = 0;
  // False for a sink that reads nothing of the row (it only counts): the
  // executor then skips evaluating the SELECT expressions of each solution.
  virtual bool NeedsValues() const { return true; }

 protected:
  ~RowSink() = default;
};

class TVR_API ExecutionContext : public Report {
 public:
  enum Flags : uint8_t {
    RangeOptimize = 1,
    QueryTime = 2,
    Verbose = 4,
    PrefetchJoin = 8,
  };

  explicit ExecutionContext(IGraph* graph_ = nullptr);
  ~ExecutionContext() override;

  // Prepares the run of a compiled SELECT; false (after a message) when the
  // query cannot run.
  bool Plan(const Select* query, Factory& factory);
  // Walks the planned scopes and hands every row to the sink; false when the
  // query cannot be run (a composite GROUP BY, a box index that does not
  // exist). Consumes the plan.
  bool Run(const Select* query, RowSink& sink);
  // Plan and Run answer false when memory runs out, after "** out of memory:
  // the query was stopped" on the context: no allocation failure leaves them.
  // Reports a failed allocation (once) and stops the run under way.
  void OutOfMemory();
  // Evaluates SELECT expression `index` into `row`.
  void EvaluateProjection(Row& row, uint32_t index, Expr& expression);

  // The binding of a slot, or null when the slot has none.
  Binding* BindingAt(uint32_t slot) { return slot < bindings.size() ? &bindings[slot] : nullptr; }

  // The term of the current solution of `scope` at `position`, or null.
  Expr* ValueAt(int32_t scope, uint8_t position);
  // The term of an identifier at a position, fetched once per execution.
  // Null for identifier 0.
  BlobTerm* TermOf(uint8_t position, uint64_t id);

  Scope* ScopeAt(uint32_t i) { return i < scopes.size() ? scopes[i].get() : nullptr; }

  IGraph* graph;
  uint64_t limit = ~0ull;
  uint32_t variableCount = 0;
  uint32_t scopeCount = 0;
  uint32_t projectionCount = 0;
  uint32_t aggregateIndex = 0;
  uint8_t flags = PrefetchJoin;
  // Failures met while running (reported where they were met); Run returns
  // false when there were any.
  uint32_t errors = 0;
  std::vector<Binding> bindings;
  std::vector<std::unique_ptr<Scope>> scopes;
  SR<Row> currentRow;
  // The most bytes of rows the scopes of this execution keep prefetched for
  // their joins; a scope whose rows would not fit finds its matches directly.
  static constexpr uint64_t kDefaultPrefetchBudget = 256ull << 20;
  uint64_t prefetchBudget = kDefaultPrefetchBudget;
  bool outOfMemory = false;
  // The rows fetched so far to be shared by scopes over the same pattern.
  PrefetchCache& Prefetches();
  // The terms fetched so far.
  TermCache& Terms();

 private:
  bool _Plan(const Select* query, Factory& factory);
  bool _Run(const Select* query, RowSink& sink);
  void _ReleasePlan();
  std::unique_ptr<PrefetchCache> m_prefetches;
  // Terms already fetched in this execution, by position and identifier.
  std::unique_ptr<TermCache> m_terms;
};

}  // namespace tvr::skiv
