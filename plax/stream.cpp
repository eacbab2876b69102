/*
 * Moves tags, varints, Blobs and lists of Blobs between memory and a Reader or Writer. The
 * transfers go through _Read and _Write, which refuse to work once the stream has failed, so calls
 * can be chained and the failure checked once at the end. A Blob travels as type, length and
 * bytes, a list as a count and its Blobs. Each stream holds a reference on its reader or writer
 * for as long as it lives.
 */
#include "tvr/plax/stream.h"

#include <cinttypes>
#include <cstdio>

namespace tvr::plax {

namespace {

void ReportBlobTooLong(uint64_t length) {
  std::fprintf(stderr, "** plax blob of %" PRIu64 " bytes is over the limit of %u bytes\n", length,
               MAX_BLOB_SIZE);
}

// A list is never reserved beyond this up front: its real length is proved
// by the Blobs actually read.
constexpr uint32_t LIST_RESERVE_LIMIT = 1024;

}  // namespace

// --- InputStream ---------------------------------------------------------

InputStream::InputStream(Reader* reader) : m_reader(reader) {
  if (m_reader != nullptr) m_reader->AddRef();
}

InputStream::~InputStream() {
  if (m_reader != nullptr) m_reader->Release();
}

bool InputStream::Eof() const { return m_reader == nullptr || m_reader->Eof(); }

// Any result but 1 fails the stream for good, and so does a missing reader. Later reads then leave
// the reader alone.
bool InputStream::_Read(uint8_t* buffer, uint32_t n) {
  if (m_failed || m_reader == nullptr || m_reader->Read(buffer, n) != 1) {
    m_failed = true;
    return false;
  }
  return true;
}

// The first byte alone gives the length, so it is read first and the rest after it. On failure
// value stays 0.
InputStream& InputStream::ReadVarint(uint32_t& value) {
  value = 0;
  uint8_t bytes[MAX_VARINT_BYTES] = {};
  if (!_Read(bytes, 1)) return *this;
  int length = VarintLength(bytes[0]);
  if (length == 0) {
    std::fprintf(stderr, "** invalid varint: first byte %x is undefined\n", bytes[0]);
    _Fail();
    return *this;
  }
  if (length > 1 && !_Read(bytes + 1, static_cast<uint32_t>(length - 1))) return *this;
  value = DecodeVarint(bytes);
  return *this;
}

// The encoding carries at most 32 bits; this only widens the result for callers that keep 64-bit
// identifiers.
InputStream& InputStream::ReadVarint64(uint64_t& value) {
  uint32_t v = 0;
  ReadVarint(v);
  value = v;
  return *this;
}

InputStream& InputStream::ReadTag(uint8_t& tag) {
  tag = 0;
  if (!_Read(&tag, 1)) tag = 0;
  return *this;
}

// A wrong tag is consumed but does not mark the stream as failed, so callers must test the result
// and not rely on Failed.
bool InputStream::ExpectTag(uint8_t tag) {
  uint8_t seen = 0;
  ReadTag(seen);
  // A failed read leaves seen at 0, which would match an expected tag of 0 without the second
  // test.
  if (seen == tag && !m_failed) return true;
  std::fprintf(stderr, "** expected tag %x != seen %x\n", tag, seen);
  if (Eof()) std::fprintf(stderr, "** eof\n");
  return false;
}

InputStream& InputStream::ReadBlob(Blob& blob) {
  uint32_t type = 0, length = 0;
  ReadVarint(type).ReadVarint(length);
  // The bytes are collected here first, so the caller's Blob never ends up with part of a value.
  Blob fresh;
  // The length is checked before Reserve, so a damaged length cannot cause a huge allocation.
  if (!m_failed && length > MAX_BLOB_SIZE) {
    ReportBlobTooLong(length);
    _Fail();
  }
  if (!m_failed) {
    fresh.Reserve(length);  // zero-filled
    fresh.type = type;
    if (length > 0 && !_Read(fresh.data, length)) fresh = Blob();
  }
  blob.Move(fresh);
  if (m_failed) blob.type = 0;
  return *this;
}

InputStream& InputStream::ReadBlobList(std::vector<Blob>& list) {
  list.clear();
  uint32_t count = 0;
  ReadVarint(count);
  if (m_failed) return *this;
  // A count of 1000000 reserves 1024 places; beyond that the list grows only as Blobs arrive.
  list.reserve(count < LIST_RESERVE_LIMIT ? count : LIST_RESERVE_LIMIT);
  for (uint32_t i = 0; i < count; ++i) {
    list.emplace_back();
    ReadBlob(list.back());
    if (m_failed) {
      // The list is all or nothing: a failure at any entry also drops the ones already read.
      list.clear();
      break;
    }
  }
  return *this;
}

// --- OutputStream --------------------------------------------------------

OutputStream::OutputStream(Writer* writer) : m_writer(writer) {
  if (m_writer != nullptr) m_writer->AddRef();
}

OutputStream::~OutputStream() {
  if (m_writer != nullptr) m_writer->Release();
}

bool OutputStream::_Write(const uint8_t* buffer, uint32_t n) {
  if (m_failed || m_writer == nullptr || m_writer->Write(buffer, n) != 1) {
    m_failed = true;
    return false;
  }
  return true;
}

OutputStream& OutputStream::WriteVarint(uint64_t value) {
  uint8_t bytes[MAX_VARINT_BYTES];
  int length = EncodeVarint(value, bytes);
  if (length == 0) {
    // Only the first failure is reported; a stream that has already failed stays quiet.
    if (!m_failed) {
      std::fprintf(stderr, "** value %" PRIu64 " cannot be written as a varint\n", value);
    }
    m_failed = true;
    return *this;
  }
  _Write(bytes, static_cast<uint32_t>(length));
  return *this;
}

// Catches negative numbers before the cast, which would turn -1 into 18446744073709551615 and put
// that in the message.
OutputStream& OutputStream::WriteVarint(int value) {
  if (value < 0) {
    if (!m_failed) std::fprintf(stderr, "** value %d cannot be written as a varint\n", value);
    m_failed = true;
    return *this;
  }
  return WriteVarint(static_cast<uint64_t>(value));
}

OutputStream& OutputStream::WriteTag(uint8_t tag) {
  _Write(&tag, 1);
  return *this;
}

OutputStream& OutputStream::WriteBlob(const Blob& blob) {
  // Checked before the type and length go out, so an oversized Blob leaves no partial record, and
  // ReadBlob accepts any length written here.
  if (blob.size > MAX_BLOB_SIZE) {
    if (!m_failed) ReportBlobTooLong(blob.size);
    m_failed = true;
    return *this;
  }
  WriteVarint(static_cast<uint64_t>(blob.type)).WriteVarint(static_cast<uint64_t>(blob.size));
  if (blob.size > 0) _Write(blob.data, blob.size);
  return *this;
}

OutputStream& OutputStream::WriteBlobList(const std::vector<Blob>& list) {
  WriteVarint(static_cast<uint64_t>(list.size()));
  for (const Blob& b : list) {
    if (m_failed) break;
    WriteBlob(b);
  }
  return *this;
}

}  // namespace tvr::plax
