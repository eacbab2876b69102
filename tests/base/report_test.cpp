/*
 * Prints values through Report and StringBuilder and compares the result with exact text.
 * Table-driven cases go through a helper that hands a StringBuilder to a callback as a plain
 * Report, so the formatting is exercised without a file. Further tests cover the builder's own
 * storage: growth, clearing, copying. The last two put a Report on a memory stream, whose buffer
 * and length can be relied on only after a flush or close, so the order of flushes and checks
 * matters there.
 */
#include "tvr/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tvr {
namespace {

// Builds a fresh StringBuilder per call, so no text carries over from one case to the next.
std::string Print(const std::function<void(Report&)>& f) {
  StringBuilder sb;
  f(sb);
  return sb.ToString();
}

struct Case {
  const char* what;
  std::function<void(Report&)> print;
  // A std::string because some expectations are assembled at run time, such as the 255 dashes of
  // "mark 255".
  std::string expected;
};

TEST(Report, PrintedForms) {
  const uint8_t mixed[] = {'a', 'b', 'c', 0x01};  // one of four outside 32..127
  const uint8_t text3[] = {'a', 'b', 0x01, 'c', 'd'};  // one of five: escaped
  // The blob lambdas capture the arrays above by reference, so they must run within this scope.
  // Literals holding a NUL pass an explicit length, or the text would end at the NUL. In the
  // pretty cases quotes and backslashes do not count towards the hex threshold: 3 control bytes of
  // 16 stay escaped, though 5 of 16 need a backslash; 3 of 11 exceeds a quarter and turns to hex.
  std::vector<Case> cases = {
      {"char 200", [](Report& r) { r << static_cast<char>(200); }, "c8"},
      {"char 1", [](Report& r) { r << static_cast<char>(1); }, "01"},
      {"char TAB", [](Report& r) { r << '\t'; }, "\t"},
      {"char DEL", [](Report& r) { r << static_cast<char>(127); }, "\x7f"},
      {"char a", [](Report& r) { r << 'a'; }, "a"},
      {"int", [](Report& r) { r << -42; }, "-42"},
      {"unsigned", [](Report& r) { r << 4294967295u; }, "4294967295"},
      {"long", [](Report& r) { r << -9000000000L; }, "-9000000000"},
      {"unsigned long", [](Report& r) { r << 18446744073709551615UL; }, "18446744073709551615"},
      {"long long", [](Report& r) { r << -1LL; }, "-1"},
      {"unsigned long long", [](Report& r) { r << 7ULL; }, "7"},
      {"uint8_t widens to int", [](Report& r) { r << static_cast<uint8_t>(200); }, "200"},
      {"float", [](Report& r) { r << 0.5f; }, "0.5"},
      {"double", [](Report& r) { r << (1.0 / 3.0); }, "0.33333333333"},
      {"double whole", [](Report& r) { r << 2.0; }, "2"},
      {"hex", [](Report& r) { r << hex(0xdeadbeefULL); }, "deadbeef"},
      {"HexByte", [](Report& r) { r << HexByte(0x0a); }, "0a"},
      {"text", [](Report& r) { r << "hello " << std::string("world"); }, "hello world"},
      {"string stops at NUL", [](Report& r) { r << std::string("ab\0cd", 5); }, "ab"},
      {"null text", [](Report& r) { r << static_cast<const char*>(nullptr); }, ""},
      {"blob typed", [](Report& r) { r << Blob("42", 12); }, "{42}#2^^12"},
      {"blob plain", [](Report& r) { r << Blob("abc"); }, "{abc}#3"},
      {"blob empty", [](Report& r) { r << Blob(); }, "{x}#0"},
      {"blob quarter is hex", [&](Report& r) { r << Blob(mixed, 4); }, "{x61626301}#4"},
      {"blob escapes", [&](Report& r) { r << Blob(text3, 5); }, "{ab\\x01cd}#5"},
      {"pretty escapes", [](Report& r) { r << pretty(std::string_view("a\"b\\c\td\ne\rfghijk")); },
       "a\\\"b\\\\c\\td\\ne\\rfghijk"},
      {"pretty three of eleven is hex", [](Report& r) { r << pretty(std::string_view("a\"b\\c\td\ne\rf")); },
       "x6122625c6309640a650d66"},
      {"pretty char", [](Report& r) { r << pretty('q'); }, "q"},
      {"pretty empty", [](Report& r) { r << pretty(nullptr, 0); }, "x"},
      {"pretty binary", [](Report& r) { r << pretty("\x00\xff", 2); }, "x00ff"},
      {"endl", [](Report& r) { r << "a" << endl << "b"; }, "a\nb"},
      {"mark 3", [](Report& r) { mark(r, 3, "here"); }, "----^ here\n"},
      {"mark 0", [](Report& r) { mark(r, 0, "x"); }, "-^ x\n"},
      {"mark 255", [](Report& r) { mark(r, 255, "x"); }, std::string(255, '-') + "-^ x\n"},
      {"mark 300", [](Report& r) { mark(r, 300, "x"); }, "@pos 300 -^ x\n"},
  };
  // The cases share this one line, so the label is what identifies a failing one.
  for (const Case& c : cases) EXPECT_EQ(Print(c.print), c.expected) << c.what;
}

TEST(Report, PrettyWritesLongTextInPieces) {
  // Long escaped text goes out in several writes; the joined text is intact.
  std::string s;
  for (int i = 0; i < 300; ++i) s += static_cast<char>('a' + i % 26);
  // One unprintable byte in 302 is far below a quarter, so the text stays in escaped form.
  s += "\x01\"";
  std::string expected = s.substr(0, 300) + "\\x01\\\"";
  EXPECT_EQ(Print([&](Report& r) { r << pretty(std::string_view(s)); }), expected);
  // Escapes at every distance from the piece boundaries, between runs of
  // plain bytes of every length up to a few pieces.
  for (size_t gap = 1; gap < 200; gap += 7) {
    std::string t, want;
    for (size_t i = 0; i < 600; ++i) {
      // With gap 1 every byte is special and the output doubles to 1200 bytes. With gap 8 the hits
      // are 7, 15, 23 and so on, all odd, so an even gap yields only quotes; odd gaps alternate
      // both characters.
      if (i % gap == gap - 1) {
        t += i % 2 ? '"' : '\\';
        want += i % 2 ? "\\\"" : "\\\\";
      } else {
        t += static_cast<char>('a' + i % 26);
        want += static_cast<char>('a' + i % 26);
      }
    }
    EXPECT_EQ(Print([&](Report& r) { r << pretty(std::string_view(t)); }), want) << gap;
  }
}

TEST(Report, HumanReadableSizes) {
  struct {
    double value;
    const char* unit;
    const char* expected;
  } cases[] = {
      {1536, "iB", "1.5KiB"},
      {2000000, "B", "2MB"},
      {123456789, "B", "123MB"},
      {0.005, "s", "0.005s"},
      {999.5, "B", "999B"},
      {1000, "B", "1000B"},
      {1001, "B", "1kB"},
      {1024, "iB", "1024iB"},   // comparisons are strict
      {1025, "iB", "1KiB"},
      {3.0 * 1024 * 1024 * 1024 * 1024, "iB", "3072GiB"},
      {5e9, "Bi", "5GBi"},       // "Bi" is not "iB": powers of 1000
      {0, nullptr, "0"},
      {42, "", "42"},
      {12.34, "triples", "12.3triples"},
      {1e300, "B", "1e+291GB"},  // too large for the whole form
  };
  // Digits are cut, not rounded up, in the whole form: 999.5 gives 999. G is the largest prefix
  // reached, so 3 * 1024^4 prints as 3072GiB.
  for (const auto& c : cases) {
    // The message replaces a null unit, since streaming a null char pointer is undefined.
    EXPECT_EQ(Print([&](Report& r) { r << _HumanReadableSize(c.value, c.unit); }), c.expected)
        << c.value << " " << (c.unit ? c.unit : "(null)");
  }
  // 2000000 / 1048576 is about 1.907, shown with one decimal.
  EXPECT_EQ(Print([](Report& r) { r << _Throughput(2000000, "iB"); }), "1.9MiB/s");
  EXPECT_EQ(Print([](Report& r) { r << _Throughput(20, ""); }), "20/s");
}

// NaN compares false with every threshold, so it reaches the formatting unscaled by any of them.
// Only the substring is checked, which leaves sign and suffix open.
TEST(Report, NanSizeDoesNotCrash) {
  std::string s = Print([](Report& r) { r << _HumanReadableSize(std::nan(""), "B"); });
  EXPECT_NE(s.find("nan"), std::string::npos);
}

TEST(StringBuilder, GrowsInSixtyFourByteSteps) {
  StringBuilder sb;
  EXPECT_EQ(sb.Capacity(), 0u);
  sb << "0123456789";
  EXPECT_EQ(sb.Capacity(), 64u);
  // 10 + 60 = 70 bytes no longer fit in 64.
  sb << std::string(60, 'x');
  EXPECT_EQ(sb.Capacity(), 128u);
  EXPECT_EQ(sb.Length(), 70u);
  sb.Clear();
  EXPECT_EQ(sb.Capacity(), 128u);
  EXPECT_EQ(sb.ToString(), "");
  // Twice 128 is 256, still too small for 1000, so the length is rounded up to 16 * 64 = 1024.
  sb << std::string(1000, 'y');  // past twice the capacity: the length decides
  EXPECT_EQ(sb.Capacity(), 1024u);
  EXPECT_EQ(sb.str(), std::string(1000, 'y'));
}

TEST(StringBuilder, PrintfIsBoundedAndAnyLength) {
  StringBuilder sb;
  sb.Printf("%d-%s", 7, "seven");
  std::string big(5000, 'z');
  sb.Printf("[%s]", big.c_str());
  EXPECT_EQ(sb.ToString(), "7-seven[" + big + "]");
  sb.Flush();  // does nothing
  // "7-seven[" is 8 bytes, then the 5000 and the closing bracket.
  EXPECT_EQ(sb.Length(), 8u + 5000u + 1u);
}

TEST(StringBuilder, CopiesOwnTheirText) {
  StringBuilder a;
  a << "first";
  StringBuilder b(a);
  StringBuilder c;
  c << "old";
  c = a;
  // Clearing and rewriting the source would show through in b or c if they shared its buffer.
  a.Clear();
  a << "changed";
  EXPECT_EQ(b.ToString(), "first");
  EXPECT_EQ(c.ToString(), "first");
  c = c;  // self-assignment keeps the text
  EXPECT_EQ(c.ToString(), "first");
}

// EXPECT_DEATH runs the statement in a child process and matches its stderr, so the abort does not
// end the test run.
TEST(StringBuilderDeathTest, NonZeroCapacityIsAnInvariant) {
  EXPECT_DEATH({ StringBuilder sb(16); }, "assertion failed: iCapacity == 0");
}

TEST(Report, EndlDoesNotFlushButFlushDoes) {
  char* buf = nullptr;
  size_t len = 0;
  // The stream updates buf and len on fflush or fclose, which is why an unchanged len shows that
  // endl did not flush.
  FILE* f = open_memstream(&buf, &len);
  ASSERT_NE(f, nullptr);
  Report r(f);
  r << "abc" << endl;
  EXPECT_EQ(len, 0u);  // still in the stream's buffer
  r << flush;
  EXPECT_EQ(std::string(buf, len), "abc\n");
  r.Printf("%05d|%s", 42, "x");
  r.flush();
  EXPECT_EQ(std::string(buf, len), "abc\n00042|x");
  // Starts on stderr, so the 'z' turning up in buf proves that assignment replaced the stream.
  Report copy(stderr);
  copy = r;  // assignment rebinds to the same stream
  copy << 'z' << flush;
  EXPECT_EQ(std::string(buf, len), "abc\n00042|xz");
  // The test closes the stream itself, and before the free, because closing can still write to the
  // buffer; the buffer is then the caller's to release.
  std::fclose(f);
  std::free(buf);
}

TEST(Report, TemporaryReportsChain) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ASSERT_NE(f, nullptr);
  // The chain starts on a temporary, which a non-const lvalue reference could not bind to. The
  // final flush is needed because buf is read before fclose.
  Report(f) << "n=" << 3 << endl << flush;
  EXPECT_EQ(std::string(buf, len), "n=3\n");
  std::fclose(f);
  std::free(buf);
}

}  // namespace
}  // namespace tvr
