// dictionaries::Entry: one typed dictionary and its local -> global block
// table.
#include <new>

#include "base/limited_message.h"
#include "core/dictionaries/codec_guard.h"
#include "tvr/crash.h"
#include "tvr/datatypes.h"
#include "tvr/dictionaries.h"
#include "tvr/report.h"
#include "tvr/result.h"

namespace tvr::dictionaries {

Entry::Entry(uint32_t t_map, const uuid& id, uint32_t major_type)
    : m_t_map(t_map), m_major_type(major_type), m_uuid(id), m_codec(GetIdentityCodec()) {}

Entry::~Entry() { Close(); }

void Entry::Release() {
  // The thread that drops the last reference deletes the entry. Acquire-release order makes the
  // writes of the other holders visible to it before the destructor runs.
  if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int32_t Entry::Bind(store::Store& store, bool create) {
  // Only creation may make the data space. For an existing dictionary a missing one is a failure,
  // which the caller reports.
  store::DataSpace master = create ? store.OpenOrCreate(m_uuid, 0) : store.Open(m_uuid);
  if (master.IsNull()) return E_FAIL;
  return m_dictionary.Bind(master);
}

bool Entry::BindOnce(store::Store& store, bool* failed) {
  platform::ExclusiveGuard guard(m_lock);
  // Threads that waited for the lock find the work done and take its result. A failed bind counts
  // as done too, so it is neither tried nor reported again.
  if (m_bound.load(std::memory_order_relaxed)) return !m_refused;
  const bool ok = Bind(store, false) == 0;
  if (!ok) {
    Report() << "!! cannot bind typed dictionary " << m_t_map << " " << MajorType(m_major_type) << " (data space "
             << m_uuid << "): its terms are refused" << endl;
    m_refused = true;
    if (failed) *failed = true;
  }
  // Stored after m_refused with release order, so a thread that reads m_bound with acquire and
  // finds it true also sees whether the terms are refused.
  m_bound.store(true, std::memory_order_release);
  return ok;
}

void Entry::SetCodec(Codec* codec) {
  if (codec == nullptr) crash(__FILE__, __LINE__, "NULL != iCodec");
  m_codec = codec;
  // Remembered here so that Encode need not look the codec up for each term.
  m_number = IsNumberCodec(codec);
}

bool Entry::Encode(const Blob& term, Blob& key) const {
  // key starts as a view of the term's bytes. If the codec leaves it alone it still points there,
  // so the term must outlive it.
  key = Blob::View(term);
  m_codec->encode(key);
  // A number codec gives the empty form for text that is not a number; it
  // must not become the dictionary's empty key.
  return !(m_number && key.size == 0);
}

bool Entry::Decode(Blob& key) const {
  // Tested first because a number codec's decoder ends the process on a form it cannot read. This
  // way one damaged term is reported and comes back empty.
  if (!CanDecode(m_codec, key)) {
    Report() << "!! typed dictionary " << m_t_map << " " << MajorType(m_major_type) << ": stored form " << key
             << " does not decode" << endl;
    key = Blob();
    return false;
  }
  m_codec->decode(key);
  return true;
}

// Returns the global block plus 1, so that 0 can mean not mapped although global block 0 exists.
// Local block 515 is row 2, cell 3; a value of 8 there means global block 7. It takes no lock.
uint32_t Entry::MappedBlock(uint32_t local_block) const {
  if (local_block >= BLOCK_TERMS) return 0;
  const std::atomic<uint32_t>* row = m_blocks[local_block >> 8].load(std::memory_order_acquire);
  return row ? row[local_block & 255].load(std::memory_order_acquire) : 0;
}

namespace {

// The row of a local block, created when missing; the caller holds the
// entry's lock exclusively (or is the only thread, while loading).
std::atomic<uint32_t>* rowOf(std::atomic<std::atomic<uint32_t>*>* blocks, uint32_t local_block) {
  std::atomic<std::atomic<uint32_t>*>& slot = blocks[local_block >> 8];
  std::atomic<uint32_t>* row = slot.load(std::memory_order_acquire);
  if (row) return row;
  // The zeros of a new row mean 256 unmapped blocks. They are written before the release store
  // shows the row to readers without the lock.
  row = new (std::nothrow) std::atomic<uint32_t>[256]();
  if (row) slot.store(row, std::memory_order_release);
  return row;
}

}  // namespace

// Used while loading, when the global block is already known from a record. Mapping the same pair
// again succeeds; a different global block for a mapped local one does not.
bool Entry::MapBlock(uint32_t local_block, uint32_t global_block) {
  if (local_block >= BLOCK_TERMS || global_block >= MAX_BLOCKS) return false;
  platform::ExclusiveGuard guard(m_lock);
  bool ok = false;
  if (std::atomic<uint32_t>* row = rowOf(m_blocks, local_block)) {
    const uint32_t seen = row[local_block & 255].load(std::memory_order_relaxed);
    ok = seen == 0 || seen == global_block + 1;
    if (ok) row[local_block & 255].store(global_block + 1, std::memory_order_release);
  }
  return ok;
}

uint64_t Entry::mapLocal(Dictionaries& owner, uint32_t local) {
  const uint32_t lb = local >> BLOCK_BITS;
  uint32_t mapped = MappedBlock(lb);
  if (mapped == 0) {
    // One thread maps a new block; the others wait here and read its
    // mapping, so a local block gets exactly one global block.
    platform::ExclusiveGuard guard(m_lock);
    mapped = MappedBlock(lb);
    if (mapped == 0) {
      // The row is obtained before a global block is asked for, so running out of memory here does
      // not use up a block and its record.
      std::atomic<uint32_t>* row = rowOf(m_blocks, lb);
      uint32_t g = 0;
      if (row && owner._AllocateBlock(m_t_map, lb, g)) {
        row[lb & 255].store(g + 1, std::memory_order_release);
        mapped = g + 1;
      }
    }
    guard.Unlock();
    if (mapped == 0) return 0;
  }
  // The global block replaces the upper part of the local number and the lower BLOCK_BITS bits
  // stay. With mapped 4 and an offset of 7 in the block, the identifier is (3 << BLOCK_BITS) | 7.
  // Values from UNRESOLVED upwards are reserved and turn into 0, meaning no identifier.
  const uint64_t id = (uint64_t{mapped - 1} << BLOCK_BITS) | (local & (BLOCK_TERMS - 1));
  return id < UNRESOLVED ? id : 0;
}

uint64_t Entry::GetOrAdd(Dictionaries& owner, const Blob& term, bool& isNew) {
  isNew = false;
  if (m_refused) {
    Report() << "** " << BlobAsNode(term) << " refused: the codec of " << MajorType(m_major_type)
             << " does not exist" << endl;
    return 0;
  }
  Blob key;
  if (!Encode(term, key)) {
    Report() << "** " << BlobAsNode(term) << " refused: not a value of " << MajorType(m_major_type) << endl;
    return 0;
  }
  bool added = false;
  // Add also finds an existing term, in which case added stays false and the term is not counted
  // again. The local number is then mapped through its block, which may be the first use of that
  // block.
  const uint32_t local = m_dictionary.Add(key, added);
  if (added) owner._CountNewTerm();
  if (local == 0) {
    // A full store refuses every new term: one line, then a count.
    StringBuilder line;
    line << "** " << BlobAsNode(term) << " refused: the dictionary of " << MajorType(m_major_type) << " cannot grow"
         << endl;
    LimitedMessage("term refused: a dictionary cannot grow", line.ToString());
    return 0;
  }
  const uint64_t id = mapLocal(owner, local);
  if (id == 0) {
    Report() << "** " << BlobAsNode(term) << " refused: no identifier left for local term " << local << " of "
             << MajorType(m_major_type) << endl;
    return 0;
  }
  isNew = added;
  return id;
}

uint64_t Entry::Locate(const Blob& term) const {
  if (m_refused) return 0;
  Blob key;
  if (!Encode(term, key)) return 0;
  // Works like GetOrAdd without its effects: it reads the mapping with MappedBlock, not mapLocal,
  // so a lookup never allocates a block, and a refusal gives 0 without a report.
  const uint32_t local = m_dictionary.Locate(key);
  if (local == 0) return 0;
  // A block not mapped yet (its term is being added right now) is absent.
  const uint32_t mapped = MappedBlock(local >> BLOCK_BITS);
  if (mapped == 0) return 0;
  const uint64_t id = (uint64_t{mapped - 1} << BLOCK_BITS) | (local & (BLOCK_TERMS - 1));
  return id < UNRESOLVED ? id : 0;
}

Blob Entry::Extract(uint32_t local) const {
  Blob out;
  if (m_refused || m_dictionary.Extract(local, out) != 0) return Blob();
  if (!Decode(out)) return Blob();
  // The stored form carries no datatype of its own here, so the type is set after decoding.
  out.type = m_major_type;
  return out;
}

void Entry::ExtractMany(const uint32_t* locals, size_t n, std::vector<uint8_t>& scratch, TermTaker take,
                        void* context) const {
  if (m_refused) {
    // The taker is still called once per index, so the caller gets an empty term for each position
    // it asked for.
    for (size_t i = 0; i < n; ++i) take(context, i, Blob());
    return;
  }
  struct Decoding {
    const Entry* entry;
    TermTaker take;
    void* context;
  } d{this, take, context};
  m_dictionary.ExtractMany(
      locals, n, scratch,
      [](void* p, size_t i, int32_t rc, const Blob& stored) {
        const Decoding& d = *static_cast<const Decoding*>(p);
        // A view of the stored bytes: a codec that changes them makes a
        // term of its own.
        Blob term = Blob::View(stored);
        // A term that is missing or does not decode gives an empty Blob for its own index, and the
        // others go on.
        if (rc != 0 || !d.entry->Decode(term)) {
          d.take(d.context, i, Blob());
          return;
        }
        term.type = d.entry->m_major_type;
        d.take(d.context, i, term);
      },
      &d);
}

SR<store::Iterator> Entry::Slice(store::Range& range) {
  if (m_refused) return nullptr;
  return m_dictionary.Slice(range);
}

void Entry::Close() {
  // The lock keeps out BindOnce and mapLocal, but MappedBlock reads the rows without it, so no
  // lookup may be running when they are deleted.
  platform::ExclusiveGuard guard(m_lock);
  m_dictionary.Close();
  for (auto& slot : m_blocks) delete[] slot.exchange(nullptr, std::memory_order_acq_rel);
}

void Entry::Dump(Report& out) const {
  out << "entry :" << m_t_map << " slice#" << m_slice << endl;
  out << "entry :" << m_t_map << " dict:" << static_cast<uint32_t>(m_dictionary.MaxId()) << endl;
  for (uint32_t b = 0; b < BLOCK_TERMS; ++b) {
    if (m_blocks[b >> 8].load(std::memory_order_acquire) == nullptr) {
      // Jumps to the last block of the missing row, and the loop's increment moves to the next
      // row: from 512 to 767, then 768.
      b |= 255;
      continue;
    }
    if (const uint32_t mapped = MappedBlock(b)) out << b << " -> " << (mapped - 1) << endl;
  }
}

}  // namespace tvr::dictionaries
