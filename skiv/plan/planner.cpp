// The planner: bindings, one scope per WHERE element with its constants
// resolved to identifiers, each variable solved at the first element that
// names it, each FILTER attached to the first scope that knows all its
// variables, and the range rewrite of two numeric bounds on a scope's object.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "skiv/exec/scope.h"
#include "skiv/plan/range_scan.h"
#include "tvr/dictionaries.h"
#include "tvr/igraph.h"
#include "tvr/skiv/context.h"
#include "tvr/skiv/factory.h"

namespace tvr::skiv {

namespace {

// Calls fn on each child of an expression node.
template <class Fn>
void ForEachChild(Expr* e, Fn&& fn) {
  if (Term* term = e->AsTerm()) {
    // Of the values only a tuple has children: the leaves skip the casts.
    if (Tuple* t = term->AsTuple())
      for (const SR<Expr>& x : t->elements) fn(x.get());
  } else if (auto* b = dynamic_cast<BinaryExpr*>(e)) {
    fn(b->left.get());
    fn(b->right.get());
  } else if (auto* u = dynamic_cast<UnaryExpr*>(e)) {
    fn(u->operand.get());
  } else if (auto* s = dynamic_cast<SumExpr*>(e)) {
    fn(s->argument.get());
  } else if (auto* a = dynamic_cast<AsExpr*>(e)) {
    fn(a->expression.get());
  } else if (auto* i = dynamic_cast<IfExpr*>(e)) {
    fn(i->condition.get());
    fn(i->then.get());
    fn(i->otherwise.get());
  } else if (auto* r = dynamic_cast<BetweenExpr*>(e)) {
    fn(r->value.get());
    fn(r->low.get());
    fn(r->high.get());
  } else if (auto* n = dynamic_cast<NativeCall*>(e)) {
    fn(n->arguments.get());
  }
}

// The slots that an AS in these expressions binds.
void CollectAsTargets(Expr* e, std::unordered_set<uint32_t>& out) {
  if (!e) return;
  if (e->AsTerm() && !e->AsTuple()) return;
  if (auto* as = dynamic_cast<AsExpr*>(e))
    if (as->variable && as->variable->kind == KIND_VARIABLE) out.insert(as->variable->VariableIndex());
  ForEachChild(e, [&](Expr* c) { CollectAsTargets(c, out); });
}

// Whether the expression reads a variable that has no bound parameter.
bool NeedsScope(Expr* e) {
  if (!e) return false;
  if (auto* v = dynamic_cast<Variable*>(e)) return !v->BoundValue();
  bool needs = false;
  ForEachChild(e, [&](Expr* c) { needs = needs || NeedsScope(c); });
  return needs;
}

// A range whose bounds depend on a WHERE scope cannot be planned: its bounds
// are taken now, before any scope has a solution.
bool BetweenBoundsAreConstant(Expr* e) {
  if (!e) return true;
  if (auto* r = dynamic_cast<BetweenExpr*>(e))
    if (NeedsScope(r->low.get()) || NeedsScope(r->high.get())) return false;
  bool ok = true;
  ForEachChild(e, [&](Expr* c) { ok = ok && BetweenBoundsAreConstant(c); });
  return ok;
}

// A numeric constant that can bound a range: a double or a boolean (an
// integer constant carries Constant alone and never does).
bool IsNumericBound(const Expr* e) {
  return e && (e->flags & Expr::Constant) && (e->flags & (Expr::HasDouble | Expr::HasInteger));
}

bool IsVariable(const Expr* e, uint32_t slot) {
  return e && e->kind == KIND_VARIABLE && e->VariableIndex() == slot;
}

}  // namespace

bool ExecutionContext::_Plan(const Select* query, Factory& factory) {
  if (!query) return false;
  if (!graph) {
    *this << "** no graph to run the query against" << endl;
    return false;
  }
  variableCount = query->variableCount;
  bindings.assign(variableCount, Binding());
  for (uint32_t i = 0; i < variableCount; ++i) bindings[i].variable = i;
  for (const auto& [name, variable] : factory.Variables()) {
    if (!variable || !variable->BoundValue()) continue;
    Binding* b = BindingAt(variable->Slot());
    if (!b) continue;
    b->value = variable->BoundValue().get();
    b->bound = 1;
  }
  const Tuple* where = query->where.get();
  if (!where || where->Size() == 0) {
    *this << "** sorry empty where is not implemented\n";
    return false;
  }
  scopeCount = static_cast<uint32_t>(where->Size());
  projectionCount = query->projection ? static_cast<uint32_t>(query->projection->Size()) : 0;
  if (query->limit) {
    const Term* t = query->limit->AsTerm();
    // A negative count reads as a huge one: no limit.
    limit = t ? static_cast<uint64_t>(t->AsInteger()) : ~0ull;
  }

  scopes.clear();
  scopes.reserve(scopeCount);
  for (uint32_t i = 0; i < scopeCount; ++i) {
    scopes.emplace_back(new Scope(*this));
    if (Expr* element = where->At(i)) scopes.back()->Init(*element, i);
  }

  bool failed = false;
  uint32_t unplaced = 0;
  if (query->filters) {
    for (const SR<Expr>& filter : query->filters->elements) {
      if (!filter) continue;
      int32_t s = filter->RequiredScope(*this);
      if (s >= 0 && static_cast<uint32_t>(s) >= scopeCount) {
        *this << "** cannot evaluate\n";
        failed = true;
      } else if (s < 0 || !BetweenBoundsAreConstant(filter.get())) {
        ++unplaced;
      } else {
        Scope& scope = *scopes[s];
        scope.filters = Tuple::AppendOrCreate(scope.filters.get(), filter.get());
      }
    }
  }

  // The targets of AS take their values while the row is evaluated.
  std::unordered_set<uint32_t> asTargets;
  CollectAsTargets(query->projection.get(), asTargets);
  CollectAsTargets(query->groupBy.get(), asTargets);
  std::vector<const Variable*> unsolved;
  for (const auto& [name, variable] : factory.Variables()) {
    if (!variable) continue;
    Binding* b = BindingAt(variable->Slot());
    if (b && b->scope == -1 && b->bound == 0 && asTargets.count(variable->Slot()) == 0) unsolved.push_back(variable.get());
  }
  if (!unsolved.empty()) {
    std::sort(unsolved.begin(), unsolved.end(), [](const Variable* a, const Variable* b) { return a->Slot() < b->Slot(); });
    for (const Variable* v : unsolved)
      *this << "** var " << v->Name() << " is not solved at any scope and is not a bound parameter" << endl;
    return false;
  }
  // A filter that needs a variable no scope solves (an AS target), or a
  // range whose bounds depend on a scope, cannot be evaluated.
  for (uint32_t i = 0; i < unplaced; ++i) *this << "** cannot evaluate\n";
  if (failed || unplaced) return false;

  for (auto& scope : scopes) scope->OptimizeRanges();
  return true;
}

void TriplePattern::MakeSolver(uint32_t, Scope& scope, ExecutionContext&) {
  scope.optional = optional;
  scope.BindPosition(subject ? subject->AsTerm() : nullptr, 0, &kept[0]);
  scope.BindPosition(predicate ? predicate->AsTerm() : nullptr, 1, &kept[1]);
  scope.BindPosition(object ? object->AsTerm() : nullptr, 2, &kept[2]);
}

namespace {

// The stamp that keys identifiers located in this graph now, or 0 for a
// graph without dictionaries (nothing is kept there).
uint64_t DictionaryStamp(IGraph* graph) {
  dictionaries::Dictionaries* d = graph->GetDictionaries();
  return d ? d->Stamp() : 0;
}

// The kept identifier when it was located under this stamp; 0 otherwise.
uint64_t KeptIdAt(const TriplePattern::KeptId& kept, uint64_t stamp) {
  if (stamp < dictionaries::kFirstStamp || kept.stamp.load(std::memory_order_acquire) != stamp) return 0;
  const uint64_t id = kept.id.load(std::memory_order_relaxed);
  // Orders the id's load before the second look at the stamp.
  std::atomic_thread_fence(std::memory_order_acquire);
  return kept.stamp.load(std::memory_order_relaxed) == stamp ? id : 0;
}

void KeepId(TriplePattern::KeptId& kept, uint64_t stamp, uint64_t id) {
  if (stamp < dictionaries::kFirstStamp) return;
  uint64_t seen = kept.stamp.load(std::memory_order_relaxed);
  // Another thread writing: leave it to that one.
  if (seen == TriplePattern::KeptId::kWriting ||
      !kept.stamp.compare_exchange_strong(seen, TriplePattern::KeptId::kWriting, std::memory_order_acquire))
    return;
  // The marker is visible before the new id (a reader that sees the id sees
  // at least the marker on its second look).
  std::atomic_thread_fence(std::memory_order_release);
  kept.id.store(id, std::memory_order_relaxed);
  kept.stamp.store(stamp, std::memory_order_release);
}

}  // namespace

void Scope::BindPosition(const Term* term, uint8_t position, TriplePattern::KeptId* kept) {
  if (position > 2) return;
  id[position] = 0;
  record[position] = PositionRecord();
  if (!term) return;
  Blob value;
  uint64_t stamp = 0;
  if (term->kind == KIND_VARIABLE) {
    Binding* b = m_ctx.BindingAt(term->VariableIndex());
    if (!b) return;
    if (b->scope == -1) {
      b->scope = static_cast<int32_t>(index);
      b->position = position;
    }
    record[position] = PositionRecord{b->variable, b->scope, b->position, b->bound};
    if (!b->bound || !b->value) return;
    b->value->ToBlob(value);
  } else {
    // Read before Locate: a change after it shows as another stamp.
    stamp = kept ? DictionaryStamp(m_ctx.graph) : 0;
    if (const uint64_t known = kept ? KeptIdAt(*kept, stamp) : 0) {
      id[position] = known;
      return;
    }
    term->ToBlob(value);
  }
  uint64_t found = 0;
  if (!m_ctx.graph->Locate(position, value, found) || found == 0) {
    id[position] = kNoId;
    solvable = 0;
    return;
  }
  id[position] = found;
  if (stamp) KeepId(*kept, stamp, found);
}

bool Scope::OptimizeRanges() {
  const PositionRecord& target = record[2];
  if (target.variable == 0xFFFFFFFFu || !filters) return true;
  BinaryExpr* lower = nullptr;
  BinaryExpr* upper = nullptr;
  for (const SR<Expr>& f : filters->elements) {
    if (!f || (f->kind != KIND_LE && f->kind != KIND_LT)) continue;
    auto* cmp = dynamic_cast<BinaryExpr*>(f.get());
    if (!cmp) continue;
    BinaryExpr** side = nullptr;
    if (IsNumericBound(cmp->left.get()) && IsVariable(cmp->right.get(), target.variable))
      side = &lower;
    else if (IsNumericBound(cmp->right.get()) && IsVariable(cmp->left.get(), target.variable))
      side = &upper;
    if (!side) continue;
    if (*side) {
      m_ctx << "** query is overconstrained " << *cmp << " and " << **side << endl;
      return false;
    }
    *side = cmp;
  }
  if (!lower || !upper || !(m_ctx.flags & ExecutionContext::RangeOptimize)) return true;

  SR<BetweenExpr> range = new BetweenExpr(lower->right.get(), lower->left.get(), upper->right.get());
  if (lower->kind == KIND_LE) range->flags |= Expr::LowInclusive;
  if (upper->kind == KIND_LE) range->flags |= Expr::HighInclusive;
  range->RequiredScope(m_ctx);
  Blob from, to;
  range->low->ToBlob(from);
  range->high->ToBlob(to);
  rangeTask = new RangeScanTask(m_ctx.graph, from, to, range->lowValue, range->highValue,
                                (range->flags & Expr::LowInclusive) != 0, (range->flags & Expr::HighInclusive) != 0);
  rangeTask->Start();
  rangeFilter = range;
  SR<Tuple> rest;
  for (const SR<Expr>& f : filters->elements) {
    if (f.get() == lower || f.get() == upper) continue;
    rest = Tuple::AppendOrCreate(rest.get(), f.get());
  }
  filters = rest;
  return true;
}

}  // namespace tvr::skiv
