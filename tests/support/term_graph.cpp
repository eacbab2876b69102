/*
 * Turns short-form terms into blobs, maps them to identifiers and keeps triples of identifiers
 * twice: a vector gives the scan order and a set detects duplicates, so additions and deletions
 * must change both. Adding reserves the identifiers; finding and deleting compare identifiers
 * alone, with 0 in a pattern matching anything. Box indexes are filled from the triples present
 * when CreateIndex runs, and are reached through a uuid derived from the identifier of the index
 * name.
 */
#include "support/term_graph.h"

#include <cstdlib>
#include <cstring>

#include "tvr/datatypes.h"
#include "tvr/store/spatial.h"

namespace tvr::testing {

Blob TermBlob(const std::string& text) {
  Blob b;
  auto own = [&](const std::string& bytes, uint32_t type) {
    // The Blob built here points into a string that may be a temporary, so b takes a copy that
    // outlives the call.
    b.Copy(Blob(bytes.data(), static_cast<uint32_t>(bytes.size()), type));
  };
  if (text.size() >= 2 && text.front() == '<' && text.back() == '>') {
    own(text.substr(1, text.size() - 2), TYPE_URI);
  } else if (!text.empty() && text.front() == '"') {
    // The last quote closes the value, so quotes inside need no escape. For "1.5"^^18 it is at
    // index 4: the value is the 3 characters before it and the type number starts at index 7. With
    // a lone opening quote, the rest of the text is the value.
    size_t close = text.rfind('"');
    std::string value = text.substr(1, close == 0 ? std::string::npos : close - 1);
    uint32_t type = TYPE_RAW;
    if (close != std::string::npos && text.compare(close, 3, "\"^^") == 0)
      type = static_cast<uint32_t>(std::strtoul(text.c_str() + close + 3, nullptr, 10));
    own(value, type);
  } else {
    own(text, TYPE_RAW);
  }
  return b;
}

// Reverses TermBlob, except that a term written bare comes back in quotes.
std::string TermText(const Blob& b) {
  std::string v(b.str());
  if (b.type == TYPE_URI) return "<" + v + ">";
  if (b.type == TYPE_RAW) return "\"" + v + "\"";
  return "\"" + v + "\"^^" + std::to_string(b.type);
}

TermGraph::TermGraph() {
  m_store.Configure("volatile");
  m_store.Init(".volatile", 0, 0, 0);
}

std::pair<uint32_t, std::string> TermGraph::KeyOf(uint8_t position, const Blob& term) {
  // Predicates are keyed by their bytes alone, other terms by type and bytes.
  return {position == 1 ? 0u : term.type, std::string(term.str())};
}

// Clears id first, so each failure leaves 0, the value that means no term. Variables and wildcards
// are never looked up.
bool TermGraph::Locate(uint8_t position, const Blob& term, uint64_t& id) const {
  id = 0;
  if (position > 2 || term.type == TYPE_VARIABLE || term.type == TYPE_WILDCARD) return false;
  const Dict& d = DictOf(position);
  auto found = d.ids.find(KeyOf(position, term));
  if (found == d.ids.end()) return false;
  id = found->second;
  return true;
}

// Returns true only for a new term. False covers both a known term, with its id set, and a refused
// one, with id 0, so callers go by the id.
bool TermGraph::Reserve(uint8_t position, const Blob& term, uint64_t& id) {
  if (Locate(position, term, id)) return false;
  if (position > 2 || term.type == TYPE_VARIABLE || term.type == TYPE_WILDCARD) return false;
  Dict& d = DictOf(position);
  Blob copy;
  copy.Copy(term);
  d.terms.push_back(std::move(copy));
  // Taken after the push, so identifiers start at 1 and term n is at index n - 1; 0 stays free to
  // mean none.
  id = d.terms.size();
  d.ids.emplace(KeyOf(position, term), id);
  return true;
}

Blob TermGraph::ExtractBlob(uint8_t position, uint64_t id) const {
  const Dict& d = DictOf(position);
  Blob b;
  if (id == 0 || id > d.terms.size()) return b;
  b.Copy(d.terms[id - 1]);
  return b;
}

uint64_t TermGraph::GetNumberOf(uint32_t kind) const {
  // Subjects and objects share a dictionary, so every kind other than Predicate gives the same
  // count.
  return kind == Predicate ? m_predicates.terms.size() : m_terms.terms.size();
}

bool TermGraph::Add_async(EmplaceContext& ctx) {
  if (ctx.flags & EMPLACE_SKIP) return true;
  std::array<uint64_t, 3> t{};
  for (uint8_t p = 0; p < 3; ++p) {
    t[p] = ctx.id[p];
    // Only unresolved positions go through the dictionary; an id supplied by the caller is used as
    // it is. The ids are written back to ctx even when no triple is added.
    if (t[p] == kUnresolvedId) Reserve(p, ctx.term[p], t[p]);
    ctx.id[p] = t[p];
  }
  // Comes after the loop, so a dictionary-only add still reserves its terms, though it returns
  // false like a duplicate.
  if (!t[0] || !t[1] || !t[2] || (ctx.flags & EMPLACE_DICTIONARY_ONLY)) return false;
  if (!m_present.insert(t).second) return false;
  m_triples.push_back(t);
  return true;
}

bool TermGraph::AddTerms(const std::string& s, const std::string& p, const std::string& o) {
  EmplaceContext ctx;
  ctx.term[0] = TermBlob(s);
  ctx.term[1] = TermBlob(p);
  ctx.term[2] = TermBlob(o);
  return Add_async(ctx);
}

std::vector<TermGraph::TermTriple> TermGraph::Triples() const {
  std::vector<TermTriple> out;
  for (const auto& t : m_triples) out.push_back({ExtractBlob(0, t[0]), ExtractBlob(1, t[1]), ExtractBlob(2, t[2])});
  return out;
}

uint64_t TermGraph::Delete(const Pattern& pattern) {
  uint64_t n = 0;
  for (size_t i = 0; i < m_triples.size();) {
    const auto& t = m_triples[i];
    if ((!pattern.s || pattern.s == t[0]) && (!pattern.p || pattern.p == t[1]) && (!pattern.o || pattern.o == t[2])) {
      // The set must be erased first: t refers into the vector, and after the vector's erase it
      // would no longer denote this triple.
      m_present.erase(t);
      // The next triple moves into slot i, so i advances only when nothing was removed. The terms
      // stay in the dictionaries.
      m_triples.erase(m_triples.begin() + static_cast<long>(i));
      ++n;
    } else {
      ++i;
    }
  }
  return n;
}

bool TermGraph::Find(const Pattern& pattern, IFindCallback* cb) const {
  ++finds;
  for (const auto& t : m_triples) {
    if ((pattern.s && pattern.s != t[0]) || (pattern.p && pattern.p != t[1]) || (pattern.o && pattern.o != t[2]))
      continue;
    const uint64_t spo[3] = {t[0], t[1], t[2]};
    // The callback gets a mutable graph but must not add or delete triples, as that would
    // invalidate this loop's iterators. Its false ends the scan and becomes the result of Find.
    if (!cb->OnTriple(spo, const_cast<TermGraph*>(this))) return false;
  }
  return true;
}

bool TermGraph::Clear() {
  m_triples.clear();
  m_present.clear();
  // Identifiers start again at 1, so ones kept from before may name other terms. The index store
  // is left alone.
  m_predicates = Dict();
  m_terms = Dict();
  return true;
}

bool TermGraph::IndexUuid(const char* name, uint8_t kind, uuid& out) {
  uint64_t id = 0;
  if (!name || !Locate(1, Blob(name, TYPE_SIMPLE), id)) return false;
  // The uuid is the name's predicate id followed by the kind: id 5 with kind 0x11 gives the halves
  // 5 and 17. An unknown name returns earlier and leaves out unchanged.
  uint64_t halves[2] = {id, kind};
  std::memcpy(out.bytes, halves, sizeof halves);
  return true;
}

store::DataSpace TermGraph::Open(const uuid& id) {
  // Tried first without creating, so that created counts only spaces that were absent.
  store::DataSpace ds = m_store.Open(id);
  if (!ds.IsNull()) return ds;
  ++created;
  return m_store.OpenOrCreate(id, 0);
}

bool TermGraph::CreateIndex(const char* name, const char** predicates, uint32_t flags) {
  if (!name || !predicates) return false;
  uint64_t ids[6];
  for (int i = 0; i < 6; ++i) {
    if (!predicates[i]) return false;
    // The result is ignored because a known predicate also returns false; only the id matters
    // here.
    Reserve(1, Blob(predicates[i], TYPE_SIMPLE), ids[i]);
  }
  uint64_t nameId = 0;
  // Must come before IndexUuid, which only looks the name up and fails if it has no identifier.
  Reserve(1, Blob(name, TYPE_SIMPLE), nameId);
  uuid id{};
  IndexUuid(name, 0x11, id);
  // With this flag bit an existing index is dropped before the new one is filled.
  if (flags & 0x40) {
    store::DataSpace old = m_store.Open(id);
    if (!old.IsNull()) {
      store::SpatialBox existing(old, true);
      existing.Drop();
    }
  }
  store::SpatialBox box(m_store.OpenOrCreate(id, 0), true);
  // One pass per column, so a predicate named for two columns fills both.
  for (int column = 0; column < 6; ++column) {
    for (const auto& t : m_triples) {
      if (t[1] != ids[column]) continue;
      Blob value = ExtractBlob(2, t[2]);
      // Text that does not start with a number counts as 0.
      double v = std::strtod(std::string(value.str()).c_str(), nullptr);
      store::SpatialBase::RecordEntry e;
      // Each subject has one record, shared by the columns. If subject 7 has values for columns 0
      // and 2, the first pass adds its record and the later one reads it back, so column 0 is kept
      // when column 2 is set.
      if (box._GetEntry(t[0], e) != 0) {
        e = store::SpatialBase::RecordEntry();
        e.id = t[0];
        box._Add(e, true);
      }
      e.values[column] = v;
      box._Update(e);
    }
  }
  return true;
}

}  // namespace tvr::testing
