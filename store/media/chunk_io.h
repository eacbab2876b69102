// How descriptors, B-trees and cursors reach chunks and inodes. The store's
// own implementation sits on the Media (chunk table, dirty log, inode table);
// tests may supply an in-memory one so the tree algorithms run without files.
#pragma once

#include <cstdint>

#include "store/space/inode.h"

namespace tvr::store {

class DataSpaceDescriptor;
class Media;

class ChunkIo {
 public:
  virtual ~ChunkIo() = default;
  virtual uint8_t Log2Chunk() const = 0;
  // Number of chunks addressed; every valid chunk number is below it.
  virtual uint32_t MaxChunk() const = 0;
  // Current bytes of a chunk (no copy); null for chunk 0 or beyond MaxChunk.
  virtual const uint8_t* Read(uint32_t chunk) = 0;
  // Private writable copy (zero-filled when asked); null when writing is not
  // allowed now (inside a read transaction) or the chunk is invalid. Earlier
  // Read pointers into the chunk are stale afterwards.
  virtual uint8_t* Write(uint32_t chunk, bool zero) = 0;
  // One newly allocated chunk (reads as zeros); 0 when the store is full.
  virtual uint32_t Alloc() = 0;
  // Whether `count` more chunks can be had now (the store may grow for
  // them). Writers ask before an operation that allocates, so a full store
  // fails the operation instead of stopping half-way through it.
  virtual bool Room(uint32_t count) {
    (void)count;
    return true;
  }
  // Zero-fills and frees a chunk; 0 on success.
  virtual int32_t Free(uint32_t chunk) = 0;
  // The inode record, for reading or writing; null when unreachable.
  virtual const Inode* InodeR(uint32_t number) = 0;
  virtual Inode* InodeW(uint32_t number) = 0;
  // The chunk that holds inode `number` in the inode table; 0 when absent.
  // Inodes outside the table (the root directory) are reached by InodeR/W.
  virtual uint32_t InodeChunk(uint32_t number) = 0;
  // Bumped whenever chunk handles cached by descriptors become invalid.
  virtual uint32_t Generation() const { return 0; }
  // The last reference to a descriptor on this source went.
  virtual void Detach(DataSpaceDescriptor*) {}
  // The store behind this source, whose WriteScope an operation of several
  // writes takes; null for sources without read transactions.
  virtual Media* WriteMedia() { return nullptr; }

  // Set by the store's own source, whose Read is the Media's chunk table and
  // whose Generation is the Media's: descriptors then read both without a
  // virtual call on every access.
  Media* m_table = nullptr;
};

}  // namespace tvr::store
