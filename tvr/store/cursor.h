// btree::Cursor: walks a B-tree's rows in key order. A handle on a shared body;
// copies move together. Not thread-safe: one thread per cursor, and no writer
// on the tree meanwhile. Invalid after any write to its tree or a commit of its
// store: place it again with Min, Max or Seek.
//
// Results: Min, Max, Next and Previous answer 1 with a current row, 0 without
// (an empty tree, or the walk's end). A cursor without body answers E_FAIL
// (tvr/result.h) from Min, Max and Seek, and 0 from Next and Previous.
//
// Gap semantics: Next returns the row just after the gap, Previous the row
// just before it. Min leaves the gap after the smallest row, Max before the
// largest, Seek before the row it stands on.
#pragma once

#include <cstdint>

#include "tvr/export.h"

namespace tvr::store {
class DataSpaceDescriptor;
}

namespace tvr::btree {

enum : uint32_t { MAX_CURSOR_PATH = 32 };

struct CursorBody;

class TVR_API Cursor {
 public:
  Cursor() = default;
  explicit Cursor(store::DataSpaceDescriptor* d);
  Cursor(const Cursor& other);
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(const Cursor& other);
  Cursor& operator=(Cursor&& other) noexcept;
  ~Cursor();

  int Min();
  int Max();
  // First row whose key is not below `key` (over the tree's key width):
  // 0 exact (or no row at all), 1 greater.
  long Seek(const void* key, uint16_t key_len) const;
  int Next();
  int Previous();
  // The current row inside its node page; null without current row. Valid
  // until the next write to the tree or commit: copy what must outlive it.
  const char* Data() const;
  int IsValid() const;

 private:
  CursorBody* m_body = nullptr;
};

}  // namespace tvr::btree
