// dictionaries::Dictionaries: the terms of one graph as 32-bit identifiers
// (held in u64) and back.
//
// - Predicates (position 1) live in one store::Dictionary and get dense
//   identifiers from 1.
// - Every other term (positions 0 and 2 share them) lives in a typed
//   dictionary (dictionaries::Entry) chosen by its datatype. The entry stores
//   the term after the value codec that the graph's property table names for
//   that datatype (row: kCodecTypeProperty of tvr/settings.h, datatype IRI
//   -> codec IRI) and hands out local identifiers, which are mapped to
//   graph-wide ones in blocks of 65,536:
//   identifier = (global block << 16) | (local & 0xFFFF).
// - 0 means "no term" (callers read it as "any"); 0xFFFFFFFF is the
//   unresolved mark of an EmplaceContext and is never handed out.
// - Variables (kind 3) and wildcards (kind 7) are never stored: 0.
//
// The mapping between datatype IRIs, typed dictionaries and blocks lives in
// the data space "root__dictionary" (type 0x10003, "dictionary::root"; its
// byte layout is in core/dictionaries/root_format.h), so identifiers survive
// a reopen even though datatype numbers are per process.
//
// Results: GetOrAdd returns 0 for a term it refuses (variable, wildcard, a
// datatype number >= 0x10000, a literal the datatype's number codec cannot
// encode, a datatype whose codec IRI is unknown, no block or identifier
// left, a store that cannot grow), after a "** " message on stderr for all
// but variables and wildcards. Locate returns false with id 0 for every term it does
// not hold. Extract returns an empty Blob for an identifier it does not hold.
// Open returns 0, or E_FAIL after a message when the store's records are
// damaged or name a codec that does not exist (the graph must not open).
//
// Thread safety and locks. GetOrAdd, GetIdCached, Locate and Slice run
// concurrently while the owner graph's lock is held shared; Open and Close
// run under it held exclusively. Extract, Count, MaxPredicateId and the
// statistics need no graph lock (Extract runs inside find callbacks): they
// take lock B shared, which Close takes exclusively.
// Lock order: graph lock, then lock B, then an entry's lock, then lock A;
// the store dictionaries' and the property table's own locks come last. Each is taken at most once by a
// thread. The entry table is read lock-free (acquire loads); its spin bit is
// taken only to install.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tvr/blob.h"
#include "tvr/codecs.h"
#include "tvr/export.h"
#include "tvr/rwlock.h"
#include "tvr/sharable.h"
#include "tvr/store/data_space.h"
#include "tvr/store/dictionary.h"
#include "tvr/store/property.h"
#include "tvr/store/store.h"
#include "tvr/uuid.h"

namespace tvr {
class Logger;
class Report;
struct EmplaceContext;
}  // namespace tvr

namespace tvr::dictionaries {

enum : uint32_t {
  ROOT_TYPE = 0x10003,
  BLOCK_BITS = 16,
  BLOCK_TERMS = 1u << BLOCK_BITS,  // local identifiers per block
  MAX_BLOCKS = 65536,              // global blocks of a graph
  MAX_TYPED = 65536,               // typed dictionaries (t_map 1..65536)
  MAX_DATATYPE = 0x10000,          // datatype numbers below this only
  UNRESOLVED = 0xFFFFFFFFu,
};

// The 16 ASCII bytes that name the root data space.
inline constexpr char kRootName[17] = "root__dictionary";
// The smallest stamp of Dictionaries::Stamp: lower values are free for
// callers to mark "nothing kept".
inline constexpr uint64_t kFirstStamp = 2;
// The most terms one batch of ExtractMany reads from one dictionary at a time.
inline constexpr size_t kExtractRun = 64;
// Receives one term of ExtractMany: its index among the identifiers asked
// and the term, whose bytes last only for the call.
using TermTaker = void (*)(void* context, size_t index, const Blob& term);
TVR_API uuid RootId();

class Dictionaries;

// What the dictionaries need from the graph that owns them.
class TVR_API DictionaryOwner {
 public:
  // The graph's open store; read by Open (an empty handle makes it fail).
  virtual store::Store DictionaryStore() = 0;
  // The graph's property table; null: every typed dictionary uses the
  // identity codec.
  virtual store::Property* DictionaryProperties() = 0;
  // The change log told of every new term; null for none.
  virtual Logger* DictionaryLogger() = 0;
  // The graph lock, taken shared by GetOrAddMany; null for none.
  virtual platform::RwLock* GraphLock() = 0;

 protected:
  ~DictionaryOwner() = default;
};

// One typed dictionary: the terms of one datatype, encoded by its codec.
// Counted: the Dictionaries hold one reference, each live slice one more.
class TVR_API Entry {
 public:
  // Does not open the dictionary yet (Bind does).
  Entry(uint32_t t_map, const uuid& id, uint32_t major_type);
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  void AddRef() { m_cRef.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  // Opens (create: or creates) the master data space of its uuid in the
  // store and binds the dictionary; 0, or E_FAIL.
  int32_t Bind(store::Store& store, bool create);
  // An existing dictionary is loaded unbound and bound by its first user
  // (Dictionaries::GetEntry), so a reader opens only the typed dictionaries
  // its terms need. BindOnce binds it once, under the entry's lock; when it
  // cannot, it says so and the entry is refused from then on (false).
  void LeaveUnbound() { m_bound.store(false, std::memory_order_relaxed); }
  bool bound() const { return m_bound.load(std::memory_order_acquire); }
  // failed: set when this call was the one that found it cannot bind.
  bool BindOnce(store::Store& store, bool* failed = nullptr);
  // null is a violated invariant.
  void SetCodec(Codec* codec);
  // Marks the entry refused: its datatype names a codec that does not
  // exist; every term of it is refused.
  void Refuse() { m_refused = true; }

  // The graph-wide identifier, adding the term when new; 0 when refused.
  uint64_t GetOrAdd(Dictionaries& owner, const Blob& term, bool& isNew);
  // The graph-wide identifier, or 0.
  uint64_t Locate(const Blob& term) const;
  // The term of a local identifier, decoded, with type major_type; empty
  // when absent or when the stored form does not decode.
  Blob Extract(uint32_t local) const;
  // Extract of n local identifiers under one hold of the dictionary's lock:
  // take(context, i, term) for each in order (an empty term when absent);
  // the bytes last only for the call.
  void ExtractMany(const uint32_t* locals, size_t n, std::vector<uint8_t>& scratch, TermTaker take,
                   void* context) const;
  // The ordered iterator of its dictionary over encoded bounds, or null.
  SR<store::Iterator> Slice(store::Range& range);
  // The stored form of a term (encoded by the codec); false when the codec
  // cannot encode it.
  bool Encode(const Blob& term, Blob& key) const;
  // Decodes a stored form in place; false (key emptied) when it is not a
  // form of this codec.
  bool Decode(Blob& key) const;
  // The global block mapped to a local block, plus 1; 0 when unmapped.
  uint32_t MappedBlock(uint32_t local_block) const;
  // Records local block -> global block (loading); false when that local
  // block is already mapped elsewhere.
  bool MapBlock(uint32_t local_block, uint32_t global_block);
  // Closes the dictionary and frees the block table, under its lock.
  void Close();

  // "entry :" t_map " slice#" slice, "entry :" t_map " dict:" MaxId, then
  // one "b -> g" line per mapped local block.
  void Dump(Report& out) const;

  uint32_t t_map() const { return m_t_map; }
  uint32_t major_type() const { return m_major_type; }
  const uuid& id() const { return m_uuid; }
  bool refused() const { return m_refused; }
  Codec* codec() const { return m_codec; }
  const store::Dictionary& dictionary() const { return m_dictionary; }

 private:
  ~Entry();
  uint64_t mapLocal(Dictionaries& owner, uint32_t local);

  std::atomic<uint32_t> m_cRef{1};
  const uint32_t m_t_map;
  const uint32_t m_slice = 0;  // always 0; printed by the dump
  const uint32_t m_major_type;
  const uuid m_uuid;
  Codec* m_codec;
  bool m_number = false;  // the codec is a number codec (refuses text)
  bool m_refused = false;
  store::Dictionary m_dictionary;
  // Taken to map a new local block; readers of the table take no lock.
  mutable platform::RwLock m_lock;
  // local block >> 8 -> 256 cells of (global block + 1), 0 = unmapped.
  std::atomic<std::atomic<uint32_t>*> m_blocks[256] = {};
  // Set (release) once m_dictionary and m_refused are final.
  std::atomic<bool> m_bound{true};
};

// The iterator of Dictionaries::Slice. Starts with one reference.
class TVR_API SliceIterator : public Sharable {
 public:
  virtual Dictionaries* Owner() const = 0;
  // The next identifier, or 0 at the end.
  virtual uint64_t Next() = 0;
  // The current term (decoded for a typed dictionary).
  virtual Blob Key() = 0;
};

class TVR_API Dictionaries {
 public:
  explicit Dictionaries(DictionaryOwner* owner);
  Dictionaries(const Dictionaries&) = delete;
  Dictionaries& operator=(const Dictionaries&) = delete;
  // Closes.
  virtual ~Dictionaries();

  // ---- the operation table (reached through IGraph::GetDictionaries) ----

  virtual uint64_t MaxPredicateId();
  // The context's identifier at that position when resolved; otherwise
  // GetOrAdd of its term there, stored into its id and isNew. 0 for a
  // position outside 0..2.
  virtual uint64_t GetIdCached(int8_t position, EmplaceContext& context);
  // isNew: whether the term was added now. Tells the owner's change log of
  // every new term.
  virtual uint64_t GetOrAdd(uint8_t position, const Blob& term, bool& isNew);
  virtual bool Locate(uint8_t position, const Blob& term, uint64_t& id);
  virtual Blob Extract(int8_t position, uint64_t id);
  // Extract of n identifiers at one position under one hold of the locks
  // Extract takes for each: take(context, i, term) once for every i below
  // n, in no fixed order, with Extract's term (empty when absent) whose
  // bytes (in `scratch`, the caller's to reuse) last only for the call.
  void ExtractMany(int8_t position, const uint64_t* ids, size_t n, std::vector<uint8_t>& scratch, TermTaker take,
                   void* context);
  // The identifiers of the terms between range.from and range.to in the
  // dictionary of from's position and datatype; null when the bounds have
  // different datatypes, the dictionary does not exist, a bound cannot be
  // encoded or range.reverse is set.
  virtual SR<SliceIterator> Slice(uint8_t position, const store::Range& range);
  // ids[i] = GetOrAdd(position, terms[i]) for every i, under the graph lock
  // held shared (ids is resized to the number of terms).
  virtual void GetOrAddMany(uint8_t position, const std::vector<Blob>& terms,
                            std::vector<uint64_t>& ids);

  // ---- life ----

  // Opens the root data space of the owner's store, creating it when empty,
  // and loads its records. 0, or E_FAIL (nothing stays open).
  int32_t Open();
  void Close();
  bool IsOpen() const { return m_open; }
  // Changes whenever identifiers may have gone or been renumbered (every
  // Open and Close, so a rollback, Clear and reopen too); adds leave it.
  // An identifier found by Locate after reading stamp s (acquire) still
  // names the same term while Stamp() == s. Never below kFirstStamp, and
  // unique in the process across instances.
  uint64_t Stamp() const { return m_stamp.load(std::memory_order_acquire); }
  // How many typed dictionaries failed to bind on first use since Open: their
  // terms read as absent, so an answer that reached one is incomplete.
  uint32_t UnboundDictionaries() const { return m_unbound.load(std::memory_order_relaxed); }

  // kind 1: the number of predicates; otherwise the number of terms of all
  // typed dictionaries.
  uint64_t Count(uint32_t kind);

  // The "[dictionary] " part of the graph statistics: a line end, then one
  // line per typed dictionary; graph_allocated is the graph store's
  // allocated bytes (the percentage base).
  void Statistics(Report& out, uint64_t graph_allocated);
  // The inspector's view: "#type: ", "#predicate: ", then every entry's
  // dump.
  void Analyse(Report& out);

  // ---- for entries, tests and tools ----

  // The typed dictionary of t_map (1..65536), or null; bound on first use
  // (lock-free once bound).
  Entry* GetEntry(uint32_t t_map) const;
  // The t_map of a datatype number, added to the type dictionary when
  // create is set; 0 when absent or refused.
  uint32_t TypeMap(uint32_t datatype, bool create);
  uint32_t count() const { return m_count.load(std::memory_order_acquire); }
  uint32_t next_global_block() const { return m_next_block; }
  // {t_map, local block} of a global block; {0, 0} when unmapped.
  void GlobalBlock(uint32_t g, uint32_t& t_map, uint32_t& local_block) const;
  const store::Dictionary& types() const { return m_type; }
  const store::Dictionary& predicates() const { return m_predicate; }

  // Under lock A: takes the next global block for (t_map, local block),
  // appends its record and fills the global table. false (after a message)
  // when no block is left or the record cannot be appended.
  bool _AllocateBlock(uint32_t t_map, uint32_t local_block, uint32_t& global_block);
  // A typed dictionary added a term (counted for Count, which then walks
  // nothing).
  void _CountNewTerm() { m_terms.fetch_add(1, std::memory_order_relaxed); }

 private:
  Entry* typedEntry(uint32_t datatype, bool create);
  // Under lock B: a new typed dictionary, recorded and installed; null
  // after a message.
  Entry* createEntry(uint32_t t_map);
  // The entry of t_map over the data space id (created when create is set,
  // else it must exist); null after a message when the store is damaged or
  // (for an existing dictionary) its codec IRI names no codec. A new
  // dictionary whose codec IRI names no codec comes back refused. With
  // unbound_terms, an existing dictionary whose master is sound is left
  // unbound and its term count added there.
  Entry* buildEntry(uint32_t t_map, const uuid& id, bool create, uint64_t* unbound_terms = nullptr);
  // The entry of t_map as it is, bound or not.
  Entry* entryAt(uint32_t t_map) const;
  // Under lock A: opens the root, creating its head when empty; existing
  // tells that it had records to load.
  int32_t openRoot(bool& existing);
  // Under lock B, without lock A; the terms of the entries left unbound are
  // added to unbound_terms.
  int32_t loadRecords(uint64_t& unbound_terms);
  bool appendRecord(const void* record);
  // Publishes an entry in its slot (spin bit) and raises count.
  bool installEntry(uint32_t t_map, Entry* e);
  // Makes sure the global table of g exists; false when out of memory.
  bool globalTable(uint32_t g);
  void setGlobal(uint32_t g, uint32_t t_map, uint32_t local_block);
  // Under lock B: closes everything and empties the tables.
  void closeLocked();
  // Tells the owner's change log.
  void notifyNewTerm(const Blob& term, uint64_t id);

  DictionaryOwner* const m_owner;
  store::Store m_store;
  store::DataSpace m_root;
  // Lock A: the root data space (its appends) and the next global block.
  platform::RwLock m_root_lock;
  store::Dictionary m_predicate;
  store::Dictionary m_type;
  // Lock B: creation of typed dictionaries, Open, Close and Extract.
  mutable platform::RwLock m_open_lock;
  std::atomic<uint32_t> m_count{0};
  // Terms of all typed dictionaries (the sum of their MaxId): summed once
  // at Open, then counted as they are added.
  std::atomic<uint64_t> m_terms{0};
  // Slot word (t_map - 1) >> 8: a block of 256 Entry pointers, low bit a
  // spin lock taken only to install.
  std::atomic<uintptr_t> m_slots[256] = {};
  // Global block g >> 8 -> 256 cells of t_map | local block << 32.
  std::atomic<std::atomic<uint64_t>*> m_global[256] = {};
  // Datatype numbers below 256 -> t_map; 0 = not cached.
  std::atomic<uint32_t> m_type_cache[256] = {};
  uint32_t m_next_block = 0;  // under lock A
  uint32_t m_count_first = 0;
  bool m_open = false;
  std::atomic<uint64_t> m_stamp;
  mutable std::atomic<uint32_t> m_unbound{0};
};

}  // namespace tvr::dictionaries
