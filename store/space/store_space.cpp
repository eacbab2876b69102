/*
 * Adapts a Store to the catalog interface that addresses spaces by raw 16-byte ids. Each opened
 * space is wrapped together with a shared pointer to its catalog, whose Store in turn keeps the
 * Media referenced.
 */
#include "tvr/store/store_space.h"

#include <cstring>

namespace tvr::store {

namespace {
uuid toUuid(const uint8_t id[16]) {
  uuid u;
  std::memcpy(u.bytes, id, 16);
  return u;
}
}  // namespace

SpaceCatalog* DataSpaceAccess::Catalog() const { return m_catalog.get(); }

SpacePtr StoreCatalog::Open(const uint8_t id[16]) {
  DataSpace ds = m_store.Open(toUuid(id));
  if (ds.IsNull()) return nullptr;
  // shared_from_this requires that a shared_ptr already owns the catalog.
  return std::make_shared<DataSpaceAccess>(ds, shared_from_this());
}

SpacePtr StoreCatalog::OpenOrCreate(const uint8_t id[16]) {
  DataSpace ds = m_store.OpenOrCreate(toUuid(id), 0);
  if (ds.IsNull()) return nullptr;
  return std::make_shared<DataSpaceAccess>(ds, shared_from_this());
}

void StoreCatalog::NewId(uint8_t out[16]) {
  uuid u;
  u.gen();
  std::memcpy(out, u.bytes, 16);
}

DataSpaceDescriptor* StoreCatalog::OpenBtree(uint16_t key_width, uint16_t row_width, const uint8_t id[16]) {
  return m_store.OpenBtree(key_width, row_width, toUuid(id));
}

SpacePtr StoreCatalog::Wrap(const DataSpace& ds) {
  if (ds.IsNull()) return nullptr;
  // Each call builds a separate catalog, with its own reference to the Media behind ds.
  auto cat = std::make_shared<StoreCatalog>(Store(ds.GetMedia()));
  return std::make_shared<DataSpaceAccess>(ds, cat);
}

}  // namespace tvr::store
