// The enumerators of one scope's matches: the rows a scope walks are id
// triples found in the graph (PatternSolver), a bisection into rows fetched
// once for every subject (JoinSolver), or the entities of a box index
// (SpatialQuery, skiv/exec/spatial.h).
//
// Solvers are counted like query nodes: a new one has count 0 and each SR
// holding it adds one. One thread uses a solver.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "tvr/igraph.h"

namespace tvr::skiv {

class ExecutionContext;
class Scope;
class PatternSolver;

// A position whose term the graph does not hold: a scope with such an id
// finds nothing. Real identifiers are below 2^32.
inline constexpr uint64_t kNoId = ~0ull;

struct IdRow {
  uint64_t spo[3];
};

class Solver {
 public:
  virtual ~Solver() = default;
  virtual void Reset() = 0;
  virtual bool Next() = 0;
  virtual PatternSolver* AsPatternSolver() { return nullptr; }
  // The rows this solver walks one by one and the index of its current row,
  // when it walks a whole run of rows (null otherwise): the keys that come
  // next are read from them.
  virtual const std::vector<IdRow>* WalkedRows(uint64_t& at) const {
    (void)at;
    return nullptr;
  }
  // The current row and the rows the walk delivers after it, in that order
  // (n of them); null when the solver cannot tell.
  virtual const IdRow* Ahead(size_t& n) const {
    n = 0;
    return nullptr;
  }
  // The row at the cursor; three zero ids before the first and after the last.
  virtual const IdRow& Current() const = 0;
  // The last row's subject minus the first's (1 when none or equal).
  virtual uint64_t Span() const = 0;
  // The number of rows (1 when none).
  virtual uint64_t Count() const = 0;
  virtual void Run(bool prefetch) { (void)prefetch; }

  void AddRef() const { m_cRef.fetch_add(1, std::memory_order_relaxed); }
  void Release() const {
    if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  Solver() = default;
  Solver(const Solver&) = delete;
  Solver& operator=(const Solver&) = delete;

 private:
  mutable std::atomic<uint32_t> m_cRef{0};
};

// The callback that IGraph::Find fills: keeps the triples whose subject lies
// in [low, high], at most `most` of them. A scan that would keep more, or
// that runs out of memory, is stopped (an allocation failure never unwinds
// through the graph's Find) and the collector says why.
class RowCollector : public IFindCallback {
 public:
  RowCollector() = default;
  bool OnTriple(const uint64_t spo[3], void* context) override;
  bool Stopped() const { return overBudget || outOfMemory; }

  uint64_t low = 0;
  uint64_t high = ~0ull;
  uint64_t most = ~0ull;
  bool overBudget = false;
  bool outOfMemory = false;
  std::vector<IdRow> rows;
};

// The rows [at, end) of a run for Solver::Ahead; null when at is past them.
inline const IdRow* AheadIn(const std::vector<IdRow>& rows, uint64_t at, uint64_t end, size_t& n) {
  if (end > rows.size()) end = rows.size();
  n = at < end ? static_cast<size_t>(end - at) : 0;
  return n ? &rows[static_cast<size_t>(at)] : nullptr;
}

// Span and Count of a run of rows sorted by subject.
uint64_t SpanOf(const std::vector<IdRow>& rows);
uint64_t CountOf(const std::vector<IdRow>& rows);

// All matches of one scope's pattern, sorted by subject (rows of one subject
// keep the graph's order).
class PatternSolver : public Solver {
 public:
  PatternSolver(ExecutionContext& ctx, Scope& scope);
  ~PatternSolver() override;

  void Reset() override { m_cursor = ~0ull; }
  bool Next() override;
  PatternSolver* AsPatternSolver() override { return this; }
  const std::vector<IdRow>* WalkedRows(uint64_t& at) const override {
    at = m_cursor;
    return &collector.rows;
  }
  const IdRow* Ahead(size_t& n) const override { return AheadIn(collector.rows, m_cursor, collector.rows.size(), n); }
  const IdRow& Current() const override;
  uint64_t Span() const override { return SpanOf(collector.rows); }
  uint64_t Count() const override { return CountOf(collector.rows); }
  // Finds the scope's pattern; with prefetch the subject is left free.
  void Run(bool prefetch) override;

  const std::vector<IdRow>& Rows() const { return collector.rows; }
  // The index of the current row (all ones before the first).
  uint64_t Position() const { return m_cursor; }
  // Drops the rows for a new run (keeps the room).
  void Clear();

  RowCollector collector;

 private:
  ExecutionContext& m_ctx;
  Scope& m_scope;
  uint64_t m_cursor = ~0ull;
};

// The rows of one subject among a scope's prefetched rows, found by
// bisection, that also match the predicate and object the scope holds now.
class JoinSolver : public Solver {
 public:
  JoinSolver(Scope& scope, PatternSolver& prefetched) : m_scope(scope), m_prefetched(&prefetched) {}

  // Looks the key up at the next Next.
  void Start(uint64_t key);
  // Rows past the current key's are rows of keys the walk visits too (the
  // rows of a keyed probe): Ahead reaches to the end of them.
  void AllRowsVisited() { m_allVisited = true; }
  void Reset() override {}
  bool Next() override;
  PatternSolver* AsPatternSolver() override { return m_prefetched.get(); }
  const IdRow* Ahead(size_t& n) const override {
    if (!m_valid) return n = 0, nullptr;
    return AheadIn(m_prefetched->Rows(), m_cursor, m_allVisited ? m_prefetched->Rows().size() : m_end, n);
  }
  const IdRow& Current() const override;
  uint64_t Span() const override { return m_prefetched->Span(); }
  uint64_t Count() const override { return m_prefetched->Count(); }

 private:
  bool _Matches(const IdRow& row) const;

  Scope& m_scope;
  SR<PatternSolver> m_prefetched;
  uint64_t m_key = 0;
  size_t m_cursor = 0;
  size_t m_end = 0;
  bool m_searched = false;
  bool m_valid = false;
  bool m_allVisited = false;
};

// One scope's cursor over rows that the scopes over one fixed pattern share.
class SharedRowsSolver : public Solver {
 public:
  explicit SharedRowsSolver(PatternSolver& rows) : m_rows(&rows) {}

  void Reset() override { m_cursor = ~size_t{0}; }
  bool Next() override;
  PatternSolver* AsPatternSolver() override { return m_rows.get(); }
  const std::vector<IdRow>* WalkedRows(uint64_t& at) const override {
    at = m_cursor;
    return &m_rows->Rows();
  }
  const IdRow* Ahead(size_t& n) const override { return AheadIn(m_rows->Rows(), m_cursor, m_rows->Rows().size(), n); }
  const IdRow& Current() const override;
  uint64_t Span() const override { return m_rows->Span(); }
  uint64_t Count() const override { return m_rows->Count(); }

 private:
  SR<PatternSolver> m_rows;
  size_t m_cursor = ~size_t{0};
};

// The rows that the scopes of one execution fetched to share: prefetches for
// joins, within the context's budget, and the rows of fixed patterns. Scopes
// over the same pattern share them: the rows kept depend only on the
// pattern's identifiers (and a prefetch's subject bounds), never on a
// scope's filters.
class PrefetchCache {
 public:
  // The rows of the scope's pattern with a free subject in [low, high]: the
  // rows an earlier prefetch of the same pattern made when they cover that
  // range, otherwise rows fetched now. Null when they do not fit the budget
  // (the scope then finds its matches directly).
  SR<PatternSolver> Get(ExecutionContext& ctx, Scope& scope, uint64_t low, uint64_t high);
  // The rows of a scope whose pattern takes nothing from earlier scopes:
  // the same at every start, so found once and shared by the scopes over
  // that pattern. They are rows the walk needs, outside the budget.
  SR<PatternSolver> Fixed(ExecutionContext& ctx, Scope& scope);

 private:
  struct Fetched {
    uint64_t low;
    uint64_t high;
    SR<PatternSolver> rows;
  };
  using Key = std::pair<uint64_t, uint64_t>;  // predicate, object
  std::map<Key, std::vector<Fetched>> m_fetched;
  // Patterns whose rows did not fit: they are not scanned again.
  std::set<Key> m_refused;
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, SR<PatternSolver>> m_fixed;
  uint64_t m_bytes = 0;
  bool m_exhausted = false;
};

}  // namespace tvr::skiv
