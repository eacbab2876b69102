// The executor: a depth-first backtracking walk over the scopes in WHERE
// order. Every complete solution has its SELECT expressions evaluated into a
// row that goes to the sink under the LIMIT countdown, or, with GROUP BY,
// into the row of its group; groups are delivered after the walk, in the
// order their keys first appeared.
#include <string>
#include <unordered_map>
#include <vector>

#include "skiv/exec/scope.h"
#include "tvr/skiv/context.h"

namespace tvr::skiv {

namespace {

// The groups of a GROUP BY run: key (type and bytes) -> row, in order of
// first appearance.
class Groups {
 public:
  Row& Find(const Blob& key, int32_t width) {
    std::string k(reinterpret_cast<const char*>(&key.type), sizeof key.type);
    k.append(key.str());
    auto found = m_index.find(k);
    if (found != m_index.end()) return *m_rows[found->second];
    m_index.emplace(std::move(k), m_rows.size());
    m_rows.emplace_back(new Row(width));
    return *m_rows.back();
  }
  const std::vector<SR<Row>>& Rows() const { return m_rows; }

 private:
  std::unordered_map<std::string, size_t> m_index;
  std::vector<SR<Row>> m_rows;
};

}  // namespace

bool ExecutionContext::_Run(const Select* query, RowSink& sink) {
  if (!query) return false;
  const Tuple* groupBy = query->groupBy.get();
  if (groupBy && groupBy->Size() > 1) {
    *this << "** composite group by is not supported\n";
    _ReleasePlan();
    return false;
  }
  Expr* groupKey = groupBy && groupBy->Size() == 1 ? groupBy->At(0) : nullptr;
  const Tuple* projection = query->projection.get();
  const uint32_t width = projectionCount;
  auto evaluate = [&](Row& row) {
    for (uint32_t j = 0; j < width && projection && j < projection->Size(); ++j) {
      Expr* e = projection->At(j);
      if (e)
        EvaluateProjection(row, j, *e);
      else
        row.values[j] = nullptr;
    }
  };

  SR<Row> single = new Row(static_cast<int32_t>(width));
  Groups groups;
  const bool values = sink.NeedsValues();
  const int32_t last = static_cast<int32_t>(scopeCount) - 1;
  int32_t i = 0;
  // A sink that reads no values (a count) needs the last scope's matches
  // counted, not walked: no rows are fetched, sorted or evaluated for it.
  const bool countLast = !values && !groupKey && last >= 0 && scopes[last]->Countable();
  bool stopped = false;
  while (limit != 0 && last >= 0 && !stopped) {
    while (i < last && scopes[i]->Next()) ++i;
    if (countLast && i == last) {
      for (uint64_t n = scopes[i]->CountMatches(limit); n > 0 && limit != 0; --n, --limit) {
        if (!sink.Accept(*single, *this)) {
          stopped = true;
          break;
        }
      }
      scopes[i]->Reset();
      if (--i < 0) break;
      continue;
    }
    if (!scopes[i]->Next()) {
      scopes[i]->Reset();
      if (--i < 0) break;
      continue;
    }
    if (groupKey) {
      SR<Expr> k;
      currentRow = nullptr;
      groupKey->Evaluate(k, *this);
      // A key without a value (a division by zero) groups under the empty key.
      Blob key;
      if (k) k->ToBlob(key);
      Row& row = groups.Find(key, static_cast<int32_t>(width));
      evaluate(row);
      continue;
    }
    if (values) evaluate(*single);
    if (!sink.Accept(*single, *this)) break;
    --limit;
  }
  if (groupKey) {
    for (const SR<Row>& row : groups.Rows()) {
      if (limit == 0) break;
      if (!sink.Accept(*row, *this)) break;
      --limit;
    }
  }
  currentRow = nullptr;
  _ReleasePlan();
  return errors == 0;
}

}  // namespace tvr::skiv
