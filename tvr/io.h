// Reader and Writer: counted byte sources and sinks over a standard I/O
// stream, so that a file, stdin/stdout or another stream can stand behind
// the same code.
//
// The factories return objects with a count of 0 (null on failure, nothing
// else: callers print their own message). Hold them in an SR<> or call
// AddRef once; the last Release deletes the object and closes the file when
// the object opened it itself. An adopted stream is left open.
//
// Not copyable (a copy would carry the count of the original).
#pragma once

#include <cstdint>
#include <cstdio>

#include "tvr/export.h"
#include "tvr/sharable.h"

namespace tvr {

class TVR_API Reader : public Shared<Reader> {
 public:
  // One line with its line end, at most size - 1 characters, NUL-terminated;
  // the buffer, or null at the end of input or on error.
  virtual char* GetLine(char* buffer, int64_t size) = 0;
  // Exactly `size` bytes as one item: 1 when all were read, else 0 (what
  // could be read is consumed).
  virtual uint64_t Read(uint8_t* buffer, uint64_t size) = 0;
  virtual bool Eof() = 0;
  // Up to `size` bytes, as many as are available (fewer only at the end of
  // the input or on an error); 0 at the end. The default reads byte by byte
  // through Read.
  virtual uint64_t ReadSome(uint8_t* buffer, uint64_t size);
  // True once a read error (or, for compressed input, a damaged or
  // truncated stream) was met: the end of the input is then not the end of
  // the data.
  virtual bool Failed() { return false; }
  virtual ~Reader() = default;
};

class TVR_API Writer : public Shared<Writer> {
 public:
  // `size` bytes as one item: 1 when written, else 0.
  virtual uint64_t Write(const uint8_t* buffer, uint64_t size) = 0;
  virtual int Flush() = 0;  // 0 on success
  virtual ~Writer() = default;
};

class TVR_API FileReader : public Reader {
 public:
  FileReader(FILE* stream, bool owns) : m_stream(stream), m_owns(owns) {}
  ~FileReader() override;
  char* GetLine(char* buffer, int64_t size) override;
  uint64_t Read(uint8_t* buffer, uint64_t size) override;
  bool Eof() override;
  uint64_t ReadSome(uint8_t* buffer, uint64_t size) override;
  bool Failed() override;

 private:
  FILE* m_stream;
  bool m_owns;
};

class TVR_API FileWriter : public Writer {
 public:
  FileWriter(FILE* stream, bool owns) : m_stream(stream), m_owns(owns) {}
  ~FileWriter() override;
  uint64_t Write(const uint8_t* buffer, uint64_t size) override;
  int Flush() override;

 private:
  FILE* m_stream;
  bool m_owns;
};

TVR_API Reader* open(FILE* stream);              // adopts; null for null
TVR_API Reader* open(const char* path);          // "rb"; null when it cannot be opened
TVR_API Writer* open_writer(FILE* stream);       // adopts; null for null
// "wb" (created or emptied) when truncate, else "ab" (created or appended).
TVR_API Writer* open_writer(const char* path, bool truncate);
// gzip (or zlib) input, inflated on a task of its own; concatenated members
// read as one stream. Null when the file cannot be opened. A damaged or
// truncated stream ends early with Failed() true.
TVR_API Reader* gzopen(const char* path);
// Compressed output is not supported: always null.
TVR_API Writer* gzopen_writer(const char* path, bool truncate);

}  // namespace tvr
