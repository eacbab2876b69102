// store::DataSpace: a growable byte range inside a store, addressed by
// offset. GetR reads the chunk's current bytes in place; GetW gives the chunk
// a private copy on its first write since the last commit, after which
// earlier GetR pointers into that chunk are stale. Never keep a pointer across
// an operation that may write or commit.
//
// Thread safety: a DataSpace may be copied and released from any thread; the
// owner of the structure stored in it serialises writers.
#pragma once

#include <cstdint>

#include "tvr/blob.h"
#include "tvr/export.h"
#include "tvr/result.h"
#include "tvr/store/handle.h"

namespace tvr::store {

class TVR_API DataSpace : public Handle {
 public:
  DataSpace() = default;
  explicit DataSpace(DataSpaceDescriptor* d) : Handle(d) {}

  // Address of the byte at offset; null at or beyond the size.
  const uint8_t* GetR(uint64_t offset) const;
  // Writable address; null beyond the size and inside read transactions.
  uint8_t* GetW(uint64_t offset) const;
  // GetW for a chunk whose bytes do not matter yet (one just added to the
  // space): the whole chunk reads as zeros afterwards. Its first write since
  // the last commit then costs no read of the old bytes, which for a chunk
  // never written is a page of the store file made resident for nothing.
  uint8_t* GetFreshW(uint64_t offset) const;
  // out.size bytes from offset into out's buffer; E_INVALIDARG when empty or
  // past the size.
  int32_t CopyTo(uint64_t offset, Blob& out) const;
  int32_t CopyFrom(uint64_t offset, const Blob& in);
  // from + the number of equal leading bytes of b[from..to) and the bytes at
  // offset + from; 0 when empty or out of range.
  uint32_t CompareSlice(uint64_t offset, const Blob& b, uint32_t from, uint32_t to) const;
  // Reserves length bytes at the end (aligned to 2^log2_align); the offset,
  // or 0xFFFFFFFFFFFFFFFF when the space cannot grow.
  uint64_t Append(uint32_t length, uint32_t grow_chunks, uint32_t log2_align);
  // Grows the allocation to at least bytes; E_FAIL when it does not grow.
  int32_t Expand(uint64_t bytes);
  // E_FAIL beyond the allocation.
  int32_t SetSize(uint64_t bytes);
  // Removes the data space with all its chunks and empties the handle.
  int32_t Drop();
  int32_t Pack(uint64_t) { return E_NOTIMPL; }
};

}  // namespace tvr::store
