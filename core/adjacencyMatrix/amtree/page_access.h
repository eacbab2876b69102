// Page pointers for one AM-tree operation.
//
// A descent keeps the base pointer of the chunks it read last and reaches
// further pages of the same chunk by offset arithmetic. A chunk taken for
// writing replaces its read pointer (the chunk may have moved to a private
// copy), so an update fetches every page it changes through W and holds no
// pointer returned by R across a W. Nothing is kept between operations.
//
// Offsets come from the stored pages: a page that does not lie wholly inside
// one chunk of the data space reads as zeros (writes go to a scratch page)
// and marks the access bad, so damaged stores cannot make a walk read or
// write out of bounds.
#pragma once

#include <cstdint>

#include "core/adjacencyMatrix/amtree/geometry.h"
#include "tvr/store/data_space.h"

namespace tvr::amtree {

class PageAccess {
 public:
  static constexpr uint32_t MAX_PAGE = 1024;

  PageAccess(const store::DataSpace& ds, const ChunkGeometry& g) : m_ds(ds), m_geo(g) { Reset(); }
  PageAccess(const PageAccess&) = delete;
  PageAccess& operator=(const PageAccess&) = delete;

  // Forgets every chunk pointer (after the data space grew). The size is
  // read when first needed: a probe served from memory reads no page.
  void Reset() {
    m_sized = false;
    m_used = 0;
    ++m_epoch;
  }
  // Changes whenever a pointer R gave may have gone stale (a Reset, a chunk
  // taken for writing): a reader that keeps pointers checks it.
  uint64_t epoch() const { return m_epoch; }

  // The page of `bytes` bytes at `page` (a page offset, never inside the
  // head), for reading.
  const uint8_t* R(uint64_t page, uint32_t bytes) {
    if (!Valid(page, bytes)) return Bad();
    const uint64_t chunk = page >> m_geo.log2_chunk;
    Slot& s = Take(chunk);
    if (s.base == nullptr || s.chunk != chunk) {
      s.base = const_cast<uint8_t*>(m_ds.GetR(chunk << m_geo.log2_chunk));
      s.chunk = chunk;
      s.writable = false;
      if (s.base == nullptr) return Bad();
    }
    return s.base + (page & (m_geo.chunk_size - 1));
  }

  // The same for writing; a scratch page (and bad()) when the page cannot be
  // written.
  uint8_t* W(uint64_t page, uint32_t bytes) {
    if (!Valid(page, bytes)) return Scratch();
    return Writable(page);
  }

  // The head (offsets below 72 of chunk 0).
  const uint8_t* HeadR() { return size() >= FIRST_LEAF ? R0(false) : Bad(); }
  uint8_t* HeadW() { return size() >= FIRST_LEAF ? R0(true) : Scratch(); }

  bool bad() const { return m_bad; }
  void MarkBad() { m_bad = true; }
  uint64_t size() const {
    if (!m_sized) {
      m_size = m_ds.Size();
      m_sized = true;
    }
    return m_size;
  }

 private:
  static constexpr uint32_t SLOTS = 64;
  struct Slot {
    uint64_t chunk;
    uint8_t* base;
    bool writable;
  };

  bool Valid(uint64_t page, uint32_t bytes) const {
    const uint64_t n = size();
    return page >= FIRST_LEAF && bytes <= MAX_PAGE && page < n && n - page >= bytes &&
           (page & (m_geo.chunk_size - 1)) + bytes <= m_geo.chunk_size;
  }
  uint8_t* Writable(uint64_t offset) {
    const uint64_t chunk = offset >> m_geo.log2_chunk;
    Slot& s = Take(chunk);
    if (s.base == nullptr || s.chunk != chunk || !s.writable) {
      ++m_epoch;
      s.base = m_ds.GetW(chunk << m_geo.log2_chunk);
      s.chunk = chunk;
      s.writable = s.base != nullptr;
      if (s.base == nullptr) return Scratch();
    }
    return s.base + (offset & (m_geo.chunk_size - 1));
  }
  uint8_t* R0(bool write) {
    if (write) return Writable(0);
    return const_cast<uint8_t*>(R0Read());
  }
  const uint8_t* R0Read() {
    Slot& s = Take(0);
    if (s.base == nullptr || s.chunk != 0) {
      s.base = const_cast<uint8_t*>(m_ds.GetR(0));
      s.chunk = 0;
      s.writable = false;
      if (s.base == nullptr) return Bad();
    }
    return s.base;
  }
  const uint8_t* Bad();
  uint8_t* Scratch();
  // The slot of a chunk; a slot not used since the last Reset is empty (the
  // mask spares clearing every slot for each operation).
  Slot& Take(uint64_t chunk) {
    const uint32_t i = static_cast<uint32_t>(chunk & (SLOTS - 1));
    Slot& s = m_slots[i];
    if (!(m_used >> i & 1)) {
      s = Slot{};
      m_used |= uint64_t{1} << i;
    }
    return s;
  }

  const store::DataSpace& m_ds;
  const ChunkGeometry& m_geo;
  mutable uint64_t m_size = 0;
  mutable bool m_sized = false;
  uint64_t m_used = 0;  // bit i: slot i holds what it says
  uint64_t m_epoch = 0;
  Slot m_slots[SLOTS];
  bool m_bad = false;
};

}  // namespace tvr::amtree
