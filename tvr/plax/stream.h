// Plax streams: the four primitives of the chunked triple format and of the
// service records, byte after byte over a Reader or a Writer (no header, no
// alignment, no checksum).
//
//   varint     see tvr/plax/varint.h
//   tag        one raw byte
//   Blob       varint type, varint length, the bytes (an empty Blob is 00 00)
//   Blob list  varint count, then that many Blobs
//
// Both streams keep a sticky failure flag. Once set (a short read or write,
// an undefined varint prefix, a value or length out of range), nothing more
// is read or written: values read as 0, Blobs and lists as empty. Every
// operation returns its stream so that calls chain; test Failed() after.
#pragma once

#include <cstdint>
#include <vector>

#include "tvr/blob.h"
#include "tvr/export.h"
#include "tvr/io.h"
#include "tvr/plax/varint.h"

namespace tvr::plax {

// Longest Blob either stream accepts; a longer length is corruption.
constexpr uint32_t MAX_BLOB_SIZE = 2u * 1024 * 1024;

class TVR_API InputStream {
 public:
  // Holds one counted reference to the reader (may be null: every read fails).
  explicit InputStream(Reader* reader);
  ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  InputStream& ReadVarint(uint32_t& value);
  InputStream& ReadVarint64(uint64_t& value);
  // One raw byte (0 when nothing is left).
  InputStream& ReadTag(uint8_t& tag);
  // Reads one byte; on a mismatch prints "** expected tag %x != seen %x\n"
  // (and "** eof\n" at the end of input) to stderr and returns false.
  bool ExpectTag(uint8_t tag);
  // The Blob gets a new owned buffer of the length read.
  InputStream& ReadBlob(Blob& blob);
  // Resizes the list to the count read; on failure the list is left empty.
  InputStream& ReadBlobList(std::vector<Blob>& list);
  InputStream& operator>>(std::vector<Blob>& list) { return ReadBlobList(list); }

  bool Failed() const { return m_failed; }
  // The reader is at the end of its input.
  bool Eof() const;
  Reader* reader() const { return m_reader; }

 private:
  bool _Read(uint8_t* buffer, uint32_t n);
  void _Fail() { m_failed = true; }

  Reader* m_reader;
  bool m_failed = false;
};

class TVR_API OutputStream {
 public:
  // Holds one counted reference to the writer (may be null: every write fails).
  explicit OutputStream(Writer* writer);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Values above MAX_VARINT (and negative ints) are refused: nothing is
  // written, the stream fails and says so on stderr.
  OutputStream& WriteVarint(uint64_t value);
  OutputStream& WriteVarint(int value);
  OutputStream& WriteVarint(unsigned value) { return WriteVarint(static_cast<uint64_t>(value)); }
  OutputStream& WriteTag(uint8_t tag);
  // A Blob longer than MAX_BLOB_SIZE is refused like an unencodable value.
  OutputStream& WriteBlob(const Blob& blob);
  OutputStream& WriteBlobList(const std::vector<Blob>& list);
  OutputStream& operator<<(const std::vector<Blob>& list) { return WriteBlobList(list); }

  bool Failed() const { return m_failed; }
  Writer* writer() const { return m_writer; }

 private:
  bool _Write(const uint8_t* buffer, uint32_t n);

  Writer* m_writer;
  bool m_failed = false;
};

}  // namespace tvr::plax
