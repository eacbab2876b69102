// SpatialQuery: the solver of a WITH SPATIAL INDEX scope. Its first run
// scans the box index once and keeps the entities whose first point lies in
// the box, sorted by entity; later starts walk those rows again. When the
// rule's variable is solved by an earlier scope, a start walks only the rows
// of that entity (a membership test), so the rule filters solutions instead
// of multiplying them.
#pragma once

#include <cstdint>

#include "skiv/exec/solver.h"
#include "tvr/skiv/expr.h"
#include "tvr/store/spatial.h"

namespace tvr::skiv {

class SpatialQuery : public Solver {
 public:
  SpatialQuery(ExecutionContext& ctx, Scope& scope, SpatialRule& rule) : m_ctx(ctx), m_scope(scope), m_rule(&rule) {}

  void Reset() override;
  bool Next() override;
  const IdRow& Current() const override;
  uint64_t Span() const override { return SpanOf(m_rows.rows); }
  uint64_t Count() const override { return CountOf(m_rows.rows); }
  // Solve: scans the index at the first run; every run restarts the walk.
  void Run(bool prefetch) override;
  // Appends the rows of the records whose first point lies in the box
  // {x low, x high, y low, y high, z low, z high}.
  void ScanBox(const store::SpatialBase& index, const double box[6]);

  const std::vector<IdRow>& Rows() const { return m_rows.rows; }

 private:
  void _Solve();

  ExecutionContext& m_ctx;
  Scope& m_scope;
  SR<SpatialRule> m_rule;
  RowCollector m_rows;
  uint64_t m_predicate = kNoId;
  uint64_t m_one = kNoId;
  uint8_t m_solved = 0;
  size_t m_cursor = ~size_t{0};
  size_t m_begin = 0;
  size_t m_end = 0;
};

}  // namespace tvr::skiv
