// store::Handle: one counted pointer to the descriptor of an open data space.
// DataSpace, btree::BaseBTree and trie::Trie are handles. Copying adds a
// reference, moving takes it over, assignment adds the new reference before
// releasing the old one, destruction releases.
#pragma once

#include <cstdint>

#include "tvr/export.h"
#include "tvr/uuid.h"

namespace tvr::store {

class DataSpaceDescriptor;
class Media;
class Store;
// The 64-byte inode of a data space (its layout is the store's own).
struct Inode;

// The kind of a data space, the inode's type byte.
enum : uint8_t { INODE_FILE = 0, INODE_BTREE = 1 };

class TVR_API Handle {
 public:
  Handle() = default;
  // Adds a reference to d (null gives an empty handle).
  explicit Handle(DataSpaceDescriptor* d);
  Handle(const Handle& other);
  Handle(Handle&& other) noexcept;
  Handle& operator=(const Handle& other);
  Handle& operator=(Handle&& other) noexcept;
  ~Handle();

  bool IsNull() const { return m_dsd == nullptr; }
  void Close();
  uint64_t Size() const;
  uint64_t AllocationSize() const;
  uint64_t ChunkSize() const;
  uint8_t Log2ChunkSize() const;
  // The data space's uuid (zero for the root directory and empty handles).
  uuid GetId() const;
  // The same bytes; false when empty.
  bool GetIdBytes(uint8_t out[16]) const;
  uint32_t GetInode() const;
  Media* GetMedia() const;
  // A store handle on the descriptor's Media (adds a reference); empty for
  // an empty handle. Include "tvr/store/store.h" to use it.
  Store GetStore() const;
  // The tag of the structure the data space holds (0 none, and for an empty
  // handle).
  uint32_t ApplicativeType() const;
  // true when the tag was 0 (it is set now) or already equal.
  bool SetApplicativeType(uint32_t tag);
  const Inode* inode() const;
  // Gives the inode chunk a private copy first; null when not writable now.
  Inode* inode_rw() const;

  DataSpaceDescriptor* descriptor() const { return m_dsd; }
  // Adopts a reference the caller owns (releasing the one held).
  void _adopt(DataSpaceDescriptor* d);
  // Takes a new reference on d, then releases the one held.
  void _rebind(DataSpaceDescriptor* d);

 protected:
  DataSpaceDescriptor* m_dsd = nullptr;
};

}  // namespace tvr::store
