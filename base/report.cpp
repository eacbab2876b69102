/*
 * Turns values into text, which goes either to a C stream or into a StringBuilder's growing
 * buffer. The insertion operators build small pieces on the stack and finish in Write, so one set
 * of operators serves both destinations. Printf does not pass through Write: each class formats
 * for its own destination. Text travels as NUL-terminated strings and so ends at its first zero
 * byte; raw bytes go through pretty, which escapes them or prints them in hex.
 */
#include "tvr/report.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <new>

#include "base/number_text.h"
#include "tvr/crash.h"

namespace tvr {

Report& Report::Write(const char* text) {
  if (text) std::fputs(text, m_stream);
  return *this;
}

Report& Report::Flush() {
  std::fflush(m_stream);
  return *this;
}

Report& Report::Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(m_stream, format, ap);
  va_end(ap);
  return *this;
}

Report& Report::Format(Report& report, const char* format, ...) {
  char buffer[64];
  va_list ap;
  va_start(ap, format);
  int nWritten = std::vsnprintf(buffer, sizeof(buffer), format, ap);
  va_end(ap);
  // Meant for short pieces such as one number: at most 63 characters fit beside the NUL. Empty
  // output, an encoding error and truncation all end in crash, so a format that can yield an empty
  // string must not be used here.
  if (!(nWritten > 0 && static_cast<size_t>(nWritten) < sizeof(buffer)))
    crash(__FILE__, __LINE__, "nWritten>>0 && nWritten < sizeof(buffer)");
  return report.Write(buffer);
}

// ---- StringBuilder ----------------------------------------------------------

// Marks the base stream of a builder: it is never written through.
static FILE* const kBuilderStream = reinterpret_cast<FILE*>(static_cast<uintptr_t>(0xcafefade));

StringBuilder::StringBuilder(uint64_t iCapacity) : Report(kBuilderStream) {
  // Only 0 is accepted; the buffer is allocated by the first Append that has bytes to store.
  if (iCapacity != 0) crash(__FILE__, __LINE__, "iCapacity == 0");
}

StringBuilder::StringBuilder(const StringBuilder& other) : Report(kBuilderStream) {
  Append(other.m_buffer, other.m_length);
}

StringBuilder& StringBuilder::operator=(const StringBuilder& other) {
  // Without this check, self-assignment would reset the length and lose the text. For another
  // source the present buffer is reused when it is large enough.
  if (this != &other) {
    m_length = 0;
    Append(other.m_buffer, other.m_length);
  }
  return *this;
}

StringBuilder::~StringBuilder() { delete[] m_buffer; }

void StringBuilder::Append(const char* bytes, uint64_t n) {
  if (n == 0) return;
  if (m_length + n >= m_capacity) {
    // At least doubling keeps the total copying proportional to the final length, and the size is
    // rounded up to a multiple of 64. With 60 bytes held in 64, adding 10 gives max(128, 70) =
    // 128; a first append of 100 bytes also gets 128.
    uint64_t want = std::max(2 * m_capacity, m_length + n);
    want = (want + 63) & ~uint64_t(63);
    char* fresh = new char[want];  // exhaustion reports as the allocator does
    if (m_length) std::memcpy(fresh, m_buffer, m_length);
    delete[] m_buffer;
    m_buffer = fresh;
    m_capacity = want;
  }
  std::memcpy(m_buffer + m_length, bytes, n);
  m_length += n;
}

Report& StringBuilder::Write(const char* text) {
  if (text) Append(text, std::strlen(text));
  return *this;
}

Report& StringBuilder::Printf(const char* format, ...) {
  char small[256];
  va_list ap;
  va_start(ap, format);
  va_list again;
  // The first vsnprintf uses up ap, so a second pass over the arguments needs its own copy, made
  // beforehand.
  va_copy(again, ap);
  int n = std::vsnprintf(small, sizeof(small), format, ap);
  va_end(ap);
  if (n > 0 && static_cast<size_t>(n) < sizeof(small)) {
    Append(small, static_cast<uint64_t>(n));
  } else if (n > 0) {
    // vsnprintf returned the full length without the NUL, so n + 1 bytes hold the whole text; only
    // n of them are appended.
    char* big = new char[static_cast<size_t>(n) + 1];
    std::vsnprintf(big, static_cast<size_t>(n) + 1, format, again);
    Append(big, static_cast<uint64_t>(n));
    delete[] big;
  }
  // n < 0: an encoding error; nothing is appended.
  va_end(again);
  return *this;
}

// ---- plain values -------------------------------------------------------------

Report& operator<<(Report& r, const char* text) { return r.Write(text); }

Report& operator<<(Report& r, const std::string& text) { return r.Write(text.c_str()); }

Report& operator<<(Report& r, std::string_view text) {
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  // A view need not be NUL-terminated, but Write needs a terminated string.
  std::string copy(text);
  return r.Write(copy.c_str());
}

Report& operator<<(Report& r, char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (c == '\t' || c == '\n' || c == '\r' || (u >= 32 && u <= 127)) {
    char text[2] = {c, 0};
    return r.Write(text);
  }
  // Other bytes print as two hex digits without a prefix. Going through unsigned char keeps a
  // negative char from being sign-extended: byte 0xe9 prints as e9, not ffffffe9.
  return Report::Format(r, "%02x", u);
}

Report& operator<<(Report& r, int v) { return Report::Format(r, "%d", v); }
Report& operator<<(Report& r, unsigned int v) { return Report::Format(r, "%u", v); }
Report& operator<<(Report& r, long v) { return Report::Format(r, "%lld", static_cast<long long>(v)); }
Report& operator<<(Report& r, unsigned long v) {
  return Report::Format(r, "%llu", static_cast<unsigned long long>(v));
}
Report& operator<<(Report& r, long long v) { return Report::Format(r, "%lld", v); }
Report& operator<<(Report& r, unsigned long long v) { return Report::Format(r, "%llu", v); }
// Decimals without the host's locale: a comma-decimal locale must not change
// what the library prints.
Report& operator<<(Report& r, float v) {
  char t[40];
  text::FormatGeneral(t, sizeof t, static_cast<double>(v), 6);
  return r.Write(t);
}
Report& operator<<(Report& r, double v) {
  char t[40];
  text::FormatGeneral(t, sizeof t, v, 11);
  return r.Write(t);
}
Report& operator<<(Report& r, const void* p) { return Report::Format(r, "%p", p); }
Report& operator<<(Report& r, hex v) { return Report::Format(r, "%llx", static_cast<unsigned long long>(v.value)); }
Report& operator<<(Report& r, HexByte v) { return Report::Format(r, "%02x", v.value); }

// ---- bytes --------------------------------------------------------------------

Report& operator<<(Report& r, const pretty& p) {
  const uint8_t* b = p.bytes();
  const uint32_t n = p.len;
  uint32_t printable = 0;
  for (uint32_t i = 0; i < n; ++i) printable += (b[i] >= 32 && b[i] <= 127);
  // Text form needs fewer than a quarter of the bytes outside 32..127. Of 8 bytes, one such byte
  // gives 4 < 8 and text, while two give 8 < 8 and hex. Tabs and newlines count as unprintable
  // here although the text form has escapes for them. Empty input fails the test too and prints as
  // a lone x.
  if ((n - printable) * 4u < n) {
    static const char digits[] = "0123456789abcdef";
    char buf[96];
    size_t len = 0;
    for (uint32_t i = 0; i < n; ++i) {
      // Runs of bytes written as they are go over in one copy.
      uint32_t j = i;
      while (j < n && b[j] >= 32 && b[j] <= 127 && b[j] != '\\' && b[j] != '"') ++j;
      while (i < j) {
        // Leaves one byte of buf for the NUL. A long run is sent out in several pieces.
        const uint32_t m = std::min<uint32_t>(j - i, static_cast<uint32_t>(sizeof buf - 1 - len));
        std::memcpy(buf + len, b + i, m);
        len += m;
        i += m;
        if (len >= 75) {
          buf[len] = 0;
          r.Write(buf);
          len = 0;
        }
      }
      if (i == n) break;
      const uint8_t c = b[i];
      if (c == '\\') {
        buf[len++] = '\\';
        buf[len++] = '\\';
      } else if (c == '"') {
        buf[len++] = '\\';
        buf[len++] = '"';
      } else if (c >= 32 && c <= 127) {
        buf[len++] = static_cast<char>(c);
      } else if (c == '\t') {
        buf[len++] = '\\';
        buf[len++] = 't';
      } else if (c == '\n') {
        buf[len++] = '\\';
        buf[len++] = 'n';
      } else if (c == '\r') {
        buf[len++] = '\\';
        buf[len++] = 'r';
      } else {
        buf[len++] = '\\';
        buf[len++] = 'x';
        buf[len++] = digits[c >> 4];
        buf[len++] = digits[c & 15];
      }
      // Flushing at 75 means that each step starts with len at most 74, so the longest escape,
      // four characters such as \x01, and the NUL always fit in the 96 bytes.
      if (len >= 75) {
        buf[len] = 0;
        r.Write(buf);
        len = 0;
      }
    }
    if (len) {
      buf[len] = 0;
      r.Write(buf);
    }
    return r;
  }
  r.Write("x");
  for (uint32_t i = 0; i < n; ++i) Report::Format(r, "%02x", b[i]);
  return r;
}

// Bytes abc with type 0 print as {abc}#3, and with type 2 as {abc}#3^^2.
Report& operator<<(Report& r, const Blob& b) {
  r.Write("{");
  r << pretty(b);
  r.Write("}#");
  Report::Format(r, "%u", b.size);
  if (b.type != 0) {
    r.Write("^^");
    Report::Format(r, "%u", b.type);
  }
  return r;
}

// ---- sizes ----------------------------------------------------------------------

Report& operator<<(Report& r, const _HumanReadableSize& s) {
  const char* unit = s.unit ? s.unit : "";
  const double base = std::strcmp(unit, "iB") == 0 ? 1024.0 : 1000.0;
  double value = s.value;
  const char* prefix = "";
  // The comparisons are strict, so exactly 1000 with a decimal unit stays 1000, while 1500 becomes
  // 1.5k.
  if (value > base * base * base) {
    value /= base * base * base;
    prefix = "G";
  } else if (value > base * base) {
    value /= base * base;
    prefix = "M";
  } else if (value > base) {
    value /= base;
    prefix = base == 1024.0 ? "K" : "k";
  }
  char number[64];
  // Only values that fit a signed 64-bit integer can take the whole form;
  // the truncation of others (and of NaN) is undefined.
  const bool whole_fits = std::isfinite(value) && std::fabs(value) < 9.2e18;
  const long long t = whole_fits ? static_cast<long long>(value) : 0;
  // The fraction is dropped when that changes the value by at most 1%: 250.7 prints as 250, but
  // 1.5 would lose 0.5 against an allowed 0.015 and keeps its decimal. A negative value that has a
  // fraction or not fails this test, as its left side is below zero.
  if (whole_fits && value * 0.01 >= std::fabs(static_cast<double>(t) - value)) {
    std::snprintf(number, sizeof(number), "%lld", t);
  } else if (value < 0.01 || value > 1000) {
    text::FormatGeneral(number, sizeof(number), value, 1);
  } else {
    text::FormatFixed(number, sizeof(number), value, 1);
  }
  r.Write(number);
  r.Write(prefix);
  return r.Write(unit);
}

Report& operator<<(Report& r, const _Throughput& t) {
  r << t.size;
  return r.Write("/s");
}

// ---- manipulators ---------------------------------------------------------------

Report& endl(Report& r) { return r.Write("\n"); }

Report& flush(Report& r) { return r.Flush(); }

Report& mark(Report& report, uint32_t pos, const char* text) {
  if (pos >= 256) {
    report.Write("@pos ");
    Report::Format(report, "%u", pos);
    report.Write(" ");
  } else if (pos > 0) {
    // pos is at most 255 here, so the dashes and the NUL fit. A pos of 3 prints ----^ and then the
    // text, the last dash coming from the marker itself; larger positions are given as a number
    // instead.
    char dashes[257];
    std::memset(dashes, '-', pos);
    dashes[pos] = 0;
    report.Write(dashes);
  }
  report.Write("-^ ");
  report.Write(text);
  return report.Write("\n");
}

}  // namespace tvr
