// btree::BaseBTree: fixed-width rows in key order (memcmp order over the first
// key_width bytes, keys unique) inside an INODE_BTREE data space. Every node is
// one store chunk; the tree header is the inode's first 32 bytes.
//
// No locks: the owner of a tree serialises a writer against every other user;
// readers alone may share a tree between threads. Writes need the store to be
// writable: inside a write Transaction or none (in a read Transaction every
// write answers 0). Writes go to private chunk copies, so node pointers are
// never kept across an operation; cursors on a tree are invalid after any
// write to it.
//
// Ownership: a BaseBTree is a Handle holding one reference to its data space
// descriptor (copies share it). Rows are copied in and out; Cursor::Data
// points into a node page and is valid until the next write or commit.
//
// Results: the int32_t calls answer S_OK or E_FAIL (tvr/result.h); the int
// calls 1/0 (or 2) as each says; a handle without descriptor answers 0,
// false or E_FAIL.
#pragma once

#include <cstdint>

#include "tvr/export.h"
#include "tvr/store/handle.h"

namespace tvr::btree {

class Cursor;

// Stored header: inode bytes 0..31.
struct TVR_API BTreeHeader {
  uint64_t size;        // count * row_width
  uint64_t allocation;  // node chunks * chunk size
  uint32_t root;        // media handle of the root node, 0 = none yet
  uint32_t count;       // rows
  uint16_t key_width;
  uint16_t row_width;
  uint16_t nway;        // row capacity of a node, 0 = unusable
  uint8_t flags;        // bit 0: valid (nway != 0 and root != 0)
  uint8_t reserved;
};
static_assert(sizeof(BTreeHeader) == 32, "B-tree header is 32 stored bytes");

enum : uint8_t { BTREE_VALID = 1 };
enum : uint32_t { NODE_HEADER = 16 };

struct TVR_API Key {
  const void* data;
  uint16_t width;
};

// Row capacity of a node for this row width and chunk size (0 = unusable).
TVR_API uint16_t NodeCapacity(uint32_t chunk_size, uint16_t row_width);

// Process-wide trace level; -1 reads it. No operation consults it.
TVR_API int trace(int level);

class TVR_API BaseBTree : public store::Handle {
 public:
  BaseBTree() = default;

  // Takes a new reference on d (the held one is released afterwards) and
  // prepares the header for these widths.
  void _bind(store::DataSpaceDescriptor* d, uint16_t key_width, uint16_t row_width);
  // The same, adopting the caller's reference.
  void _steal(store::DataSpaceDescriptor* d, uint16_t key_width, uint16_t row_width);

  // Makes an empty root when the tree has none: S_OK when the tree is valid
  // afterwards, else E_FAIL (no room, unusable widths, no handle).
  int32_t Create();
  // The widths give a usable node (nway != 0).
  bool IsInit() const;
  // S_OK when the tree has a root, else E_FAIL.
  int32_t IsValid() const;
  uint32_t Count() const;
  uint16_t KeyWidth() const;
  uint16_t RowWidth() const;
  uint16_t Nway() const;
  uint32_t Root() const;

  // 1 inserted; 0 key present, null row or tree unusable.
  int _Insert(const void* row);
  // 1 updated in a leaf, 2 in an inner node, 0 absent.
  int _Update(const void* row);
  // 1 written (new or replaced); 0 null row or tree unusable.
  int _Replace(const void* row);
  // 1 removed, 0 absent.
  int _Delete(const void* key);
  bool _Exists(const void* key) const;
  // buffer holds the key on entry; receives the whole row when found.
  bool _Locate(void* buffer) const;
  // A new cursor placed with Seek(key): 0 exact, 1 next greater row, 2 tree
  // not valid or null key.
  int _Locate(const void* key, Cursor& cursor) const;
  Cursor Iterator() const;

  // 1 when the whole tree passes the structure check, 0 otherwise.
  int Check();
  // Frees every node; the widths stay, so a later insert starts a new tree.
  void RemoveAll();
  // RemoveAll, then releases the handle: S_OK.
  int32_t Drop();

 private:
  void _prepare(uint16_t key_width, uint16_t row_width);
  int _write(const void* row, int mode);
};

}  // namespace tvr::btree
