// The graph engine's process-wide settings and the per-graph header record.
//
// GenericSettings::single() reads the environment once, on the first call from
// any thread; later changes to the environment are not seen. Names are
// case-sensitive as written:
//   "tVR_RDF_PLATFORM_DB"   directory of the process's persistent volatile
//                           graphs (unset: volatile graphs live in memory)
//   "tVR_store_everywhere"  offered to hosts; the engine does not consult it
//   "tVR_store_options"     one extra store option word: the whole value,
//                           never split at blanks
//   "tVR_transaction_model" "legacy", "store-rollback" or
//                           "atomic-operation-log" (the default when unset)
//   "TVR_USE_BTREE"         read by GraphHeader::Open, once, on first need:
//                           new graphs get B-tree adjacency matrices
//
// Graph stores are configured WITHOUT "tiny-store": a store of 4 KiB chunks
// cannot grow past about 341 MiB, some 8 to 15 million triples, after which
// adds are refused. Tests that want a tiny store configure it themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "tvr/codecs.h"
#include "tvr/export.h"
#include "tvr/store/data_space.h"
#include "tvr/store/property.h"
#include "tvr/store/store.h"

namespace tvr {

// Names used in a graph's property table (first term of the pair). Stored in
// graph stores: never change them.
inline constexpr char kCodecTypeProperty[] = TVR_VOCABULARY_BASE "quendrel#codec-type";
inline constexpr char kSpIndexProperty[] = TVR_VOCABULARY_BASE "amtree#sp_index";
inline constexpr char kOpIndexProperty[] = TVR_VOCABULARY_BASE "amtree#op_index";
inline constexpr char kWildIndexProperty[] = TVR_VOCABULARY_BASE "quendrel#wild-index";

class TVR_API GenericSettings {
 public:
  // The open mode of a graph's store; the value is stored by graphs (u32).
  enum Mode : uint32_t {
    DirectWrite = 0,  // "direct-write"
    Volatile = 1,     // "volatile"
    ReadWrite = 2,    // "read-write"
    CopyOnWrite = 3,  // "copy-on-write"
  };

  // Transaction models; see Transaction in tvr/igraph.h.
  enum TransactionModel : uint32_t {
    MODEL_LEGACY = 0,                // commits only; no rollback
    MODEL_STORE_ROLLBACK = 1,        // ABORT rolls the store back to its last commit
    MODEL_ATOMIC_OPERATION_LOG = 2,  // in-memory transactions through the change log
    MODEL_UNKNOWN = 0xFFFFFFFFu,     // the variable held another word
  };

  struct Singleton {
    Singleton();
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

    const char* platform_db = nullptr;  // null when unset
    bool store_everywhere = false;
    bool tiny_store = false;               // see the top of this file
    std::vector<std::string> store_options;  // empty or one whole word
    uint64_t store_size = 0;               // the size of every graph's Store::Init
    uint32_t transaction_model = MODEL_ATOMIC_OPERATION_LOG;
    std::string transaction_model_word;  // the variable's text when it is set

   private:
    std::string m_platform_db;
  };

  // The process-wide settings, built on first use (thread-safe), destroyed
  // at process exit.
  static const Singleton& single();

  // The store option word of a mode; null outside 0..3.
  static const char* ModeWord(uint32_t mode);

  // Configures a fresh store handle before Init, in this order:
  // "no-flush-buffer", each of store_options, "tiny-store" when tiny_store,
  // the mode's word (none outside 0..3). Statuses are ignored: a bad word is
  // skipped (the store itself reports it).
  static void ConfigureStore(store::Store& store, Mode mode);

  // True for the three known transaction models. Otherwise prints
  // "** unknown transaction model <value>" on stderr and returns false;
  // every graph factory then returns null.
  static bool CheckTransactionModel();
};

// The per-graph header record, in the data space named by the 16 ASCII bytes
// "XFFFFFFFFFFFFFFF", applicative type 0x40000, size exactly 48 bytes,
// allocation at least 4096. A stored format, little-endian:
//   0   u64  triple_count   changed only atomically (many threads)
//   8   u32  version        1; anything else: not initialised yet
//   12  u32  flags          bit 0 GRAPH_HEADER_BTREE, fixed at initialisation
//   16  16   property_btree       uuid of the property table's B-tree
//   32  16   property_dictionary  uuid of the property table's dictionary
//
// Locking: Open, Close and Refresh run under the graph's lock held
// exclusively; the triple count may be read and changed under it held
// shared, from many threads at once.
class TVR_API GraphHeader {
 public:
  static constexpr uint32_t TYPE = 0x40000;
  static constexpr uint32_t VERSION = 1;
  static constexpr uint32_t GRAPH_HEADER_BTREE = 1;
  static constexpr uint64_t DATA_SIZE = 48;
  static constexpr uint64_t MIN_ALLOCATION = 4096;
  // The header's data space name: "X" and fifteen "F".
  static uuid Id();

  struct Record {
    uint64_t triple_count;
    uint32_t version;
    uint32_t flags;
    uint8_t property_btree[16];
    uint8_t property_dictionary[16];
  };
  static_assert(sizeof(Record) == DATA_SIZE, "the header record is 48 stored bytes");

  GraphHeader() = default;
  GraphHeader(const GraphHeader&) = delete;
  GraphHeader& operator=(const GraphHeader&) = delete;

  // Opens or creates the record in store, initialising a new one (a new
  // record created while "TVR_USE_BTREE" is set and holding no triples gets
  // GRAPH_HEADER_BTREE), and opens the property table it names. False, with
  // a message on stderr, on any store failure, and for a record of another
  // size than 48 bytes (a corrupted store).
  bool Open(store::Store& store);
  // Releases head and closes the property table.
  void Close();
  // Forgets the writable pointer to triple_count; the next change of the
  // count fetches it again. Call after every commit, rollback and reopen:
  // copy-on-write moves the record. Writes nothing, so that a graph that is
  // only read leaves its store unchanged. False when no record is open.
  bool Refresh();

  bool IsOpen() const { return !head.IsNull(); }
  // The stored triple count, read atomically; 0 when not open.
  uint64_t TripleCount() const;
  // Atomic additions to the stored count (each Refresh since the last
  // commit, rollback or reopen is required); no-ops when the record is not
  // writable.
  void AddTriples(uint64_t n);
  void SubtractTriples(uint64_t n);
  // Sets the count (Clear, Delete of everything), under the exclusive lock.
  void SetTripleCount(uint64_t n);

  uint32_t flags() const;
  bool UsesBtree() const { return (flags() & GRAPH_HEADER_BTREE) != 0; }

  store::DataSpace head;
  store::Property properties;

 private:
  const Record* Read() const;
  // The record's triple_count through a writable pointer, fetched on the
  // first change after a Refresh (by any of the threads that change the
  // count under the graph's lock held shared); null when none is available.
  uint64_t* Writable();
  // Writable triple_count, or null until the first change after Refresh.
  // Reset under the graph's exclusive lock, set and used under it shared.
  std::atomic<uint64_t*> m_count{nullptr};
};

}  // namespace tvr
