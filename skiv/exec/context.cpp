// The execution context: its lifetime, the value caches and the evaluation
// of one SELECT expression.
#include "tvr/skiv/context.h"

#include <new>

#include "skiv/exec/scope.h"
#include "skiv/exec/term_cache.h"
#include "tvr/dictionaries.h"
#include "tvr/igraph.h"

namespace tvr::skiv {

namespace {

// One term cache kept per thread between executions: a small lookup would
// otherwise spend much of its time allocating and freeing the cache's table,
// id list and blocks.
thread_local std::unique_ptr<TermCache> t_spareTerms;

uint64_t StampOf(IGraph* graph) {
  const dictionaries::Dictionaries* d = graph ? graph->GetDictionaries() : nullptr;
  return d ? d->Stamp() : 0;
}

}  // namespace

ExecutionContext::ExecutionContext(IGraph* graph_) : Report(stderr), graph(graph_) {}

ExecutionContext::~ExecutionContext() {
  _ReleasePlan();
  currentRow = nullptr;
  if (m_terms && !t_spareTerms && m_terms->Recycle(StampOf(graph))) t_spareTerms = std::move(m_terms);
}

void ExecutionContext::_ReleasePlan() {
  // Scopes go first: their range scans are joined while the bindings they
  // never touch are still there.
  scopes.clear();
  m_prefetches.reset();
  bindings.clear();
  variableCount = 0;
}

PrefetchCache& ExecutionContext::Prefetches() {
  if (!m_prefetches) m_prefetches.reset(new PrefetchCache);
  return *m_prefetches;
}

TermCache& ExecutionContext::Terms() {
  if (!m_terms) {
    if (t_spareTerms)
      m_terms = std::move(t_spareTerms);
    else
      m_terms.reset(new TermCache);
    m_terms->Resume(StampOf(graph));
  }
  return *m_terms;
}

void ExecutionContext::OutOfMemory() {
  if (!outOfMemory) *this << "** out of memory: the query was stopped\n" << tvr::flush;
  outOfMemory = true;
  ++errors;
  // No scope advances any more: the walk ends at once.
  limit = 0;
}

// The query's boundary for allocation failures: the standard containers the
// plan and the walk use throw when memory runs out, the library never does.
bool ExecutionContext::Plan(const Select* query, Factory& factory) {
  try {
    return _Plan(query, factory);
  } catch (const std::bad_alloc&) {
    _ReleasePlan();
    OutOfMemory();
    return false;
  }
}

bool ExecutionContext::Run(const Select* query, RowSink& sink) {
  try {
    return _Run(query, sink);
  } catch (const std::bad_alloc&) {
    currentRow = nullptr;
    _ReleasePlan();
    OutOfMemory();
    return false;
  }
}

Expr* ExecutionContext::ValueAt(int32_t scope, uint8_t position) {
  if (scope < 0) return nullptr;
  Scope* s = ScopeAt(static_cast<uint32_t>(scope));
  return s ? s->ValueAt(position) : nullptr;
}

BlobTerm* ExecutionContext::TermOf(uint8_t position, uint64_t id) {
  if (id == 0 || id == kNoId || !graph) return nullptr;
  TermCache& terms = Terms();
  if (BlobTerm* kept = terms.Find(position, id)) return kept;
  if (BlobTerm* fetched = terms.FetchOne(graph, position, id)) return fetched;
  const Blob value = graph->ExtractBlob(position, id);
  SR<BlobTerm> t = terms.Make(value);
  terms.Add(position, id, t.get());
  // The cache holds it now; the caller takes its own reference at once.
  return t.get();
}

void ExecutionContext::EvaluateProjection(Row& row, uint32_t index, Expr& expression) {
  aggregateIndex = index;
  // Counted only when it changes: a row is evaluated many times over.
  if (currentRow.get() != &row) currentRow = &row;
  SR<Expr> v;
  expression.Evaluate(v, *this);
  if (index < row.values.size()) row.values[index] = std::move(v);
}

}  // namespace tvr::skiv
