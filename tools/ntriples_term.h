// The N-Triples term reader: cuts one term off a NUL-terminated line, in
// place. Quoted literals are unescaped inside the line buffer itself and the
// returned Blob is a view into the line, so it lives only as long as the line.
#pragma once

#include <cstdint>
#include <string>

#include "tvr/blob.h"

namespace tvr::tools {

// A term is rejected (left without data) at this size or above.
constexpr uint32_t MAX_NTRIPLES_TERM = 2u * 1024 * 1024;

// One term position of a parsed line.
//   blob.data == nullptr: the term is broken (unterminated IRI or literal,
//                         or too long); a present but empty term has data.
//                         With blob.type DATATYPE_REFUSED the literal is
//                         whole but the datatype registry is full.
//   blob.type: 1 URI, 6 everything without a datatype (a language-tagged
//              literal holds value, NUL, tag), else the datatype's id.
struct TermSlot {
  Blob blob;
  uint8_t iri = 0;  // 1 when the term was written in angle brackets
};

// Reads one term at `cursor` and leaves the cursor behind it, never past the
// line's terminating NUL. Frees the slot's owned buffer first; the new Blob
// never owns its bytes. The \u and \U escapes of literals and IRIs are
// decoded in place.
void ParseNTriplesTerm(TermSlot& slot, char*& cursor);

// Reads `digits` hexadecimal digits at `cursor` and writes the code point in
// UTF-8 at `out`, advancing both. On a non-hex byte, or a code point that is
// a surrogate or beyond U+10FFFF, prints "invalid escape near ..." to stderr,
// leaves `cursor` where the literal's text should go on and returns false
// without writing.
bool DecodeEscape(char*& out, char*& cursor, int digits);

// The invalid escapes met on one thread while a scope has it installed: a
// line of thousands of bad escapes then makes one message, not one copy of
// the rest of the line per escape. Without one, each escape prints its own
// message, cut to ESCAPE_SHOWN bytes.
constexpr size_t ESCAPE_SHOWN = 120;
struct EscapeLog {
  uint64_t count = 0;
  std::string first;  // the text at the first invalid escape, cut
  bool cut = false;   // first is shorter than that text
  void Clear() {
    count = 0;
    first.clear();
    cut = false;
  }
};
class EscapeLogScope {
 public:
  explicit EscapeLogScope(EscapeLog& log);
  ~EscapeLogScope();
  EscapeLogScope(const EscapeLogScope&) = delete;
  EscapeLogScope& operator=(const EscapeLogScope&) = delete;

 private:
  EscapeLog* m_previous;
};

// Writes c in UTF-8 (up to 4 bytes, for code points below 0x200000) and
// returns the number of bytes written; 0 for larger values.
int EncodeUtf8(uint32_t c, uint8_t* out);

}  // namespace tvr::tools
