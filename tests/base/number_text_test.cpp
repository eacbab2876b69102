// Numbers printed and parsed without the host's locale: the library's forms
// equal printf and strtod in the "C" locale, and stay so when a host has set
// a comma-decimal locale.
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tvr/blob.h"
#include "tvr/report.h"
#include "tvr/skiv/expr.h"

namespace {

using namespace tvr;

const double kValues[] = {0.0, -0.0, 1.5, -2.25, 0.1, 1.0 / 3.0, 123456789.125, 1e20, 1e-7,
                          6.02214076e23, -1.7976931348623157e308, 5e-324, 100.0, 0.5};

std::string C(const char* format, double v, int precision) {
  char t[512];
  std::snprintf(t, sizeof t, format, precision, v);
  return t;
}

TEST(NumberText, FormatsAsPrintfInTheCLocale) {
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  for (double v : kValues) {
    for (int precision : {1, 6, 11, 17}) {
      char t[64];
      text::FormatGeneral(t, sizeof t, v, precision);
      EXPECT_EQ(t, C("%.*g", v, precision)) << v << " precision " << precision;
      if (std::fabs(v) < 1e25) {
        text::FormatFixed(t, sizeof t, v, precision);
        EXPECT_EQ(t, C("%.*f", v, precision)) << v << " precision " << precision;
      }
    }
  }
  char t[8];
  EXPECT_EQ(text::FormatGeneral(t, sizeof t, INFINITY, 6), 3u);
  EXPECT_STREQ(t, "inf");
  // Too small a buffer gives an empty text, never an overrun.
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(text::FormatGeneral(small, sizeof small, 123456.0, 6), 0u);
  EXPECT_STREQ(small, "");
}

TEST(NumberText, ParsesAsStrtodInTheCLocale) {
  const char* texts[] = {"1.5", " \t-2.25", "+3", "1e3", "1E-3", ".5", "5.", "12abc", "0x10", "inf",
                         "-Infinity", "1e400", "-1e400", "1e-400", "", "abc", "-", "+-1", "--1", " ", "1,5"};
  for (const char* s : texts) {
    char* c_end = nullptr;
    const double want = std::strtod(s, &c_end);
    const char* end = nullptr;
    const double got = text::ParseDouble(s, &end);
    if (std::string(s) == "0x10") {
      // Hexadecimal floats are no decimal number: the 0 is read, as strtod
      // without hexadecimal support would.
      EXPECT_EQ(got, 0.0);
      EXPECT_EQ(end, s + 1);
      continue;
    }
    EXPECT_EQ(got, want) << '"' << s << '"';
    EXPECT_EQ(std::signbit(got), std::signbit(want)) << '"' << s << '"';
    EXPECT_EQ(end, c_end) << '"' << s << '"';
  }
  EXPECT_TRUE(std::isnan(text::ParseDouble("nan")));
  EXPECT_EQ(text::ParseDouble(nullptr), 0.0);
}

// A host that switched to a comma-decimal locale gets the same texts and
// values from the library.
TEST(NumberText, ACommaDecimalLocaleChangesNothing) {
  const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
  const char* chosen = nullptr;
  for (const char* n : names) {
    if (std::setlocale(LC_ALL, n)) {
      chosen = n;
      break;
    }
  }
  if (!chosen) {
    GTEST_SKIP() << "no comma-decimal locale on this machine (locale -a; .ci/run generates de_DE.UTF-8 "
                    "with localedef when it runs as root)";
  }
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  const bool comma = std::string(probe) == "1,5";

  char t[32];
  text::FormatGeneral(t, sizeof t, 1.5, 11);
  const std::string general = t;
  text::FormatFixed(t, sizeof t, 2.3, 1);
  const std::string fixed = t;
  const double parsed = text::ParseDouble("1.5");

  StringBuilder report;
  report << 1.5 << ' ' << 0.25f;
  const std::string reported = report.ToString();

  Blob blob;
  skiv::DoubleTerm(2.5).ToBlob(blob);
  const std::string term(reinterpret_cast<const char*>(blob.data), blob.size);
  skiv::StringTerm text_term(265, "3.75");
  const double term_value = text_term.AsDouble();

  std::setlocale(LC_ALL, "C");
  ASSERT_TRUE(comma) << chosen << " does not print a decimal comma";
  EXPECT_EQ(general, "1.5");
  EXPECT_EQ(fixed, "2.3");
  EXPECT_EQ(parsed, 1.5);
  EXPECT_EQ(reported, "1.5 0.25");
  EXPECT_EQ(term, "2.5");
  EXPECT_EQ(term_value, 3.75);
}

}  // namespace
