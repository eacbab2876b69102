// The execution context: its lifetime, the value caches and the evaluation
// of one SELECT expression.
#include "tvr/skiv/context.h"

#include "skiv/exec/scope.h"
#include "tvr/igraph.h"

namespace tvr::skiv {

ExecutionContext::ExecutionContext(IGraph* graph_) : Report(stderr), graph(graph_) {}

ExecutionContext::~ExecutionContext() {
  _ReleasePlan();
  currentRow = nullptr;
}

void ExecutionContext::_ReleasePlan() {
  // Scopes go first: their range scans are joined while the bindings they
  // never touch are still there.
  scopes.clear();
  bindings.clear();
  variableCount = 0;
}

Expr* ExecutionContext::ValueAt(int32_t scope, uint8_t position) {
  if (scope < 0) return nullptr;
  Scope* s = ScopeAt(static_cast<uint32_t>(scope));
  return s ? s->ValueAt(position) : nullptr;
}

BlobTerm* ExecutionContext::TermOf(uint8_t position, uint64_t id) {
  if (id == 0 || id == kNoId || !graph) return nullptr;
  auto& cache = valueCache[position == 1 ? 1 : 0];
  auto found = cache.find(id);
  if (found != cache.end()) return found->second.get();
  Blob term = graph->ExtractBlob(position, id);
  SR<BlobTerm> t = new BlobTerm(std::move(term));
  BlobTerm* raw = t.get();
  cache.emplace(id, std::move(t));
  return raw;
}

void ExecutionContext::EvaluateProjection(Row& row, uint32_t index, Expr& expression) {
  aggregateIndex = index;
  currentRow = &row;
  SR<Expr> v;
  expression.Evaluate(v, *this);
  if (index < row.values.size()) row.values[index] = v;
}

}  // namespace tvr::skiv
