/*
 * Keeps a graph's persistent header record: version, flags, triple count and the identifiers of
 * its property table. Open validates the record or sets it up, then opens the property table with
 * those identifiers, and closes everything again on failure. The counting methods share m_count, a
 * cached pointer to the writable count, which the first write fills in and Open, Close and Refresh
 * clear. Until it is set, the count is read through the read-only view.
 */
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/platform/platform.h"
#include "tvr/settings.h"

namespace tvr {

namespace {

constexpr uint64_t kCountOffset = offsetof(GraphHeader::Record, triple_count);
// The count is accessed through atomic_ref, which needs an aligned word, and Writable casts the
// address at this offset directly.
static_assert(kCountOffset == 0 && alignof(uint64_t) == 8, "triple_count is the record's aligned first word");

// Read once per process, on the first record that needs it.
bool UseBtreeMatrices() {
  // Only the variable's presence counts, not its text. The static keeps the first answer, so later
  // changes to the environment have no effect.
  static const bool use = platform::GetEnv("TVR_USE_BTREE") != nullptr;
  return use;
}

const char* StoreName(store::Store& store) {
  const char* name = store.IsNull() ? nullptr : store.GetStoreFileName();
  return name && *name ? name : "(volatile store)";
}

bool Fail(store::Store& store, const char* what) {
  std::fprintf(stderr, "** cannot open the graph header of %s: %s\n", StoreName(store), what);
  return false;
}

}  // namespace

uuid GraphHeader::Id() {
  uuid id;
  // Copies exactly 16 characters, without the terminating NUL. The identifier is constant, so
  // every Open of a store looks for the same data space.
  std::memcpy(id.bytes, "XFFFFFFFFFFFFFFF", 16);
  return id;
}

bool GraphHeader::Open(store::Store& store) {
  Close();
  if (store.IsNull()) return Fail(store, "no store");
  head = store.OpenOrCreate(Id(), DATA_SIZE);
  if (head.IsNull()) return Fail(store, "its data space cannot be opened or created");
  if (head.AllocationSize() < MIN_ALLOCATION && head.Expand(MIN_ALLOCATION) < 0) {
    Close();
    return Fail(store, "its data space cannot grow to 4096 bytes");
  }
  // Only a record that is too short is resized: 0 bytes become 48, while 64 bytes stay and are
  // refused below.
  if (head.Size() < DATA_SIZE && head.SetSize(DATA_SIZE) < 0) {
    Close();
    return Fail(store, "its data space cannot be sized");
  }
  if (head.Size() != DATA_SIZE) {
    // Stored contents are outside input: refuse, never assert.
    std::fprintf(stderr, "** corrupted store %s: the graph header record holds %llu bytes instead of 48\n",
                 StoreName(store), static_cast<unsigned long long>(head.Size()));
    Close();
    return false;
  }
  if (!head.SetApplicativeType(TYPE)) {
    std::fprintf(stderr, "** corrupted store %s: the graph header's data space has another type\n",
                 StoreName(store));
    Close();
    return false;
  }
  const Record* r = Read();
  if (!r) {
    Close();
    return Fail(store, "its record cannot be read");
  }
  uuid btree, dictionary;
  // With a matching version the stored identifiers lead back to the existing property table; any
  // other version gets fresh identifiers and a rewritten record.
  if (r->version == VERSION) {
    std::memcpy(btree.bytes, r->property_btree, 16);
    std::memcpy(dictionary.bytes, r->property_dictionary, 16);
  } else {
    auto* w = reinterpret_cast<Record*>(head.GetW(0));
    if (!w) {
      Close();
      return Fail(store, "its record is not writable");
    }
    btree.gen();
    dictionary.gen();
    w->version = VERSION;
    // The flag is chosen only while the graph is empty. With the variable set, a count of 0 gives
    // GRAPH_HEADER_BTREE, a count of 5 gives 0.
    w->flags = (w->triple_count == 0 && UseBtreeMatrices()) ? GRAPH_HEADER_BTREE : 0;
    std::memcpy(w->property_btree, btree.bytes, 16);
    std::memcpy(w->property_dictionary, dictionary.bytes, 16);
  }
  if (properties.Open(store, btree, dictionary) < 0) {
    Close();
    return Fail(store, "its property table cannot be opened");
  }
  Refresh();
  return true;
}

void GraphHeader::Close() {
  // Cleared before head closes, because the pointer leads into memory obtained from head.
  m_count.store(nullptr);
  if (!head.IsNull()) {
    properties.Close();
    head.Close();
  }
}

// Forgets the cached pointer, so the next write asks head for a writable one again. Returns
// whether the header is open.
bool GraphHeader::Refresh() {
  m_count.store(nullptr);
  return !head.IsNull();
}

uint64_t* GraphHeader::Writable() {
  uint64_t* w = m_count.load(std::memory_order_acquire);
  if (w || head.IsNull()) return w;
  // Threads racing here get the same private copy of the chunk.
  w = reinterpret_cast<uint64_t*>(head.GetW(kCountOffset));
  // The release store pairs with the acquire loads of m_count. A null is not cached, so a later
  // call tries again.
  if (w) m_count.store(w, std::memory_order_release);
  return w;
}

const GraphHeader::Record* GraphHeader::Read() const {
  return head.IsNull() ? nullptr : reinterpret_cast<const Record*>(head.GetR(0));
}

uint64_t GraphHeader::TripleCount() const {
  uint64_t* w = m_count.load(std::memory_order_acquire);
  if (w) return std::atomic_ref<uint64_t>(*w).load(std::memory_order_relaxed);
  const Record* r = Read();
  // atomic_ref takes a non-const object, hence the cast; the value is only loaded. A closed header
  // counts as 0.
  return r ? std::atomic_ref<uint64_t>(const_cast<uint64_t&>(r->triple_count)).load(std::memory_order_relaxed) : 0;
}

void GraphHeader::AddTriples(uint64_t n) {
  if (uint64_t* w = Writable()) std::atomic_ref<uint64_t>(*w).fetch_add(n, std::memory_order_relaxed);
}

void GraphHeader::SubtractTriples(uint64_t n) {
  // The count is unsigned and would wrap below zero, so n must not exceed what is counted;
  // Partitions::Remove passes only cells it really cleared.
  if (uint64_t* w = Writable()) std::atomic_ref<uint64_t>(*w).fetch_sub(n, std::memory_order_relaxed);
}

void GraphHeader::SetTripleCount(uint64_t n) {
  if (TripleCount() == n) return;  // Clear of an empty graph writes nothing
  if (uint64_t* w = Writable()) std::atomic_ref<uint64_t>(*w).store(n, std::memory_order_relaxed);
}

uint32_t GraphHeader::flags() const {
  const Record* r = Read();
  // A closed header reports 0, the same as a record with no flag set.
  return r ? r->flags : 0;
}

}  // namespace tvr
