/*
 * Keeps fixed-size records in a space behind a 64-byte head and finds them by 64-bit id through a
 * B-tree that maps the id to a record number. Numbers start at 1 and follow the order of adding,
 * so a number fixes a record's place. A working copy of the head lives in m_head, and _StoreHead
 * must run after a change to it that has to last. Deleting marks the record and removes its index
 * row but leaves the count alone, so numbers are not reused. The Inspect methods report to stderr.
 */
#include "tvr/store/spatial.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/le.h"
#include "base/number_text.h"
#include "store/media/media.h"
#include "tvr/crash.h"
#include "tvr/result.h"

namespace tvr::store {

namespace {


// The id comes first because it is the B-tree's 8-byte key: _Exists and _Delete are given a
// pointer to a bare id, _Locate and _Insert one to a whole row.
struct IndexRow {
  uint64_t id;
  uint32_t number;
  uint32_t zero;
};
static_assert(sizeof(IndexRow) == 16, "an index row is 16 stored bytes");

std::string hex16(const uint8_t* id) {
  char t[40];
  // The size 3 leaves room for two digits and a terminator; each round overwrites the previous
  // terminator, and the last one ends the 32 digits.
  for (int i = 0; i < 16; ++i) std::snprintf(t + 2 * i, 3, "%02x", id[i]);
  return t;
}

std::string num(double v) {
  char t[40];
  text::FormatGeneral(t, sizeof t, v, 11);
  return t;
}

}  // namespace

SpatialBase::SpatialBase(const SpacePtr& ds, uint8_t type, uint8_t dim, uint8_t width, bool relative_index)
    : m_ds(ds) {
  if (!ds || !ds->Catalog()) crash(__FILE__, __LINE__, "NULL != ds");
  SpaceCatalog& cat = *ds->Catalog();
  uint8_t size = SlotSize(width);
  // An empty space becomes a new table; any other size must already hold a head that agrees with
  // the arguments.
  if (ds->Size() == 0) {
    ds->SetApplicativeType(SPATIAL_TYPE);
    const uint64_t offset = ds->Append(64, 0, 3);
    if (offset == ~uint64_t{0}) {
      // A store that cannot grow: the table stays unusable and every
      // operation on it fails, instead of the process stopping here.
      std::fputs("** spatial table cannot be created: its space cannot grow\n", stderr);
      m_ds.reset();
      return;
    }
    if (offset != 0) crash(__FILE__, __LINE__, "offset == 0");
    le::Store32(m_head, VERSION);
    m_head[4] = dim;
    m_head[5] = type;
    m_head[6] = width;
    m_head[7] = size;
    le::Store32(m_head + 16, relative_index ? 1 : 0);
    // The ids of the index and of the second space are kept in the head, since they are the only
    // way a later opening finds the same two.
    cat.NewId(m_head + 32);
    cat.NewId(m_head + 48);
    DataSpaceDescriptor* d = cat.OpenBtree(8, 16, m_head + 32);
    if (d) m_index._steal(d, 8, 16);
    m_rtree = cat.OpenOrCreate(m_head + 48);
    _StoreHead();
  } else {
    const uint8_t* h = ds->GetR(0);
    if (!h || ds->Size() < 64) crash(__FILE__, __LINE__, "head.version == VERSION");
    std::memcpy(m_head, h, 64);
    DataSpaceDescriptor* d = cat.OpenBtree(8, 16, m_head + 32);
    if (d) m_index._steal(d, 8, 16);
    m_rtree = cat.Open(m_head + 48);
    if (le::Load32(m_head) != VERSION) crash(__FILE__, __LINE__, "head.version == VERSION");
    if (m_head[5] != type) crash(__FILE__, __LINE__, "head.type == type");
    if (m_head[4] != dim) crash(__FILE__, __LINE__, "head.dim == dim");
  }
  // An index that reports itself invalid is still accepted while it holds no rows.
  if (!(m_index.IsValid() >= 0 || m_index.Count() == 0))
    crash(__FILE__, __LINE__, "SUCCEEDED(index_to_entry.IsValid()) || index_to_entry.Count() == 0");
  // The slot size places each record, so a table stored with another size would be read at wrong
  // offsets. The process stops instead.
  if (m_head[7] != size) crash(__FILE__, __LINE__, "head.size == size");
  if (m_head[6] != width) crash(__FILE__, __LINE__, "head.width == width");
}

SpatialBase::SpatialBase(const SpatialBase& other)
    : m_ds(other.m_ds), m_rtree(other.m_rtree), m_index(other.m_index) {
  std::memcpy(m_head, other.m_head, 64);
}

SpatialBase& SpatialBase::operator=(const SpatialBase& other) {
  if (this != &other) {
    m_ds = other.m_ds;
    m_rtree = other.m_rtree;
    m_index = other.m_index;
    std::memcpy(m_head, other.m_head, 64);
  }
  return *this;
}

void SpatialBase::_StoreHead() {
  uint8_t* h = m_ds ? m_ds->GetW(0) : nullptr;
  if (h) std::memcpy(h, m_head, 64);
}

// The number of records ever appended, deleted ones included, which is also the highest record
// number.
uint32_t SpatialBase::MaxId() const { return le::Load32(m_head + 8); }

// The row serves both ways: its id is the search key, and on success _Locate has filled in the
// number. The caller holds m_lock.
bool SpatialBase::_Number(uint64_t id, uint32_t& number) const {
  IndexRow row{id, 0, 0};
  if (!m_index._Locate(&row)) return false;
  number = row.number;
  return true;
}

// Appends a record under the next number and returns E_FAIL for an id that is already indexed.
// With slots of 40 bytes and two records, pa is 64 + 2 * 40 = 144 and the new record gets number
// 3.
int32_t SpatialBase::_Add(RecordEntry& entry, bool full) {
  entry.deleted = 0;
  // The record, its index row and the head go together, or not at all.
  store::WriteScope scope(m_ds ? m_ds->GetMedia() : nullptr);
  if (!scope) return E_FAIL;
  platform::ExclusiveGuard guard(m_lock);
  int32_t r = E_FAIL;
  uint64_t key = entry.id;
  uint32_t count = MaxId();
  uint64_t pa = 64 + uint64_t(count) * m_head[7];
  // The space must end exactly where the next slot begins, otherwise number and position would no
  // longer agree.
  if (m_ds && !m_index._Exists(&key) && m_ds->Size() == pa) {
    // The record first, then its index row: a failure leaves neither.
    uint64_t pos = m_ds->Append(m_head[7], 0, 3);
    uint8_t* p = pos == pa ? m_ds->GetW(pos) : nullptr;
    if (p) {
      // Without full, just the first 16 bytes of the entry are stored.
      std::memcpy(p, &entry, full ? m_head[6] : 16);
      IndexRow row{entry.id, count + 1, 0};
      if (m_index._Insert(&row) == 1) {
        ++count;
        // The count moves only once record and row are both in place, so a failed add leaves MaxId
        // as it was.
        le::Store32(m_head + 8, count);
        _StoreHead();
        r = 0;
      } else {
        m_ds->SetSize(pa);
      }
    } else if (pos != ~uint64_t{0}) {
      // Cutting the space back to pa keeps the size test above true for the next add.
      m_ds->SetSize(pa);
    }
  }
  return r;
}

// Overwrites the record in place. Its number and index row stay valid because the id does not
// change.
int32_t SpatialBase::_Update(RecordEntry& entry) {
  entry.deleted = 0;
  platform::ExclusiveGuard guard(m_lock);
  int32_t r = E_FAIL;
  uint32_t number = 0;
  if (m_ds && _Number(entry.id, number) && number >= 1 && number <= MaxId()) {
    uint8_t* p = m_ds->GetW(offset(number));
    if (p) {
      std::memcpy(p, &entry, m_head[6]);
      r = 0;
    }
  }
  return r;
}

// Expects the caller to hold m_lock. A deleted record gives E_FAIL, although entry has been filled
// by then.
int32_t SpatialBase::_GetAtId(uint32_t number, RecordEntry& entry) const {
  if (number < 1 || number > MaxId() || !m_ds) return E_FAIL;
  const uint8_t* p = m_ds->GetR(offset(number));
  if (!p) return E_FAIL;
  std::memcpy(&entry, p, m_head[6]);
  return entry.deleted ? E_FAIL : 0;
}

int32_t SpatialBase::_GetEntry(uint64_t id, RecordEntry& entry) {
  platform::SharedGuard guard(m_lock);
  uint32_t number = 0;
  int32_t r = _Number(id, number) ? _GetAtId(number, entry) : E_FAIL;
  return r;
}

// After a delete the same id can be added again; it then gets a new number and a new slot.
int32_t SpatialBase::Delete(uint64_t to_del) {
  store::WriteScope scope(m_ds ? m_ds->GetMedia() : nullptr);
  if (!scope) return E_FAIL;
  platform::ExclusiveGuard guard(m_lock);
  int32_t r = E_FAIL;
  uint32_t number = 0;
  if (m_ds && _Number(to_del, number) && number >= 1 && number <= MaxId()) {
    uint8_t* p = m_ds->GetW(offset(number));
    if (p) {
      RecordEntry* en = reinterpret_cast<RecordEntry*>(p);
      // The record must carry the id the index was asked for, or the wrong one would be marked
      // deleted.
      if (en->id != to_del) crash(__FILE__, __LINE__, "en->id == to_del");
      en->deleted = 1;
      if (m_index._Delete(&to_del) != 1) crash(__FILE__, __LINE__, "index_to_entry.Delete(to_del) == 1");
      r = 0;
    }
  }
  return r;
}

// Drops all three parts even when one fails, then returns the first failure in the order space,
// second space, index. Clearing the head makes MaxId 0, and with m_ds empty later operations
// return E_FAIL.
int32_t SpatialBase::Drop() {
  platform::ExclusiveGuard guard(m_lock);
  int32_t a = m_ds ? m_ds->Drop() : E_FAIL;
  int32_t b = m_rtree ? m_rtree->Drop() : E_FAIL;
  int32_t c = m_index.Drop();
  std::memset(m_head, 0, 64);
  m_ds.reset();
  m_rtree.reset();
  guard.Unlock();
  if (a < 0) return a;
  if (b < 0) return b;
  return c;
}

// Reads each live record by position and again through the index, and compares the values. The
// result is true when errors were found.
bool SpatialBase::InspectCheck() {
  std::string out = "check\n";
  uint32_t errors = 0;
  // Each dimension has two values, so dim 3 compares 6; the cap at 14 takes effect from dim 8.
  unsigned values = 2u * m_head[4];
  if (values > 14) values = 14;
  for (uint32_t p = 1; p <= MaxId(); ++p) {
    RecordEntry direct;
    const uint8_t* raw = m_ds->GetR(offset(p));
    if (!raw) break;
    std::memcpy(&direct, raw, m_head[6]);
    if (direct.deleted) continue;  // a deleted record has no index row
    for (unsigned k = 0; k < values; ++k) {
      platform::SharedGuard guard(m_lock);
      uint32_t number = 0;
      bool ok = _Number(direct.id, number);
      RecordEntry indexed;
      if (ok) ok = _GetAtId(number, indexed) == 0;
      guard.Unlock();
      if (!ok) {
        out += "** could not get " + std::to_string(p) + " id=" + std::to_string(direct.id) +
               " pos=" + std::to_string(k) + "\n";
        ++errors;
      } else if (indexed.values[k] != direct.values[k]) {
        out += "!! value mismatch " + std::to_string(p) + " id=" + std::to_string(direct.id) +
               " pos=" + std::to_string(k) + "v=" + num(indexed.values[k]) + " != " + num(direct.values[k]) + "\n";
        out += "   this may reveal a programming error in Spatial\n";
        ++errors;
      }
    }
  }
  if (errors) out += "** check reveal " + std::to_string(errors) + " errors\n";
  std::fputs(out.c_str(), stderr);
  return errors != 0;
}

// Lists records in number order, deleted ones too, and stops at the first that cannot be read.
bool SpatialBase::InspectDump() const {
  std::string out;
  unsigned values = 2u * m_head[4];
  if (values > 14) values = 14;
  for (uint32_t p = 1; p <= MaxId(); ++p) {
    const uint8_t* raw = m_ds->GetR(offset(p));
    if (!raw) break;
    RecordEntry e;
    std::memcpy(&e, raw, m_head[6]);
    out += std::to_string(p) + ":" + std::to_string(e.id) + "->{";
    for (unsigned k = 0; k < values; ++k) out += (k ? "," : "") + num(e.values[k]);
    out += "}\n";
  }
  std::fputs(out.c_str(), stderr);
  return true;
}

// Prints from the copy in m_head alone, so it needs no access to the space.
bool SpatialBase::InspectAnalyse() const {
  std::string out;
  out += "version:" + std::to_string(le::Load32(m_head)) + "\n";
  out += "type:" + std::to_string(m_head[5]) + "\n";
  out += "dim:" + std::to_string(m_head[4]) + "\n";
  out += "width:" + std::to_string(m_head[6]) + "\n";
  out += "index_to_entry:" + hex16(m_head + 32) + "\n";
  out += "rtree:" + hex16(m_head + 48) + "\n";
  out += "size:" + std::to_string(m_head[7]) + "\n";
  if (le::Load32(m_head + 16) & 1) out += "relative index\n";
  std::fputs(out.c_str(), stderr);
  return true;
}

}  // namespace tvr::store
