/*
 * Stores terms under consecutive ids from 1, spread over a master of 16-byte slots, a trie that
 * finds ids by term bytes, and a blob space for terms too long for a slot. Add searches under a
 * shared lock; for a new term the trie calls back to take the exclusive lock and reserve room, and
 * Add then fills the slot. Reads go the other way, from the id by arithmetic to the slot and, for
 * long terms, on to the blob. The Dictionary handle counts references to the shared body and takes
 * its lock, while the body's own read methods expect the lock to be held.
 */
#include "tvr/store/dictionary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "base/limited_message.h"
#include "base/le.h"
#include "store/dictionary/dictionary_internal.h"
#include "store/dictionary/trie_internal.h"
#include "store/dictionary/trie_memo.h"
#include "store/media/media.h"
#include "tvr/crash.h"
#include "tvr/report.h"
#include "tvr/result.h"

namespace tvr::store {

namespace {


// One master slot unpacked. The inl pointer leads into the slot itself, so a view is usable only
// while the slot's memory stays readable.
struct SlotView {
  uint32_t length = 0;
  bool blobbed = false;
  // Count of trailing bytes kept in the slot; length includes them, so the blob part holds length
  // - suffix bytes.
  uint32_t suffix = 0;      // k
  const uint8_t* inl = nullptr;  // inline bytes or suffix bytes
  uint64_t blob_offset = 0;  // bytes
};

SlotView decode(const uint8_t* s) {
  SlotView v;
  if (s[0] <= INLINE_MAX) {
    v.length = s[0];
    v.inl = s + 1;
  } else {
    v.blobbed = true;
    // Only bytes 2..7 can hold a suffix, so a damaged count is cut to 6 to keep reads inside that
    // field.
    v.suffix = s[1] > 6 ? 6 : s[1];
    v.inl = s + 2;
    v.length = le::Load32(s + 8);
    // Widened before the shift, so 32 stored bits can address 64 GiB of blob space in 16-byte
    // steps.
    v.blob_offset = uint64_t(le::Load32(s + 12)) << 4;
    // Keeps length - suffix from wrapping below zero in the callers.
    if (v.suffix > v.length) v.suffix = v.length;
  }
  return v;
}

// Rounds up to a multiple of 16: 17 gives 32, and 32 stays 32.
uint32_t roundUp16(uint32_t n) { return (n + 15u) & ~15u; }

}  // namespace


// ---- DictionaryInternal ----

// The calling thread's page memo when it may serve this trie (a store's
// trie inside a StablePages scope).
static trie::PageMemo* MemoFor(const trie::Trie& t) {
  trie::PageMemo* memo = trie::PageMemo::Current();
  return memo && t.space() && t.space()->GetMedia() ? memo : nullptr;
}

// Opens the trie and blob spaces named in an existing master's header, or writes the header and
// creates both when the master is empty. Header layout: count at 0, term type at 8, version at 12,
// trie space id at 16, blob space id at 32; the slot of id 1 starts at 48.
int32_t DictionaryInternal::Bind(const SpacePtr& master) {
  if (!master) return E_FAIL;
  SpaceCatalog* cat = master->Catalog();
  if (!cat) return E_FAIL;
  SpacePtr trieSpace, blobSpace;
  if (master->Size() != 0) {
    const uint8_t* h = master->GetR(0);
    if (!h || master->Size() < MASTER_HEADER) return E_FAIL;
    uint32_t version = le::Load32(h + 12);
    if (version != DICTIONARY_VERSION) {
      std::fprintf(stderr, "** incorrect DICTIONARY_VERSION %u\n", version);
      return E_FAIL;
    }
    const uint64_t count = le::Load64(h);
    // A slot is found by arithmetic from its id, so each id up to the count must have its 16 bytes
    // in the master. Ten terms need the header plus 160 bytes.
    if (count > MAX_ID || master->Size() < MASTER_HEADER + 16 * count) {
      std::fprintf(stderr, "** dictionary master holds %llu bytes, too few for %llu terms\n",
                   static_cast<unsigned long long>(master->Size()), static_cast<unsigned long long>(count));
      return E_FAIL;
    }
    trieSpace = cat->Open(h + 16);
    blobSpace = cat->Open(master->GetR(32));
    if (!trieSpace || !blobSpace) return E_FAIL;
    if (count != 0 && trieSpace->Size() == 0) {
      // An empty trie would hand out the ids of the stored terms again.
      std::fprintf(stderr, "** dictionary of %llu terms has lost its trie\n", static_cast<unsigned long long>(count));
      return E_FAIL;
    }
  } else {
    uint64_t off = master->Append(MASTER_HEADER, 0, 3);
    if (off != 0) return E_FAIL;
    uint8_t* h = master->GetW(0);
    if (!h) return E_FAIL;
    // The count is not written here; the new header has to read as zero already, or the first id
    // would not be 1.
    if (le::Load64(h) != 0) return E_FAIL;
    le::Store32(h + 12, DICTIONARY_VERSION);
    uint8_t tid[16], bid[16];
    cat->NewId(tid);
    cat->NewId(bid);
    h = master->GetW(0);
    std::memcpy(h + 16, tid, 16);
    std::memcpy(h + 32, bid, 16);
    trieSpace = cat->OpenOrCreate(tid);
    blobSpace = cat->OpenOrCreate(bid);
    if (!trieSpace || !blobSpace) return E_FAIL;
  }
  if (!master->SetApplicativeType(MASTER_TYPE) || !blobSpace->SetApplicativeType(BLOB_TYPE)) return E_FAIL;
  // The master and blob members are set only after everything else has succeeded, so a failed Bind
  // leaves them as they were.
  if (m_trie.Bind(trieSpace) != 0) return E_FAIL;
  m_master = master;
  m_blob = blobSpace;
  return 0;
}

// Takes no lock itself. An unbound or unreadable master counts as empty, which makes every id
// invalid in slot().
uint64_t DictionaryInternal::Count() const {
  const uint8_t* h = m_master ? m_master->GetR(0) : nullptr;
  if (!h) return 0;
  return le::Load64(h);
}

// One type serves the whole dictionary; 0 means that no typed term has been added yet.
uint32_t DictionaryInternal::RdfType() const {
  const uint8_t* h = m_master ? m_master->GetR(0) : nullptr;
  return h ? le::Load32(h + 8) : 0;
}

// The slot of an id; null for a bad id, or a slot whose blob part does not
// lie inside the blob space (a damaged master).
const uint8_t* DictionaryInternal::slot(TargetId id) const { return slot(id, Count()); }

// Takes the count as an argument so that a caller which has already read the header need not read
// it again.
const uint8_t* DictionaryInternal::slot(TargetId id, uint64_t count) const {
  if (id == 0 || id > count) return nullptr;
  // The header fills the first three 16-byte units, so id 1 is at (1 + 2) * 16 = 48. The id is
  // widened first so that the shift cannot overflow 32 bits.
  const uint8_t* s = m_master->GetR((uint64_t(id) + 2) << 4);
  if (!s || s[0] <= INLINE_MAX) return s;
  SlotView v = decode(s);
  // Only the head is in the blob space; the suffix bytes are in the slot and don't count towards
  // the range.
  if (v.blob_offset + (v.length - v.suffix) > m_blob->Size()) return nullptr;
  return s;
}

// Called back by the trie inside Add, which took the lock shared: the raw
// calls trade it for exclusive, and Add releases whichever mode it ends in.
bool DictionaryInternal::_Upgrade(trie::AddContext& context, uint32_t seen) {
  // There is a moment with no lock held here, in which another thread may add terms, so what was
  // found under the shared lock may be out of date afterwards.
  m_lock.UnlockShared();
  m_lock.LockExclusive();
  context.upgraded = 1;
  ++m_modifications;
  // True when nobody else modified the dictionary in between. With seen = 7, an undisturbed caller
  // raises the counter to 8 and gets true; if another writer had already made it 8, this call
  // makes it 9 and returns false.
  return m_modifications == seen + 1;
}

// The new count is also the new id, which keeps ids consecutive. From here on slot() accepts the
// id, so its slot must be reserved already and filled before the exclusive lock is released.
uint32_t DictionaryInternal::_NextId() {
  uint8_t* h = m_master->GetW(0);
  if (!h) crash(__FILE__, __LINE__, "NULL != master");
  const uint64_t c = le::Load64(h) + 1;
  le::Store64(h, c);
  return static_cast<uint32_t>(c);
}

// Whether the new term shares its neighbour's blob (the neighbour is its
// first `matched` bytes and it adds at most a few).
static bool shares(const DictionaryInternal& d, const Blob& term, const trie::AddContext& ctx, SlotView* nv) {
  uint32_t L = term.size, n = ctx.neighbour, p = ctx.matched;
  // The minimum length keeps L - 6 from wrapping and, with the limit on k below, means a shared
  // head has at least 16 bytes.
  if (n == 0 || L < 22 || !(p > L - 6)) return false;
  uint32_t ns = 0, nsl = 0;
  if (d.Strlen(n, ns) != 0) return false;
  const uint8_t* s = d.master()->GetR((uint64_t(n) + 2) << 4);
  if (!s) return false;
  SlotView v = decode(s);
  nsl = v.blobbed ? v.suffix : 0;
  // Bytes the new term has beyond the neighbour's blob head. A 30-byte neighbour without a suffix
  // and a 33-byte term give k = 3; a neighbour of 33 bytes with suffix 3 and a term of 35 give 35
  // - 30 = 5. If the head is longer than the term, the subtraction wraps to a huge value and the
  // next test refuses it.
  uint32_t k = L - (ns - nsl);
  if (k > 6) return false;
  // An inline slot has room for 15 bytes at most, so a neighbour with a head of 16 or more must be
  // blobbed.
  if (!v.blobbed) crash(__FILE__, __LINE__, "slot->blob.slot_type == BLOBBED");
  if (nv) *nv = v;
  return true;
}

// Grows the blob and master spaces for a new term and leaves the offsets in m_pending_blob and
// m_pending_slot for Add. False refuses the term.
bool DictionaryInternal::_Reserve(const Blob& term, const trie::AddContext& context) {
  // All ones means that no blob was reserved, because the term is inline or shares its
  // neighbour's. It is reset on each call so that an offset from an earlier term cannot be reused.
  m_pending_blob = ~uint64_t{0};
  if (term.size > INLINE_MAX && !shares(*this, term, context, nullptr)) {
    uint64_t off = m_blob->Append(roundUp16(term.size), 0, 3);
    if (off == ~uint64_t{0}) {
      LimitedMessage("dictionary blob space cannot grow", "** dictionary blob space cannot grow: term refused\n");
      return false;
    }
    // The slot stores the offset divided by 16, so an unaligned blob could not be addressed.
    if ((off & 0xf) != 0) crash(__FILE__, __LINE__, "(blob_offset & 0xf) == 0");
    m_pending_blob = off;
  }
  // Uses the count before _NextId raises it, so this must run first.
  uint64_t id = Count() + 1;
  uint64_t off = m_master->Append(16, 0, 3);
  if (off == ~uint64_t{0}) {
    LimitedMessage("dictionary master cannot grow", "** dictionary master cannot grow: term refused\n");
    return false;
  }
  // The slot's address is never stored, only computed from the id: the slot of id 5 has to land at
  // 112, and at any other place later reads would miss it.
  if (off != (id + 2) * 16) {
    std::fprintf(stderr, "!! dictionary master slot of id %llu landed at offset %llu instead of %llu: term refused\n",
                 static_cast<unsigned long long>(id), static_cast<unsigned long long>(off),
                 static_cast<unsigned long long>((id + 2) * 16));
    return false;
  }
  m_pending_slot = off;
  return true;
}

TargetId DictionaryInternal::Add(const Blob& s, bool& added) {
  added = false;
  // The master keeps a term's type in 16 bits; larger types come from
  // outside input (a registry past its bound) and are refused.
  if (s.type >= 0x10000) {
    std::fprintf(stderr, "** term type %u does not fit in a dictionary: term refused\n", s.type);
    return 0;
  }
  // A new term writes the trie, the blob and the master together, under one
  // write scope that the trie opens once it knows the term is new: inside a
  // read transaction it is refused before any of them, and a stored term is
  // found without one.
  std::optional<store::WriteScope> scope;
  trie::PageMemo* memo = MemoFor(m_trie);
  m_lock.LockShared();
  trie::AddContext ctx;
  // Provisional: it is computed under the shared lock, and another writer may take this id before
  // the lock is upgraded.
  ctx.id = static_cast<uint32_t>(Count() + 1);
  ctx.dictionary = this;
  TargetId id = 0;
  // A non-zero result means nothing was added, and the caller gets the id that the trie left in
  // ctx.existing.
  if (m_trie.Add(s, ctx, memo, &scope) != 0) {
    id = ctx.existing;
  } else {
    added = true;
    id = ctx.id;
    uint32_t L = s.size;
    SlotView nv;
    uint8_t slotBytes[16] = {};
    if (L <= INLINE_MAX) {
      slotBytes[0] = static_cast<uint8_t>(L);
      // The test avoids calling memcpy for an empty term, whose data pointer may be null.
      if (L) std::memcpy(slotBytes + 1, s.data, L);
    } else if (m_pending_blob == ~uint64_t{0} && shares(*this, s, ctx, &nv)) {
      uint32_t ns = 0;
      Strlen(ctx.neighbour, ns);
      uint32_t k = L - (ns - nv.suffix);
      slotBytes[0] = BLOBBED;
      slotBytes[1] = static_cast<uint8_t>(k);
      // Only the last k bytes are stored. For a 33-byte term whose neighbour has a 30-byte head at
      // blob offset 64, the slot gets bytes 30..32, length 33 and offset word 4.
      std::memcpy(slotBytes + 2, s.data + L - k, k);
      le::Store32(slotBytes + 8, L);
      le::Store32(slotBytes + 12, static_cast<uint32_t>(nv.blob_offset >> 4));
    } else {
      if (m_pending_blob == ~uint64_t{0}) crash(__FILE__, __LINE__, "(blob_offset & 0xf) == 0");
      if (m_blob->CopyFrom(m_pending_blob, s) != 0) crash(__FILE__, __LINE__, "SUCCEEDED(blob.CopyFrom(blob_offset, s))");
      slotBytes[0] = BLOBBED;
      le::Store32(slotBytes + 8, L);
      le::Store32(slotBytes + 12, static_cast<uint32_t>(m_pending_blob >> 4));
    }
    // The trie has accepted the term by now, so a slot that cannot be written ends in crash() and
    // not in a refusal.
    uint8_t* slotW = m_master->GetW(m_pending_slot);
    if (!slotW) crash(__FILE__, __LINE__, "NULL != slot");
    std::memcpy(slotW, slotBytes, 16);
    if (s.type != 0) {
      uint8_t* h = m_master->GetW(0);
      // The first non-zero type stays for good; later terms do not change it.
      if (le::Load32(h + 8) == 0) le::Store32(h + 8, s.type);
    }
  }
  // The write scope was declared before the lock was taken and is closed on return, so it outlasts
  // the lock.
  if (ctx.upgraded)
    m_lock.UnlockExclusive();
  else
    m_lock.UnlockShared();
  return id;
}

// Needs only the slot, not the blob bytes. On failure length is left unchanged.
int32_t DictionaryInternal::Strlen(TargetId id, uint32_t& length) const {
  const uint8_t* s = slot(id);
  if (!s) return E_FAIL;
  length = decode(s).length;
  return 0;
}

// Shared by Extract and ExtractInto, which differ in where the bytes go: room(n) must return a
// buffer of at least n bytes.
template <class Room>
int32_t DictionaryInternal::_ExtractWith(TargetId id, uint32_t& type, uint32_t& length, Room&& room) const {
  // The count and the type from one read of the header.
  const uint8_t* h = m_master ? m_master->GetR(0) : nullptr;
  if (!h) return E_FAIL;
  const uint64_t count = le::Load64(h);
  // Must be set before room() runs, because Extract's callback copies it into the result.
  type = le::Load32(h + 8);
  const uint8_t* s = slot(id, count);
  if (!s) return E_FAIL;
  SlotView v = decode(s);
  length = v.length;
  uint8_t* data = room(v.length);
  if (!v.blobbed) {
    if (v.length) std::memcpy(data, v.inl, v.length);
    return 0;
  }
  // The term is put together from two places: with length 33 and suffix 3, bytes 30..32 come from
  // the slot and 0..29 from the blob.
  uint32_t head = v.length - v.suffix;
  std::memcpy(data + head, v.inl, v.suffix);
  Blob part(data, head);
  return m_blob->CopyTo(v.blob_offset, part);
}

// A rejected id returns before the callback runs, so out is not touched in that case.
int32_t DictionaryInternal::Extract(TargetId id, Blob& out) const {
  uint32_t type = 0, length = 0;
  const int32_t rc = _ExtractWith(id, type, length, [&](uint32_t n) {
    out.Reserve(n);
    out.type = type;
    return out.data;
  });
  return rc;
}

int32_t DictionaryInternal::ExtractInto(TargetId id, std::vector<uint8_t>& scratch, Blob& out) const {
  uint32_t type = 0, length = 0;
  const int32_t rc = _ExtractWith(id, type, length, [&](uint32_t n) {
    // The buffer grows when needed and is never shrunk, so a run of calls can reuse it. At least
    // one byte is kept so that data() is not null for an empty term.
    if (scratch.size() < n || scratch.empty()) scratch.resize(n ? n : 1);
    return scratch.data();
  });
  out = rc == 0 ? Blob(scratch.data(), length, type) : Blob();
  return rc;
}

// Copies bytes iFrom up to, but not including, to. length receives the size of the whole term, not
// of the slice.
int32_t DictionaryInternal::ExtractSlice(TargetId id, Blob& out, uint32_t iFrom, uint32_t to, uint32_t& length) const {
  const uint8_t* s = slot(id);
  if (!s) return E_FAIL;
  SlotView v = decode(s);
  length = v.length;
  // A to of 0, or one past the end, means the end of the term.
  uint32_t end = (to > 0 && to <= v.length) ? to : v.length;
  // An empty slice is a failure, so an empty term fails for every range.
  if (iFrom >= end) return E_FAIL;
  out.Reserve(end - iFrom);
  out.type = RdfType();
  if (!v.blobbed) {
    std::memcpy(out.data, v.inl + iFrom, end - iFrom);
    return 0;
  }
  uint32_t head = v.length - v.suffix;
  uint8_t suffix[6];
  std::memcpy(suffix, v.inl, v.suffix);
  uint32_t at = 0;
  if (iFrom < head) {
    // The part before the suffix. With length 33, suffix 3 and a slice of 28..32, head is 30: the
    // blob gives bytes 28 and 29, and the loop below adds 30 and 31 from the slot.
    uint32_t n = std::min(end, head) - iFrom;
    Blob part(out.data, n);
    if (m_blob->CopyTo(v.blob_offset + iFrom, part) != 0)
      crash(__FILE__, __LINE__, "SUCCEEDED(blob.CopyTo(slot->blob.decode_offset()+iFrom, s))");
    at = n;
  }
  for (uint32_t i = std::max(iFrom, head); i < end; ++i) out.data[at++] = suffix[i - head];
  return 0;
}

// Returns the index of the first byte from `from` on that differs from the key, or the end of the
// compared range if none does. 0 also stands for a bad id or a refused comparison.
uint32_t DictionaryInternal::CompareSlice(TargetId id, const Blob& key, uint32_t from, uint32_t to, uint32_t& length,
                                          bool prefix) const {
  const uint8_t* s = slot(id);
  if (!s) return 0;
  SlotView v = decode(s);
  uint32_t S = v.length;
  length = S;
  uint32_t m = std::min(S, to);
  // Without prefix the term must be exactly `to` bytes long. With it a shorter term is compared
  // over its own length: a 33-byte term against to = 40 gives 33 when all its bytes match.
  if ((!prefix && S != to) || from > m || m > key.size) return 0;
  if (!v.blobbed) {
    for (uint32_t i = from; i < m; ++i)
      if (key.data[i] != v.inl[i]) return i;
    return m;
  }
  uint32_t head = S - v.suffix;
  uint8_t suffix[6];
  std::memcpy(suffix, v.inl, v.suffix);
  uint32_t i = from;
  uint32_t upto = std::min(m, head);
  if (i < upto) {
    uint32_t r = m_blob->CompareSlice(v.blob_offset, key, i, upto);
    // A result below upto is a real difference; otherwise the comparison goes on with the suffix
    // bytes in the slot.
    if (r < upto) return r;
    i = upto;
  }
  for (; i < m; ++i)
    if (key.data[i] != suffix[i - head]) return i;
  return m;
}

// ---- Dictionary handle ----

Dictionary::Dictionary(DictionaryInternal* body) : m_body(body) {
  if (m_body) m_body->AddRef();
}
Dictionary::Dictionary(const SR<DictionaryInternal>& body) : Dictionary(body.get()) {}

Dictionary::Dictionary(const Dictionary& other) : m_body(other.m_body) {
  if (m_body) m_body->AddRef();
}
Dictionary& Dictionary::operator=(const Dictionary& other) {
  // Covers self-assignment too, and leaves the reference count alone.
  if (m_body == other.m_body) return *this;
  if (other.m_body) other.m_body->AddRef();
  if (m_body) m_body->Release();
  m_body = other.m_body;
  return *this;
}
Dictionary::~Dictionary() { Close(); }

void Dictionary::Close() {
  if (m_body) m_body->Release();
  // Cleared so that a second Close, or the destructor after a Close, releases nothing.
  m_body = nullptr;
}

// The new body is bound before the old one is released, so a failed Bind leaves the handle on its
// previous dictionary.
int32_t Dictionary::Bind(const SpacePtr& master) {
  if (!master) return E_FAIL;
  DictionaryInternal* body = new DictionaryInternal();
  if (body->Bind(master) != 0) {
    body->Release();
    return E_FAIL;
  }
  if (m_body) m_body->Release();
  // The handle takes over the reference that came with new, so there is no AddRef.
  m_body = body;
  return 0;
}

TargetId Dictionary::Add(const Blob& term) {
  bool added;
  return Add(term, added);
}

TargetId Dictionary::Add(const Blob& term, bool& added) {
  added = false;
  return m_body ? m_body->Add(term, added) : TargetId(0);
}

TargetId Dictionary::Locate(const Blob& term) const {
  if (!m_body) return 0;
  platform::SharedGuard guard(m_body->lock());
  trie::PageMemo* memo = MemoFor(m_body->trie());
  // Called before the search and under the shared lock, where the modification count cannot move
  // because _Upgrade raises it under the exclusive lock.
  if (memo) memo->Serve(m_body->trie().space().get(), m_body->Modifications());
  TargetId id = m_body->trie().Search(term, m_body, memo);
  return id;
}

TargetId Dictionary::Nearest(const Blob& term, unsigned& matched) const {
  matched = 0;
  if (!m_body) return 0;
  platform::SharedGuard guard(m_body->lock());
  TargetId id = m_body->trie().Nearest(term, matched, m_body);
  return id;
}

int32_t Dictionary::Extract(TargetId id, Blob& out) const {
  if (!m_body) return E_FAIL;
  platform::SharedGuard guard(m_body->lock());
  int32_t r = m_body->Extract(id, out);
  return r;
}

// Takes the lock once for the whole batch and calls take once per position, in order; a bad id is
// reported through rc and does not stop the rest. take runs with the lock held, so it must not
// Drop this dictionary or add a new term to it: both would wait for the exclusive lock forever.
// scratch is overwritten by the next term.
void Dictionary::ExtractMany(const uint32_t* ids, size_t n, std::vector<uint8_t>& scratch, ExtractTaker take,
                             void* context) const {
  if (!m_body) {
    for (size_t i = 0; i < n; ++i) take(context, i, E_FAIL, Blob());
    return;
  }
  platform::SharedGuard guard(m_body->lock());
  for (size_t i = 0; i < n; ++i) {
    Blob term;
    const int32_t rc = m_body->ExtractInto(TargetId(ids[i]), scratch, term);
    take(context, i, rc, term);
  }
}

int32_t Dictionary::ExtractSlice(TargetId id, Blob& out, uint32_t from, uint32_t to, uint32_t& length) const {
  if (!m_body) return E_FAIL;
  platform::SharedGuard guard(m_body->lock());
  int32_t r = m_body->ExtractSlice(id, out, from, to, length);
  return r;
}

int32_t Dictionary::Strlen(TargetId id, uint32_t& length) const {
  if (!m_body) return E_FAIL;
  platform::SharedGuard guard(m_body->lock());
  int32_t r = m_body->Strlen(id, length);
  return r;
}

TargetId Dictionary::MaxId() const {
  if (!m_body) return 0;
  platform::SharedGuard guard(m_body->lock());
  // Ids have no gaps, so the count is also the highest id.
  TargetId r = static_cast<TargetId>(m_body->Count());
  return r;
}

uint64_t Dictionary::AllocationSize() const {
  if (!m_body) return 0;
  platform::SharedGuard guard(m_body->lock());
  uint64_t r = m_body->master()->AllocationSize() + m_body->blobs()->AllocationSize() + m_body->trie().AllocationSize();
  return r;
}

uint32_t Dictionary::CompareSlice(TargetId id, const Blob& key, uint32_t from, uint32_t to, uint32_t& length,
                                  bool prefix) const {
  if (!m_body) return 0;
  platform::SharedGuard guard(m_body->lock());
  uint32_t r = m_body->CompareSlice(id, key, from, to, length, prefix);
  return r;
}

SR<Iterator> Dictionary::Slice(Range& range) {
  if (!m_body) return nullptr;
  return SR<Iterator>::adopt(m_body->trie().Slice(m_body, range));
}

int32_t Dictionary::Drop() {
  if (!m_body) return E_FAIL;
  DictionaryInternal* b = m_body;
  platform::ExclusiveGuard guard(b->lock());
  int32_t r = const_cast<trie::Trie&>(b->trie()).Drop();
  // Each drop runs only if the one before succeeded; the first failure is what the caller gets.
  if (r >= 0) r = b->blobs()->Drop();
  if (r >= 0) r = b->master()->Drop();
  // Close may release the last reference and destroy the body along with its lock, so the guard
  // has to let go first. The handle is closed even when a drop failed.
  guard.Unlock();
  Close();
  return r;
}

// ---- statistics and inspection ----

static std::string humanSize(uint64_t n) {
  StringBuilder sb;
  sb << _HumanReadableSize(static_cast<double>(n), "iB");
  return sb.str();
}

int32_t Dictionary::analyse() const {
  if (!m_body) {
    std::fputs("invalid dictionary\n", stderr);
    return E_FAIL;
  }
  platform::SharedGuard guard(m_body->lock());
  const DictionaryInternal& d = *m_body;
  std::string s;
  s += "blob inode #" + std::to_string(d.blobs()->GetInode()) + "\n";
  s += "trie inode #" + std::to_string(d.trie().GetInode()) + "\n";
  s += "blob_size " + humanSize(d.blobs()->AllocationSize()) + "\n";
  // The number after # is allocated bytes divided by 16, so it includes the header and spare room
  // and is not the number of terms.
  s += "id2record " + humanSize(d.master()->AllocationSize()) + ", #" +
       std::to_string(d.master()->AllocationSize() / 16) + "\n";
  s += "key2id " + humanSize(d.trie().AllocationSize()) + ", #" + std::to_string(d.trie().NodeCount()) + "\n";
  // The text is complete, so the slow write to stderr happens without the lock.
  guard.Unlock();
  std::fputs(s.c_str(), stderr);
  return 0;
}

// Returns the key that holds the zero-based rank threshold when all entries are lined up in key
// order. For {16: 3, 20: 4} and threshold 3, key 16 covers ranks 0..2 and 20 covers 3..6, so the
// result is 20. An empty histogram gives 0, and a rank past the end gives the largest key.
uint64_t HistogramMedian(const std::map<uint64_t, uint64_t>& histogram, uint64_t threshold) {
  if (histogram.empty()) return 0;
  uint64_t r = 0;
  for (const auto& [size, c] : histogram) {
    if (r <= threshold && threshold < r + c) return size;
    r += c;
  }
  return histogram.rbegin()->first;
}

int32_t Dictionary::analyseBlobSize() const {
  if (!m_body) {
    std::fputs("invalid dictionary\n", stderr);
    return E_FAIL;
  }
  const DictionaryInternal& d = *m_body;
  std::map<uint64_t, uint64_t> sizes, waste;
  uint64_t withSuffix = 0, outOfOrder = 0, blobbed = 0, blobBytes = 0, inplace = 0, wasted = 0, gaps = 0;
  bool havePrev = false;
  uint64_t prevOff = 0, lastEnd = 0;
  uint64_t count = d.Count();
  std::string s;
  for (uint64_t id = 1; id <= count; ++id) {
    const uint8_t* p = d.master()->GetR((id + 2) << 4);
    if (!p) {
      s += "entry #" + std::to_string(id) + " is not accessible\n";
      std::fputs(s.c_str(), stderr);
      return E_FAIL;
    }
    SlotView v = decode(p);
    sizes[v.length]++;
    if (v.length > INLINE_MAX) {
      ++blobbed;
      // Adds full term lengths, so a head shared by several terms counts once for each and the sum
      // can exceed the used size of the blob space.
      blobBytes += v.length;
    } else {
      ++inplace;
    }
    if (v.blobbed) {
      if (v.suffix) ++withSuffix;
      if (havePrev) {
        // Equal offsets, as when a term shares the previous one's blob, are counted as well.
        if (prevOff >= v.blob_offset) ++outOfOrder;
        // A blob shared with a neighbour, or placed before the previous
        // one, leaves no gap: only a blob after all earlier ones can.
        if (v.blob_offset >= lastEnd) {
          // Mostly padding from 16-byte rounding: a 33-byte blob at 0 ends at 33 and the next
          // starts at 48, a gap of 15. Gaps of 0 are recorded too and weigh on the median.
          uint64_t gap = v.blob_offset - lastEnd;
          waste[gap]++;
          wasted += gap;
          ++gaps;
        }
      }
      havePrev = true;
      prevOff = v.blob_offset;
      // The maximum is kept because a shared or earlier blob can end before the furthest end seen
      // so far.
      lastEnd = std::max(lastEnd, v.blob_offset + (v.length - v.suffix));
    }
  }
  if (outOfOrder)
    s += "Total number of blobbed slots whose offset is lower than the previous blob : " + std::to_string(outOfOrder) +
         "\n";
  s += "Blob size (size of data only/total used size/allocated) : " + humanSize(blobBytes) + "/" + humanSize(lastEnd) +
       "/" + humanSize(d.blobs()->AllocationSize()) + "\n";
  s += "Number of inplace slots " + std::to_string(inplace) + "\n";
  if (blobbed > 0) {
    std::map<uint64_t, uint64_t> blobSizes;
    // Inline sizes are left out so that the ranks match the blobbed count used as the median's
    // base.
    for (const auto& [size, c] : sizes)
      if (size > INLINE_MAX) blobSizes[size] = c;
    s += "Number of blobbed slots " + std::to_string(blobbed) + "\n";
    s += "Number of blobbed slots with an inplace suffix " + std::to_string(withSuffix) + "\n";
    s += "Average size of blob slots " + std::to_string(blobBytes / blobbed) + "\n";
    s += "Median size of blob slots " + std::to_string(HistogramMedian(blobSizes, blobbed >> 1)) + "\n";
    s += "Total wasted space in blob " + std::to_string(wasted) + "\n";
    s += "Average wasted space per blobbed slots " + std::to_string(wasted / blobbed) + "\n";
    s += "Median size of wasted spaces " + std::to_string(HistogramMedian(waste, gaps >> 1)) + "\n";
  } else {
    s += "There are no blobbed slots in this dictionary\n";
  }
  std::fputs(s.c_str(), stderr);
  return 0;
}

int32_t Dictionary::inspect(uint32_t id, Report& out) const {
  std::string s;
  int32_t r = inspect(id, s);
  // The text is written on failure too, since it then holds the reason.
  out.Write(s.c_str());
  return r;
}

// Parts left at their defaults are omitted: an empty range prints [..], and one with only offset 5
// and limit 10 prints [+5..].limit(10).
Report& operator<<(Report& r, const Range& range) {
  r << "[";
  if (range.from.size || range.from.type) r << range.from;
  if (range.offset) r << "+" << range.offset;
  r << "..";
  if (range.to.size || range.to.type) r << range.to;
  r << "]";
  if (range.limit) r << ".limit(" << range.limit << ")";
  if (range.reverse) r << ".reverse";
  return r;
}

int32_t Dictionary::inspect(uint32_t id, std::string& out) const {
  if (!m_body) {
    out += "invalid dictionary\n";
    return E_FAIL;
  }
  platform::SharedGuard guard(m_body->lock());
  // Reads the master directly instead of through slot(), so a slot whose blob range is damaged can
  // still be described.
  const uint8_t* p = (id == 0 || id > m_body->Count()) ? nullptr : m_body->master()->GetR((uint64_t(id) + 2) << 4);
  if (!p) {
    guard.Unlock();
    out += "entry #" + std::to_string(id) + " is not accessible\n";
    return E_FAIL;
  }
  SlotView v = decode(p);
  out += "entry #" + std::to_string(id) + " size: " + std::to_string(v.length) + " type: " +
         (v.blobbed ? "blobbed" : "inline");
  if (v.blobbed)
    out += " blob_offset: " + std::to_string(v.blob_offset) + " blob_suffix_len: " + std::to_string(v.suffix);
  Blob term;
  // Calls the body and not the handle's Extract, because the lock is already held here.
  m_body->Extract(id, term);
  guard.Unlock();
  out += " meat: " + trie::BlobForm(term.data, term.size, term.type) + "\n";
  return 0;
}

}  // namespace tvr::store
