// The spatial rule (WITH SPATIAL INDEX name INSIDE(ranges) => ?v) and the
// CREATE / UPDATE SPATIAL INDEX statement.
#include "skiv/exec/spatial.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/le.h"
#include "skiv/exec/scope.h"
#include "tvr/datatypes.h"
#include "tvr/igraph.h"
#include "tvr/skiv/context.h"

namespace tvr::skiv {

namespace {

const IdRow kNoRow = {{0, 0, 0}};
constexpr double kFloatMax = 3.4028234663852886e38;
// The kind under which the graph keeps box indexes.
constexpr uint8_t kBoxIndex = 0x11;

bool ByEntity(const IdRow& a, const IdRow& b) { return a.spo[0] < b.spo[0]; }

// Whether the data space holds a box index this solver can read: a head of
// version 1, type 1, dimension 3, width 64 in 64-byte slots.
bool IsBoxIndex(const store::DataSpace& ds) {
  if (ds.IsNull() || ds.ApplicativeType() != store::SPATIAL_TYPE || ds.Size() < 64) return false;
  const uint8_t* h = ds.GetR(0);
  if (!h) return false;
  return le::Load32(h) == store::SpatialBase::VERSION && h[4] == 3 && h[5] == 1 && h[6] == 64 && h[7] == 64;
}

// The value of one end of a range atom: 0.0 when there is none.
double EndOf(const Tuple* t, size_t i, bool& present) {
  present = false;
  if (!t || i >= t->Size() || !t->At(i)) return 0.0;
  const Term* term = t->At(i)->AsTerm();
  if (!term) return 0.0;
  present = true;
  return term->AsDouble();
}

}  // namespace

void SpatialRule::MakeSolver(uint32_t, Scope& scope, ExecutionContext& ctx) {
  scope.spatial = new SpatialQuery(ctx, scope, *this);
  // Solved here when no earlier element solves it; otherwise the rule tests
  // the earlier value.
  if (variable && variable->kind == KIND_VARIABLE) scope.BindPosition(variable->AsTerm(), 0);
}

void SpatialQuery::Reset() { m_cursor = ~size_t{0}; }

void SpatialQuery::Run(bool) {
  if (!m_solved) _Solve();
  const std::vector<IdRow>& rows = m_rows.rows;
  m_cursor = ~size_t{0};
  const PositionRecord& r = m_scope.record[0];
  bool fromEarlier = r.scope >= 0 && static_cast<uint32_t>(r.scope) < m_scope.index;
  uint64_t key = fromEarlier ? m_scope.id[0] : 0;
  if (key == kNoId) {
    m_begin = m_end = 0;
  } else if (key != 0) {
    IdRow probe = {{key, 0, 0}};
    auto range = std::equal_range(rows.begin(), rows.end(), probe, ByEntity);
    m_begin = static_cast<size_t>(range.first - rows.begin());
    m_end = static_cast<size_t>(range.second - rows.begin());
  } else {
    m_begin = 0;
    m_end = rows.size();
  }
}

bool SpatialQuery::Next() {
  if (m_cursor == ~size_t{0})
    m_cursor = m_begin;
  else if (m_cursor < m_end)
    ++m_cursor;
  return m_cursor < m_end;
}

const IdRow& SpatialQuery::Current() const {
  return m_cursor >= m_begin && m_cursor < m_end ? m_rows.rows[m_cursor] : kNoRow;
}

void SpatialQuery::ScanBox(const store::SpatialBase& index, const double box[6]) {
  const uint32_t count = index.MaxId();
  for (uint32_t p = 1; p <= count; ++p) {
    store::SpatialBase::RecordEntry e;
    if (index._GetAtId(p, e) != 0) continue;
    double x = e.values[0], y = e.values[2], z = e.values[4];
    if (!(box[0] <= x && x <= box[1] && box[2] <= y && y <= box[3] && box[4] <= z && z <= box[5])) continue;
    // A record without an entity names nothing a query could return.
    if (e.id == 0) continue;
    m_rows.rows.push_back(IdRow{{e.id, m_predicate, m_one}});
  }
}

void SpatialQuery::_Solve() {
  m_solved = 1;
  m_rows.rows.clear();
  IGraph* graph = m_ctx.graph;
  std::string name = ToString(m_rule->name.get());
  uuid id{};
  bool exists = graph && m_rule->name && graph->IndexUuid(name.c_str(), kBoxIndex, id);
  store::DataSpace ds;
  if (exists) {
    ds = graph->Open(id);
    if (!IsBoxIndex(ds)) {
      // Opening made an empty data space where no index was ever built: take
      // it away again, so a query leaves the store as it found it.
      if (!ds.IsNull() && ds.Size() == 0 && ds.inode() && ds.ApplicativeType() == 0) ds.Drop();
      exists = false;
    }
  }
  if (!exists) {
    m_ctx << "** index does not exist ";
    if (m_rule->name)
      m_ctx << *m_rule->name;
    else
      m_ctx << "<undefined>";
    m_ctx << endl;
    ++m_ctx.errors;
    return;
  }
  store::SpatialBox index(ds);

  uint64_t found = 0;
  m_predicate = graph->Locate(1, Blob(name.c_str(), TYPE_SIMPLE), found) && found ? found : kNoId;
  found = 0;
  m_one = graph->Locate(2, Blob("1", XSD_INTEGER), found) && found ? found : kNoId;

  double box[6] = {-kFloatMax, kFloatMax, -kFloatMax, kFloatMax, -kFloatMax, kFloatMax};
  bool solvable = true;
  const Tuple* atoms = m_rule->ranges.get();
  for (size_t i = 0; atoms && i < atoms->Size() && i < 3; ++i) {
    const int a = static_cast<int>(2 * i);
    Expr* atom = atoms->At(i);
    SR<Expr> v;
    if (atom) atom->Evaluate(v, m_ctx);
    double low = 0.0, high = 0.0;
    bool present = false;
    if (const Tuple* t = v ? v->AsTuple() : nullptr) {
      low = EndOf(t, 0, present);
      bool hasHigh = false;
      high = EndOf(t, 1, hasHigh);
      if (!hasHigh) high = low;
    } else if (const Term* term = v ? v->AsTerm() : nullptr) {
      // A single value stands for the range from the value to itself.
      low = high = term->AsDouble();
    }
    if (low > high) {
      m_ctx << "** incorrect spacial range " << a << endl;
      solvable = false;
    }
    box[a] = low;
    box[a + 1] = high;
  }
  if (solvable) ScanBox(index, box);
  m_ctx << "-- {" << box[0];
  for (int k = 1; k < 6; ++k) m_ctx << "," << box[k];
  m_ctx << "}" << endl;
  m_ctx << "-- " << static_cast<unsigned long long>(m_rows.rows.size()) << " geometry match out of "
        << index.MaxId() << endl;
  std::stable_sort(m_rows.rows.begin(), m_rows.rows.end(), ByEntity);
}

// ---- CREATE / UPDATE SPATIAL INDEX -------------------------------------------

bool CreateSpatialIndex::Apply(ExecutionContext& ctx) {
  IGraph* graph = ctx.graph;
  if (!graph || !name || !first || !second) return false;
  std::string index = ToString(name.get());
  std::string texts[6];
  const Point* corners[2] = {first.get(), second.get()};
  for (int axis = 0; axis < 3; ++axis)
    for (int c = 0; c < 2; ++c) texts[2 * axis + c] = ToString(corners[c]->terms[axis].get());
  const char* predicates[7];
  for (int k = 0; k < 6; ++k) predicates[k] = texts[k].c_str();
  predicates[6] = nullptr;
  bool built = graph->CreateIndex(index.c_str(), predicates, create ? 0x51 : 0x11);
  graph->Transaction(COMMIT_STORE);
  graph->Steady();
  return built;
}

void CreateSpatialIndex::Evaluate(SR<Expr>& out, ExecutionContext& ctx) {
  Apply(ctx);
  out = nullptr;
}

}  // namespace tvr::skiv
