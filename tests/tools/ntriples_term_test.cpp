/*
 * Feeds text to the N-Triples term reader one term at a time and checks the decoded bytes, the
 * type, the iri flag, the cursor and the stderr text. A Line holds the input, a cursor walks over
 * it, ParseChecked calls the reader and asserts the bounds, and ToParsed copies the result out.
 * That copy matters because a slot's data points into the Line's buffer and is gone once the Line
 * is destroyed. The first tests compare exact results, two more loop over malformed and random
 * lines, and the last group reads the W3C suite files and skips when they are absent.
 */
#include "tools/ntriples_term.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/shared_data.h"
#include "tvr/datatypes.h"

namespace tvr::tools {
namespace {

using namespace std::string_literals;

// A line in a heap buffer of exactly its size plus the NUL, so that any read
// past the end is caught by the address sanitizer.
class Line {
 public:
  // Copies by size, so a NUL inside the text survives. "abc" gives a buffer of four bytes with
  // end() at index 3; an empty text gives one byte, with begin() equal to end().
  explicit Line(const std::string& text) : m_buf(text.size() + 1) {
    std::memcpy(m_buf.data(), text.data(), text.size());
    m_buf[text.size()] = '\0';
    m_end = m_buf.data() + text.size();
  }
  char* begin() { return m_buf.data(); }
  char* end() { return m_end; }

 private:
  std::vector<char> m_buf;
  // Points at the closing NUL inside m_buf's own allocation, so it holds only as long as that
  // vector is not resized or replaced after construction.
  char* m_end;
};

// An owning copy of a slot that outlives the line it was read from. has_data separates a term
// without data from an empty one: the unterminated literal "abc gives false, while "" gives true
// with empty bytes.
struct Parsed {
  bool has_data = false;
  std::string bytes;
  uint32_t type = 0;
  int iri = 0;
};

// The bytes are taken by pointer and size, not as a C string, because a language-tagged literal
// carries a NUL between text and tag: "chat"@fr becomes seven bytes. With null data nothing is
// assigned and bytes stays empty.
Parsed ToParsed(const TermSlot& slot) {
  Parsed p;
  p.has_data = slot.blob.data != nullptr;
  if (p.has_data) p.bytes.assign(reinterpret_cast<const char*>(slot.blob.data), slot.blob.size);
  p.type = slot.blob.type;
  p.iri = slot.iri;
  return p;
}

// Parses one term and checks that the result and the cursor stay inside the
// line.
Parsed ParseChecked(Line& line, char*& cursor, TermSlot& slot) {
  char* before = cursor;
  ParseNTriplesTerm(slot, cursor);
  EXPECT_GE(cursor, line.begin());
  // The cursor may equal end(), which is the position of the NUL and means that the line is used
  // up.
  EXPECT_LE(cursor, line.end());
  // A call has to consume at least one byte unless it already stands on the NUL. The loops that
  // parse a line term after term depend on this: a stuck cursor would burn through their iteration
  // limit and leave input unread.
  EXPECT_TRUE(cursor > before || *cursor == '\0') << "no progress";
  // The data is a view into the line, so the slot must not claim ownership; an owned flag here
  // would have it release memory that belongs to the Line's vector.
  EXPECT_FALSE(slot.blob.owned);
  if (slot.blob.data != nullptr) {
    auto* b = reinterpret_cast<char*>(slot.blob.data);
    EXPECT_GE(b, line.begin());
    // Decoded text is expected to fit within the line's own bytes, tag included, so the data may
    // reach the NUL at most.
    EXPECT_LE(b + slot.blob.size, line.end());
  } else {
    // A slot without data must also report size zero, so that code looking at the size alone does
    // not read through a null pointer.
    EXPECT_EQ(slot.blob.size, 0u);
  }
  return ToParsed(slot);
}

// One row of the table. Expected bytes are std::string so that rows with an embedded NUL, written
// with the s suffix, keep their full length; rest and message are compared in full as well.
struct TermCase {
  const char* name;
  std::string input;
  bool has_data;
  std::string bytes;
  uint32_t type;
  int iri;
  std::string rest;     // what the cursor points at afterwards
  std::string message;  // expected on stderr
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name when a case fails,
// in place of a raw dump of the struct's bytes.
void PrintTo(const TermCase& c, std::ostream* os) { *os << c.name; }

class TermTable : public ::testing::TestWithParam<TermCase> {};

TEST_P(TermTable, Parses) {
  const TermCase& c = GetParam();
  Line line(c.input);
  char* cursor = line.begin();
  TermSlot slot;
  // Capturing has to begin before the parse, and GoogleTest allows one stderr capture at a time,
  // which is why ParseChecked leaves capturing to its callers.
  testing::internal::CaptureStderr();
  Parsed p = ParseChecked(line, cursor, slot);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(p.has_data, c.has_data);
  EXPECT_EQ(p.bytes, c.bytes);
  EXPECT_EQ(p.type, c.type);
  EXPECT_EQ(p.iri, c.iri);
  // The kinds of term differ in what they leave behind. An IRI or a quoted literal stops right
  // after its last character, so <urn:x:a> <p> leaves " <p>"; a bare token also takes the blank
  // that ends it, so _:b1 <p> leaves "<p>".
  EXPECT_EQ(std::string(cursor), c.rest);
  // Compared for equality, so a row with an empty message also proves that the reader printed
  // nothing.
  EXPECT_EQ(err, c.message);
}

// clang-format off
const TermCase kTermCases[] = {
  {"Iri", "<urn:x:a> <p>", true, "urn:x:a", 1, 1, " <p>", ""},
  {"IriLeadingBlanks", " \t <urn:x:a>", true, "urn:x:a", 1, 1, "", ""},
  {"IriUnterminated", "<urn:x:a", false, "", 1, 1, "", ""},
  {"IriEmpty", "<>", true, "", 1, 1, "", ""},
  // Escapes in IRIs decode: one IRI whichever way it is written.
  {"IriEscape4", "<http://a.example/caf\\u00E9> .", true, "http://a.example/caf\xC3\xA9", 1, 1, " .", ""},
  {"IriEscape8", "<urn:x:\\U0001F600>", true, "urn:x:\xF0\x9F\x98\x80", 1, 1, "", ""},
  {"IriEscapeAscii", "<urn:\\u0061b\\U00000063>", true, "urn:abc", 1, 1, "", ""},
  {"IriEscapedGreater", "<urn:\\u003E> x", true, "urn:>", 1, 1, " x", ""},
  {"IriBadEscapeKept", "<urn:\\u00G1>", true, "urn:\\u00G1", 1, 1, "", "invalid escape near G1>"},
  {"IriEscapeCutByClose", "<urn:\\u12>", true, "urn:\\u12", 1, 1, "", "invalid escape near >"},
  {"IriSurrogateKept", "<urn:\\uD800>", true, "urn:\\uD800", 1, 1, "", "invalid escape near D800>"},
  {"IriOtherBackslashKept", "<urn:a\\b\\>", true, "urn:a\\b\\", 1, 1, "", ""},
  {"Plain", "\"string\" .", true, "string", 6, 0, " .", ""},
  {"EmptyLiteral", "\"\" .", true, "", 6, 0, " .", ""},
  {"Escape4", "\"caf\\u00E9\"", true, "caf\xC3\xA9", 6, 0, "", ""},
  {"Escape4Lower", "\"\\u00e9\"", true, "\xC3\xA9", 6, 0, "", ""},
  {"Escape8", "\"\\U0001F600\"", true, "\xF0\x9F\x98\x80", 6, 0, "", ""},
  {"EscapeNul", "\"a\\u0000b\"", true, "a\0b"s, 6, 0, "", ""},
  {"EscapeTwoBytes", "\"\\u07FF\\u0800\"", true, "\xDF\xBF\xE0\xA0\x80", 6, 0, "", ""},
  {"EscapeMaxUnicode", "\"\\U0010FFFF\"", true, "\xF4\x8F\xBF\xBF", 6, 0, "", ""},
  {"SimpleEscapes", "\"\\b\\f\\n\\r\\t\\\\\\\"\\'\\z\"", true, "\b\f\n\r\t\\\"'z", 6, 0, "", ""},
  {"EscapedQuoteKeepsGoing", "\"x\\\"y\" \"z\"", true, "x\"y", 6, 0, " \"z\"", ""},
  {"LangTag", "\"chat\"@fr .", true, "chat\0fr"s, 6, 0, " .", ""},
  {"LangSubtagAtEnd", "\"Cheers\"@en-UK", true, "Cheers\0en-UK"s, 6, 0, "", ""},
  {"LangAfterEscape", "\"\\u00E9t\\u00E9\"@fr\t.", true, "\xC3\xA9t\xC3\xA9\0fr"s, 6, 0, "\t.", ""},
  {"LangEmpty", "\"x\"@ .", true, "x\0"s, 6, 0, " .", ""},
  {"TypedInteger", "\"12\"^^<http://www.w3.org/2001/XMLSchema#integer> .", true, "12",
   XSD_INTEGER, 0, " .", ""},
  {"TypedUnterminated", "\"12\"^^<http://www.w3.org/2001/XMLSchema#integer", false, "", 6, 0, "", ""},
  {"TypedAsUriLabel", "\"urn:x\"^^<--URI--> .", true, "urn:x", 6, 0, " .", ""},
  {"TypedAsWildcardLabel", "\"*\"^^<--WILD-->", true, "*", 6, 0, "", ""},
  {"TypedAsBlankLabel", "\"b\"^^<--BLANK-->", true, "b", 6, 0, "", ""},
  {"NotATypeSuffix", "\"12\"^^xsd:int", true, "12", 6, 0, "^^xsd:int", ""},
  {"Unterminated", "\"abc .", false, "", 6, 0, "", ""},
  {"BackslashAtEnd", "\"abc\\", false, "", 6, 0, "", ""},
  {"QuoteOnly", "\"", false, "", 6, 0, "", ""},
  {"InvalidHexKeepsText", "\"a\\u00G1\" .", true, "aG1", 6, 0, " .", "invalid escape near G1\" ."},
  {"InvalidHexAtQuote", "\"\\u12\"", true, "", 6, 0, "", "invalid escape near \""},
  {"EscapeCutByLineEnd", "\"\\U0001F6", false, "", 6, 0, "", "invalid escape near "},
  {"Surrogate", "\"\\uD800x\"", true, "D800x", 6, 0, "", "invalid escape near D800x\""},
  {"AboveUnicode", "\"\\U00110000\"", true, "00110000", 6, 0, "", "invalid escape near 00110000\""},
  {"FarAboveUnicode", "\"\\UFFFFFFFF\"", true, "FFFFFFFF", 6, 0, "", "invalid escape near FFFFFFFF\""},
  // The rest of a long line is cut: a message per escape stays bounded.
  {"InvalidHexLongRestCut", "\"\\uZZyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy\"", true, "ZZyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", 6, 0, "", "invalid escape near ZZyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy..."},
  {"BlankNode", "_:b1 <p>", true, "_:b1", 6, 0, "<p>", ""},
  {"BareKeepsDot", "_:o.", true, "_:o.", 6, 0, "", ""},
  {"BareTabSeparated", "word\tnext", true, "word", 6, 0, "next", ""},
  {"EmptyLine", "", true, "", 6, 0, "", ""},
  {"OnlyBlanks", "  \t ", true, "", 6, 0, "", ""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(NTriplesTerm, TermTable, ::testing::ValuesIn(kTermCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NTriplesTerm, ThreeTermsOnOneCursor) {
  Line line("<http://a.example/s> <http://a.example/p> \"chat\"@en .");
  char* cursor = line.begin();
  TermSlot s, p, o;
  // The three calls share one cursor and must run in this order: each starts where the one before
  // it stopped, first on the subject, then on a blank followed by the next term.
  Parsed ps = ParseChecked(line, cursor, s);
  Parsed pp = ParseChecked(line, cursor, p);
  Parsed po = ParseChecked(line, cursor, o);
  EXPECT_EQ(ps.bytes, "http://a.example/s");
  EXPECT_EQ(pp.bytes, "http://a.example/p");
  // The tag follows the text after a NUL, so "chat"@en yields 4 + 1 + 2 = 7 bytes.
  EXPECT_EQ(po.bytes, "chat\0en"s);
  EXPECT_EQ(std::string(cursor), " .");
}

// Inside a scope the escapes of a line are collected, not printed: the
// count and the text at the first, for one message per line.
TEST(NTriplesTerm, EscapeLogCollectsALinesEscapes) {
  Line line("\"a\\uZZZZ b\\U0000GGGG c\" <urn:\\u12>");
  char* cursor = line.begin();
  TermSlot o, i;
  EscapeLog log;
  testing::internal::CaptureStderr();
  {
    // The log is in force only while this object lives. The inner block ends it before the
    // captured output is read and before the later parse that must print again.
    EscapeLogScope scope(log);
    ParseNTriplesTerm(o, cursor);
    ParseNTriplesTerm(i, cursor);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(log.count, 3u);
  // The text starts at the first character that failed and runs to the end of the line, with the
  // later escapes still in their written form.
  EXPECT_EQ(log.first, "ZZZZ b\\U0000GGGG c\" <urn:\\u12>");
  EXPECT_FALSE(log.cut);
  // Outside the scope each escape prints again.
  Line again("\"\\uZZ\"");
  cursor = again.begin();
  testing::internal::CaptureStderr();
  ParseNTriplesTerm(o, cursor);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid escape near ZZ\"");
}

TEST(NTriplesTerm, FreesAnOwnedBufferAndNeverOwns) {
  TermSlot slot;
  // Gives the slot a heap copy of three bytes, so that the next parse meets a slot that owns its
  // buffer.
  slot.blob.Copy(Blob("left over", 3));
  ASSERT_TRUE(slot.blob.owned);
  Line line("_:x");
  char* cursor = line.begin();
  ParseNTriplesTerm(slot, cursor);  // the sanitizer's leak check sees the old buffer
  // The new data is a view into the line. Had the flag survived from the earlier copy, the slot
  // would later free memory inside the Line.
  EXPECT_FALSE(slot.blob.owned);
  EXPECT_EQ(ToParsed(slot).bytes, "_:x");
}

TEST(NTriplesTerm, NewDatatypeGetsOneStableId) {
  const uint32_t before = GetMaxRDFDataType();
  // The current maximum goes into the IRI, so that repeating the test within one process asks for
  // a new datatype. If the maximum is 40, the IRI ends in 40; afterwards the maximum is 41 and a
  // repeat uses that.
  std::string iri = "urn:tavrel:test:datatype:" + std::to_string(before);
  Parsed first, second;
  // Both rounds build their own Line, which is gone by the next round. The second lookup must
  // therefore match on the IRI's characters and not on the address it was first read from.
  for (Parsed* out : {&first, &second}) {
    Line line("\"v\"^^<" + iri + ">");
    char* cursor = line.begin();
    TermSlot slot;
    *out = ParseChecked(line, cursor, slot);
  }
  EXPECT_GE(first.type, 19u);
  EXPECT_EQ(first.type, second.type);
  // Two parses of the same IRI raise the maximum by one, so the second found the first
  // registration.
  EXPECT_EQ(GetMaxRDFDataType(), before + 1);
}

TEST(NTriplesTerm, TermLimitIsTwoMebibytes) {
  const size_t limit = MAX_NTRIPLES_TERM;
  struct Case {
    std::string prefix, suffix;
    // The quotes and angle brackets do not count toward the limit, but a language tag does: @en
    // adds a NUL and two letters, hence 3.
    size_t extra;  // bytes of the term beyond the filler
  } cases[] = {{"\"", "\" .", 0}, {"<", "> .", 0}, {"", " .", 0}, {"\"", "\"@en .", 3}};
  for (const Case& c : cases) {
    // Tries the largest term that fits and the smallest that does not. With extra 3, limit - 4
    // filler bytes make a term of limit - 1, which is accepted; limit - 3 make exactly limit,
    // which is refused.
    for (size_t n : {limit - 1 - c.extra, limit - c.extra}) {
      Line line(c.prefix + std::string(n, 'a') + c.suffix);
      char* cursor = line.begin();
      TermSlot slot;
      testing::internal::CaptureStderr();
      Parsed p = ParseChecked(line, cursor, slot);
      std::string err = testing::internal::GetCapturedStderr();
      bool fits = n + c.extra < limit;
      EXPECT_EQ(p.has_data, fits) << c.prefix << " n=" << n;
      if (fits) {
        EXPECT_EQ(p.bytes.size(), n + c.extra);
        EXPECT_EQ(err, "");
      } else {
        // A refused term must say so on stderr. ParseChecked has already verified that the cursor
        // still moved on and that the slot holds neither data nor a size.
        EXPECT_NE(err.find("over the limit"), std::string::npos);
      }
    }
  }
}

TEST(NTriplesTerm, DecodeEscapeWritesNothingOnFailure) {
  char text[] = "12G4";
  // Filled with x so that a write made before the failure was noticed would show up in the
  // comparison below.
  char out[8] = "xxxxxxx";
  char* o = out;
  char* cursor = text;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(DecodeEscape(o, cursor, 4));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid escape near G4");
  EXPECT_EQ(o, out);
  // The digits 1 and 2 are consumed and the cursor rests on G, the first character that is not a
  // hex digit. The message quotes the text from that same place.
  EXPECT_EQ(cursor, text + 2);
  EXPECT_STREQ(out, "xxxxxxx");

  // Four digits are asked for, so "rest" must stay unread although its e would pass as a hex digit
  // elsewhere. The value 0xE9 lies between 0x80 and 0x7FF and takes two bytes, C3 A9.
  char ok[] = "00E9rest";
  cursor = ok;
  EXPECT_TRUE(DecodeEscape(o, cursor, 4));
  EXPECT_EQ(o, out + 2);
  EXPECT_EQ(cursor, ok + 4);
  EXPECT_EQ(std::string(out, 2), "\xC3\xA9");
}

// Checks both sides of the points where the encoding grows by a byte. The encoder itself does not
// stop at the last Unicode character: 0x1FFFFF, the most that 21 bits hold, still gets four bytes,
// and 0x200000 returns length 0. Turning away values above 0x10FFFF happens when an escape is
// decoded, as the table's AboveUnicode row shows.
TEST(NTriplesTerm, EncodeUtf8Forms) {
  struct {
    uint32_t c;
    std::string bytes;
  } cases[] = {
      {0x00, "\0"s},           {0x7F, "\x7F"},          {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},     {0x800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x1FFFFF, "\xF7\xBF\xBF\xBF"}, {0x200000, ""},
  };
  for (const auto& c : cases) {
    // A fill value that is not zero makes a byte counted in the length but left unwritten visible,
    // which matters most for the row that expects a single NUL.
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    int n = EncodeUtf8(c.c, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes) << std::hex << c.c;
  }
}

// Malformed and truncated inputs: every one is parsed term after term until
// the line is used up, inside the line's bounds.
TEST(NTriplesTerm, MalformedInputStaysInBounds) {
  const std::string cases[] = {
      "\"", "\"\\", "\\", "\"\\u", "\"\\u1", "\"\\u123", "\"\\U1234567", "\"\\U12345678",
      "<", "<<", "<a", ">", "\"a\"@", "\"a\"@\t", "\"a\"^", "\"a\"^^", "\"a\"^^<", "\"a\"^^<x",
      "\"a\"^^<>", "\"a\"^^<x>\"b\"", "\"a\"\"b\"", "\"\"\"abc\"\"\"", "\"\\\"", "\"\\\"\\",
      "\"\\u00\"@en", "\"\\U0010FFFF", "_:", " \t", "\"a\"@en\"b\"@fr<c>", "\"\\uD83D\\uDE00\"",
      "\"\xff\xfe\" <\xc3> _:\x80", "\"a\\\\\"b\\\"",
  };
  // Many of these inputs contain bad escapes and would flood the log. The messages are captured
  // and thrown away, since this test is about bounds alone.
  testing::internal::CaptureStderr();
  for (const std::string& text : cases) {
    Line line(text);
    char* cursor = line.begin();
    TermSlot slot;
    // None of the inputs is longer than 64 bytes, and a call takes at least one byte, so 64 calls
    // are enough. The count turns a cursor that no longer moves into a failed check and not an
    // endless loop.
    for (int i = 0; i < 64 && *cursor != '\0'; ++i) ParseChecked(line, cursor, slot);
    EXPECT_EQ(*cursor, '\0') << text;
  }
  testing::internal::GetCapturedStderr();
}

// Random lines over the bytes that matter to the reader.
TEST(NTriplesTerm, RandomLinesStayInBounds) {
  static const char alphabet[] = "\"\\<>@^uUbfnrt0123456789aAfFgG:_. \t\r\x80\xff";
  // A fixed seed repeats the same sequence on every run, so a failing line can be reproduced.
  std::mt19937 rng(20261226);
  std::uniform_int_distribution<int> len(0, 40);
  // The distribution includes its upper bound. sizeof counts the array's closing NUL, so sizeof -
  // 2 is the index of the last real character; a NUL picked by chance would end the line early and
  // hide the bytes after it.
  std::uniform_int_distribution<int> pick(0, sizeof(alphabet) - 2);
  testing::internal::CaptureStderr();
  for (int n = 0; n < 20000; ++n) {
    std::string text(len(rng), ' ');
    for (char& c : text) c = alphabet[pick(rng)];
    Line line(text);
    char* cursor = line.begin();
    TermSlot slot;
    for (int i = 0; i < 64 && *cursor != '\0'; ++i) ParseChecked(line, cursor, slot);
    // Stops at the first failing line and prints it, where a non-fatal check could repeat the
    // failure for thousands of lines.
    ASSERT_EQ(*cursor, '\0') << text;
  }
  testing::internal::GetCapturedStderr();
}

// --- The W3C N-Triples syntax tests -------------------------------------

namespace fs = std::filesystem;

// The suites' folder under the shared data; a test without it skips (and
// fails when CI requires the data).
#define W3C_OR_SKIP(var)                                    \
  std::string var##_text;                                   \
  TVR_SHARED_DATA_OR_SKIP(var##_text, "w3c-ntriples/rdf"); \
  const fs::path var(var##_text)

struct W3CTest {
  fs::path file;
  bool positive;
};

// The entries of a manifest.ttl: "<#name> rdf:type rdft:TestNTriples...Syntax"
// followed by "mf:action <file.nt>".
std::vector<W3CTest> ReadManifest(const fs::path& dir) {
  std::vector<W3CTest> tests;
  std::ifstream in(dir / "manifest.ttl");
  std::string l;
  int kind = 0;  // 1 positive, -1 negative
  while (std::getline(in, l)) {
    if (l.find("rdft:TestNTriplesPositiveSyntax") != std::string::npos) kind = 1;
    if (l.find("rdft:TestNTriplesNegativeSyntax") != std::string::npos) kind = -1;
    size_t a = l.find("mf:action");
    if (a != std::string::npos && kind != 0) {
      size_t open = l.find('<', a), close = l.find('>', a);
      if (open != std::string::npos && close != std::string::npos) {
        // For "mf:action <a.nt>" the brackets are at 10 and 15, so substr(11, 4) yields a.nt,
        // which is then joined to the manifest's folder.
        tests.push_back({dir / l.substr(open + 1, close - open - 1), kind > 0});
      }
      // Forgets the kind once it is used, so that an action of an entry with some other type is
      // not taken for a syntax test.
      kind = 0;
    }
  }
  return tests;
}

std::vector<W3CTest> AllW3CTests(const fs::path& w3c) {
  std::vector<W3CTest> all = ReadManifest(w3c / "rdf11" / "rdf-n-triples");
  for (const W3CTest& t : ReadManifest(w3c / "rdf12" / "rdf-n-triples" / "syntax")) all.push_back(t);
  return all;
}

// The lines of a file as the importer hands them over: the line feed and
// then a carriage return dropped.
std::vector<std::string> ReadLines(const fs::path& file) {
  // Binary mode keeps carriage returns and other control bytes as they are in the file, so that
  // the code below decides what to drop.
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> lines;
  size_t start = 0;
  // "a\r\nb" gives a and b. A line feed at the very end adds no empty line, because start then
  // equals the size; an empty file gives no lines at all.
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    std::string l = all.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool IsTripleLine(const std::string& l) {
  size_t i = l.find_first_not_of(" \t");
  // A line of blanks gives npos, which must be ruled out before l[i] is read.
  return i != std::string::npos && l[i] != '#';
}

struct Triple3 {
  Parsed s, p, o;
  std::string rest;
};

// The returned values are copies, so they stay valid after the local Line is destroyed. The rest
// is copied here for the same reason.
Triple3 ParseTriple(const std::string& text) {
  Line line(text);
  char* cursor = line.begin();
  TermSlot s, p, o;
  Triple3 t;
  t.s = ParseChecked(line, cursor, s);
  t.p = ParseChecked(line, cursor, p);
  t.o = ParseChecked(line, cursor, o);
  t.rest = cursor;
  return t;
}

TEST(NTriplesTermW3C, ManifestsAreThere) {
  W3C_OR_SKIP(kW3C);
  std::vector<W3CTest> all = AllW3CTests(kW3C);
  int positive = 0, negative = 0;
  for (const W3CTest& t : all) {
    EXPECT_TRUE(fs::exists(t.file)) << t.file;
    (t.positive ? positive : negative)++;
  }
  // A manifest that was moved or read wrongly would leave the loops of the other tests with
  // nothing to do and let them pass. These minimums make that fail.
  EXPECT_GT(positive, 30);
  EXPECT_GT(negative, 30);
}

// Every positive RDF 1.1 triple line reads as an IRI or blank-node subject,
// an IRI predicate and an object with data, followed by the final dot.
// The reader ends bare tokens only at blanks (so "_:o." keeps its dot and
// lines written without blanks are left to the exact table below), and a
// line is NUL-terminated (so a raw NUL byte ends it).
TEST(NTriplesTermW3C, PositiveLinesGiveThreeTerms) {
  W3C_OR_SKIP(kW3C);
  int lines = 0;
  for (const W3CTest& t : ReadManifest(kW3C / "rdf11" / "rdf-n-triples")) {
    if (!t.positive || t.file.filename() == "minimal_whitespace.nt") continue;
    for (const std::string& l : ReadLines(t.file)) {
      if (!IsTripleLine(l) || l.find('\0') != std::string::npos) continue;
      ++lines;
      SCOPED_TRACE(t.file.filename().string() + ": " + l);
      Triple3 tr = ParseTriple(l);
      ASSERT_TRUE(tr.s.has_data && tr.p.has_data && tr.o.has_data);
      // rfind with position 0 can match only at the start, so this tests for the prefix "_:".
      EXPECT_TRUE(tr.s.iri == 1 || tr.s.bytes.rfind("_:", 0) == 0);
      EXPECT_EQ(tr.p.iri, 1);
      EXPECT_EQ(tr.p.type, 1u);
      EXPECT_FALSE(tr.s.bytes.empty());
      bool bare_object = tr.o.bytes.rfind("_:", 0) == 0;
      // Here the token swallowed the final dot, as in "_:o.", so there is none left to look for in
      // the rest.
      if (bare_object && tr.o.bytes.back() == '.') continue;
      size_t dot = tr.rest.find_first_not_of(" \t");
      EXPECT_TRUE(dot != std::string::npos && tr.rest[dot] == '.') << tr.rest;
      // A carriage return left at the line's end changes none of the terms
      // (the importer drops it anyway, which bare tokens at the end need).
      Triple3 cr = ParseTriple(l + "\r");
      // Only the terms are compared: the rest of the second parse differs by the added carriage
      // return.
      EXPECT_EQ(cr.s.bytes, tr.s.bytes);
      EXPECT_EQ(cr.p.bytes, tr.p.bytes);
      EXPECT_EQ(cr.o.bytes, tr.o.bytes);
      EXPECT_EQ(cr.o.type, tr.o.type);
    }
  }
  // Makes sure that the filters above did not skip nearly everything.
  EXPECT_GT(lines, 50);
}

// The object of the first triple line of a file.
Parsed FirstObject(const fs::path& file) {
  for (const std::string& l : ReadLines(file)) {
    if (IsTripleLine(l)) return ParseTriple(l).o;
  }
  // The fatal assertions need a function returning void, so this records a failure and hands back
  // an empty result with has_data false.
  ADD_FAILURE() << "no triple in " << file;
  return {};
}

TEST(NTriplesTermW3C, ObjectsDecodeExactly) {
  W3C_OR_SKIP(kW3C);
  std::string controls;
  // Collects the 32 control characters without line feed and carriage return, 30 in all. The first
  // is NUL, so the string has to be built by appending characters and compared by length.
  for (int c = 0; c < 0x20; ++c) {
    if (c != '\n' && c != '\r') controls += static_cast<char>(c);
  }
  struct {
    const char* file;
    std::string bytes;
    uint32_t type;
  } cases[] = {
      {"literal_with_BACKSPACE.nt", "\b", 6},
      {"literal_with_CARRIAGE_RETURN.nt", "\r", 6},
      {"literal_with_CHARACTER_TABULATION.nt", "\t", 6},
      {"literal_with_FORM_FEED.nt", "\f", 6},
      {"literal_with_LINE_FEED.nt", "\n", 6},
      {"literal_with_REVERSE_SOLIDUS.nt", "\\", 6},
      {"literal_with_REVERSE_SOLIDUS2.nt", "test-\\", 6},
      {"literal_with_dquote.nt", "x\"y", 6},
      {"literal_with_2_dquotes.nt", "x\"\"y", 6},
      {"literal_with_squote.nt", "x'y", 6},
      {"literal_with_numeric_escape4.nt", "o", 6},
      {"literal_with_numeric_escape8.nt", "o", 6},
      {"literal_all_controls.nt", controls, 6},
      {"literal_all_punctuation.nt", " !\"#$%&():;<=>?@[]^_`{|}~", 6},
      {"nt-syntax-str-esc-01.nt", "a\n", 6},
      {"nt-syntax-str-esc-02.nt", "a b", 6},
      {"nt-syntax-str-esc-03.nt", "a b", 6},
      {"langtagged_string.nt", "chat\0en"s, 6},
      {"lantag_with_subtag.nt", "Cheers\0en-UK"s, 6},
      {"nt-syntax-string-03.nt", "string\0en-uk"s, 6},
      {"literal_true.nt", "true", XSD_BOOLEAN},
      {"literal_false.nt", "false", XSD_BOOLEAN},
      {"nt-syntax-datatypes-02.nt", "123", XSD_STRING},
      {"nt-syntax-bnode-02.nt", "_:a", 6},
      // Negative syntax: the reader does not judge, but must end cleanly.
      {"nt-syntax-bad-esc-01.nt", "azb", 6},
      {"nt-syntax-bad-esc-02.nt", "WXYZ", 6},
      {"nt-syntax-bad-esc-03.nt", "WXYZ", 6},
      {"nt-syntax-bad-num-01.nt", "1", 6},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    Parsed o = FirstObject(kW3C / "rdf11" / "rdf-n-triples" / c.file);
    EXPECT_TRUE(o.has_data) << c.file;
    EXPECT_EQ(o.bytes, c.bytes) << c.file;
    EXPECT_EQ(o.type, c.type) << c.file;
  }
  std::string err = testing::internal::GetCapturedStderr();
  // The rows from the negative files print messages while the whole table runs, so the captured
  // text is searched and not compared in full.
  EXPECT_NE(err.find("invalid escape near WXYZ"), std::string::npos);

  // Subjects written with \u and \U escapes are the IRI of their characters.
  for (const char* f : {"nt-syntax-uri-02.nt", "nt-syntax-uri-03.nt"}) {
    for (const std::string& l : ReadLines(kW3C / "rdf11" / "rdf-n-triples" / f)) {
      if (IsTripleLine(l)) {
        EXPECT_EQ(ParseTriple(l).s.bytes, "http://example/S") << f;
      }
    }
  }

  Parsed dir = FirstObject(kW3C / "rdf12" / "rdf-n-triples" / "syntax" / "ntriples-langdir-1.nt");
  // The direction stays part of the tag, separated from the text by the usual NUL: 5 + 1 + 7 = 13
  // bytes.
  EXPECT_EQ(dir.bytes, "Hello\0en--ltr"s);
}

TEST(NTriplesTermW3C, Utf8PassesThroughUnchanged) {
  W3C_OR_SKIP(kW3C);
  fs::path file = kW3C / "rdf11" / "rdf-n-triples" / "literal_with_UTF8_boundaries.nt";
  std::string l = ReadLines(file).at(0);
  // The first and the last quote of the line enclose the literal, so the raw bytes between them
  // are the expected value. This relies on the triple being the file's first line and its literal
  // having no escapes.
  size_t open = l.find('"'), close = l.rfind('"');
  EXPECT_EQ(FirstObject(file).bytes, l.substr(open + 1, close - open - 1));
}

TEST(NTriplesTermW3C, UnterminatedObjectsHaveNoData) {
  W3C_OR_SKIP(kW3C);
  for (const char* f : {"nt-syntax-bad-string-01.nt", "nt-syntax-bad-string-06.nt"}) {
    Parsed o = FirstObject(kW3C / "rdf11" / "rdf-n-triples" / f);
    EXPECT_FALSE(o.has_data) << f;
  }
}

// Every line of every file, positive or negative, RDF 1.1 and 1.2, is read
// to its end within bounds.
TEST(NTriplesTermW3C, EveryLineStaysInBounds) {
  W3C_OR_SKIP(kW3C);
  testing::internal::CaptureStderr();
  int files = 0;
  for (const W3CTest& t : AllW3CTests(kW3C)) {
    ++files;
    for (const std::string& l : ReadLines(t.file)) {
      Line line(l);
      char* cursor = line.begin();
      TermSlot slot;
      // The limit is higher than in the tests above because these lines come from files and can be
      // longer. A line needing more than 256 calls would fail the next check.
      for (int k = 0; k < 256 && *cursor != '\0'; ++k) ParseChecked(line, cursor, slot);
      EXPECT_EQ(*cursor, '\0') << t.file;
    }
  }
  testing::internal::GetCapturedStderr();
  EXPECT_GT(files, 90);
}

}  // namespace
}  // namespace tvr::tools
