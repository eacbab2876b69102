/*
 * Keeps a table that maps a pair of terms to a typed value. The dictionary turns each term into a
 * number, and the tree stores rows of two key ids, a type tag and a value id. The Blob overloads
 * translate terms into ids and then call the id overloads. Each of those steps takes m_lock for
 * itself, so no caller here holds it across two steps.
 */
#include "tvr/store/property.h"

#include "tvr/result.h"
#include "tvr/store/store.h"

#include <cstring>

namespace tvr::store {

namespace {
}

Property::Property(const Property& other) : m_dict(other.m_dict), m_tree(other.m_tree) {}

Property& Property::operator=(const Property& other) {
  if (this != &other) {
    m_dict = other.m_dict;
    m_tree = other.m_tree;
  }
  return *this;
}

Property::~Property() {
  m_tree.Close();
  m_dict.Close();
}

// The result stays E_FAIL until both halves are open: the tree first, then the dictionary bound to
// its master space.
int32_t Property::Open(SpaceCatalog& store, const uint8_t btree[16], const uint8_t dictionary[16]) {
  platform::ExclusiveGuard guard(m_lock);
  int32_t r = E_FAIL;
  DataSpaceDescriptor* d = store.OpenBtree(8, 16, btree);
  if (d) {
    m_tree._steal(d, 8, 16);
    if (m_tree.IsInit()) {
      m_tree.SetApplicativeType(PROPERTY_TYPE);
      SpacePtr master = store.OpenOrCreate(dictionary);
      if (master && m_dict.Bind(master) == 0) r = 0;
    }
  }
  return r;
}

int32_t Property::Open(Store& store, const uuid& btree, const uuid& dictionary) {
  if (store.IsNull()) return E_FAIL;
  auto cat = std::make_shared<StoreCatalog>(store);
  return Open(*cat, btree.bytes, dictionary.bytes);
}

int32_t Property::Close() {
  m_tree.Close();
  m_dict.Close();
  return 0;
}

// The dictionary is dropped even when dropping the tree failed; the tree's error is then the one
// returned.
int32_t Property::Drop() {
  platform::ExclusiveGuard guard(m_lock);
  int32_t t = m_tree.Drop();
  int32_t d = m_dict.Drop();
  return t < 0 ? t : d;
}

uint32_t Property::Add(const Blob& term) {
  platform::ExclusiveGuard guard(m_lock);
  uint32_t id = m_dict.Add(term);
  return id;
}

uint32_t Property::Locate(const Blob& term) const {
  platform::SharedGuard guard(m_lock);
  // Hosts read their copies beside the graph's commits.
  ReadScope reading(m_tree.GetMedia());
  uint32_t id = m_dict.Locate(term);
  return id;
}

Blob Property::Extract(uint32_t id) const {
  Blob out;
  platform::SharedGuard guard(m_lock);
  ReadScope reading(m_tree.GetMedia());
  int32_t r = m_dict.Extract(id, out);
  guard.Unlock();
  if (r != 0) return Blob();
  // The type is fixed at 1 here; Get by terms replaces it with the tag kept in the row.
  out.type = 1;
  return out;
}

int32_t Property::Get(const Entry::Key& key, Entry::Value& value) const {
  Entry row{key, {0, 0}};
  platform::SharedGuard guard(m_lock);
  bool found;
  {
    // The read scope ends before the lock is released, and row holds the result by then.
    ReadScope reading(m_tree.GetMedia());
    found = m_tree._Locate(&row);
  }
  guard.Unlock();
  if (!found) {
    value = Entry::Value{0, 0};
    return E_FAIL;
  }
  value = row.value;
  return 0;
}

Blob Property::Get(const Blob& first, const Blob& second) const {
  uint32_t s = Locate(second);
  uint32_t f = Locate(first);
  // Id 0 means the term is unknown, so no row can exist for it.
  if (!s || !f) return Blob();
  Entry::Value v{0, 0};
  if (Get(Entry::Key{f, s}, v) != 0 || v.value == 0) return Blob();
  Blob out = Extract(v.value);
  // Only a blob with neither size nor data counts as a failed extraction; an empty term with a
  // data pointer passes.
  if (out.size == 0 && out.data == nullptr) return Blob();
  out.type = v.tag ? v.tag : 1;
  return out;
}

int32_t Property::Set(const Entry& entry) {
  platform::ExclusiveGuard guard(m_lock);
  int r = m_tree._Replace(&entry);
  return r == 1 ? 0 : E_FAIL;
}

int32_t Property::Set(const Blob& first, const Blob& second, const Blob& value) {
  uint32_t s = Add(second);
  uint32_t f = Add(first);
  uint32_t v = Add(value);
  // Terms added before a failure stay in the dictionary; only the row is missing.
  if (!s || !f || !v) return E_FAIL;
  return Set(Entry{{f, s}, {value.type, v}});
}

int32_t Property::Reset(const Entry::Key& key) {
  platform::ExclusiveGuard guard(m_lock);
  int r = m_tree._Delete(&key);
  return r == 1 ? 0 : E_FAIL;
}

int32_t Property::Reset(const Blob& first, const Blob& second) {
  // Locate rather than Add, so that removing an unknown pair does not create terms.
  uint32_t f = Locate(first);
  uint32_t s = Locate(second);
  if (!f || !s) return E_FAIL;
  return Reset(Entry::Key{f, s});
}

uint64_t Property::Size() const {
  platform::SharedGuard guard(m_lock);
  uint64_t n = m_tree.Count();
  return n;
}

btree::Cursor Property::Iterator() const { return m_tree.Iterator(); }

}  // namespace tvr::store
