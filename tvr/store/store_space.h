// The dictionary structures on a store: SpaceAccess over a store::DataSpace,
// and a SpaceCatalog that opens a store's data spaces and B-trees by uuid.
//
// A wrapped space keeps its catalog (and through it the store) alive.
#pragma once

#include <memory>

#include "tvr/export.h"
#include "tvr/store/data_space.h"
#include "tvr/store/page_space.h"
#include "tvr/store/store.h"

namespace tvr::store {

class StoreCatalog;

class TVR_API DataSpaceAccess : public SpaceAccess {
 public:
  DataSpaceAccess(const DataSpace& ds, std::shared_ptr<StoreCatalog> catalog)
      : m_ds(ds), m_catalog(std::move(catalog)) {}

  uint64_t Size() const override { return m_ds.Size(); }
  uint64_t AllocationSize() const override { return m_ds.AllocationSize(); }
  uint64_t ChunkSize() const override { return m_ds.ChunkSize(); }
  uint32_t GetInode() const override { return m_ds.GetInode(); }
  void GetId(uint8_t out[16]) const override { m_ds.GetIdBytes(out); }
  const uint8_t* GetR(uint64_t offset) override { return m_ds.GetR(offset); }
  uint8_t* GetW(uint64_t offset) override { return m_ds.GetW(offset); }
  uint64_t Append(uint32_t length, uint32_t grow_chunks, uint32_t log2_align) override {
    return m_ds.Append(length, grow_chunks, log2_align);
  }
  bool SetApplicativeType(uint32_t tag) override { return m_ds.SetApplicativeType(tag); }
  uint32_t ApplicativeType() const override { return m_ds.ApplicativeType(); }
  int32_t Drop() override { return m_ds.Drop(); }
  int32_t SetSize(uint64_t bytes) override { return m_ds.SetSize(bytes); }
  SpaceCatalog* Catalog() const override;
  Media* GetMedia() const override { return m_ds.GetMedia(); }

  const DataSpace& dataSpace() const { return m_ds; }

 private:
  DataSpace m_ds;
  std::shared_ptr<StoreCatalog> m_catalog;
};

class TVR_API StoreCatalog : public SpaceCatalog, public std::enable_shared_from_this<StoreCatalog> {
 public:
  explicit StoreCatalog(const Store& store) : m_store(store) {}

  SpacePtr Open(const uint8_t id[16]) override;
  SpacePtr OpenOrCreate(const uint8_t id[16]) override;
  void NewId(uint8_t out[16]) override;
  DataSpaceDescriptor* OpenBtree(uint16_t key_width, uint16_t row_width, const uint8_t id[16]) override;

  Store& store() { return m_store; }

  // A space on this data space, whose catalog is the data space's store;
  // null for an empty handle.
  static SpacePtr Wrap(const DataSpace& ds);

 private:
  Store m_store;
};

}  // namespace tvr::store
