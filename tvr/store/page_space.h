// SpaceAccess: the byte space a term dictionary or trie lives in, addressed
// by offset. The dictionary structures reach their data spaces only through
// it, so they run on a store's data spaces and on plain memory alike.
//
// Copy-on-write: after GetW on a chunk, pointers that GetR gave into it
// earlier are stale. Callers never keep a pointer across a write or commit.
//
// SpaceCatalog names spaces by 16-byte ids (the dictionary opens its trie and
// blob spaces by the ids kept in its master).
//
// Thread safety: none of its own; the owning structure's lock serialises
// writers against readers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tvr/blob.h"
#include "tvr/export.h"

namespace tvr::store {

class SpaceCatalog;
class DataSpaceDescriptor;
class Media;

class TVR_API SpaceAccess {
 public:
  virtual ~SpaceAccess() = default;
  virtual uint64_t Size() const = 0;
  virtual uint64_t AllocationSize() const = 0;
  virtual uint64_t ChunkSize() const = 0;
  virtual uint32_t GetInode() const = 0;
  virtual void GetId(uint8_t out[16]) const = 0;
  // Address of the byte at offset (contiguous to the end of its chunk); null
  // beyond the size.
  virtual const uint8_t* GetR(uint64_t offset) = 0;
  // Writable address; null beyond the size or when writing is not allowed.
  virtual uint8_t* GetW(uint64_t offset) = 0;
  // Reserves length bytes at the end, the offset aligned to 2^log2_align;
  // 0xFFFFFFFFFFFFFFFF when the space cannot grow.
  virtual uint64_t Append(uint32_t length, uint32_t grow_chunks, uint32_t log2_align) = 0;
  // true when the tag was 0 (it is set now) or already equal.
  virtual bool SetApplicativeType(uint32_t tag) = 0;
  virtual uint32_t ApplicativeType() const = 0;
  virtual int32_t Drop() = 0;
  // E_FAIL beyond the allocation.
  virtual int32_t SetSize(uint64_t bytes) = 0;
  // The catalog that holds this space (null for a lone space).
  virtual SpaceCatalog* Catalog() const = 0;
  // The store of this space, for the WriteScope of an operation that writes
  // several pages (WriteScope, tvr/store/store.h); null for memory spaces.
  virtual Media* GetMedia() const { return nullptr; }

  // Copies out.size bytes from offset; E_INVALIDARG when they pass the size.
  int32_t CopyTo(uint64_t offset, Blob& out);
  int32_t CopyFrom(uint64_t offset, const Blob& in);
  // from plus the number of equal leading bytes of b[from..to) and the
  // space's bytes at offset + from; 0 when the range passes either end.
  uint32_t CompareSlice(uint64_t offset, const Blob& b, uint32_t from, uint32_t to);
};

using SpacePtr = std::shared_ptr<SpaceAccess>;

class TVR_API SpaceCatalog {
 public:
  virtual ~SpaceCatalog() = default;
  // The space of that id, or null when absent.
  virtual SpacePtr Open(const uint8_t id[16]) = 0;
  virtual SpacePtr OpenOrCreate(const uint8_t id[16]) = 0;
  // A fresh id for a new space.
  virtual void NewId(uint8_t out[16]) = 0;
  // Opens or creates the B-tree of that id for these widths: a descriptor
  // with one reference for the caller, or null.
  virtual DataSpaceDescriptor* OpenBtree(uint16_t key_width, uint16_t row_width, const uint8_t id[16]) = 0;
};

// Spaces in process memory, in chunks that never move.
class MemoryCatalog;

class TVR_API MemorySpace : public SpaceAccess {
 public:
  explicit MemorySpace(uint8_t log2_chunk = 16, MemoryCatalog* catalog = nullptr,
                       const uint8_t* id = nullptr, uint32_t inode = 0);
  ~MemorySpace() override;
  MemorySpace(const MemorySpace&) = delete;
  MemorySpace& operator=(const MemorySpace&) = delete;

  uint64_t Size() const override { return m_size; }
  uint64_t AllocationSize() const override { return m_chunks.size() << m_log2; }
  uint64_t ChunkSize() const override { return uint64_t{1} << m_log2; }
  uint32_t GetInode() const override { return m_inode; }
  void GetId(uint8_t out[16]) const override;
  const uint8_t* GetR(uint64_t offset) override;
  uint8_t* GetW(uint64_t offset) override;
  uint64_t Append(uint32_t length, uint32_t grow_chunks, uint32_t log2_align) override;
  bool SetApplicativeType(uint32_t tag) override;
  uint32_t ApplicativeType() const override { return m_type; }
  int32_t Drop() override;
  int32_t SetSize(uint64_t bytes) override;
  SpaceCatalog* Catalog() const override;

  // Test hook: refuse growth beyond this many bytes of allocation.
  void SetLimit(uint64_t bytes) { m_limit = bytes; }

 private:
  friend class MemoryCatalog;
  uint8_t m_log2;
  uint64_t m_size = 0;
  uint64_t m_limit = ~uint64_t{0};
  uint32_t m_type = 0;
  uint32_t m_inode;
  uint8_t m_id[16] = {};
  bool m_dropped = false;
  std::vector<uint8_t*> m_chunks;
  MemoryCatalog* m_catalog;
};

class TVR_API MemoryCatalog : public SpaceCatalog {
 public:
  explicit MemoryCatalog(uint8_t log2_chunk = 16) : m_log2(log2_chunk) {}
  SpacePtr Open(const uint8_t id[16]) override;
  SpacePtr OpenOrCreate(const uint8_t id[16]) override;
  void NewId(uint8_t out[16]) override;
  DataSpaceDescriptor* OpenBtree(uint16_t key_width, uint16_t row_width, const uint8_t id[16]) override {
    return btree_source ? btree_source(key_width, row_width, id) : nullptr;
  }
  // Where B-trees come from (none by default).
  std::function<DataSpaceDescriptor*(uint16_t, uint16_t, const uint8_t*)> btree_source;
  // A new space with a fresh id.
  std::shared_ptr<MemorySpace> Create();
  void Forget(const uint8_t id[16]);
  size_t Count() const { return m_spaces.size(); }

 private:
  uint8_t m_log2;
  uint32_t m_next = 1;
  std::map<std::string, std::shared_ptr<MemorySpace>> m_spaces;
};

}  // namespace tvr::store
