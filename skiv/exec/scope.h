// Scope: the executor's view of one WHERE element. The planner fills its
// identifiers (constants resolved, free positions 0), the records of the
// variables at its positions and its filters; the executor walks it: each
// start binds the positions that earlier scopes solve, then enumerates the
// matches through a solver.
#pragma once

#include <cstdint>
#include <memory>

#include "core/graph/keyed_find.h"
#include "skiv/exec/solver.h"
#include "skiv/plan/range_scan.h"
#include "tvr/skiv/context.h"
#include "tvr/skiv/expr.h"

namespace tvr::skiv {


// A copy of a variable's Binding made when a position was bound; variable
// all ones and scope -1 for a constant position.
struct PositionRecord {
  uint32_t variable = 0xFFFFFFFFu;
  int32_t scope = -1;
  uint8_t position = 0;
  uint8_t bound = 0;
};

class Scope {
 public:
  explicit Scope(ExecutionContext& ctx) : m_ctx(ctx) {}
  // Stops and joins the range scan, if one runs.
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // ---- planning ----
  void Init(Expr& element, uint32_t index);
  // Records the term at a position: a variable is solved here when nothing
  // earlier solves it; a constant (or a bound parameter) is located. A
  // constant's identifier is taken from, or kept in, `kept` when given.
  void BindPosition(const Term* term, uint8_t position, TriplePattern::KeptId* kept = nullptr);
  // The range rewrite of two numeric bounds on the object variable. False
  // when the scope is overconstrained (nothing is rewritten then).
  bool OptimizeRanges();

  // ---- execution ----
  // The next solution that passes the filters; false when exhausted (until
  // Reset). An optional scope without a match gives one unbound solution.
  bool Next();
  void Reset();
  // The term of the current solution at a position, or null.
  Expr* ValueAt(uint8_t position);
  // Whether the scope's solutions can be counted without walking them: a
  // plain pattern without filters that is not optional.
  bool Countable() const { return !filters && !rangeFilter && !spatial && !optional; }
  // A new start that counts the matches (at most `most`) instead of walking
  // them; the scope is left exhausted.
  uint64_t CountMatches(uint64_t most);
  const IdRow& Current() const;
  Solver* CurrentSolver() const { return solver.get(); }

  uint32_t index = 0;
  uint8_t solvable = 1;
  uint8_t optional = 0;
  uint64_t id[3] = {0, 0, 0};
  PositionRecord record[3];
  SR<Tuple> filters;
  SR<Solver> spatial;
  SR<BetweenExpr> rangeFilter;
  SR<RangeScanTask> rangeTask;

  uint8_t hasSolution = 0;
  uint8_t prepared = 0;
  SR<Solver> solver;
  SR<PatternSolver> prefetched;
  SR<JoinSolver> joinSolver;

 private:
  bool _Advance();
  bool _IsRejected();
  // Whether a later scope takes nothing from earlier ones and has this
  // scope's pattern (their rows are then shared).
  bool _PatternRepeated() const;
  void _BindFromEarlier(uint8_t p, const PositionRecord& record);
  // The identifier of the variable the range filter tests, in the current
  // solution; 0 when it has none.
  uint64_t _RangeTargetId();
  // Keyed joins (keyed.cpp): whether this scope's starts can be answered
  // from rows found for a window of the earlier scope's keys, and a start
  // answered that way (false: take another road).
  bool _KeyedApplies();
  bool _KeyedStart();

  ExecutionContext& m_ctx;
  // Rows ahead whose terms are fetched with the next term not fetched yet,
  // per position: doubles with each batch up to kMostTermsAhead. The first
  // batch covers a small lookup whole; a LIMIT bounds every batch.
  static constexpr uint32_t kMostTermsAhead = 256;
  uint32_t m_termWindow[3] = {32, 32, 32};
  // The solver of direct finds, kept for its room between starts.
  SR<PatternSolver> m_direct;
  // The cursor over the shared rows of a pattern that takes nothing from
  // earlier scopes.
  SR<SharedRowsSolver> m_fixed;
  // The rows of the keys last probed together, sorted by subject.
  struct KeyedRows {
    bool asked = false;
    IKeyedFind* finder = nullptr;  // the graph's, null when it has none
    std::vector<uint64_t> keys;    // ascending, each probed
    size_t last = 0;               // the index in keys of the last key started
    size_t window = 16;            // keys of the next probe, grows
    SR<PatternSolver> rows;
    SR<JoinSolver> join;
  };
  std::unique_ptr<KeyedRows> m_keyed;
};

}  // namespace tvr::skiv
