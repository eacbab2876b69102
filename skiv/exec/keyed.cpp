// Keyed joins: a scope whose subject comes from an earlier scope's rows is
// probed for a window of those rows' keys in one call of the graph, in
// ascending key order, and each start then bisects the rows found, as a
// join into prefetched rows does. Every row of a probed key is found, so the
// answers are those of one find per start; the window grows from a few keys
// (a LIMIT stops early) and shrinks again when the rows grow many.
#include <algorithm>

#include "skiv/exec/scope.h"
#include "tvr/igraph.h"

namespace tvr::skiv {

namespace {

constexpr size_t kMostKeys = 4096;
constexpr size_t kManyRows = 1 << 16;

bool FromEarlier(const PositionRecord& r, uint32_t index) {
  return r.scope >= 0 && static_cast<uint32_t>(r.scope) < index;
}

}  // namespace

bool Scope::_KeyedApplies() {
  // The subject from an earlier subject or object (no translation through
  // a term), a constant predicate, and nothing else from earlier scopes: the
  // rows of a key are then the same for every start.
  if (!FromEarlier(record[0], index) || record[0].position == 1) return false;
  if (FromEarlier(record[1], index) || FromEarlier(record[2], index)) return false;
  if (spatial || !solvable || id[1] == 0 || id[1] == kNoId || id[2] == kNoId || !m_ctx.graph) return false;
  if (!m_keyed) m_keyed = std::make_unique<KeyedRows>();
  if (!m_keyed->asked) {
    m_keyed->asked = true;
    void* p = nullptr;
    if (m_ctx.graph->QueryInterface(IID_IKeyedFind, &p) == 0 && p) {
      m_keyed->finder = static_cast<IKeyedFind*>(p);
      m_ctx.graph->Release();  // the caller holds the graph for the run
    }
  }
  return m_keyed->finder != nullptr;
}

bool Scope::_KeyedStart() {
  const uint64_t key = id[0];
  if (key == 0 || key == kNoId || !_KeyedApplies()) return false;
  Scope* earlier = m_ctx.ScopeAt(static_cast<uint32_t>(record[0].scope));
  Solver* from = earlier ? earlier->CurrentSolver() : nullptr;
  // Only a scope walking a whole run of rows (its own, or those shared by
  // the scopes over one fixed pattern) says which keys come next.
  uint64_t at = 0;
  const std::vector<IdRow>* walked = from ? from->WalkedRows(at) : nullptr;
  if (!walked) return false;
  KeyedRows& k = *m_keyed;
  // Keys mostly come ascending: the one after the last is tried first.
  auto holds = [&k](uint64_t v) {
    if (k.last + 1 < k.keys.size() && k.keys[k.last + 1] == v) return ++k.last, true;
    if (k.last < k.keys.size() && k.keys[k.last] == v) return true;
    const auto at = std::lower_bound(k.keys.begin(), k.keys.end(), v);
    if (at == k.keys.end() || *at != v) return false;
    k.last = static_cast<size_t>(at - k.keys.begin());
    return true;
  };
  if (!holds(key)) {
    const std::vector<IdRow>& from_rows = *walked;
    if (at >= from_rows.size() || from_rows[at].spo[record[0].position] != key) return false;
    k.keys.clear();
    for (size_t i = at; i < from_rows.size() && k.keys.size() < k.window; ++i) {
      const uint64_t v = from_rows[i].spo[record[0].position];
      if (v != 0 && v != kNoId) k.keys.push_back(v);
    }
    std::sort(k.keys.begin(), k.keys.end());
    k.keys.erase(std::unique(k.keys.begin(), k.keys.end()), k.keys.end());
    if (!k.rows) k.rows = new PatternSolver(m_ctx, *this);
    k.rows->Clear();
    Pattern pattern;
    pattern.s = 0;
    pattern.p = id[1];
    pattern.o = id[2];
    k.finder->FindKeyed(pattern, 0, k.keys.data(), k.keys.size(), &k.rows->collector);
    // Keys come ascending, so the rows do; a graph that reports otherwise
    // is sorted like any found rows.
    std::vector<IdRow>& rows = k.rows->collector.rows;
    auto bySubject = [](const IdRow& a, const IdRow& b) { return a.spo[0] < b.spo[0]; };
    if (!std::is_sorted(rows.begin(), rows.end(), bySubject)) std::stable_sort(rows.begin(), rows.end(), bySubject);
    k.rows->Reset();
    k.window = rows.size() > kManyRows ? std::max<size_t>(1, k.window / 4) : std::min(kMostKeys, k.window * 4);
    k.last = static_cast<size_t>(std::lower_bound(k.keys.begin(), k.keys.end(), key) - k.keys.begin());
  }
  if (!k.join) {
    k.join = new JoinSolver(*this, *k.rows);
    k.join->AllRowsVisited();
  }
  k.join->Start(key);
  solver = k.join;
  return true;
}

}  // namespace tvr::skiv
