/*
 * Answers a Select by nested loops over a list of triples. The constructor ties variables to the
 * first pattern that mentions them and filters to the deepest pattern they need; Walk then
 * recurses through the patterns in order, binding, testing and unbinding, and Emit turns a
 * complete set of bindings into a row. The bindings sit in one shared context, so each level must
 * undo its own before it tries the next triple. An overflow flag makes the loops of all levels
 * stop.
 */
#include "support/naive_query.h"

#include <map>
#include <utility>

#include "tvr/report.h"

namespace tvr::testing {

namespace {

using namespace skiv;

// Terms are equal as the graph's dictionaries see them: predicates by their
// bytes, subjects and objects by type and bytes.
bool SameTerm(const Blob& a, const Blob& b, int position) {
  if (position != 1 && a.type != b.type) return false;
  return a.str() == b.str();
}

const Blob& At(const NaiveTriple& t, int position) { return position == 0 ? t.s : position == 1 ? t.p : t.o; }

// Must agree with SameTerm, or a lookup would miss triples that the comparison accepts. The type
// goes last with a fixed width, so different pairs of bytes and type cannot give the same key.
std::string KeyOf(int position, const Blob& b) {
  std::string k(b.str());
  if (position != 1) k.append(reinterpret_cast<const char*>(&b.type), sizeof b.type);
  return k;
}

class Naive {
 public:
  Naive(const Select& q, const NaiveIndex& index, size_t maxRows)
      : m_q(q), m_index(index), m_maxRows(maxRows), m_ctx(nullptr) {
    const uint32_t n = q.variableCount;
    m_ctx.bindings.assign(n, Binding());
    for (uint32_t i = 0; i < n; ++i) m_ctx.bindings[i].variable = i;
    m_home.assign(n, -1);
    m_homePos.assign(n, 0);
    m_value.assign(n, nullptr);
    for (size_t i = 0; q.where && i < q.where->Size(); ++i) {
      auto* tp = dynamic_cast<TriplePattern*>(q.where->At(i));
      // A pattern of another kind leaves a null entry, which keeps the indexes equal to those of
      // q.where; Walk gives no rows past it.
      m_patterns.push_back(tp);
      if (!tp) continue;
      const Expr* nodes[3] = {tp->subject.get(), tp->predicate.get(), tp->object.get()};
      for (int p = 0; p < 3; ++p) {
        if (!nodes[p] || nodes[p]->kind != KIND_VARIABLE) continue;
        uint32_t slot = nodes[p]->VariableIndex();
        if (slot < n && m_home[slot] < 0) {
          m_home[slot] = static_cast<int>(i);
          m_homePos[slot] = p;
        }
      }
    }
    m_filtersAt.resize(m_patterns.size());
    for (size_t f = 0; q.filters && f < q.filters->Size(); ++f) {
      Expr* filter = q.filters->At(f);
      // Starting from 0 puts a filter without variables at the first pattern.
      int at = 0;
      Deepest(filter, at);
      if (at < static_cast<int>(m_filtersAt.size())) m_filtersAt[at].push_back(filter);
    }
    m_width = q.projection ? static_cast<uint32_t>(q.projection->Size()) : 0;
    m_single = new Row(static_cast<int32_t>(m_width));
  }

  // Group rows are printed only here, since later solutions may still change them during the walk.
  // After an overflow the answer is false, though out holds the rows found so far.
  bool Rows(std::vector<std::string>& out) {
    Walk(0);
    out = m_rows;
    for (const SR<Row>& row : m_groupRows) out.push_back(Print(*row));
    return !m_overflow;
  }

 private:
  // Raises at to the latest home among the variables found in e: with ?x at home in pattern 0 and
  // ?y in pattern 2, the filter waits for pattern 2. A variable that no pattern mentions has home
  // -1 and changes nothing.
  void Deepest(const Expr* e, int& at) {
    if (!e) return;
    if (e->kind == KIND_VARIABLE) {
      uint32_t slot = e->VariableIndex();
      if (slot < m_home.size() && m_home[slot] > at) at = m_home[slot];
      return;
    }
    if (auto* b = dynamic_cast<const BinaryExpr*>(e)) {
      Deepest(b->left.get(), at);
      Deepest(b->right.get(), at);
    } else if (auto* u = dynamic_cast<const UnaryExpr*>(e)) {
      Deepest(u->operand.get(), at);
    } else if (auto* t = dynamic_cast<const Tuple*>(e)) {
      for (const auto& x : t->elements) Deepest(x.get(), at);
    } else if (auto* r = dynamic_cast<const BetweenExpr*>(e)) {
      Deepest(r->value.get(), at);
    } else if (auto* n = dynamic_cast<const NativeCall*>(e)) {
      Deepest(n->arguments.get(), at);
    } else if (auto* i = dynamic_cast<const IfExpr*>(e)) {
      Deepest(i->condition.get(), at);
      Deepest(i->then.get(), at);
      Deepest(i->otherwise.get(), at);
    }
  }

  static std::string Print(const Row& row) {
    StringBuilder sb;
    row.Print(sb);
    std::string s = sb.str();
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // The binding holds the term and m_value only points at it, so both must change together or
  // m_value would dangle.
  void SetValue(uint32_t slot, BlobTerm* v) {
    m_value[slot] = v;
    m_ctx.bindings[slot].value = v;
  }

  // Only a term that is false rejects the triple; a filter without a value, or whose value is not
  // a term, lets it pass.
  bool Passes(size_t i) {
    for (Expr* f : m_filtersAt[i]) {
      SR<Expr> v;
      f->Evaluate(v, m_ctx);
      const Term* t = v ? v->AsTerm() : nullptr;
      if (t && t->IsFalse()) return false;
    }
    return true;
  }

  void Walk(size_t i) {
    if (i == m_patterns.size()) {
      Emit();
      return;
    }
    const TriplePattern* tp = m_patterns[i];
    if (!tp) return;
    const Expr* nodes[3] = {tp->subject.get(), tp->predicate.get(), tp->object.get()};
    // The triples to try: those with a known subject, object or predicate.
    const std::vector<size_t>* pick = nullptr;
    // Tells "no position is known", which scans all triples, from "known but not in the index",
    // which must try none.
    bool known = false;
    for (int p : {0, 2, 1}) {
      const Expr* node = nodes[p];
      if (!node) continue;
      Blob key;
      if (node->kind == KIND_VARIABLE) {
        uint32_t slot = node->VariableIndex();
        // A variable at home in this pattern is yet to be bound, and one left unset by an
        // unmatched optional pattern gives nothing to look up.
        if (m_home[slot] == static_cast<int>(i) || !m_value[slot]) continue;
        key.Copy(m_value[slot]->Value());
      } else {
        node->ToBlob(key);
      }
      pick = m_index.With(p, key);
      known = true;
      break;
    }
    static const std::vector<size_t> kNone;
    if (known && !pick) pick = &kNone;
    const std::vector<NaiveTriple>& all = m_index.Triples();
    const size_t count = pick ? pick->size() : all.size();
    bool matched = false;
    for (size_t k = 0; k < count && !m_overflow; ++k) {
      // k counts within the picked list when there is one, otherwise over the triples themselves.
      const NaiveTriple& t = all[pick ? (*pick)[k] : k];
      // Cross products of unrelated patterns are refused like large answers.
      if (++m_steps > m_maxRows * 200) m_overflow = true;
      std::vector<uint32_t> here;
      bool ok = true;
      for (int p = 0; p < 3 && ok; ++p) {
        const Expr* node = nodes[p];
        if (!node) continue;
        if (node->kind == KIND_VARIABLE) {
          uint32_t slot = node->VariableIndex();
          if (m_home[slot] == static_cast<int>(i)) {
            if (m_homePos[slot] == p) {
              Blob copy;
              copy.Copy(At(t, p));
              SetValue(slot, new BlobTerm(std::move(copy)));
              here.push_back(slot);
            }
          } else if (m_value[slot]) {
            ok = SameTerm(m_value[slot]->Value(), At(t, p), p);
          }
        } else {
          Blob c;
          node->ToBlob(c);
          ok = SameTerm(c, At(t, p), p);
        }
      }
      // Filters run after the binding because they may read the variables this triple has just
      // set.
      if (ok && Passes(i)) {
        matched = true;
        Walk(i + 1);
      }
      // Needed after a mismatch too: the subject may be bound before the predicate fails, and an
      // optional pattern must go on with its variables unset.
      for (uint32_t slot : here) SetValue(slot, nullptr);
    }
    // The filters placed here are part of the match, so an optional pattern whose triples all fail
    // them still goes on once. Failure in a later pattern does not count as unmatched.
    if (!matched && tp->optional) Walk(i + 1);
  }

  void Evaluate(Row& row) {
    for (uint32_t j = 0; j < m_width; ++j) {
      Expr* e = m_q.projection->At(j);
      if (e) m_ctx.EvaluateProjection(row, j, *e);
    }
  }

  void Emit() {
    const Tuple* groupBy = m_q.groupBy.get();
    if (groupBy && groupBy->Size() == 1) {
      SR<Expr> k;
      m_ctx.currentRow = nullptr;
      groupBy->At(0)->Evaluate(k, m_ctx);
      Blob key;
      // Solutions whose key has no value keep the default Blob and so share one group.
      if (k) k->ToBlob(key);
      auto id = std::make_pair(key.type, std::string(key.str()));
      auto found = m_groups.find(id);
      if (found == m_groups.end()) {
        // Stores an index, which stays valid when m_groupRows grows; groups come out in the order
        // they were first seen.
        found = m_groups.emplace(id, m_groupRows.size()).first;
        m_groupRows.emplace_back(new Row(static_cast<int32_t>(m_width)));
      }
      Evaluate(*m_groupRows[found->second]);
      return;
    }
    // One row serves all ungrouped solutions, so it has to be printed before the next one
    // overwrites it.
    Evaluate(*m_single);
    m_rows.push_back(Print(*m_single));
    if (m_rows.size() > m_maxRows) m_overflow = true;
  }

  const Select& m_q;
  const NaiveIndex& m_index;
  size_t m_maxRows;
  bool m_overflow = false;
  size_t m_steps = 0;
  ExecutionContext m_ctx;
  std::vector<const TriplePattern*> m_patterns;
  // Slot to the first pattern that mentions the variable, -1 for none; only that pattern binds it.
  std::vector<int> m_home;
  std::vector<int> m_homePos;
  std::vector<BlobTerm*> m_value;  // held by the bindings' values
  std::vector<std::vector<Expr*>> m_filtersAt;
  uint32_t m_width = 0;
  SR<Row> m_single;
  std::vector<std::string> m_rows;
  std::map<std::pair<uint32_t, std::string>, size_t> m_groups;
  std::vector<SR<Row>> m_groupRows;
};

}  // namespace

// Indexes go in ascending, so a picked list keeps the order of the triples, and a triple given
// twice is tried twice.
NaiveIndex::NaiveIndex(std::vector<NaiveTriple> triples) : m_triples(std::move(triples)) {
  for (size_t i = 0; i < m_triples.size(); ++i)
    for (int p = 0; p < 3; ++p) m_by[p][KeyOf(p, At(m_triples[i], p))].push_back(i);
}

// The answer points into the index and is valid only as long as the index lives.
const std::vector<size_t>* NaiveIndex::With(int position, const Blob& term) const {
  auto found = m_by[position].find(KeyOf(position, term));
  return found == m_by[position].end() ? nullptr : &found->second;
}

bool NaiveEvaluate(const skiv::Select& query, const NaiveIndex& index, std::vector<std::string>& rows,
                   size_t maxRows) {
  return Naive(query, index, maxRows).Rows(rows);
}

}  // namespace tvr::testing
