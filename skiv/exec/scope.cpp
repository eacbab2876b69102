// Walking one scope: each start binds the positions that earlier scopes
// solve, then enumerates the matches through a direct find, a join into
// prefetched rows, or the box index; solutions pass the scope's filters.
#include "skiv/exec/scope.h"

#include <algorithm>

#include "skiv/exec/term_cache.h"
#include "skiv/plan/range_scan.h"
#include "tvr/igraph.h"

namespace tvr::skiv {

namespace {

const IdRow kNoRow = {{0, 0, 0}};

}  // namespace

Scope::~Scope() {
  if (rangeTask) {
    rangeTask->Cancel();
    rangeTask->Join();
  }
}

void Scope::Init(Expr& element, uint32_t index_) {
  index = index_;
  element.MakeSolver(index_, *this, m_ctx);
}

const IdRow& Scope::Current() const { return solver ? solver->Current() : kNoRow; }

void Scope::Reset() {
  solver = nullptr;
  hasSolution = 0;
}

bool Scope::Next() {
  while (_Advance()) {
    if (!_IsRejected()) {
      hasSolution = 1;
      return true;
    }
  }
  if (hasSolution || !optional) return false;
  // The optional pattern's one solution without a match: its variables stay
  // unbound (the solver is past its rows, so they read as identifier 0).
  hasSolution = 1;
  return true;
}

bool Scope::_Advance() {
  if (m_ctx.limit == 0) return false;
  if (solver) return solver->Next();
  bool fromEarlier = false;
  for (uint8_t p = 0; p < 3; ++p) {
    const PositionRecord& r = record[p];
    if (r.scope >= 0 && static_cast<uint32_t>(r.scope) < index) {
      _BindFromEarlier(p, r);
      fromEarlier = true;
    }
  }
  if (spatial) {
    solver = spatial;
    spatial->Run(false);
    return solver->Next();
  }
  // The prefetched rows cover the subjects of the earlier scope's rows at the
  // time they were fetched; a subject outside them is found directly.
  if (prefetched && id[0] != 0 && id[0] >= prefetched->collector.low && id[0] <= prefetched->collector.high) {
    if (!joinSolver) joinSolver = new JoinSolver(*this, *prefetched);
    joinSolver->Start(id[0]);
    solver = joinSolver;
    return solver->Next();
  }
  if (!fromEarlier && (index > 0 || _PatternRepeated())) {
    // The same rows at every start: found once, shared with the scopes over
    // the same pattern (repeated patterns keep one copy, not one each). The
    // first scope starts once: alone with its pattern it finds its rows
    // directly.
    if (!m_fixed) m_fixed = new SharedRowsSolver(*m_ctx.Prefetches().Fixed(m_ctx, *this));
    m_fixed->Reset();
    solver = m_fixed;
    return solver->Next();
  }
  if (_KeyedStart()) return solver->Next();
  if (!m_direct)
    m_direct = new PatternSolver(m_ctx, *this);
  else
    m_direct->Clear();
  m_direct->Run(false);
  solver = m_direct;
  return solver->Next();
}

bool Scope::_PatternRepeated() const {
  for (uint32_t j = index + 1; j < m_ctx.scopeCount; ++j) {
    const Scope* other = m_ctx.ScopeAt(j);
    if (!other || other->spatial) continue;
    bool fixed = true;
    for (const PositionRecord& r : other->record)
      if (r.scope >= 0 && static_cast<uint32_t>(r.scope) < j) fixed = false;
    if (fixed && other->id[0] == id[0] && other->id[1] == id[1] && other->id[2] == id[2]) return true;
  }
  return false;
}

void Scope::_BindFromEarlier(uint8_t p, const PositionRecord& r) {
  Scope* earlier = m_ctx.ScopeAt(static_cast<uint32_t>(r.scope));
  Solver* from = earlier ? earlier->CurrentSolver() : nullptr;
  uint64_t v = earlier ? earlier->Current().spo[r.position] : 0;
  // Subjects and objects share one identifier space; only a move to or from
  // the predicate position goes through the term. An unbound value (0, from
  // an optional scope without a match) stays "any".
  if (v != 0 && v != kNoId && (r.position == 1) != (p == 1)) {
    uint64_t translated = 0;
    Blob term = m_ctx.graph->ExtractBlob(r.position, v);
    if (term.empty() || !m_ctx.graph->Locate(p, term, translated) || translated == 0) translated = kNoId;
    v = translated;
  }
  id[p] = v;
  if (prepared || spatial) return;
  if (p == 0) {
    prepared = 1;
    if (!(m_ctx.flags & ExecutionContext::PrefetchJoin) || !from) return;
    // Probing the earlier scope's keys costs by key, a prefetch by the whole
    // matrix: the keys win whenever they can be had.
    if (_KeyedApplies()) return;
    uint64_t count = r.position == 0 ? from->Span() : from->Count();
    uint64_t total = m_ctx.graph->GetNumberOf(SubjectOrObject);
    if (count * 20 <= total) return;
    uint64_t low = 0, high = ~0ull;
    PatternSolver* walked = from->AsPatternSolver();
    if (r.position == 0 && walked && !walked->Rows().empty()) {
      low = walked->Rows().front().spo[0];
      high = walked->Rows().back().spo[0];
    }
    // Null when the rows do not fit the execution's budget: direct finds then.
    prefetched = m_ctx.Prefetches().Get(m_ctx, *this, low, high);
  } else if (p == 2) {
    prepared = 1;
  }
}

namespace {

class MatchCounter : public IFindCallback {
 public:
  explicit MatchCounter(uint64_t most) : m_most(most) {}
  bool OnTriple(const uint64_t*, void*) override { return ++count < m_most; }
  uint64_t count = 0;

 private:
  uint64_t m_most;
};

}  // namespace

uint64_t Scope::CountMatches(uint64_t most) {
  if (most == 0) return 0;
  bool fromEarlier = false;
  for (uint8_t p = 0; p < 3; ++p) {
    const PositionRecord& r = record[p];
    if (r.scope >= 0 && static_cast<uint32_t>(r.scope) < index) {
      _BindFromEarlier(p, r);
      fromEarlier = true;
    }
  }
  solver = nullptr;
  // A pattern that takes nothing from earlier scopes behind another scope
  // starts again for every earlier solution: its rows, found once as the
  // walk finds them, are counted instead of a find per start.
  if (!fromEarlier && index > 0) {
    SR<PatternSolver> rows = m_ctx.Prefetches().Fixed(m_ctx, *this);
    return std::min<uint64_t>(rows->Rows().size(), most);
  }
  // Counted the way the walk would find them: through the prefetched rows
  // when the cost rule fetched them, never by a find per value besides.
  if (prefetched && id[0] != 0 && id[0] >= prefetched->collector.low && id[0] <= prefetched->collector.high) {
    if (!joinSolver) joinSolver = new JoinSolver(*this, *prefetched);
    joinSolver->Start(id[0]);
    uint64_t n = 0;
    while (n < most && joinSolver->Next()) ++n;
    return n;
  }
  if (!solvable || id[0] == kNoId || id[1] == kNoId || id[2] == kNoId || !m_ctx.graph) return 0;
  MatchCounter counter(most);
  Pattern pattern;
  pattern.s = id[0];
  pattern.p = id[1];
  pattern.o = id[2];
  m_ctx.graph->Find(pattern, &counter);
  return counter.count;
}

uint64_t Scope::_RangeTargetId() {
  const PositionRecord& r = record[2];
  Binding* b = m_ctx.BindingAt(r.variable);
  if (!b || b->scope < 0 || b->position == 1) return 0;
  Scope* s = m_ctx.ScopeAt(static_cast<uint32_t>(b->scope));
  return s ? s->Current().spo[b->position] : 0;
}

bool Scope::_IsRejected() {
  if (rangeFilter) {
    // Identifiers the range scan found in range skip the test; every other
    // solution is tested.
    bool known = false;
    if (rangeTask && rangeTask->Complete()) {
      uint64_t v = _RangeTargetId();
      known = v != 0 && rangeTask->Contains(v);
    }
    if (!known) {
      SR<Expr> v;
      rangeFilter->Evaluate(v, m_ctx);
      const Term* t = v ? v->AsTerm() : nullptr;
      if (t && t->IsFalse()) return true;
    }
  }
  if (!filters) return false;
  for (const SR<Expr>& f : filters->elements) {
    if (!f) continue;
    SR<Expr> v;
    f->Evaluate(v, m_ctx);
    const Term* t = v ? v->AsTerm() : nullptr;
    if (t && t->IsFalse()) return true;
  }
  return false;
}

Expr* Scope::ValueAt(uint8_t position) {
  if (position > 2) return nullptr;
  const uint64_t v = Current().spo[position];
  if (v == 0 || v == kNoId) return nullptr;
  TermCache& terms = m_ctx.Terms();
  if (BlobTerm* kept = terms.Find(position, v)) return kept;
  // A term not fetched yet: the rows the walk delivers next will want
  // theirs too. The batch grows from a few rows, so a LIMIT or a stopping
  // sink wastes little.
  size_t n = 0;
  const IdRow* ahead = solver ? solver->Ahead(n) : nullptr;
  if (ahead && n > 1 && ahead[0].spo[position] == v) {
    uint32_t& window = m_termWindow[position];
    // The walk delivers at most `limit` more rows (a scope ahead of the last
    // may repeat its values, so this bounds only the last scope's waste).
    size_t take = std::min<size_t>(n, window);
    if (index + 1 == m_ctx.scopeCount && m_ctx.limit < take) take = static_cast<size_t>(m_ctx.limit);
    terms.Fetch(m_ctx.graph, position, ahead, take, n);
    if (window < kMostTermsAhead) window *= 2;
  }
  return m_ctx.TermOf(position, v);
}

}  // namespace tvr::skiv
