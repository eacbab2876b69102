// Pattern and join solvers: the rows of a scope, found through IGraph::Find
// and kept sorted by subject so that joins on the subject are bisections.
#include <algorithm>
#include <new>

#include "skiv/exec/scope.h"
#include "skiv/exec/solver.h"
#include "tvr/igraph.h"

namespace tvr::skiv {

namespace {

const IdRow kNoRow = {{0, 0, 0}};

bool BySubject(const IdRow& a, const IdRow& b) { return a.spo[0] < b.spo[0]; }

}  // namespace

bool RowCollector::OnTriple(const uint64_t spo[3], void*) {
  if (spo[0] < low || spo[0] > high) return true;
  if (rows.size() >= most) {
    overBudget = true;
    return false;
  }
  try {
    // Growth never reserves beyond the most rows kept; small answers (most
    // lookups) stay small.
    if (rows.size() == rows.capacity()) rows.reserve(std::min<uint64_t>(std::max<size_t>(2 * rows.size(), 16), most));
    rows.push_back(IdRow{{spo[0], spo[1], spo[2]}});
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
    return false;
  }
  return true;
}

uint64_t SpanOf(const std::vector<IdRow>& rows) {
  if (rows.empty()) return 1;
  uint64_t d = rows.back().spo[0] - rows.front().spo[0];
  return d == 0 ? 1 : d;
}

uint64_t CountOf(const std::vector<IdRow>& rows) { return rows.empty() ? 1 : rows.size(); }

// ---- PatternSolver ----------------------------------------------------------

namespace {

// The room of one small run of rows kept per thread between solvers: a
// lookup of a few rows then allocates none. Larger runs are freed.
constexpr size_t kMostSpareRows = 1024;
thread_local std::vector<IdRow> t_spareRows;

}  // namespace

PatternSolver::PatternSolver(ExecutionContext& ctx, Scope& scope) : m_ctx(ctx), m_scope(scope) {
  collector.rows.swap(t_spareRows);
}

PatternSolver::~PatternSolver() {
  if (t_spareRows.capacity() == 0 && collector.rows.capacity() <= kMostSpareRows) {
    collector.rows.clear();
    collector.rows.swap(t_spareRows);
  }
}

void PatternSolver::Clear() {
  collector.rows.clear();
  collector.low = 0;
  collector.high = ~0ull;
  m_cursor = ~0ull;
}

void PatternSolver::Run(bool prefetch) {
  Pattern pattern;
  pattern.s = prefetch ? 0 : m_scope.id[0];
  pattern.p = m_scope.id[1];
  pattern.o = m_scope.id[2];
  bool solvable = m_scope.solvable && pattern.s != kNoId && pattern.p != kNoId && pattern.o != kNoId;
  if (solvable && m_ctx.graph) m_ctx.graph->Find(pattern, &collector);
  // A prefetch that was stopped is dropped by its maker; rows of a direct
  // find that did not fit in memory end the run.
  if (collector.Stopped()) {
    if (!prefetch) m_ctx.OutOfMemory();
    return;
  }
  // Rows of one subject keep the order the graph gave them.
  auto& rows = collector.rows;
  if (!std::is_sorted(rows.begin(), rows.end(), BySubject)) std::stable_sort(rows.begin(), rows.end(), BySubject);
  Reset();
}

bool PatternSolver::Next() {
  const uint64_t n = collector.rows.size();
  if (m_cursor == ~0ull)
    m_cursor = 0;
  else if (m_cursor < n)
    ++m_cursor;
  return m_cursor < n;
}

const IdRow& PatternSolver::Current() const {
  return m_cursor < collector.rows.size() ? collector.rows[m_cursor] : kNoRow;
}

// ---- PrefetchCache ----------------------------------------------------------

SR<PatternSolver> PrefetchCache::Get(ExecutionContext& ctx, Scope& scope, uint64_t low, uint64_t high) {
  const Key key{scope.id[1], scope.id[2]};
  auto found = m_fetched.find(key);
  if (found != m_fetched.end())
    for (const Fetched& f : found->second)
      if (f.low <= low && high <= f.high) return f.rows;
  if (m_exhausted || m_refused.count(key)) return nullptr;
  const uint64_t room = ctx.prefetchBudget > m_bytes ? (ctx.prefetchBudget - m_bytes) / sizeof(IdRow) : 0;
  if (room == 0) return nullptr;
  SR<PatternSolver> all = new PatternSolver(ctx, scope);
  all->collector.low = low;
  all->collector.high = high;
  all->collector.most = room;
  all->Run(true);
  if (all->collector.Stopped()) {
    // Memory that ran out is not asked for again in this execution.
    if (all->collector.outOfMemory) m_exhausted = true;
    m_refused.insert(key);
    return nullptr;
  }
  m_bytes += all->collector.rows.capacity() * sizeof(IdRow);
  m_fetched[key].push_back(Fetched{low, high, all});
  return all;
}

SR<PatternSolver> PrefetchCache::Fixed(ExecutionContext& ctx, Scope& scope) {
  const auto key = std::make_tuple(scope.id[0], scope.id[1], scope.id[2]);
  auto found = m_fixed.find(key);
  if (found != m_fixed.end()) return found->second;
  SR<PatternSolver> rows = new PatternSolver(ctx, scope);
  rows->Run(false);
  // Rows cut short by a failed allocation end the run; they are not kept.
  if (!rows->collector.Stopped()) m_fixed.emplace(key, rows);
  return rows;
}

// ---- SharedRowsSolver -------------------------------------------------------

bool SharedRowsSolver::Next() {
  const size_t n = m_rows->Rows().size();
  if (m_cursor == ~size_t{0})
    m_cursor = 0;
  else if (m_cursor < n)
    ++m_cursor;
  return m_cursor < n;
}

const IdRow& SharedRowsSolver::Current() const {
  const std::vector<IdRow>& rows = m_rows->Rows();
  return m_cursor < rows.size() ? rows[m_cursor] : kNoRow;
}

// ---- JoinSolver -------------------------------------------------------------

void JoinSolver::Start(uint64_t key) {
  m_key = key;
  m_searched = false;
  m_valid = false;
}

bool JoinSolver::_Matches(const IdRow& row) const {
  // The prefetch left the predicate and object free where an earlier scope
  // gives them: the values it gives now must match too.
  for (int p = 1; p < 3; ++p) {
    uint64_t want = m_scope.id[p];
    if (want == kNoId) return false;
    if (want != 0 && row.spo[p] != want) return false;
  }
  return true;
}

bool JoinSolver::Next() {
  const std::vector<IdRow>& rows = m_prefetched->Rows();
  if (!m_searched) {
    m_searched = true;
    IdRow probe = {{m_key, 0, 0}};
    // Keys mostly come in ascending order: the next key's rows start where
    // the last key's ended.
    const size_t hint = m_end;
    if (hint < rows.size() && rows[hint].spo[0] == m_key && (hint == 0 || rows[hint - 1].spo[0] < m_key)) {
      m_cursor = hint;
      m_end = hint + 1;
      while (m_end < rows.size() && rows[m_end].spo[0] == m_key) ++m_end;
    } else {
      auto range = std::equal_range(rows.begin(), rows.end(), probe, BySubject);
      m_cursor = static_cast<size_t>(range.first - rows.begin());
      m_end = static_cast<size_t>(range.second - rows.begin());
    }
  } else if (m_cursor < m_end) {
    ++m_cursor;
  }
  while (m_cursor < m_end && !_Matches(rows[m_cursor])) ++m_cursor;
  m_valid = m_cursor < m_end;
  return m_valid;
}

const IdRow& JoinSolver::Current() const {
  const std::vector<IdRow>& rows = m_prefetched->Rows();
  return m_valid && m_cursor < rows.size() ? rows[m_cursor] : kNoRow;
}

}  // namespace tvr::skiv
