// dictionaries::Dictionaries::Slice: ordered identifiers of one dictionary
// between two bounds.
#include "tvr/dictionaries.h"

namespace tvr::dictionaries {

namespace {

// Predicate identifiers are not split into mapped blocks, so the inner iterator's numbers and keys
// pass through untranslated.
class PredicateSlice final : public SliceIterator {
 public:
  PredicateSlice(Dictionaries* owner, SR<store::Iterator> inner) : m_owner(owner), m_inner(std::move(inner)) {}

  Dictionaries* Owner() const override { return m_owner; }
  uint64_t Next() override { return m_inner->Next(); }
  Blob Key() override { return Blob(m_inner->Key()); }

 private:
  Dictionaries* m_owner;
  SR<store::Iterator> m_inner;
};

// Walks one typed dictionary, mapping local identifiers to global ones and decoding keys. The
// counted reference keeps the entry alive for as long as the slice exists.
class TypedSlice final : public SliceIterator {
 public:
  TypedSlice(Dictionaries* owner, Entry* entry, SR<store::Iterator> inner)
      : m_owner(owner), m_entry(entry), m_inner(std::move(inner)) {
    m_entry->AddRef();
  }
  ~TypedSlice() override {
    // The iterator must go first: Release may delete the entry, which closes the dictionary being
    // walked. Left to the member destructors, it would go too late.
    m_inner = nullptr;
    m_entry->Release();
  }

  Dictionaries* Owner() const override { return m_owner; }

  uint64_t Next() override {
    for (;;) {
      const uint32_t local = m_inner->Next();
      if (local == 0) return 0;
      // A term whose block is being mapped right now is passed over, as a
      // term added after the slice began is.
      const uint32_t mapped = m_entry->MappedBlock(local >> BLOCK_BITS);
      if (mapped == 0) continue;
      const uint64_t id = (uint64_t{mapped - 1} << BLOCK_BITS) | (local & (BLOCK_TERMS - 1));
      // An identifier in the reserved range is passed over too, so the walk goes on instead of
      // ending early.
      if (id < UNRESOLVED) return id;
    }
  }

  // An empty Blob stands for a key that does not decode; the walk itself can continue.
  Blob Key() override {
    Blob key(m_inner->Key());
    if (!m_entry->Decode(key)) return Blob();
    key.type = m_entry->major_type();
    return key;
  }

 private:
  Dictionaries* m_owner;
  Entry* m_entry;
  SR<store::Iterator> m_inner;
};

// A bound with a type but no bytes still counts as given.
bool bounded(const Blob& b) { return b.size != 0 || b.type != 0; }

}  // namespace

SR<SliceIterator> Dictionaries::Slice(uint8_t position, const store::Range& range) {
  // The trie walks forwards only.
  if (!m_open || range.reverse || position > 2) return nullptr;
  // A slice stays inside one dictionary, chosen by range.from.type. An upper bound alone therefore
  // still needs its type set in range.from.
  if (bounded(range.to) && range.to.type != range.from.type) return nullptr;
  store::Range r;
  r.offset = range.offset;
  r.limit = range.limit;
  if (position == 1) {
    r.from = range.from;
    r.to = range.to;
    SR<store::Iterator> inner = m_predicate.Slice(r);
    if (!inner) return nullptr;
    return SR<SliceIterator>::adopt(new PredicateSlice(this, std::move(inner)));
  }
  if (range.from.type >= MAX_DATATYPE) return nullptr;
  Entry* e = typedEntry(range.from.type, false);
  if (e == nullptr || e->refused()) return nullptr;
  // Bounds of no bytes stay unbounded: a number codec would turn them into 0.
  Blob key;
  if (range.from.size != 0) {
    if (!e->Encode(range.from, key)) return nullptr;
    r.from = key;
    // The entry already stands for the type, so its bounds go down with type 0, unlike predicate
    // bounds, which keep theirs.
    r.from.type = 0;
  }
  if (range.to.size != 0) {
    if (!e->Encode(range.to, key)) return nullptr;
    r.to = key;
    r.to.type = 0;
  }
  SR<store::Iterator> inner = e->Slice(r);
  if (!inner) return nullptr;
  return SR<SliceIterator>::adopt(new TypedSlice(this, e, std::move(inner)));
}

}  // namespace tvr::dictionaries
