#include "tvr/datatypes.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "base/platform/platform.h"
#include "tvr/crash.h"
#include "tvr/report.h"

namespace tvr {

const LiteralServices::Hardcode LiteralServices::hardcodes[17] = {
    {"-UNKNOWN-", 0},
    {"--URI--", 1},
    {"--BLANK--", 2},
    {"--VAR--", 3},
    {"--PLAIN--", 4},
    {"--TYPED--", 5},
    {"--RAW--", 6},
    {"--WILD--", 7},
    {TVR_XSD "float", 8},
    {TVR_XSD "string", 9},
    {TVR_XSD "decimal", 10},
    {TVR_XSD "date", 11},
    {TVR_XSD "integer", 12},
    {TVR_XSD "gYear", 13},
    {TVR_XSD "gMonthDay", 14},
    {TVR_XSD "dateTime", 15},
    {TVR_BSBM_USD, 16},
};

namespace {

// A key is a view of an entry's own bytes, so it stays valid as long as the
// entry (entries never move: they live in a deque that only grows).
struct Key {
  const uint8_t* data;
  uint32_t size;
  uint32_t type;
  bool operator==(const Key& o) const {
    return size == o.size && type == o.type && (size == 0 || std::memcmp(data, o.data, size) == 0);
  }
};

struct KeyHash {
  size_t operator()(const Key& k) const { return MurmurHash2(k.data, static_cast<int>(k.size), 0); }
};

const char kInvalid[] = "tvr://InvalidType";

}  // namespace

struct LiteralServices::Impl {
  // Shared for every lookup, exclusive for adding.
  mutable platform::RwLock lock;
  std::deque<Entry> entries;
  std::unordered_map<Key, uint32_t, KeyHash> index;
  Entry invalid;
};

LiteralServices::LiteralServices() : m_impl(new Impl) {
  for (const Hardcode& h : hardcodes) {
    uint32_t type = _Add(Blob(h.Text));
    if (type != h.Type) crash(__FILE__, __LINE__, "type == hardcodes[i].Type");
  }
  _Add(Blob(TVR_XSD "boolean"));
  _Add(Blob(TVR_XSD "double"));
  m_impl->invalid.iri = Blob(kInvalid);  // a view over static text
  m_impl->invalid.name = kInvalid;
}

LiteralServices::~LiteralServices() { delete m_impl; }

LiteralServices& LiteralServices::Get() {
  static std::atomic<LiteralServices*> instance{nullptr};
  LiteralServices* p = instance.load(std::memory_order_acquire);
  if (p) return *p;
  LiteralServices* fresh = new LiteralServices();
  if (instance.compare_exchange_strong(p, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
    return *fresh;
  delete fresh;  // another thread published first
  return *p;
}

uint32_t LiteralServices::_Add(const Blob& iri) {
  const Key probe{iri.data, iri.data ? iri.size : 0, iri.type};
  {
    platform::SharedGuard guard(m_impl->lock);
    auto it = m_impl->index.find(probe);
    uint32_t id = it != m_impl->index.end() ? it->second : UINT32_MAX;
    if (id != UINT32_MAX) return id;
  }
  platform::ExclusiveGuard guard(m_impl->lock);
  auto it = m_impl->index.find(probe);  // another thread may have added it
  if (it != m_impl->index.end()) return it->second;
  const uint32_t id = static_cast<uint32_t>(m_impl->entries.size());
  if (id >= MAX_DATATYPES) {
    guard.Unlock();
    // Outside input can name any number of datatypes: say it, once in a
    // while, rather than for every term.
    static std::atomic<uint64_t> refused{0};
    if (refused.fetch_add(1) % 10000 == 0)
      std::fprintf(stderr, "** datatype registry is full (%u datatypes): datatype %.*s refused\n", MAX_DATATYPES,
                   static_cast<int>(std::min<uint32_t>(iri.data ? iri.size : 0, 200)),
                   reinterpret_cast<const char*>(iri.data));
    return DATATYPE_REFUSED;
  }
  try {
    Entry& e = m_impl->entries.emplace_back();
    e.iri.Copy(iri);
    e.name.assign(reinterpret_cast<const char*>(e.iri.data), e.iri.size);
    m_impl->index.emplace(Key{e.iri.data, e.iri.size, e.iri.type}, id);
  } catch (...) {
    // Out of memory: leave the registry as it was and let the caller see it.
    if (m_impl->entries.size() > id) {
      m_impl->index.erase(Key{m_impl->entries.back().iri.data, m_impl->entries.back().iri.size,
                              m_impl->entries.back().iri.type});
      m_impl->entries.pop_back();
    }
    throw;
  }
  return id;
}

uint32_t LiteralServices::GetOrCreate(const Blob& iri) { return _Add(iri); }

uint32_t LiteralServices::Count() const {
  platform::SharedGuard guard(m_impl->lock);
  return static_cast<uint32_t>(m_impl->entries.size());
}

const LiteralServices::Entry& LiteralServices::At(uint32_t id) const {
  platform::SharedGuard guard(m_impl->lock);
  return id < m_impl->entries.size() ? m_impl->entries[id] : m_impl->invalid;
}

uint32_t GetOrCreateRDFDataTypeFromURI(const Blob& iri) { return LiteralServices::Get().GetOrCreate(iri); }
uint32_t GetMaxRDFDataType() { return LiteralServices::Get().Count(); }
const Blob& as_blob(uint32_t id) { return LiteralServices::Get().At(id).iri; }
const char* to_string(uint32_t id) { return LiteralServices::Get().At(id).name.c_str(); }

Report& operator<<(Report& r, const MajorType& t) {
  r.Write("<");
  r.Write(to_string(t.id));
  return r.Write(">");
}

}  // namespace tvr
