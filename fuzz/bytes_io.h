// A reader over the fuzzer's bytes and a writer into memory, for the plax
// targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tvr/io.h"

namespace tvr::fuzz {

// Block-read semantics: a read of more than is left consumes the rest and
// fails.
class BytesReader : public Reader {
 public:
  BytesReader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  char* GetLine(char*, int64_t) override { return nullptr; }
  uint64_t Read(uint8_t* buffer, uint64_t size) override {
    uint64_t left = m_n - m_pos;
    uint64_t n = size < left ? size : left;
    if (n > 0) std::memcpy(buffer, m_p + m_pos, n);
    m_pos += n;
    if (n < size) m_eof = true;
    return n == size ? 1 : 0;
  }
  bool Eof() override { return m_eof; }
  size_t pos() const { return m_pos; }

 private:
  const uint8_t* m_p;
  size_t m_n;
  size_t m_pos = 0;
  bool m_eof = false;
};

class BytesWriter : public Writer {
 public:
  uint64_t Write(const uint8_t* buffer, uint64_t size) override {
    bytes.insert(bytes.end(), buffer, buffer + size);
    return 1;
  }
  int Flush() override { return 0; }
  std::vector<uint8_t> bytes;
};

}  // namespace tvr::fuzz
