// store::SpatialBase: fixed-size records (an id and a few coordinates) in
// one data space (type 0x30000 "index::SPATIAL3D"), numbered from 1 in order
// of insertion, with a B-tree from record id to record number.
//
// Head (stored format, first 64 bytes, little-endian): u32 version (1), u8
// dim, u8 type, u8 width, u8 slot size (32/64/128), u32 count, u32 0, u32
// flags (bit 0 relative index), 12 zero bytes, 16-byte index uuid, 16-byte
// rtree uuid. Record p occupies 64 + (p - 1) * size; its first width bytes
// are written. Index rows: {u64 record id; u32 record number; u32 0}.
//
// Locking: one reader/writer lock per object; _GetAtId and MaxId take none,
// so a scanner reading by number must not run beside writers.
#pragma once

#include <cstdint>
#include <string>

#include "tvr/export.h"
#include "tvr/rwlock.h"
#include "tvr/store/btree.h"
#include "tvr/store/page_space.h"
#include "tvr/store/store_space.h"

namespace tvr::store {

enum : uint32_t { SPATIAL_TYPE = 0x30000 };

class TVR_API SpatialBase {
 public:
  static constexpr uint32_t VERSION = 1;

  struct RecordEntry {
    uint64_t id = 0;
    uint32_t deleted = 0;
    uint32_t reserved = 0;
    double values[14] = {};
  };
  static_assert(sizeof(RecordEntry) == 128, "a record is at most 128 bytes");

  SpatialBase(const SpatialBase& other);
  SpatialBase& operator=(const SpatialBase& other);
  ~SpatialBase() = default;

  int32_t _Add(RecordEntry& entry, bool full);
  int32_t _Update(RecordEntry& entry);
  int32_t _GetEntry(uint64_t id, RecordEntry& entry);
  int32_t _GetAtId(uint32_t number, RecordEntry& entry) const;
  int32_t Delete(uint64_t id);
  int32_t Drop();
  uint32_t MaxId() const;

  // The inspector's slots; they print on standard error.
  bool InspectCheck();
  bool InspectDump() const;
  bool InspectAnalyse() const;

  // Slot size for a record width.
  static uint8_t SlotSize(uint8_t width) { return width <= 32 ? 32 : (width <= 64 ? 64 : 128); }

 protected:
  SpatialBase(const SpacePtr& ds, uint8_t type, uint8_t dim, uint8_t width, bool relative_index);
  SpatialBase(const DataSpace& ds, uint8_t type, uint8_t dim, uint8_t width, bool relative_index)
      : SpatialBase(StoreCatalog::Wrap(ds), type, dim, width, relative_index) {}
  uint64_t offset(uint32_t number) const { return 64 + uint64_t(number - 1) * m_head[7]; }

 private:
  bool _Number(uint64_t id, uint32_t& number) const;
  void _StoreHead();

  SpacePtr m_ds;
  SpacePtr m_rtree;
  btree::BaseBTree m_index;
  uint8_t m_head[64] = {};
  // The only lock of the table; the B-tree and spaces take none of their own.
  mutable platform::RwLock m_lock;
};

// The three-dimensional box table (type 1, dimension 3, six doubles).
class TVR_API SpatialBox : public SpatialBase {
 public:
  explicit SpatialBox(const SpacePtr& ds, bool relative_index = false) : SpatialBase(ds, 1, 3, 64, relative_index) {}
  explicit SpatialBox(const DataSpace& ds, bool relative_index = false) : SpatialBase(ds, 1, 3, 64, relative_index) {}
};

}  // namespace tvr::store
