/*
 * Checks the encoders that turn number texts into byte strings whose bytewise order is the numeric
 * order, and the decoders that turn them back into text. One half covers the big-number form for
 * decimals of varying length, the other the fixed-width forms of the C++ number types. Tables of
 * worked values come first, then random values from fixed seeds. The random tests encode a text,
 * decode it, encode the result again and compare the two forms, then sort the forms and compare
 * neighbours by value. For big numbers the expected order comes from a separate exact decimal
 * comparison in this code, so the library is not measured against itself.
 */
#include "tvr/numbers.h"

#include "tvr/codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using tvr::Blob;

namespace {

// Two lower-case digits per byte with blanks between. An empty Blob gives the empty string, which
// is how the tables below express a refused text.
std::string hex(const Blob& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < b.size; ++i) {
    if (i) s += ' ';
    s += d[b.data[i] >> 4];
    s += d[b.data[i] & 15];
  }
  return s;
}

std::string text(const Blob& b) { return std::string(b.str()); }

// Passes the length explicitly, so a zero byte inside the string reaches the encoder as part of
// the text.
Blob view(const std::string& s) { return Blob(static_cast<const void*>(s.data()), static_cast<uint32_t>(s.size())); }

template <class T>
std::string pack_hex(const std::string& s) {
  return hex(tvr::pack<T>(view(s)));
}

// ---------------------------------------------------------------------------
// Stored forms against their worked values: text -> bytes -> text.

struct NumberCase {
  const char* text;
  const char* form;  // hex; "" = refused
  // A null pointer marks a refused text and ends the checks of that row.
  const char* back;  // text decoded from the form
};

// The rows show how order gets into the bytes. 123.45 is 0.12345 x 10^3, and its form carries 00
// 03 and then the digits 12 34 50. For -123.45 the same places hold ff fc and ec ca ae, which fall
// as the magnitude grows, so a larger negative number sorts lower. Zero is a single byte, with -0
// (40) just below 0 (48).
TEST(BigNumber, TextToBytesToText) {
  const NumberCase cases[] = {
      {"123.45", "a0 00 03 12 34 50 00", "123.45"},
      {"-123.45", "00 ff fc ec ca ae ff", "-123.45"},
      {"-2.5", "00 ff fe d9 ff", "-2.5"},
      {"0.005", "80 ff fc 50 00", "5.e-3"},
      {"-0.005", "20 00 03 ae ff", "-5.e-3"},
      {"0", "48", "0"},
      {"-0", "40", "-0"},
      {"+0", "48", "0"},
      {"0.000", "48", "0"},
      {"-00.0e7", "40", "-0"},
      {"1", "a0 00 01 10 00", "1"},
      {"1.500", "a0 00 01 15 00", "1.5"},
      {"10", "a0 00 02 10 00", "10"},
      {"100", "a0 00 03 10 00", "1.e2"},
      {"1e3", "a0 00 04 10 00", "1.e3"},
      {"0.5", "a0 00 00 50 00", "0.5"},
      {".5", "a0 00 00 50 00", "0.5"},
      {"5.", "a0 00 01 50 00", "5"},
      {"12.5", "a0 00 02 12 50 00", "12.5"},
      {"1.05", "a0 00 01 10 50 00", "1.05"},
      {"1.550", "a0 00 01 15 50 00", "1.55"},
      {"1000.5", "a0 00 04 10 00 50 00", "1000.5"},
      {"007", "a0 00 01 70 00", "7"},
      {"+7", "a0 00 01 70 00", "7"},
      {"1e+", "a0 00 01 10 00", "1"},
      {"1E-2", "80 ff fd 10 00", "1.e-2"},
      {"0.05", "80 ff fd 50 00", "5.e-2"},
      {"-1e2", "00 ff fc ee ff", "-1.e2"},
      {"1e9998", "a0 99 99 10 00", "1.e9998"},
      {"1e-9999", "80 66 66 10 00", "1.e-9999"},
      // Refused texts.
      {"1e9999", "", nullptr},
      {"0.1e-9999", "", nullptr},
      {"1.2.3", "", nullptr},
      {" 1", "", nullptr},
      {"1 ", "", nullptr},
      {"1e", "", nullptr},
      {"1e12345", "", nullptr},
      {"1e1x", "", nullptr},
      {"1x", "", nullptr},
      {"", "", nullptr},
      {"+", "", nullptr},
      {"-", "", nullptr},
      {".", "", nullptr},
      {"e5", "", nullptr},
      {"--1", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Blob form = tvr::pack_number(Blob(c.text));
    EXPECT_EQ(hex(form), c.form);
    EXPECT_EQ(form.type, 0u);
    if (!c.back) {
      // A refusal is a Blob without data, not merely one of length 0.
      EXPECT_EQ(form.data, nullptr);
      continue;
    }
    // The decoded text is one fixed spelling, not the input: "1.500" returns as "1.5", "100" as
    // "1.e2" and "-00.0e7" as "-0".
    Blob back = tvr::unpack_number(form);
    EXPECT_EQ(text(back), c.back);
    // The decoded text is again the same key.
    EXPECT_EQ(hex(tvr::pack_number(back)), c.form);
  }
}

TEST(BigNumber, LengthLimits) {
  std::string digits(256, '7');
  Blob form = tvr::pack_number(view(digits));
  // Two digits share a byte, so 256 digits take 128 bytes, with three bytes before them and one
  // closing byte.
  ASSERT_EQ(form.size, 3u + 128u + 1u);
  EXPECT_EQ(text(tvr::unpack_number(form)), digits);
  // One character more than 256 is refused as a whole, not cut short.
  EXPECT_EQ(tvr::pack_number(view(digits + "7")).size, 0u);
  // Null data of length 0 is the empty text, not a fault.
  EXPECT_EQ(tvr::pack_number(Blob()).size, 0u);
  EXPECT_EQ(tvr::unpack_number(Blob()).size, 0u);
}

// The texts carry no sign, so putting "-" in front gives the negated number. Zero is among them
// because its two signs have different forms.
TEST(BigNumber, ChangeSignGivesFormOfNegation) {
  for (const char* t : {"123.45", "0.005", "1e9998", "7", "0", "1.0005"}) {
    SCOPED_TRACE(t);
    Blob form = tvr::pack_number(Blob(t));
    Blob view_of = Blob::View(form);
    tvr::change_sign(view_of);  // acts on its own copy
    // The view started out on the bytes of form. Owning its data now shows that the sign change
    // did not write through to them.
    EXPECT_TRUE(view_of.owned);
    EXPECT_EQ(hex(view_of), hex(tvr::pack_number(view("-" + std::string(t)))));
    tvr::change_sign(view_of);
    EXPECT_EQ(hex(view_of), hex(form));
  }
}

// Where these texts also occur in the table of TextToBytesToText, the answers agree with what
// pack_number takes: "1e+" passes with an empty exponent, while "1e" does not.
TEST(BigNumber, CheckNumber) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},      {"-1", true},    {"+1.5", true},  {".5", true},   {"5.", true},
      {"1e5", true},    {"1E-5", true},  {"1e+", true},   {"1e", false},  {"", false},
      {".", false},     {"-", false},    {"e5", false},   {"1.2.3", false}, {"1+5", false},
      {"1.5-", false},  {" 1", false},   {"1a", false},
  };
  for (const auto& [t, ok] : cases) EXPECT_EQ(tvr::check_number(Blob(t)), ok) << t;
  EXPECT_FALSE(tvr::check_number(Blob()));
}

// Forms read back from a store are outside input: a damaged one decodes to
// the empty Blob, through the codec as well, and a long valid one decodes.
TEST(BigNumber, DamagedFormsDecodeToNothing) {
  // The lengths are given because the forms contain zero bytes, at which a plain C string would
  // end.
  const std::string damaged[] = {
      std::string("\x80", 1),                          // one byte without the zero bit
      std::string("\xa8\x00\x01\x10\x00", 5),          // unknown flag bits
      std::string("\xa0\x00\x01", 3),                  // shorter than a form
      std::string("\xa0\x00\x05\x00", 4),              // no mantissa byte
      std::string("\xa0\xff\xff\x12\x00", 5),          // exponent digits above 9
      std::string("\xa0\x00\x03\x1f\x34\x00", 6),      // mantissa digit above 9
  };
  const std::string iri = tvr::CodecIri("big_number");
  tvr::Codec* codec = tvr::GetCodecFromURI(Blob(iri.c_str(), 1));
  ASSERT_NE(codec, nullptr);
  for (const std::string& f : damaged) {
    const Blob form(static_cast<const void*>(f.data()), static_cast<uint32_t>(f.size()), 0);
    EXPECT_EQ(tvr::unpack_number(form).size, 0u) << f.size();
    Blob b;
    // decode replaces the content of the Blob it is given, so it works on a copy and not on the
    // bytes of f.
    b.Copy(form);
    codec->decode(b);
    EXPECT_EQ(b.size, 0u) << f.size();
  }
  // 300 mantissa bytes hold 600 digits, more than any text of at most 256 characters can produce.
  // The decoder's room therefore has to follow the length of the form, not the limit on texts.
  const std::string big = std::string("\xa0\x99\x99", 3) + std::string(300, '\x99') + std::string("\x00", 1);
  const Blob back = tvr::unpack_number(Blob(static_cast<const void*>(big.data()), static_cast<uint32_t>(big.size()), 0));
  EXPECT_GT(back.size, 600u);
}

// ---------------------------------------------------------------------------
// Fixed-width forms.

TEST(FixedWidth, WorkedValues) {
  // The form is the value plus 2147483647, high byte first: 5 becomes 80 00 00 04 and 0 becomes 7f
  // ff ff ff. Negative numbers thus sort below positive ones without a sign bit.
  EXPECT_EQ(pack_hex<int>("5"), "80 00 00 04");
  EXPECT_EQ(pack_hex<int>("-1"), "7f ff ff fe");
  EXPECT_EQ(pack_hex<int>("0"), "7f ff ff ff");
  // For integers an empty text or a lone sign counts as 0.
  EXPECT_EQ(pack_hex<int>(""), "7f ff ff ff");
  EXPECT_EQ(pack_hex<int>("-"), "7f ff ff ff");
  EXPECT_EQ(pack_hex<int>("+"), "7f ff ff ff");
  EXPECT_EQ(pack_hex<int>("2147483647"), "ff ff ff fe");
  EXPECT_EQ(pack_hex<int>("-2147483647"), "00 00 00 00");
  // The lowest form, all zero bytes, already belongs to -2147483647, so the smallest int has no
  // place left and is refused.
  EXPECT_EQ(pack_hex<int>("-2147483648"), "");
  EXPECT_EQ(pack_hex<int>("2147483648"), "");
  EXPECT_EQ(pack_hex<int>("99999999999999999999999"), "");
  EXPECT_EQ(pack_hex<int>("12a"), "");
  // The zero byte counts as a third character after the digits, so this is refused like "12a".
  EXPECT_EQ(pack_hex<int>(std::string("12\0", 3)), "");
  EXPECT_EQ(pack_hex<long long>("5"), "80 00 00 00 00 00 00 04");
  EXPECT_EQ(pack_hex<long long>("9223372036854775807"), "ff ff ff ff ff ff ff fe");
  EXPECT_EQ(pack_hex<long long>("-9223372036854775808"), "");
  EXPECT_EQ(pack_hex<unsigned>("4294967295"), "ff ff ff ff");
  EXPECT_EQ(pack_hex<unsigned>("4294967296"), "");
  // Unsigned values are stored without an offset, and a minus sign is refused even before 0.
  EXPECT_EQ(pack_hex<unsigned>("-0"), "");
  EXPECT_EQ(pack_hex<unsigned>("+3"), "00 00 00 03");
  EXPECT_EQ(pack_hex<unsigned long long>("18446744073709551615"), "ff ff ff ff ff ff ff ff");
  EXPECT_EQ(pack_hex<unsigned long long>("18446744073709551616"), "");
  // A positive value gets its sign bit set: 1.5 is 3f c0 00 00 and becomes bf c0 00 00. A negative
  // one has all its bits inverted, so bf c0 00 00 for -1.5 becomes 40 3f ff ff.
  EXPECT_EQ(pack_hex<float>("1.5"), "bf c0 00 00");
  EXPECT_EQ(pack_hex<float>("-1.5"), "40 3f ff ff");
  EXPECT_EQ(pack_hex<float>("0.0"), "80 00 00 00");
  EXPECT_EQ(pack_hex<double>("1.5"), "bf f8 00 00 00 00 00 00");
  EXPECT_EQ(pack_hex<double>(""), "80 00 00 00 00 00 00 00");
  EXPECT_EQ(pack_hex<double>("abc"), "");
  EXPECT_EQ(pack_hex<double>("0x"), "");
  // Unlike the integers, the floating-point types read the leading number and ignore what follows
  // it.
  EXPECT_EQ(pack_hex<double>("1.5abc"), pack_hex<double>("1.5"));
  EXPECT_EQ(pack_hex<double>("+1.5"), pack_hex<double>("1.5"));
  // A value too large for the type becomes infinity and one too small becomes zero; neither is
  // refused.
  EXPECT_EQ(pack_hex<double>("1e400"), pack_hex<double>("inf"));
  EXPECT_EQ(pack_hex<double>("-1e400"), pack_hex<double>("-inf"));
  EXPECT_EQ(pack_hex<double>("1e-400"), pack_hex<double>("0"));
  // This is the form directly below that of 0, so the two zeros stay distinct and adjacent.
  EXPECT_EQ(pack_hex<double>("-0"), "7f ff ff ff ff ff ff ff");
  // 1e39 fits a double but exceeds the largest float, about 3.4e38, so the limit is that of the
  // target type.
  EXPECT_EQ(pack_hex<float>("1e39"), pack_hex<float>("inf"));
  EXPECT_EQ(pack_hex<float>("-1e39"), pack_hex<float>("-inf"));
  // Null data of length 0 is the empty text.
  EXPECT_EQ(hex(tvr::pack<int>(Blob())), "7f ff ff ff");
  EXPECT_EQ(hex(tvr::pack<double>(Blob())), "80 00 00 00 00 00 00 00");
}

TEST(FixedWidth, Unpack) {
  EXPECT_EQ(text(tvr::unpack<int>(tvr::pack<int>(Blob("-2147483647")))), "-2147483647");
  EXPECT_EQ(text(tvr::unpack<unsigned>(tvr::pack<unsigned>(Blob("4294967295")))), "4294967295");
  EXPECT_EQ(text(tvr::unpack<long long>(tvr::pack<long long>(Blob("-42")))), "-42");
  EXPECT_EQ(text(tvr::unpack<unsigned long long>(tvr::pack<unsigned long long>(Blob("42")))), "42");
  // The float nearest to 0.1 is slightly larger than 0.1, and the text shows the stored value, not
  // the short input.
  EXPECT_EQ(text(tvr::unpack<float>(tvr::pack<float>(Blob("0.1")))), "0.1000000014901161");
  EXPECT_EQ(text(tvr::unpack<double>(tvr::pack<double>(Blob("0.30000000000000004")))),
            "0.30000000000000004");
  EXPECT_EQ(text(tvr::unpack<double>(tvr::pack<double>(Blob("-0")))), "-0");
  // Too short for the type: refused rather than read past the end.
  const uint8_t three[] = {0x80, 0, 0};
  EXPECT_EQ(tvr::unpack<int>(Blob(three, 3)).size, 0u);
  EXPECT_EQ(tvr::unpack<double>(Blob(three, 3)).size, 0u);
  EXPECT_EQ(tvr::unpack<float>(Blob()).size, 0u);
}

// Every double survives decoding to text and encoding again.
TEST(FixedWidth, DoubleKeysRoundTripThroughText) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    // NaN is left out. About one random bit pattern in 2048 is a NaN or an infinity, roughly 100
    // of the 200000, so the bound of 190000 at the end leaves ample room.
    if (std::isnan(d)) continue;
    char buf[40];
    // 17 significant digits are enough to identify any double, so the text itself loses nothing.
    auto r = std::to_chars(buf, buf + 40, d, std::chars_format::general, 17);
    std::string t(buf, r.ptr);
    Blob form = tvr::pack<double>(view(t));
    ASSERT_EQ(form.size, 8u);
    Blob back = tvr::unpack<double>(form);
    // Compares the forms, not the texts, since the decoder may spell the same double differently.
    ASSERT_EQ(hex(tvr::pack<double>(back)), hex(form)) << t;
    ++checked;
  }
  // Values of a usual size too (0.1 + 0.2 and friends).
  std::uniform_real_distribution<double> u(-1000, 1000);
  for (int i = 0; i < 50000; ++i) {
    // The sum of two random values often ends in rounding digits, which a decoder printing too few
    // digits would lose.
    double d = u(rng) + u(rng);
    char buf[40];
    auto r = std::to_chars(buf, buf + 40, d, std::chars_format::general, 17);
    Blob form = tvr::pack<double>(view(std::string(buf, r.ptr)));
    ASSERT_EQ(hex(tvr::pack<double>(tvr::unpack<double>(form))), hex(form));
  }
  // Guards against a loop that passes only because it skipped nearly everything.
  EXPECT_GT(checked, 190000);
}

template <class T>
std::string to_text(T v) {
  char buf[64];
  std::to_chars_result r;
  // Integers have no to_chars overload with a format and precision, so the choice must be made at
  // compile time.
  if constexpr (std::is_floating_point_v<T>)
    r = std::to_chars(buf, buf + 64, v, std::chars_format::general, 17);
  else
    r = std::to_chars(buf, buf + 64, v);
  return std::string(buf, r.ptr);
}

// Sorting the forms bytewise sorts the values, and each form decodes to text
// that encodes to the same form.
template <class T>
void check_fixed_order(std::vector<T> values) {
  std::vector<std::pair<Blob, T>> forms;
  for (T v : values) {
    Blob f = tvr::pack<T>(view(to_text(v)));
    // The size also proves that nothing was refused, so callers may pass only values that have a
    // form.
    ASSERT_EQ(f.size, sizeof(T)) << to_text(v);
    Blob back = tvr::unpack<T>(f);
    ASSERT_EQ(hex(tvr::pack<T>(back)), hex(f)) << to_text(v);
    forms.emplace_back(std::move(f), v);
  }
  std::sort(forms.begin(), forms.end(),
            [](const auto& a, const auto& b) { return a.first.cmp(b.first) < 0; });
  for (size_t i = 1; i < forms.size(); ++i) {
    // Equal neighbours are allowed: the random integers contain duplicates, and -0.0 equals 0.0.
    ASSERT_LE(forms[i - 1].second, forms[i].second)
        << to_text(forms[i - 1].second) << " sorts before " << to_text(forms[i].second);
    // Equal bytes must mean equal values. The reverse is not asked, because the two zeros are
    // equal but have different forms.
    if (forms[i - 1].first.cmp(forms[i].first) == 0) {
      ASSERT_EQ(forms[i - 1].second, forms[i].second);
    }
  }
}

TEST(FixedWidth, ByteOrderIsNumericOrder) {
  std::mt19937_64 rng(11);
  // The lower end is the negated maximum; the minimum itself has no form. The signed 64-bit list
  // follows the same rule.
  std::vector<int> ints = {std::numeric_limits<int>::max(), -std::numeric_limits<int>::max(), 0, -1, 1};
  std::vector<unsigned> uints = {0u, 1u, std::numeric_limits<unsigned>::max()};
  std::vector<long long> longs = {std::numeric_limits<long long>::max(),
                                  -std::numeric_limits<long long>::max(), 0, -1, 1};
  std::vector<unsigned long long> ulongs = {0ull, std::numeric_limits<unsigned long long>::max()};
  std::vector<double> doubles = {0.0, -0.0, 1.5, -1.5, std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::denorm_min(),
                                 -std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::max()};
  std::vector<float> floats = {0.0f, -0.0f, 1.5f, -1.5f, std::numeric_limits<float>::max(),
                               -std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min()};
  for (int i = 0; i < 5000; ++i) {
    int32_t a = static_cast<int32_t>(rng());
    // The random right shift spreads the magnitudes. Without it almost all values would have nine
    // or ten digits and small numbers would hardly occur.
    if (a != std::numeric_limits<int>::min()) ints.push_back(a >> (rng() % 31));
    uints.push_back(static_cast<uint32_t>(rng()) >> (rng() % 31));
    int64_t b = static_cast<int64_t>(rng());
    if (b != std::numeric_limits<long long>::min()) longs.push_back(b >> (rng() % 63));
    ulongs.push_back(rng() >> (rng() % 63));
    // Random bit patterns reach all exponents, including subnormal values, which a uniform range
    // of numbers would practically never give.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    if (!std::isnan(d)) doubles.push_back(d);
    uint32_t fbits = static_cast<uint32_t>(rng());
    float f;
    std::memcpy(&f, &fbits, 4);
    if (!std::isnan(f)) floats.push_back(f);
  }
  check_fixed_order(ints);
  check_fixed_order(uints);
  check_fixed_order(longs);
  check_fixed_order(ulongs);
  check_fixed_order(doubles);
  check_fixed_order(floats);
}

// ---------------------------------------------------------------------------
// Sort order of the big-number form over many random values.

// A decimal number as sign x 0.digits x 10^lead, digits without leading or
// trailing zeros; sign 0 for zero.
struct Decimal {
  // Both zeros end up as 0 here, so they compare equal although their forms differ.
  int sign = 0;
  std::string digits;
  // The power of ten that belongs to 0.digits: 123.45 has digits 12345 and lead 3, while 0.005 has
  // digits 5 and lead -2.
  long long lead = 0;
};

// Works on the characters alone, so nothing is rounded. The text must be a valid number, since
// whatever follows the digits is taken for the exponent mark. For "-00.05e3" the joined digits are
// 0005 and lead starts at 2 + 3 = 5; dropping three zeros leaves digits 5 and lead 2, which is
// -0.5 x 10^2 = -50.
Decimal normalise(const std::string& s) {
  size_t i = 0;
  Decimal d;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  std::string integer, fraction;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) integer += s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) fraction += s[i++];
  }
  long long e = 0;
  if (i < s.size()) {
    ++i;  // e or E
    bool eneg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) eneg = s[i++] == '-';
    while (i < s.size()) e = e * 10 + (s[i++] - '0');
    if (eneg) e = -e;
  }
  std::string all = integer + fraction;
  long long lead = static_cast<long long>(integer.size()) + e;
  size_t first = 0;
  while (first < all.size() && all[first] == '0') ++first, --lead;
  all = all.substr(first);
  while (!all.empty() && all.back() == '0') all.pop_back();
  // Only zeros were found. The default result drops sign and exponent, so all spellings of zero
  // are the same value.
  if (all.empty()) return d;
  d.sign = neg ? -1 : 1;
  d.digits = all;
  d.lead = lead;
  return d;
}

// The first digit is never 0, so the larger lead means the larger magnitude. With equal leads the
// digits line up at the point and plain text order decides: 1.5 and 1.05 compare as "15" and
// "105".
int compare(const Decimal& a, const Decimal& b) {
  if (a.sign != b.sign) return a.sign < b.sign ? -1 : 1;
  if (a.sign == 0) return 0;
  int c = 0;
  if (a.lead != b.lead) c = a.lead < b.lead ? -1 : 1;
  else c = a.digits.compare(b.digits) < 0 ? -1 : (a.digits == b.digits ? 0 : 1);
  // Among negative numbers the larger magnitude is the smaller value, so the result is turned
  // round.
  return a.sign * c;
}

std::string random_digits(std::mt19937_64& rng, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
  return s;
}

// Decimal text in the many spellings a literal may have.
std::string random_decimal(std::mt19937_64& rng) {
  std::string s;
  switch (rng() % 3) {
    case 0: s += '-'; break;
    case 1: if (rng() % 4 == 0) s += '+'; break;
    default: break;
  }
  // Mostly short numbers (many ties and near ties), sometimes long ones.
  const size_t len_int = rng() % 8 == 0 ? rng() % 120 : rng() % 5;
  // As with the integer part, one time in eight the length may reach 119 digits, otherwise it is
  // at most 4.
  const size_t len_frac = rng() % 8 == 0 ? rng() % 120 : rng() % 5;
  s += std::string(rng() % 3, '0');
  s += random_digits(rng, len_int);
  // Sometimes writes the point with no digits after it, as in "5.".
  if (len_frac || rng() % 2) {
    s += '.';
    if (rng() % 2) s += std::string(rng() % 6, '0');
    s += random_digits(rng, len_frac);
  }
  // Without any digit, as in "-.", the text would be refused although normalise would read it as
  // zero.
  if (s.find_first_of("0123456789") == std::string::npos) s += '0';
  if (rng() % 3 == 0) {
    s += rng() % 2 ? 'e' : 'E';
    if (rng() % 2) s += rng() % 2 ? '-' : '+';
    // The exponent stays below 9990, but together with up to 119 integer digits it can still pass
    // the limit of the form. The test below expects a refusal then.
    s += std::to_string(rng() % 10 == 0 ? rng() % 9990 : rng() % 30);
  }
  return s;
}

TEST(BigNumber, ByteOrderIsNumericOrder) {
  std::mt19937_64 rng(2024);
  std::vector<std::string> texts = {"-123.45", "-2.5", "-0.005", "-0", "0", "0.005", "0.5", "1",
                                    "1.5", "10", "12.5", "100", "123.45", "1e9998", "-1e9998",
                                    "1e-9999", "-1e-9999", "0.0", "-0.0e3", "1.0005", "1.00005"};
  while (texts.size() < 100000) {
    switch (rng() % 4) {
      case 0: texts.push_back(random_decimal(rng)); break;
      case 1: texts.push_back(std::to_string(static_cast<int64_t>(rng()) >> (rng() % 64))); break;
      case 2: {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, 8);
        // Infinity and NaN have no decimal text.
        if (std::isfinite(d)) texts.push_back(to_text(d));
        break;
      }
      default: {
        std::uniform_real_distribution<double> u(-100, 100);
        char buf[40];
        // Low precisions give many equal and nearly equal numbers, which test the order hardest.
        auto r = std::to_chars(buf, buf + 40, u(rng), std::chars_format::general,
                               static_cast<int>(1 + rng() % 17));
        texts.emplace_back(buf, r.ptr);
      }
    }
  }
  struct Item {
    Blob form;
    Decimal value;
    // Points into texts, which must not change while the items are in use.
    const std::string* text;
  };
  std::vector<Item> items;
  items.reserve(texts.size());
  for (const auto& t : texts) {
    Decimal v = normalise(t);
    Blob f = tvr::pack_number(view(t));
    const long long e = v.lead;
    // Repeats the range of the form in terms of lead. 1e9998 has lead 9999 and just fits; 1e-9999
    // has lead -9998, and 1 + 9998 = 9999 just fits as well.
    const bool representable = v.sign == 0 || (e >= 0 ? e <= 9999 : 1 - e <= 9999);
    // A zero's exponent is gone after normalise, so whether it was in range cannot be told here
    // and a refusal is accepted.
    if (v.sign == 0 && f.size == 0) continue;  // a zero with an exponent out of range
    if (!representable || t.size() > 256) {
      ASSERT_EQ(f.size, 0u) << t;
      continue;
    }
    ASSERT_GT(f.size, 0u) << t;
    // Decoding gives text of the same number, which encodes to the same key.
    Blob back = tvr::unpack_number(f);
    ASSERT_EQ(compare(normalise(std::string(back.str())), v), 0) << t << " -> " << text(back);
    ASSERT_EQ(hex(tvr::pack_number(back)), hex(f)) << t;
    items.push_back({std::move(f), v, &t});
  }
  // Makes sure the skipped and refused texts are few, so the order is tested on nearly the full
  // set.
  ASSERT_GT(items.size(), 95000u);
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.form.cmp(b.form) < 0; });
  // Checking neighbours is enough, because the numeric order carries over from pair to pair.
  for (size_t i = 1; i < items.size(); ++i) {
    const Item& a = items[i - 1];
    const Item& b = items[i];
    const int c = compare(a.value, b.value);
    ASSERT_LE(c, 0) << *a.text << " sorts before " << *b.text;
    // Equal numbers share one form; only the two zeros differ.
    if (c == 0 && a.value.sign != 0) {
      ASSERT_EQ(a.form.cmp(b.form), 0) << *a.text << " / " << *b.text;
    }
    // The other direction: two different numbers may never share a form.
    if (a.form.cmp(b.form) == 0) {
      ASSERT_EQ(c, 0);
    }
  }
}

}  // namespace
