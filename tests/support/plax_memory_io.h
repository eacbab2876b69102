// In-memory Reader and Writer for the plax tests, and helpers that write a
// chunk into bytes and read chunks back from bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tvr/io.h"
#include "tvr/plax/stream.h"
#include "tvr/sharable.h"

namespace tvr::testing {

using Bytes = std::vector<uint8_t>;

// A reader over bytes with the semantics of a block read: a read of more than
// is left consumes the rest and fails. `deleted`, when given, is set when the
// reader goes.
class MemoryReader : public Reader {
 public:
  explicit MemoryReader(Bytes bytes, bool* deleted = nullptr) : m_bytes(std::move(bytes)), m_deleted(deleted) {}
  ~MemoryReader() override {
    if (m_deleted) *m_deleted = true;
  }
  char* GetLine(char*, int64_t) override { return nullptr; }
  uint64_t Read(uint8_t* buffer, uint64_t size) override {
    uint64_t left = m_bytes.size() - m_pos;
    uint64_t n = size < left ? size : left;
    if (n > 0) std::memcpy(buffer, m_bytes.data() + m_pos, n);
    m_pos += n;
    if (n < size) m_eof = true;
    return n == size ? 1 : 0;
  }
  bool Eof() override { return m_eof; }
  size_t pos() const { return m_pos; }

 private:
  Bytes m_bytes;
  size_t m_pos = 0;
  bool m_eof = false;
  bool* m_deleted;
};

// A writer into bytes that refuses writes past `capacity`.
class MemoryWriter : public Writer {
 public:
  explicit MemoryWriter(size_t capacity = SIZE_MAX) : m_capacity(capacity) {}
  uint64_t Write(const uint8_t* buffer, uint64_t size) override {
    ++writes;
    if (bytes.size() + size > m_capacity) return 0;
    bytes.insert(bytes.end(), buffer, buffer + size);
    return 1;
  }
  int Flush() override { return 0; }
  Bytes bytes;
  int writes = 0;

 private:
  size_t m_capacity;
};

// Runs f(OutputStream&) over a memory writer; the bytes written.
template <class F>
Bytes WrittenBytes(F&& f) {
  SR<MemoryWriter> w(new MemoryWriter);  // a new stream starts at 0
  {
    plax::OutputStream out(w.get());
    f(out);
  }
  Bytes b = w->bytes;
  return b;
}

}  // namespace tvr::testing
