#include "tools/ntriples_term.h"

#include <cstdio>
#include <cstring>

#include "tvr/datatypes.h"

namespace tvr::tools {

namespace {

// Datatype ids below this are term kinds; outside text may not claim one.
constexpr uint32_t FIRST_DATATYPE_ID = TYPE_WILDCARD + 1;

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

thread_local EscapeLog* t_escapes = nullptr;

void ReportInvalidEscape(const char* rest) {
  size_t n = strnlen(rest, ESCAPE_SHOWN + 1);
  bool cut = n > ESCAPE_SHOWN;
  if (cut) n = ESCAPE_SHOWN;
  if (EscapeLog* log = t_escapes) {
    if (log->count++ == 0) {
      log->first.assign(rest, n);
      log->cut = cut;
    }
    return;
  }
  std::fprintf(stderr, "invalid escape near %.*s%s", static_cast<int>(n), rest, cut ? "..." : "");
}

void SetTerm(TermSlot& slot, char* begin, size_t length, uint32_t type) {
  if (length >= MAX_NTRIPLES_TERM) {
    std::fprintf(stderr, "** term of %zu bytes is over the limit of %u bytes\n", length,
                 MAX_NTRIPLES_TERM);
    return;  // left without data: the consumer reports the line
  }
  slot.blob.data = reinterpret_cast<uint8_t*>(begin);
  slot.blob.size = static_cast<uint32_t>(length);
  slot.blob.type = type;
}

// Decodes the \u and \U escapes of an IRI in place (an IRI written with an
// escape is the same IRI as one written with its character); returns the new
// end. Any other backslash, and an escape that does not decode, stay as they
// are written.
char* DecodeIri(char* begin, char* end) {
  char* out = begin;
  for (char* in = begin; in < end;) {
    if (in[0] != '\\' || in + 1 >= end || (in[1] != 'u' && in[1] != 'U')) {
      *out++ = *in++;
      continue;
    }
    char* escape = in;
    char* digits = in + 2;
    char* decoded = out;
    if (DecodeEscape(decoded, digits, in[1] == 'u' ? 4 : 8)) {
      out = decoded;
      in = digits;
    } else {
      // The escape as written, up to where decoding stopped.
      while (escape < digits) *out++ = *escape++;
      in = digits;
    }
  }
  return out;
}

// The body of a quoted literal; `cursor` is on the opening quote.
void ParseLiteral(TermSlot& slot, char*& cursor) {
  char* const start = cursor + 1;
  char* out = start;
  char* in = start;
  for (;;) {
    size_t run = std::strcspn(in, "\"\\");
    if (out != in) std::memmove(out, in, run);
    out += run;
    in += run;
    if (*in == '\0') {  // no closing quote on this line
      cursor = in;
      return;
    }
    if (*in == '"') break;
    // A backslash: its escape letter must be on the line.
    char e = in[1];
    if (e == '\0') {
      cursor = in + 1;
      return;
    }
    in += 2;
    switch (e) {
      case 'u': DecodeEscape(out, in, 4); break;
      case 'U': DecodeEscape(out, in, 8); break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      default: *out++ = e; break;
    }
  }
  // `in` is on the closing quote.
  if (in[1] == '@') {
    // value, NUL, tag: the tag moves down over the quote and the at sign.
    *out = '\0';
    char* tag_out = out + 1;
    char* tag_in = in + 2;
    while (*tag_in != '\0' && !IsBlank(*tag_in)) *tag_out++ = *tag_in++;
    *tag_out = '\0';  // tag_out < tag_in: the separator is kept
    cursor = tag_in;
    SetTerm(slot, start, static_cast<size_t>(tag_out - start), TYPE_RAW);
    return;
  }
  if (in[1] == '^' && in[2] == '^' && in[3] == '<') {
    char* iri = in + 4;
    char* close = std::strchr(iri, '>');
    if (close == nullptr) {  // unterminated datatype IRI
      cursor = iri + std::strlen(iri);
      return;
    }
    cursor = close + 1;
    size_t iri_len = static_cast<size_t>(close - iri);
    size_t value_len = static_cast<size_t>(out - start);
    if (iri_len >= MAX_NTRIPLES_TERM) {
      SetTerm(slot, iri, iri_len, TYPE_RAW);  // reports and rejects
      return;
    }
    if (value_len >= MAX_NTRIPLES_TERM) {
      SetTerm(slot, start, value_len, TYPE_RAW);
      return;
    }
    uint32_t id = GetOrCreateRDFDataTypeFromURI(Blob(iri, static_cast<uint32_t>(iri_len), 0));
    if (id == DATATYPE_REFUSED) {
      // Left without data, but the type says why: the line is well formed
      // and its triple is refused, not a parsing failure.
      slot.blob.type = DATATYPE_REFUSED;
      return;
    }
    SetTerm(slot, start, value_len, id < FIRST_DATATYPE_ID ? TYPE_RAW : id);
    return;
  }
  cursor = in + 1;
  SetTerm(slot, start, static_cast<size_t>(out - start), TYPE_RAW);
}

}  // namespace

int EncodeUtf8(uint32_t c, uint8_t* out) {
  if (c < 0x80) {
    out[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 + (c >> 6));
    out[1] = static_cast<uint8_t>(0x80 + (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 + (c >> 12));
    out[1] = static_cast<uint8_t>(0x80 + ((c >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 + (c & 0x3F));
    return 3;
  }
  if (c < 0x200000) {
    out[0] = static_cast<uint8_t>(0xF0 + (c >> 18));
    out[1] = static_cast<uint8_t>(0x80 + ((c >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 + ((c >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 + (c & 0x3F));
    return 4;
  }
  return 0;
}

EscapeLogScope::EscapeLogScope(EscapeLog& log) : m_previous(t_escapes) { t_escapes = &log; }
EscapeLogScope::~EscapeLogScope() { t_escapes = m_previous; }

bool DecodeEscape(char*& out, char*& cursor, int digits) {
  char* const first = cursor;
  uint32_t value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(*cursor);  // the terminating NUL is not a digit
    if (v < 0) {
      ReportInvalidEscape(cursor);
      return false;
    }
    value = value * 16 + static_cast<uint32_t>(v);
    ++cursor;
  }
  // Surrogates and values beyond Unicode have no valid UTF-8 form: the digits
  // stay in the literal as text.
  if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    cursor = first;
    ReportInvalidEscape(cursor);
    return false;
  }
  out += EncodeUtf8(value, reinterpret_cast<uint8_t*>(out));
  return true;
}

void ParseNTriplesTerm(TermSlot& slot, char*& cursor) {
  slot.blob.Release();
  slot.blob.owned = false;
  slot.blob.data = nullptr;
  slot.blob.size = 0;
  slot.blob.type = TYPE_RAW;
  slot.iri = 0;

  while (IsBlank(*cursor)) ++cursor;

  if (*cursor == '<') {
    slot.blob.type = TYPE_URI;
    slot.iri = 1;
    char* iri = cursor + 1;
    char* close = std::strchr(iri, '>');
    if (close == nullptr) {
      cursor = iri + std::strlen(iri);
      return;
    }
    cursor = close + 1;
    char* end = std::memchr(iri, '\\', static_cast<size_t>(close - iri)) ? DecodeIri(iri, close) : close;
    SetTerm(slot, iri, static_cast<size_t>(end - iri), TYPE_URI);
    return;
  }
  if (*cursor == '"') {
    ParseLiteral(slot, cursor);
    return;
  }
  // A bare token (blank node label, word); at the line's end an empty one.
  char* token = cursor;
  size_t len = std::strcspn(token, " \t");
  cursor = token + len;
  if (*cursor != '\0') ++cursor;
  SetTerm(slot, token, len, TYPE_RAW);
}

}  // namespace tvr::tools
