// Report: the output stream of the library's messages (checkers, debugger,
// statistics, traces, tools). A Report writes to a standard I/O stream; every
// operator<< below prints one value in a fixed form. StringBuilder is a
// Report that collects the text in memory.
//
// Thread safety: a Report holds no lock. Each slot call is one call into the
// stdio stream, so concurrent reports on one stream interleave at the grain of
// single writes. A StringBuilder belongs to one thread.
//
// Usage:  Report() << "-- opened " << path << " (" << size << ")" << endl;
//
// `endl` writes "\n" and never flushes; use `flush` to show text at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "tvr/blob.h"
#include "tvr/export.h"

namespace tvr {

class Node;
class NodeImpl;
struct Triple;
struct TargetId;
struct MajorType;

class TVR_API Report {
 public:
  // Binds to stderr.
  Report() : m_stream(stderr) {}
  explicit Report(FILE* stream) : m_stream(stream) {}
  Report(const Report&) = default;
  Report& operator=(const Report& other) {
    m_stream = other.m_stream;
    return *this;
  }

  // Writes the NUL-terminated text (no newline); a null text writes nothing.
  virtual Report& Write(const char* text);
  virtual Report& Flush();
  // Formatted output straight to the stream, no length limit.
  virtual Report& Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual ~Report() = default;

  Report& flush() { return Flush(); }

  // The formatter behind the numeric forms: the result must be 1..63
  // characters long (an invariant; only short numeric formats come here).
  static Report& Format(Report& report, const char* format, ...) __attribute__((format(printf, 2, 3)));

 protected:
  FILE* m_stream;
};

// A Report into memory. Not copyable by members: copies copy the text.
class TVR_API StringBuilder : public Report {
 public:
  // The capacity must be 0 (the buffer grows on demand).
  explicit StringBuilder(uint64_t iCapacity = 0);
  StringBuilder(const StringBuilder& other);
  StringBuilder& operator=(const StringBuilder& other);
  ~StringBuilder() override;

  Report& Write(const char* text) override;
  Report& Flush() override { return *this; }
  // Appends formatted text; bounded formatting, any length.
  Report& Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  // Appends n bytes (may contain NULs).
  void Append(const char* bytes, uint64_t n);

  std::string ToString() const { return std::string(m_buffer ? m_buffer : "", m_length); }
  std::string str() const { return ToString(); }
  std::string_view view() const { return std::string_view(m_buffer ? m_buffer : "", m_length); }
  // Empties the text; the buffer stays allocated.
  void Clear() { m_length = 0; }
  uint64_t Capacity() const { return m_capacity; }
  uint64_t Length() const { return m_length; }

 private:
  char* m_buffer = nullptr;  // not NUL-terminated
  uint64_t m_capacity = 0;
  uint64_t m_length = 0;
};

// ---- print adaptors -------------------------------------------------------

// "%llx"
struct TVR_API hex {
  uint64_t value;
  explicit hex(uint64_t v) : value(v) {}
};

// "%02x"
struct TVR_API HexByte {
  uint8_t value;
  explicit HexByte(uint8_t v) : value(v) {}
};

// Bytes as escaped text when fewer than a quarter of them fall outside
// 32..127, otherwise "x" and two hex digits per byte.
struct TVR_API pretty {
  uint64_t inline_bytes = 0;  // holds the one character of pretty(char)
  const uint8_t* ptr = nullptr;
  uint32_t len = 0;

  explicit pretty(char c) : inline_bytes(static_cast<uint8_t>(c)), len(1) {}
  pretty(const void* p, uint32_t n) : ptr(static_cast<const uint8_t*>(p)), len(n) {}
  explicit pretty(const Blob& b) : ptr(b.data), len(b.data ? b.size : 0) {}
  explicit pretty(std::string_view s) : ptr(reinterpret_cast<const uint8_t*>(s.data())), len(static_cast<uint32_t>(s.size())) {}

  // Copies of a one-character pretty keep reading their own storage.
  const uint8_t* bytes() const { return ptr ? ptr : reinterpret_cast<const uint8_t*>(&inline_bytes); }
};

// A Blob printed as an RDF term: <uri>, _:blank, "raw", *, "value"^^<type>.
struct TVR_API BlobAsNode {
  const Blob* blob;
  explicit BlobAsNode(const Blob& b) : blob(&b) {}
};

// A number with a unit prefix: base 1024 (K, M, G) for the unit "iB",
// base 1000 (k, M, G) otherwise. 1536 "iB" prints 1.5KiB; 2e6 "B" prints 2MB.
struct TVR_API _HumanReadableSize {
  double value;
  const char* unit;  // may be null (no unit)
  _HumanReadableSize(double v, const char* u = nullptr) : value(v), unit(u) {}
};

// A _HumanReadableSize followed by "/s".
struct TVR_API _Throughput {
  _HumanReadableSize size;
  _Throughput(double v, const char* u = nullptr) : size(v, u) {}
  explicit _Throughput(const _HumanReadableSize& s) : size(s) {}
};

// ---- printed forms --------------------------------------------------------

TVR_API Report& operator<<(Report& r, const char* text);
TVR_API Report& operator<<(Report& r, const std::string& text);  // up to its first NUL
TVR_API Report& operator<<(Report& r, std::string_view text);    // up to its first NUL
// TAB, LF, CR and 32..127 as themselves; any other byte as "%02x".
TVR_API Report& operator<<(Report& r, char c);
TVR_API Report& operator<<(Report& r, int v);
TVR_API Report& operator<<(Report& r, unsigned int v);
TVR_API Report& operator<<(Report& r, long v);
TVR_API Report& operator<<(Report& r, unsigned long v);
TVR_API Report& operator<<(Report& r, long long v);
TVR_API Report& operator<<(Report& r, unsigned long long v);
TVR_API Report& operator<<(Report& r, float v);   // "%g"
TVR_API Report& operator<<(Report& r, double v);  // "%.11g"
TVR_API Report& operator<<(Report& r, const void* p);
TVR_API Report& operator<<(Report& r, hex v);
TVR_API Report& operator<<(Report& r, HexByte v);
TVR_API Report& operator<<(Report& r, const pretty& p);
// "{" pretty bytes "}#" size, then "^^" type when the type is not 0.
TVR_API Report& operator<<(Report& r, const Blob& b);
TVR_API Report& operator<<(Report& r, const _HumanReadableSize& s);
TVR_API Report& operator<<(Report& r, const _Throughput& t);

// The term forms (defined with the term model).
TVR_API Report& operator<<(Report& r, const BlobAsNode& b);
TVR_API Report& operator<<(Report& r, const Node& n);      // "??" without a body
TVR_API Report& operator<<(Report& r, const NodeImpl* n);  // "??" for null
TVR_API Report& operator<<(Report& r, const Triple& t);    // "s p o"
TVR_API Report& operator<<(Report& r, const TargetId& id); // "{%u}"
TVR_API Report& operator<<(Report& r, const MajorType& t); // "<" datatype name ">"

// Manipulators.
inline Report& operator<<(Report& r, Report& (*manip)(Report&)) { return manip(r); }
// Writes "\n"; does not flush.
TVR_API Report& endl(Report& r);
TVR_API Report& flush(Report& r);

// Rvalue reports (Report() << ...) chain like named ones.
template <class T>
Report& operator<<(Report&& r, const T& v) {
  return static_cast<Report&>(r) << v;
}
inline Report& operator<<(Report&& r, Report& (*manip)(Report&)) { return manip(r); }

// Draws a caret under column `pos` of the line printed before:
// pos dashes (or "@pos N " from 256 on), then "-^ ", the text and "\n".
TVR_API Report& mark(Report& report, uint32_t pos, const char* text);

}  // namespace tvr
