// Tokens of the query scanner: longest match, rule priority, values and
// locations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skiv/scan.h"
#include "tvr/report.h"
#include "tvr/skiv.h"

using namespace tvr;
using namespace tvr::skiv;

namespace {

struct Token {
  int code;
  std::string value;  // the printed value node, "" when none
  Location where;
};

struct Scan {
  Factory factory;
  std::vector<Token> tokens;

  explicit Scan(const std::string& text) {
    void* scanner = nullptr;
    EXPECT_TRUE(scan::Create(&factory, &scanner));
    void* buffer = scan::ScanBytes(scanner, text.data(), static_cast<int>(text.size()));
    scan::SetLine(scanner, 1);
    for (;;) {
      Expr* value = nullptr;
      Location where;
      int code = scan::Next(scanner, &value, &where);
      if (code <= 0) {
        if (code < 0) tokens.push_back({code, "", where});
        break;
      }
      // Keep value nodes alive as the parser would.
      SR<Expr> hold(value);
      StringBuilder sb;
      if (value) value->Print(sb);
      tokens.push_back({code, sb.str(), where});
    }
    scan::DeleteBuffer(scanner, buffer);
    scan::Destroy(scanner);
  }

  // "code:value code code:value ..." for comparison.
  std::string Summary() const {
    std::string s;
    for (auto& t : tokens) {
      if (!s.empty()) s += ' ';
      s += std::to_string(t.code);
      if (!t.value.empty()) s += ":" + t.value;
    }
    return s;
  }
};

struct Case {
  const char* text;
  const char* tokens;
};

const Case kCases[] = {
    // keywords in any case, no separator needed after them
    {"select Select sElEcT SELECT", "262 262 262 262"},
    {"SELECTX", "262 88"},
    {"TRUE", "84 82 85 69"},
    {"A", "65"},
    {"true false", "268:true 268:false"},
    {"a", "264:<http://www.w3.org/1999/02/22-rdf-syntax-ns#type>"},
    {"PREFIX CREATE UPDATE SPATIAL WITH INDEX WHERE LIMIT FILTER GROUP OPTIONAL BY AS IF INSIDE",
     "282 258 259 260 279 261 263 270 278 271 272 273 274 275 280"},
    // natives, prefixed names, prefix names
    {"skiv:sum", "277"},
    {"skiv:between", "276"},
    {"skiv:int64 skiv:int", "281:skiv:int64() 281:skiv:int64()"},
    {"SKIV:sum", "282"},  // an undeclared prefix
    {"a:1", "283:a 266:1"},
    {"skiv:1", "283:skiv 266:1"},
    // numbers
    {"1..5", "267:1 267:0.5"},
    {"1 .. 5", "266:1 293 266:5"},
    {"?a..?b", "269:?a 293 269:?b"},
    {"-1", "266:-1"},
    {"?x -1", "269:?x 266:-1"},
    {"?x - 1", "269:?x 45 266:1"},
    {"1.5e1234", "267:1.5e+123 266:4"},
    {"1e3", "266:1 101 266:3"},
    {".5E-2", "267:0.005"},
    {"0x1F", "266:31"},
    {"0X1F", "266:0 88 266:1 70"},
    {"-0x1", "266:0 120 266:1"},
    {"017 +012 0 -0 09", "266:15 266:10 266:0 266:0 266:9"},
    {"2147483648 0xFFFFFFFF -2147483649 0x7fffffff", "266:2147483647 266:2147483647 266:-2147483648 266:2147483647"},
    {"99999999999999999999999", "266:2147483647"},
    // IRIs and comparisons
    {"?x<=?y>3", "269:?x 264:<=?y> 266:3"},
    {"?x <= ?y > 3", "269:?x 286 269:?y 289 266:3"},
    {"<a b>", "288 264:<http://www.w3.org/1999/02/22-rdf-syntax-ns#type> 98 289"},
    {"!= == <= >= < > && || => ..", "284 285 286 287 288 289 290 291 292 293"},
    // variables
    {"?1", "63 266:1"},
    {"?_ $x1_y ?x $x", "269:?_ 269:?x1_y 269:?x 269:?x"},
    // literals
    {"\"a\\\"b\"", "265:\"a\"b\""},
    {"'a''b'", "265:\"a\" 265:\"b\""},
    {"\"x\ny\"", "265:\"x\ny\""},
    {"\"t\\tq\\\\\"", "265:\"t\tq\\\""},
    // comments need their line feed
    {"# note\n?x", "269:?x"},
    {"#?x", "35 269:?x"},
    // continuation, line breaks, blanks, other bytes
    {"?a \\\n ?b", "269:?a 269:?b"},
    {"?a \\ ?b", "269:?a 92 269:?b"},
    {"\r\n\t ;=\r", "59 61 13"},
    {"\xC3\xA9", "195 169"},
    {"\xFF", "-1"},
    {"", ""},
};

TEST(SkivScanner, TokensOfTrickyTexts) {
  for (const Case& c : kCases) {
    Scan s(c.text);
    EXPECT_EQ(s.Summary(), c.tokens) << "text: " << c.text;
  }
}

TEST(SkivScanner, SkivSumsIsAnUnknownNative) {
  testing::internal::CaptureStderr();
  Scan s("skiv:sums");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.Summary(), "281");
  EXPECT_EQ(err, "** unknown native skiv:sums\n");
  EXPECT_EQ(s.factory.ErrorCount(), 1u);
}

TEST(SkivScanner, EscapedClosingQuoteStillEndsTheLiteral) {
  // "ab\" : the backslash counts as a plain byte for matching, then the
  // decoding rejects it.
  testing::internal::CaptureStderr();
  Scan s("\"ab\\\"");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.Summary(), "265:\"ab\\\"");
  EXPECT_EQ(err, "invalid escape sequence: \"ab\\\"\n");
  EXPECT_EQ(s.factory.ErrorCount(), 1u);
}

TEST(SkivScanner, FatalErrorsNameTheScannerFunctions) {
  // These end a compile with an error (only exhausted memory reaches them);
  // they name the prefixed functions, not the generator's internal ones.
  const char* cases[][2] = {
      {"out of dynamic memory in yy_create_buffer()", "out of dynamic memory in tvr_skiv__create_buffer()"},
      {"out of dynamic memory in yy_scan_buffer()", "out of dynamic memory in tvr_skiv__scan_buffer()"},
      {"out of dynamic memory in yy_scan_bytes()", "out of dynamic memory in tvr_skiv__scan_bytes()"},
      {"bad buffer in yy_scan_bytes()", "bad buffer in tvr_skiv__scan_bytes()"},
      {"out of dynamic memory in yyensure_buffer_stack()", "out of dynamic memory in tvr_skiv_ensure_buffer_stack()"},
      {"out of dynamic memory in yy_get_next_buffer()", "out of dynamic memory in yy_get_next_buffer()"},
      {"fatal error - scanner input buffer overflow", "fatal error - scanner input buffer overflow"},
      {"input in flex scanner failed", "input in flex scanner failed"},
      {"fatal flex scanner internal error--end of buffer missed",
       "fatal flex scanner internal error--end of buffer missed"},
      {"fatal flex scanner internal error--no action found", "fatal flex scanner internal error--no action found"},
  };
  for (auto& c : cases) EXPECT_STREQ(scan::FatalMessage(c[0]), c[1]);
}

TEST(SkivScanner, LocationsFollowLinesAndColumns) {
  Scan s("SELECT ?x\n  # c\n\"a\nb\" ?y");
  ASSERT_EQ(s.Summary(), "262 269:?x 265:\"a\nb\" 269:?y");
  auto at = [](const Location& l) {
    return std::to_string(l.first_line) + ":" + std::to_string(l.first_column) + ".." + std::to_string(l.last_line) +
           ":" + std::to_string(l.last_column);
  };
  EXPECT_EQ(at(s.tokens[0].where), "1:1..1:6");
  EXPECT_EQ(at(s.tokens[1].where), "1:8..1:9");
  // A token holding line feeds is placed on its last line with the column
  // it started at; the next token (a blank here) starts at column 1.
  EXPECT_EQ(at(s.tokens[2].where), "4:1..4:5");
  EXPECT_EQ(at(s.tokens[3].where), "4:2..4:3");
}

}  // namespace
