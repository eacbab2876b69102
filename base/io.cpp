/*
 * Wraps C streams in Reader and Writer objects that the open functions allocate and the caller
 * deletes. A stream opened here from a path is closed by the destructor; one passed in stays open
 * and belongs to the caller. Read and Write treat the buffer as one item and return 1 or 0, while
 * ReadSome returns a byte count.
 */
#include "tvr/io.h"

#include <climits>

namespace tvr {

// Built on Read for classes without their own version: one call per byte, stopping at the first
// that fails.
uint64_t Reader::ReadSome(uint8_t* buffer, uint64_t size) {
  uint64_t n = 0;
  while (n < size && Read(buffer + n, 1) == 1) ++n;
  return n;
}

FileReader::~FileReader() {
  if (m_owns && m_stream) std::fclose(m_stream);
}

char* FileReader::GetLine(char* buffer, int64_t size) {
  if (!m_stream || !buffer || size < 1) return nullptr;
  // fgets takes an int, so larger sizes are clamped rather than truncated by the cast.
  int n = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  return std::fgets(buffer, n, m_stream);
}

uint64_t FileReader::Read(uint8_t* buffer, uint64_t size) {
  if (!m_stream) return 0;
  // A short read returns 0 even though the bytes it did get are consumed.
  return std::fread(buffer, size, 1, m_stream);
}

bool FileReader::Eof() { return !m_stream || std::feof(m_stream) != 0; }

uint64_t FileReader::ReadSome(uint8_t* buffer, uint64_t size) {
  if (!m_stream || !buffer) return 0;
  return std::fread(buffer, 1, size, m_stream);
}

bool FileReader::Failed() { return m_stream && std::ferror(m_stream) != 0; }

FileWriter::~FileWriter() {
  if (m_owns && m_stream) std::fclose(m_stream);
}

uint64_t FileWriter::Write(const uint8_t* buffer, uint64_t size) {
  if (!m_stream) return 0;
  return std::fwrite(buffer, size, 1, m_stream);
}

int FileWriter::Flush() { return m_stream ? std::fflush(m_stream) : -1; }

Reader* open(FILE* stream) { return stream ? new FileReader(stream, false) : nullptr; }

Reader* open(const char* path) {
  if (!path) return nullptr;
  FILE* f = std::fopen(path, "rb");
  return f ? new FileReader(f, true) : nullptr;
}

Writer* open_writer(FILE* stream) { return stream ? new FileWriter(stream, false) : nullptr; }

Writer* open_writer(const char* path, bool truncate) {
  if (!path) return nullptr;
  FILE* f = std::fopen(path, truncate ? "wb" : "ab");
  return f ? new FileWriter(f, true) : nullptr;
}

Writer* gzopen_writer(const char*, bool) { return nullptr; }

}  // namespace tvr
