// store::Store: the counted handle to an open store (one Media reference);
// the last release closes the store, discarding uncommitted changes.
// store::Transaction: a scoped lock on a store, shared for readers and
// exclusive for writers, with an optional commit when a write transaction
// ends. Transactions are not recursive: a thread holding one must not open
// another on the same store.
#pragma once

#include <cstdint>

#include "tvr/export.h"
#include "tvr/result.h"
#include "tvr/store/data_space.h"
#include "tvr/store/media.h"
#include "tvr/uuid.h"

namespace tvr::store {

struct TVR_API Statistics {
  uint64_t chunk_size = 0;
  uint64_t allocated = 0;  // allocated_chunks x chunk size
  uint64_t capacity = 0;   // max_chunk x chunk size
  uint32_t inode_slots = 0;
  uint32_t other_references = 0;
};

class TVR_API Store {
 public:
  Store() = default;
  Store(const Store& other);
  Store& operator=(const Store& other);
  // Adds a reference to m.
  explicit Store(Media* m);
  Store(const char* path, uint64_t size, uint8_t log2_chunk, uint64_t max_size);
  ~Store();

  bool IsNull() const { return m_media == nullptr; }
  Media* media() const { return m_media; }

  int32_t Configure(const char* word);
  int32_t Init(const char* path, uint64_t size, uint8_t log2_chunk, uint64_t max_size);

  DataSpace Open(const uuid& id);
  DataSpace OpenOrCreate(const uuid& id, uint64_t size);
  int32_t OpenWithInode(DataSpace& ds, uint64_t size, const uuid& id, uint32_t& inode);
  // A new B-tree data space under a new uuid, with one reference for the
  // caller to adopt (BaseBTree::_steal).
  DataSpaceDescriptor* NewBtree(uint16_t key_width, uint16_t row_width);
  DataSpaceDescriptor* OpenBtree(uint16_t key_width, uint16_t row_width, const uuid& id);

  CommitInfo Commit(uint64_t threshold);
  int32_t Rollback();
  void Wait();
  uint64_t LogSize() const;
  void GetStatistics(Statistics& out) const;
  const char* GetStoreFileName() const;
  // 1 when other references remain, 0 when the store was closed.
  int32_t Close();
  int32_t DropStore();
  int32_t Pack() { return E_NOTIMPL; }

  // Adopts a reference the caller owns.
  void _adopt(Media* m) { Bind(m, true); }

 protected:
  void Bind(Media* m, bool adopt = false);
  Media* m_media = nullptr;
};

class TVR_API TestStore : public Store {
 public:
  using Store::Store;
  TestStore() = default;
  // Commits with failure injection, then lets go of the store as a crashed
  // process would.
  CommitInfo CommitFailure();
};

struct ReadMode_t {};
struct WriteMode_t {};
inline constexpr ReadMode_t ReadMode{};
inline constexpr WriteMode_t WriteMode{};

class TVR_API Transaction {
 public:
  Transaction(Store& store, ReadMode_t, bool autocommit = false);
  Transaction(Store& store, WriteMode_t, bool autocommit = false);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool Commit();
  bool Rollback();

 private:
  Media* m_media = nullptr;
  uint8_t m_write = 0;
  uint8_t m_autocommit = 0;
  uint8_t m_done = 0;
};

}  // namespace tvr::store
