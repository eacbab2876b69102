// dictionaries::Dictionaries: life (open, load, close) and the tables that
// map datatypes to typed dictionaries and global blocks to local ones.
#include "tvr/dictionaries.h"

#include <new>
#include <string>

#include "base/le.h"
#include "core/dictionaries/root_format.h"
#include "tvr/datatypes.h"
#include "tvr/report.h"
#include "tvr/result.h"
#include "tvr/settings.h"
#include "tvr/threading.h"

namespace tvr::dictionaries {

namespace {

// Lines of the type dictionary listed when a t_map is missing from it.
constexpr uint32_t kListedTypes = 1000;

using EntryBlock = std::atomic<Entry*>;

// Takes the spin bit of a slot word: 100 tries, then a yield before each
// further one. Returns the word without the bit.
uintptr_t lockSlot(std::atomic<uintptr_t>& slot) {
  // Bit 0 of a slot word is free for the lock because the rest of the word is the address of an
  // aligned block. The relaxed load is only a guess; the compare-exchange takes the lock, and its
  // acquire order pairs with the release in unlockSlot, so the holder sees the block the previous
  // holder stored.
  for (uint32_t tries = 0;; ++tries) {
    uintptr_t w = slot.load(std::memory_order_relaxed);
    if ((w & 1) == 0 && slot.compare_exchange_weak(w, w | 1, std::memory_order_acquire, std::memory_order_relaxed))
      return w;
    if (tries >= 100) threading::yield();
  }
}

// One store both clears the bit and publishes the block address. It needs no compare-exchange,
// since lockSlot leaves a word alone while its bit is set.
void unlockSlot(std::atomic<uintptr_t>& slot, uintptr_t word) { slot.store(word, std::memory_order_release); }

// The term count of an existing typed dictionary as its master records it,
// read without binding the dictionary; false when the master is missing or
// its head is not sound (the caller then binds it, which says why).
bool StoredTermCount(store::Store& s, const uuid& id, uint64_t& count) {
  // Open does not create, so asking for the count leaves no new data space behind.
  store::DataSpace master = s.Open(id);
  if (master.IsNull()) return false;
  const uint64_t size = master.Size();
  // An empty master is initialised by its bind: nothing to count yet.
  if (size == 0) return count = 0, true;
  const uint8_t* h = size >= store::MASTER_HEADER ? master.GetR(0) : nullptr;
  if (!h || le::Load32(h + 12) != store::DICTIONARY_VERSION) return false;
  count = le::Load64(h);
  // The bound on count is tested first, which keeps 16 * count from overflowing on a damaged head.
  // The master must then be long enough for its header and 16 bytes per term: a count of 10 needs
  // MASTER_HEADER + 160 bytes.
  return count <= store::MAX_ID && size >= store::MASTER_HEADER + 16 * count;
}

// A uuid that names no data space of the store yet: a new dictionary must
// never open another one's data space. Generated identifiers differ within a
// process, but a forked child repeats its parent's.
bool freshId(store::Store& s, uuid& id) {
  // Open returning null is what proves the identifier unused. The tries are bounded, so a store
  // that keeps answering with existing data spaces gives a report and false rather than an endless
  // loop.
  for (int tries = 0; tries < 100; ++tries) {
    id.gen();
    if (s.Open(id).IsNull()) return true;
  }
  Report() << "** no unused data space identifier found" << endl;
  return false;
}

// Stamps come from one counter for the whole process, so that no two
// instances (nor two lives of one) ever show the same stamp.
std::atomic<uint64_t> g_stamps{kFirstStamp};

// Relaxed order is enough for uniqueness, because fetch_add gives each caller a different value.
// Where a stamp must also order other writes, the store into m_stamp does that.
uint64_t NewStamp() { return g_stamps.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

// The root has a fixed identifier, the same in each store, so openRoot can find it with nothing
// else known. The identifiers of the other dictionaries are reached from its head and records.
uuid RootId() {
  uuid id;
  std::memcpy(id.bytes, kRootName, 16);
  return id;
}

Dictionaries::Dictionaries(DictionaryOwner* owner) : m_owner(owner), m_stamp(NewStamp()) {}

Dictionaries::~Dictionaries() { Close(); }

// ---- tables ----------------------------------------------------------------

Entry* Dictionaries::GetEntry(uint32_t t_map) const {
  // The entry may have been left unbound by loadRecords, and its first use through here binds it.
  // BindOnce sets failed only for the thread whose attempt failed, so a dictionary that cannot be
  // bound is counted once in m_unbound, however many threads ask for it. The entry is returned
  // even then; its own methods refuse the terms.
  Entry* e = entryAt(t_map);
  // The store handle does not change while the dictionaries are open.
  bool failed = false;
  if (e && !e->bound() && !e->BindOnce(const_cast<store::Store&>(m_store), &failed) && failed)
    m_unbound.fetch_add(1, std::memory_order_relaxed);
  return e;
}

// Finds an entry without binding it, which is why loading and counting use this and not GetEntry.
// Typed dictionaries are numbered from 1: t_map 300 becomes index 299, which is slot 1, cell 43.
// Readers mask the spin bit off and never wait for it, since the address beside it is valid
// whether or not a writer holds the slot.
Entry* Dictionaries::entryAt(uint32_t t_map) const {
  if (t_map == 0 || t_map > MAX_TYPED) return nullptr;
  const uintptr_t w = m_slots[(t_map - 1) >> 8].load(std::memory_order_acquire) & ~uintptr_t{1};
  if (w == 0) return nullptr;
  return reinterpret_cast<const EntryBlock*>(w)[(t_map - 1) & 255].load(std::memory_order_acquire);
}

// The caller has checked that t_map is in 1..MAX_TYPED; nothing here does. A null entry cell means
// the dictionary is not there, so the value-initialised block starts out with 256 absent entries.
bool Dictionaries::installEntry(uint32_t t_map, Entry* e) {
  std::atomic<uintptr_t>& slot = m_slots[(t_map - 1) >> 8];
  uintptr_t w = lockSlot(slot);
  if (w == 0) {
    // Never allocate while holding the bit.
    unlockSlot(slot, 0);
    EntryBlock* fresh = new (std::nothrow) EntryBlock[256]();
    w = lockSlot(slot);
    // The slot was unlocked during the allocation, so another thread may have installed a block
    // meanwhile. Its block wins, because it may already hold entries, and ours is deleted. The
    // word is still 0 after this only when the allocation failed and nobody else supplied a block.
    if (w == 0) {
      w = reinterpret_cast<uintptr_t>(fresh);
    } else {
      delete[] fresh;
    }
    if (w == 0) {
      unlockSlot(slot, 0);
      return false;
    }
  }
  reinterpret_cast<EntryBlock*>(w)[(t_map - 1) & 255].store(e, std::memory_order_release);
  unlockSlot(slot, w);
  // Raises m_count to the highest t_map installed and never lowers it here. A failed exchange
  // reloads c, so the loop ends once c reaches t_map: with a count of 7, installing 5 leaves 7. It
  // is an upper limit for walking the table, not a number of entries, as there can be gaps.
  uint32_t c = m_count.load(std::memory_order_relaxed);
  while (c < t_map && !m_count.compare_exchange_weak(c, t_map, std::memory_order_release)) {
  }
  return true;
}

// Makes sure the table covering g exists; g must be below MAX_BLOCKS. Call it before setGlobal,
// which dereferences the table without a test.
bool Dictionaries::globalTable(uint32_t g) {
  std::atomic<std::atomic<uint64_t>*>& slot = m_global[g >> 8];
  if (slot.load(std::memory_order_acquire)) return true;
  std::atomic<uint64_t>* fresh = new (std::nothrow) std::atomic<uint64_t>[256]();
  if (fresh == nullptr) return false;
  std::atomic<uint64_t>* expected = nullptr;
  // Two threads may both allocate. The loser deletes its own table and still succeeds, because the
  // winner's is in place.
  if (!slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete[] fresh;
  return true;
}

// Both halves go into one 64-bit cell so that a reader never sees the t_map of one mapping with
// the local block of another. For t_map 5 and local block 2 the cell is 0x0000000200000005. As
// t_map starts at 1, a cell of 0 means that the block is not mapped.
void Dictionaries::setGlobal(uint32_t g, uint32_t t_map, uint32_t local_block) {
  m_global[g >> 8].load(std::memory_order_acquire)[g & 255].store(
      uint64_t{t_map} | (uint64_t{local_block} << 32), std::memory_order_release);
}

void Dictionaries::GlobalBlock(uint32_t g, uint32_t& t_map, uint32_t& local_block) const {
  // Cleared first, so a g out of range, a missing table and an unmapped block all give t_map 0,
  // which callers test.
  t_map = local_block = 0;
  if (g >= MAX_BLOCKS) return;
  const std::atomic<uint64_t>* table = m_global[g >> 8].load(std::memory_order_acquire);
  if (table == nullptr) return;
  const uint64_t cell = table[g & 255].load(std::memory_order_acquire);
  t_map = static_cast<uint32_t>(cell);
  local_block = static_cast<uint32_t>(cell >> 32);
}

// Turns the process's datatype number into the graph's own t_map, which is the identifier of the
// datatype's IRI in the type dictionary. The result 0 means none. Without create nothing is added,
// so a lookup cannot make the type dictionary grow.
uint32_t Dictionaries::TypeMap(uint32_t datatype, bool create) {
  if (datatype >= MAX_DATATYPE) return 0;
  if (datatype < 256) {
    const uint32_t cached = m_type_cache[datatype].load(std::memory_order_acquire);
    if (cached) return cached;
  }
  // After the cache: the registry's count takes its process-wide lock.
  if (datatype >= GetMaxRDFDataType()) return 0;
  const Blob& iri = as_blob(datatype);
  const uint32_t t_map = create ? m_type.Add(iri) : m_type.Locate(iri);
  if (t_map > MAX_TYPED) {
    if (create)
      Report() << "** datatype " << MajorType(datatype) << " refused: it would be typed dictionary " << t_map
               << ", above " << uint32_t{MAX_TYPED} << endl;
    return 0;
  }
  // Only found values are cached. A 0 must not be, because the datatype may be added later.
  // closeLocked empties the cache, since another store can number the same datatypes differently.
  if (t_map && datatype < 256) m_type_cache[datatype].store(t_map, std::memory_order_release);
  return t_map;
}

Entry* Dictionaries::typedEntry(uint32_t datatype, bool create) {
  const uint32_t t_map = TypeMap(datatype, create);
  if (t_map == 0) return nullptr;
  Entry* e = GetEntry(t_map);
  if (e || !create) return e;
  // The lookup above ran without the lock, so two threads can both find nothing. The second look
  // under m_open_lock keeps them from creating the dictionary twice, and the test of m_open keeps
  // a closed object from gaining new entries.
  platform::ExclusiveGuard open_guard(m_open_lock);
  e = GetEntry(t_map);
  if (e == nullptr && m_open) e = createEntry(t_map);
  return e;
}

// ---- typed dictionaries -----------------------------------------------------

Entry* Dictionaries::buildEntry(uint32_t t_map, const uuid& id, bool create, uint64_t* unbound_terms) {
  // Serves both creation and loading. The stored records know a dictionary only by t_map, so its
  // datatype IRI is read back from the type dictionary and its number looked up again in this
  // process. Null means failure and has been reported, except when memory runs out.
  Blob iri;
  if (m_type.Extract(t_map, iri) != 0) {
    const uint32_t max = m_type.MaxId();
    Report r;
    r << "** could not extract major_type from type dictionary " << t_map << " not found in [1.." << max << "]"
      << endl;
    r << "   entry->major_type: " << t_map << endl;
    for (uint32_t i = 1; i <= max && i <= kListedTypes; ++i) {
      Blob t;
      m_type.Extract(i, t);
      r << i << " ->" << t << endl;
    }
    return nullptr;
  }
  iri.type = 0;
  const uint32_t major = GetOrCreateRDFDataTypeFromURI(iri);
  if (major >= MAX_DATATYPE) {
    Report() << "** typed dictionary " << t_map << ": datatype " << iri << " gets number " << major
             << ", not below 0x10000" << endl;
    return nullptr;
  }

  Codec* codec = nullptr;
  bool unknown_codec = false;
  // The owner's property table may name a codec for the datatype. With no owner, no table or no
  // name, codec stays null and the entry keeps the identity codec its constructor gave it.
  if (store::Property* props = m_owner ? m_owner->DictionaryProperties() : nullptr) {
    const Blob name = props->Get(Blob(kCodecTypeProperty, 1), iri);
    if (!name.empty()) {
      codec = GetCodecFromURI(name);
      if (codec == nullptr) {
        Report() << "-- cannot locate the associated codec:" << std::string(name.str()) << endl;
        unknown_codec = true;
      }
    }
  }
  if (unknown_codec && !create) return nullptr;  // an existing dictionary: the graph must not open

  Entry* e = new (std::nothrow) Entry(t_map, id, major);
  if (e == nullptr) return nullptr;
  if (unknown_codec) {
    // Kept in memory only, so that its terms are refused without asking
    // the property table again; no record, no data space.
    e->Refuse();
    return e;
  }
  if (codec) e->SetCodec(codec);
  uint64_t stored = 0;
  // Loading passes unbound_terms and leaves the entry unbound when its count can be read cheaply;
  // GetEntry binds it on first use. The count is added up here because MaxId is not available
  // before the bind. If the count cannot be read, the bind below runs at once and decides whether
  // the graph opens.
  if (!create && unbound_terms && StoredTermCount(m_store, id, stored)) {
    e->LeaveUnbound();
    *unbound_terms += stored;
    return e;
  }
  if (e->Bind(m_store, create) != 0) {
    Report() << (create ? "** cannot create" : "!! cannot bind") << " typed dictionary " << t_map << " "
             << MajorType(major) << " (data space " << id << ")" << endl;
    e->Release();
    return nullptr;
  }
  return e;
}

// The caller holds m_open_lock and has seen that t_map has no entry. The order is a fresh data
// space identifier, the bound entry, its record in the root, and last the publication through
// installEntry, after which readers can find it.
Entry* Dictionaries::createEntry(uint32_t t_map) {
  uuid id;
  if (!freshId(m_store, id)) return nullptr;
  Entry* e = buildEntry(t_map, id, true);
  if (e == nullptr) return nullptr;
  // A refused entry gets no record, so it is gone after a close. The next open leaves the datatype
  // without a dictionary, and adding a term asks for its codec again.
  if (!e->refused()) {
    // The record goes before the entry is published: a block record is
    // never appended ahead of the record of its dictionary.
    root::EntryRecord rec{};
    rec.kind = root::KIND_ENTRY;
    rec.size = root::RECORD_SIZE;
    rec.t_map = t_map;
    std::memcpy(rec.id, id.bytes, 16);
    platform::ExclusiveGuard root(m_root_lock);
    const bool ok = appendRecord(&rec);
    root.Unlock();
    if (!ok) {
      Report() << "** cannot record typed dictionary " << t_map << ": root__dictionary cannot grow" << endl;
      e->Release();
      return nullptr;
    }
  }
  if (!installEntry(t_map, e)) {
    e->Release();
    return nullptr;
  }
  return e;
}

// The caller holds m_root_lock, under which openRoot also writes the head. Append returns the
// offset of the new space, with all bits set for failure, and the record is copied there.
bool Dictionaries::appendRecord(const void* record) {
  const uint64_t off = m_root.Append(root::RECORD_SIZE, 0, 3);
  if (off == ~uint64_t{0}) return false;
  return m_root.CopyFrom(off, Blob(record, root::RECORD_SIZE)) == 0;
}

// Called by Entry::mapLocal while it holds the entry's lock, so m_root_lock comes after entry
// locks and no entry may be locked from in here. global_block is written only on success.
bool Dictionaries::_AllocateBlock(uint32_t t_map, uint32_t local_block, uint32_t& global_block) {
  platform::ExclusiveGuard root(m_root_lock);
  const uint32_t g = m_next_block;
  bool ok = false;
  if (g >= MAX_BLOCKS) {
    Report() << "** no global block left (" << uint32_t{MAX_BLOCKS} << " in use)" << endl;
  } else if (!globalTable(g)) {
    Report() << "** no memory for global block " << g << endl;
  } else {
    root::BlockRecord rec{};
    rec.kind = root::KIND_BLOCK;
    rec.size = root::RECORD_SIZE;
    rec.count_first = m_count_first;
    rec.t_map = t_map;
    rec.local_block = local_block;
    rec.global_block = g;
    // The record is written before the mapping becomes visible, so a reader never finds a block
    // the root does not list. m_next_block moves on only after success; on failure the same g is
    // offered to the next caller.
    ok = appendRecord(&rec);
    if (ok) {
      setGlobal(g, t_map, local_block);
      m_next_block = g + 1;
      global_block = g;
    } else {
      Report() << "** cannot record global block " << g << ": root__dictionary cannot grow" << endl;
    }
  }
  return ok;
}

// ---- open and close ------------------------------------------------------------

int32_t Dictionaries::Open() {
  platform::ExclusiveGuard open_guard(m_open_lock);
  // Opening again starts from empty tables, as loadRecords would otherwise take the entries of the
  // earlier life for duplicates. It also resets m_store, so without an owner the store is null and
  // the open fails.
  closeLocked();
  if (m_owner) m_store = m_owner->DictionaryStore();
  int32_t r = E_FAIL;
  uint64_t unbound_terms = 0;
  if (m_store.IsNull()) {
    Report() << "** cannot open the graph dictionaries: no store" << endl;
  } else {
    bool existing = false;
    platform::ExclusiveGuard root(m_root_lock);
    r = openRoot(existing);
    root.Unlock();
    // Without lock A: loading maps blocks under the entries' locks, which
    // come before it. Lock B keeps every other user out meanwhile.
    if (r == 0 && existing) r = loadRecords(unbound_terms);
  }
  if (r == 0 && m_count_first != 0) {
    Report() << "!! root__dictionary: local block " << m_count_first << " owns global block 0, 0 expected" << endl;
    r = E_FAIL;
  }
  if (r == 0) {
    // Deferred dictionaries bring the counts read from their masters, bound ones their MaxId. Two
    // deferred ones with 40 and 60 terms and a bound one with 5 give 105. entryAt is used so that
    // counting binds nothing.
    uint64_t terms = unbound_terms;
    const uint32_t last = count();
    for (uint32_t t = 1; t <= last; ++t)
      if (const Entry* e = entryAt(t); e && e->bound()) terms += e->dictionary().MaxId();
    m_terms.store(terms, std::memory_order_relaxed);
    m_open = true;
    // After the tables are loaded: a stamp read before Locate never names
    // tables older than the identifiers found.
    m_stamp.store(NewStamp(), std::memory_order_release);
  } else {
    // A failure halfway leaves entries and tables behind; dropping them puts the object back in
    // its closed state.
    closeLocked();
  }
  return r;
}

int32_t Dictionaries::openRoot(bool& existing) {
  m_root = m_store.OpenOrCreate(RootId(), 0);
  if (m_root.IsNull()) {
    Report() << "** cannot open or create root__dictionary" << endl;
    return E_FAIL;
  }
  if (!m_root.SetApplicativeType(ROOT_TYPE)) {
    Report() << "!! root__dictionary is not of type 0x10003 (dictionary::root)" << endl;
    return E_FAIL;
  }
  root::Head head{};
  // An empty root is a new graph: the head and the type and predicate dictionaries are made here,
  // and existing stays false, so Open skips loadRecords. The head must land at offset 0, which is
  // what Append has to return.
  if (m_root.Size() == 0) {
    if (m_root.Append(root::HEAD_SIZE, 0, 3) != 0) {
      Report() << "** cannot write the head of root__dictionary" << endl;
      return E_FAIL;
    }
    uuid type_id, predicate_id;
    if (!freshId(m_store, type_id) || !freshId(m_store, predicate_id)) return E_FAIL;
    head.version = root::VERSION;
    std::memcpy(head.type, type_id.bytes, 16);
    std::memcpy(head.predicate, predicate_id.bytes, 16);
    if (m_root.CopyFrom(0, Blob(&head, root::HEAD_SIZE)) != 0 ||
        m_type.Bind(m_store.OpenOrCreate(type_id, 0)) != 0 ||
        m_predicate.Bind(m_store.OpenOrCreate(predicate_id, 0)) != 0) {
      Report() << "** cannot create the type and predicate dictionaries" << endl;
      return E_FAIL;
    }
    return 0;
  }

  // h wraps the memory of head, so CopyTo fills head itself.
  Blob h(&head, root::HEAD_SIZE);
  if (m_root.Size() < root::HEAD_SIZE || m_root.CopyTo(0, h) != 0) {
    Report() << "!! root__dictionary of " << m_root.Size() << " bytes has no head" << endl;
    return E_FAIL;
  }
  // Both versions load through the same path. loadRecords chooses the layout by the kind of each
  // record, not by this version, so a root with the old head may also hold records of the newer
  // kinds.
  if (head.version != root::OLD_VERSION && head.version != root::VERSION) {
    Report() << "!! root__dictionary has version " << head.version << ", 2 or 3 expected" << endl;
    return E_FAIL;
  }
  uuid type_id, predicate_id;
  std::memcpy(type_id.bytes, head.type, 16);
  std::memcpy(predicate_id.bytes, head.predicate, 16);
  // Open and not OpenOrCreate: for an existing graph a missing data space is an error, and
  // creating it would replace the lost dictionary with an empty one.
  store::DataSpace types = m_store.Open(type_id);
  store::DataSpace predicates = m_store.Open(predicate_id);
  if (types.IsNull() || m_type.Bind(types) != 0) {
    Report() << "!! cannot bind the type dictionary (data space " << type_id << ")" << endl;
    return E_FAIL;
  }
  if (predicates.IsNull() || m_predicate.Bind(predicates) != 0) {
    Report() << "!! cannot bind the predicate dictionary (data space " << predicate_id << ")" << endl;
    return E_FAIL;
  }
  existing = true;
  return 0;
}

int32_t Dictionaries::loadRecords(uint64_t& unbound_terms) {
  const uint64_t size = m_root.Size();
  uint32_t next = 0;
  // Records of every kind take RECORD_SIZE bytes, so the walk needs no length from the record.
  // Order matters: an entry record must come before the block records that use it, which is the
  // order in which createEntry and _AllocateBlock write them.
  for (uint64_t off = root::HEAD_SIZE; off < size; off += root::RECORD_SIZE) {
    uint8_t rec[root::RECORD_SIZE] = {};
    Blob b(rec, root::RECORD_SIZE);
    if (size - off < root::RECORD_SIZE || m_root.CopyTo(off, b) != 0) {
      Report() << "!! root__dictionary: record cut short at offset " << off << endl;
      return E_FAIL;
    }
    const uint16_t kind = le::Load16(rec), length = le::Load16(rec + 2);
    if ((kind == root::KIND_ENTRY || kind == root::KIND_BLOCK) && length != root::RECORD_SIZE) {
      Report() << "!! root__dictionary: record of kind " << kind << " and size " << length << " at offset " << off
               << endl;
      return E_FAIL;
    }
    if (kind == root::KIND_ENTRY) {
      root::EntryRecord r;
      std::memcpy(&r, rec, sizeof r);
      if (r.t_map == 0 || r.t_map > MAX_TYPED || entryAt(r.t_map) != nullptr) {
        Report() << "!! root__dictionary: typed dictionary " << r.t_map
                 << (r.t_map == 0 || r.t_map > MAX_TYPED ? " out of range" : " declared twice") << " at offset "
                 << off << endl;
        return E_FAIL;
      }
      uuid id;
      std::memcpy(id.bytes, r.id, 16);
      Entry* e = buildEntry(r.t_map, id, false, &unbound_terms);
      if (e == nullptr) return E_FAIL;
      if (!installEntry(r.t_map, e)) {
        e->Release();
        return E_FAIL;
      }
      continue;
    }
    uint32_t count_first, t_map, lb, g;
    if (kind == root::KIND_BLOCK) {
      root::BlockRecord r;
      std::memcpy(&r, rec, sizeof r);
      count_first = r.count_first, t_map = r.t_map, lb = r.local_block, g = r.global_block;
    } else if (kind == root::KIND_OLD_BLOCK) {
      root::OldBlockRecord r;
      std::memcpy(&r, rec, sizeof r);
      count_first = r.count_first, t_map = r.t_map, lb = r.local_block, g = r.global_block;
    } else {
      Report() << "!! root__dictionary: unknown record kind " << kind << " at offset " << off << endl;
      return E_FAIL;
    }
    Entry* e = entryAt(t_map);
    // seen_t stays 0 for an unmapped block. A block record that repeats an earlier one exactly is
    // accepted, here and in MapBlock; only a different owner for the same g is refused.
    uint32_t seen_t = 0, seen_lb = 0;
    if (g < MAX_BLOCKS) GlobalBlock(g, seen_t, seen_lb);
    const char* fault = nullptr;
    if (t_map == 0 || t_map > MAX_TYPED) {
      fault = "typed dictionary out of range";
    } else if (e == nullptr) {
      fault = "block of an undeclared typed dictionary";
    } else if (lb >= BLOCK_TERMS || g >= MAX_BLOCKS) {
      fault = "block out of range";
    } else if (g == 0 && lb != count_first) {
      fault = "global block 0 owned by another local block";
    } else if (seen_t != 0 && (seen_t != t_map || seen_lb != lb)) {
      // Reached only when the tests above have put t_map, lb and g in range, which globalTable and
      // setGlobal rely on.
      fault = "global block mapped twice";
    } else if (!globalTable(g) || !e->MapBlock(lb, g)) {
      fault = "local block mapped twice";
    }
    if (fault) {
      Report() << "!! root__dictionary: " << fault << " (typed dictionary " << t_map << ", local block " << lb
               << ", global block " << g << ") at offset " << off << endl;
      return E_FAIL;
    }
    m_count_first = count_first;
    setGlobal(g, t_map, lb);
    // New blocks go after the highest one seen, so gaps are not filled: blocks 0, 1 and 4 make the
    // next one 5.
    if (g + 1 > next) next = g + 1;
  }
  m_next_block = next;
  return 0;
}

void Dictionaries::Close() {
  platform::ExclusiveGuard open_guard(m_open_lock);
  closeLocked();
}

// The caller holds m_open_lock. Entries and tables are released while lookups take no lock, so no
// other thread may still be using a pointer from GetEntry or reading the tables.
void Dictionaries::closeLocked() {
  m_open = false;
  m_unbound.store(0, std::memory_order_relaxed);
  m_type.Close();
  m_predicate.Close();
  m_root.Close();
  m_count.store(0, std::memory_order_relaxed);
  m_terms.store(0, std::memory_order_relaxed);
  for (auto& slot : m_slots) {
    // The spin bit is masked off before the word is used as an address. Each entry is released
    // rather than deleted, and the block itself is freed after its 256 cells.
    const uintptr_t w = slot.exchange(0, std::memory_order_acq_rel) & ~uintptr_t{1};
    EntryBlock* block = reinterpret_cast<EntryBlock*>(w);
    if (block == nullptr) continue;
    for (uint32_t i = 0; i < 256; ++i)
      if (Entry* e = block[i].load(std::memory_order_relaxed)) e->Release();
    delete[] block;
  }
  for (auto& table : m_global) delete[] table.exchange(nullptr, std::memory_order_acq_rel);
  for (auto& t : m_type_cache) t.store(0, std::memory_order_relaxed);
  m_next_block = 0;
  m_count_first = 0;
  m_store = store::Store();
  // A new stamp on closing too, so that whatever was remembered under the old one no longer
  // matches.
  m_stamp.store(NewStamp(), std::memory_order_release);
}

}  // namespace tvr::dictionaries
