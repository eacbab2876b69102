/*
 * Turns number text into byte keys and back. The pack and unpack specialisations use fixed-width
 * keys, high byte first, whose bytewise order is the numeric order, NaN aside: signed integers get
 * a bias and floating values have their bits rearranged. pack_number and unpack_number use a
 * variable-length decimal form made of a flag byte, exponent, digit pairs and a terminator, which
 * change_sign negates without decoding. Malformed input gives the empty Blob, so callers test for
 * that instead of an error code.
 */
#include "tvr/numbers.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tvr/crash.h"

namespace tvr {

namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

Blob owned_copy(const void* p, size_t n) {
  Blob b;
  b.Reserve(static_cast<uint32_t>(n));
  if (n) std::memcpy(b.data, p, n);
  return b;
}

// Null data is only acceptable for the empty text.
const uint8_t* text_of(const Blob& text) {
  if (text.data == nullptr && text.size != 0) crash(__FILE__, __LINE__, "NULL != s");
  return text.data;
}

// Optional sign, then decimal digits up to the end of the text. The magnitude
// must not exceed `max`. No digits at all is 0.
bool parse_integer(const Blob& text, bool allow_minus, uint64_t max, uint64_t& magnitude,
                   bool& negative) {
  const uint8_t* s = text_of(text);
  const uint32_t n = text.size;
  uint32_t i = 0;
  negative = false;
  if (i < n && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    if (negative && !allow_minus) return false;
    ++i;
  }
  uint64_t v = 0;
  for (; i < n && is_digit(s[i]); ++i) {
    const uint64_t d = s[i] - '0';
    // Tests before multiplying, so v * 10 + d cannot overflow or pass max. For max 2147483647 and
    // v 214748364, the digit 7 gives a limit of 214748364 and is accepted; the digit 8 gives
    // 214748363 and is refused.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  // Anything after the digits, even a space, refuses the whole text.
  if (i != n) return false;
  magnitude = v;
  return true;
}

template <class U>
Blob big_endian(U v) {
  uint8_t out[sizeof(U)];
  // High byte first, so that memcmp on two keys compares the numbers.
  for (size_t i = 0; i < sizeof(U); ++i) out[i] = static_cast<uint8_t>(v >> (8 * (sizeof(U) - 1 - i)));
  return owned_copy(out, sizeof(U));
}

template <class U>
U read_big_endian(const uint8_t* p) {
  U v = 0;
  for (size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>(v << 8) | p[i];
  return v;
}

// Shifts values by the type's maximum so that negative ones sort below zero as unsigned bytes. For
// 32 bits, -1 becomes 7FFFFFFE, 0 becomes 7FFFFFFF and 5 becomes 80000004. The magnitude is
// limited to the maximum, so the type's lowest value, -2147483648, is refused.
template <class S>
Blob pack_signed(const Blob& text) {
  using U = std::make_unsigned_t<S>;
  uint64_t mag;
  bool neg;
  if (!parse_integer(text, true, static_cast<uint64_t>(std::numeric_limits<S>::max()), mag, neg))
    return Blob();
  const U bias = static_cast<U>(std::numeric_limits<S>::max());
  const U m = static_cast<U>(mag);
  return big_endian<U>(neg ? static_cast<U>(bias - m) : static_cast<U>(bias + m));
}

template <class U>
Blob pack_unsigned(const Blob& text) {
  uint64_t mag;
  bool neg;
  // A minus sign is refused outright, even in "-0"; a plus sign is accepted.
  if (!parse_integer(text, false, std::numeric_limits<U>::max(), mag, neg)) return Blob();
  return big_endian<U>(static_cast<U>(mag));
}

// The standard decimal-to-double conversion: leading white space and a sign
// are accepted; a text that does not start with a number converts to 0 with
// nothing consumed. Independent of the process locale, so keys do not change
// with the host's settings.
double to_double(const char* s, size_t n, size_t& used) {
  size_t i = 0;
  while (i < n && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  // from_chars accepts a leading '-' but not '+', so the plus is skipped here. "+-5" would then
  // pass as -5, hence the check for a second sign.
  if (i < n && s[i] == '+') {
    ++i;
    if (i < n && s[i] == '-') {
      used = 0;
      return 0.0;
    }
  }
  double v = 0.0;
  const char* first = s + i;
  auto r = std::from_chars(first, s + n, v);
  if (r.ec == std::errc::invalid_argument) {
    used = 0;
    return 0.0;
  }
  used = static_cast<size_t>(r.ptr - s);
  // from_chars leaves v unchanged and does not say which way the range was missed, so the text is
  // scanned for its order of magnitude.
  if (r.ec == std::errc::result_out_of_range) {
    // Too large gives an infinity, too small a zero, both keeping the sign.
    // The magnitude is 0.d... x 10^(lead + e).
    const bool neg = *first == '-';
    const char* p = first + (neg ? 1 : 0);
    // Counts digits before the point from the first non-zero one, or minus the zeros that directly
    // follow the point. "123e400" has lead 3 and 3 + 400 is positive: infinity. "0.001e-400" has
    // lead -2 and -2 - 400 is negative: zero. A 400-digit integer has no exponent but still comes
    // out as infinity.
    long long lead = 0;
    bool found = false, point = false;
    for (; p < r.ptr && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        point = true;
      } else if (!point) {
        if (found || *p != '0') {
          found = true;
          ++lead;
        }
      } else if (!found) {
        if (*p == '0') --lead;
        else found = true;
      }
    }
    long long e = 0;
    if (p < r.ptr) {
      ++p;
      bool eneg = false;
      if (p < r.ptr && (*p == '-' || *p == '+')) eneg = *p++ == '-';
      // e stops growing once it reaches 1000000000, so a very long exponent cannot overflow; its
      // sign still decides the result.
      for (; p < r.ptr; ++p)
        if (e < 1000000000LL) e = e * 10 + (*p - '0');
      if (eneg) e = -e;
    }
    const double mag = lead + e > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    v = neg ? -mag : mag;
  }
  return v;
}

template <class F>
Blob pack_floating(const Blob& text) {
  const uint8_t* s = text_of(text);
  const size_t n = text.size;
  size_t used = 0;
  // The conversion stops at a NUL like the C one does.
  const void* nul = n ? std::memchr(s, 0, n) : nullptr;
  const size_t len = nul ? static_cast<const uint8_t*>(nul) - s : n;
  const double d = to_double(reinterpret_cast<const char*>(s), len, used);
  // A zero counts only when the whole text was consumed: "abc" converts to 0 with nothing used and
  // is refused, while "0" and the empty text pass. A non-zero result is kept even if other text
  // follows the number.
  if (d == 0.0 && used != n) return Blob();
  if constexpr (std::is_same_v<F, float>) {
    const float f = static_cast<float>(d);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    // IEEE bits already sort by magnitude within one sign. Setting the top bit lifts positive
    // values above negative ones, and inverting negative values reverses their order. 1.0f goes
    // from 3F800000 to BF800000, and -1.0f from BF800000 to 407FFFFF. Zero and negative zero get
    // different, adjacent keys.
    bits = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
    return big_endian<uint32_t>(bits);
  } else {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    bits = (bits & 0x8000000000000000ull) ? ~bits : (bits | 0x8000000000000000ull);
    return big_endian<uint64_t>(bits);
  }
}

template <class V>
Blob print_integer(V v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return owned_copy(buf, static_cast<size_t>(r.ptr - buf));
}

Blob print_double(double v, int precision) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
  return owned_copy(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

template <>
Blob pack<int>(const Blob& text) { return pack_signed<int32_t>(text); }
template <>
Blob pack<long long>(const Blob& text) { return pack_signed<int64_t>(text); }
template <>
Blob pack<unsigned>(const Blob& text) { return pack_unsigned<uint32_t>(text); }
template <>
Blob pack<unsigned long long>(const Blob& text) { return pack_unsigned<uint64_t>(text); }
template <>
Blob pack<float>(const Blob& text) { return pack_floating<float>(text); }
template <>
Blob pack<double>(const Blob& text) { return pack_floating<double>(text); }

template <>
Blob unpack<int>(const Blob& packed) {
  if (packed.size < 4 || !packed.data) return Blob();
  const uint32_t u = read_big_endian<uint32_t>(packed.data);
  // Undoes the bias of pack_signed: 80000004 - 7FFFFFFF = 5. A key below the bias wraps in
  // unsigned arithmetic and the cast makes it negative.
  return print_integer(static_cast<int32_t>(u - 0x7fffffffu));
}
template <>
Blob unpack<long long>(const Blob& packed) {
  if (packed.size < 8 || !packed.data) return Blob();
  const uint64_t u = read_big_endian<uint64_t>(packed.data);
  return print_integer(static_cast<int64_t>(u - 0x7fffffffffffffffull));
}
template <>
Blob unpack<unsigned>(const Blob& packed) {
  if (packed.size < 4 || !packed.data) return Blob();
  return print_integer(read_big_endian<uint32_t>(packed.data));
}
template <>
Blob unpack<unsigned long long>(const Blob& packed) {
  if (packed.size < 8 || !packed.data) return Blob();
  return print_integer(read_big_endian<uint64_t>(packed.data));
}
template <>
Blob unpack<float>(const Blob& packed) {
  if (packed.size < 4 || !packed.data) return Blob();
  uint32_t bits = read_big_endian<uint32_t>(packed.data);
  // In a key the top bit means positive, the reverse of IEEE: set, it is cleared; clear, all the
  // bits are inverted back.
  bits = (bits & 0x80000000u) ? (bits & 0x7fffffffu) : ~bits;
  float f;
  std::memcpy(&f, &bits, 4);
  // The float is printed as a double with 16 digits, so 0.1 comes back as 0.1000000014901161. Nine
  // digits would already identify a float, so packing this text again gives the same key.
  return print_double(static_cast<double>(f), 16);
}
template <>
Blob unpack<double>(const Blob& packed) {
  if (packed.size < 8 || !packed.data) return Blob();
  uint64_t bits = read_big_endian<uint64_t>(packed.data);
  bits = (bits & 0x8000000000000000ull) ? (bits & 0x7fffffffffffffffull) : ~bits;
  double d;
  std::memcpy(&d, &bits, 8);
  // 17 digits: every double survives text and back to the same key.
  return print_double(d, 17);
}

// ---------------------------------------------------------------------------
// Big-number form.

namespace {

// Bounds the stack buffers in pack_number: at most 256 digits make 128 packed bytes, plus header
// and terminator.
constexpr uint32_t kMaxNumberText = 256;
constexpr uint32_t kMaxStoredExponent = 9999;

// The negative form of a number is its positive form with the flag's
// exponent-sign bit, the exponent and the mantissa inverted and the
// terminator 0xFF: byte order then runs backwards for negative numbers.
void negate_form(uint8_t* p, uint32_t n) {
  p[0] ^= SIGN_BIT | ESIGN_BIT;
  p[1] ^= 0xFF;
  p[2] ^= 0xFF;
  // 0xFE rather than 0xFF keeps digit bytes off the terminator: 00 becomes FE and 99 becomes 65,
  // both below FF. So -1 (EE FF) sorts after -1.0001 (EE FE EE FF). Low digits are at most 9, so
  // nothing borrows between the halves. The subtraction undoes itself, as do the other steps here,
  // so a second call restores the form.
  for (uint32_t i = 3; i + 1 < n; ++i) p[i] = static_cast<uint8_t>(0xFE - p[i]);
  p[n - 1] ^= 0xFF;
}

}  // namespace

// Reads the text as 0.DIGITS times a power of ten and writes the flag, two exponent bytes, two
// digits per byte and a terminator. "12.5" has digits 125 and exponent 2, so after the flag come
// 00 02 12 50 00. Equal values written differently, such as "1.50" and "15e-1", give the same form
// because leading and trailing zeros are dropped.
Blob pack_number(const Blob& text) {
  const uint32_t n = text.size;
  if (n == 0 || n > kMaxNumberText) return Blob();
  const uint8_t* s = text_of(text);
  uint32_t i = 0;
  bool negative = false;
  if (s[i] == '-' || s[i] == '+') negative = s[i++] == '-';
  // Tells a real zero such as "0.0" from text without digits, such as "-" or ".", which is refused
  // once m turns out to be 0.
  bool zero_seen = false;
  while (i < n && s[i] == '0') {
    zero_seen = true;
    ++i;
  }
  uint8_t mantissa[kMaxNumberText];
  uint32_t m = 0;
  int exponent = 0;
  while (i < n && is_digit(s[i])) {
    mantissa[m++] = s[i++] - '0';
    ++exponent;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (m == 0) {
      // Zeros between the point and the first digit only lower the exponent: "0.005" keeps the
      // digit 5 with exponent -2.
      while (i < n && s[i] == '0') {
        zero_seen = true;
        --exponent;
        ++i;
      }
    }
    while (i < n && is_digit(s[i])) mantissa[m++] = s[i++] - '0';
  }
  if (i < n) {
    if (s[i] != 'e' && s[i] != 'E') return Blob();
    ++i;
    if (i >= n) return Blob();
    bool eneg = false;
    if (s[i] == '-' || s[i] == '+') eneg = s[i++] == '-';
    // At most four exponent digits, leading zeros included, so e stays below 10000.
    if (n - i > 4) return Blob();
    int e = 0;
    for (; i < n; ++i) {
      if (!is_digit(s[i])) return Blob();
      e = e * 10 + (s[i] - '0');
    }
    exponent += eneg ? -e : e;
  }
  const bool exponent_negative = exponent < 0;
  // For a negative exponent this is the power in scientific notation: "0.005" has exponent -2 and
  // stores 3, as in 5e-3.
  const int stored = exponent_negative ? 1 - exponent : exponent;
  if (stored > static_cast<int>(kMaxStoredExponent)) return Blob();

  if (m == 0) {
    if (!zero_seen) return Blob();
    // Zero is a single flag byte; its sign is kept and any exponent in the text is dropped.
    const uint8_t z = negative ? ZERO_BIT : (ZERO_BIT | ZERO_SIGN_BIT);
    return owned_copy(&z, 1);
  }

  uint8_t form[3 + kMaxNumberText / 2 + 2];
  form[0] = exponent_negative ? SIGN_BIT : (SIGN_BIT | ESIGN_BIT);
  // One decimal digit per half byte: 1234 is stored as 12 34.
  form[1] = static_cast<uint8_t>((stored / 1000) << 4 | (stored / 100) % 10);
  form[2] = static_cast<uint8_t>(((stored / 10) % 10) << 4 | stored % 10);
  if (exponent_negative) {
    // A larger stored value means a smaller number here, so inverting the bytes restores ascending
    // order.
    form[1] ^= 0xFF;
    form[2] ^= 0xFF;
  }
  uint32_t bytes = (m + 1) / 2;
  for (uint32_t k = 0; k < bytes; ++k) {
    const uint8_t hi = mantissa[2 * k];
    // An odd digit count is padded with a zero, which unpack_number trims when printing.
    const uint8_t lo = 2 * k + 1 < m ? mantissa[2 * k + 1] : 0;
    form[3 + k] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // The first digit is not 0, so at least one byte stays.
  while (bytes > 1 && form[3 + bytes - 1] == 0) --bytes;
  const uint32_t total = 3 + bytes + 1;
  form[total - 1] = 0x00;
  // Comes last because negate_form also inverts the terminator, which must already be in place.
  if (negative) negate_form(form, total);
  return owned_copy(form, total);
}

// Forms come back from stores and files (outside input): one that is not a
// form this code writes decodes to the empty Blob.
Blob unpack_number(const Blob& packed) {
  const uint32_t l = packed.size;
  if (l == 0) return Blob();
  const uint8_t* p = packed.data;
  if (p == nullptr) return Blob();
  const uint8_t flags = p[0];
  if (l == 1) {
    if ((flags & ZERO_BIT) != ZERO_BIT) return Blob();
    return (flags & ZERO_SIGN_BIT) ? Blob("0") : Blob("-0");
  }
  // Only the two sign flags may be set in a form longer than one byte.
  if ((flags & ~(SIGN_BIT | ESIGN_BIT)) != 0) return Blob();
  // A form without mantissa bytes has no first digit to print.
  if (l < 5) return Blob();

  const bool negative = (flags & SIGN_BIT) == 0;
  const uint8_t f = negative ? static_cast<uint8_t>(~flags) : flags;
  const bool exponent_negative = (f & ESIGN_BIT) == 0;
  uint8_t e1 = p[1], e2 = p[2];
  // The exponent bytes were inverted once for a negative number and once for a negative exponent.
  // With both, the inversions cancel and the bytes are already plain.
  if (negative != exponent_negative) {
    e1 ^= 0xFF;
    e2 ^= 0xFF;
  }
  if ((e1 >> 4) > 9 || (e1 & 15) > 9 || (e2 >> 4) > 9 || (e2 & 15) > 9) return Blob();
  const uint64_t s = (e1 >> 4) * 1000u + (e1 & 15) * 100u + (e2 >> 4) * 10u + (e2 & 15);

  // Two digits per byte, leaving out the flag, the two exponent bytes and the terminator.
  const uint64_t places = 2ull * (l - 4);
  // Digits need 2 per byte; the sign, the point, "e-" and the exponent
  // (4 digits) at most 8 more.
  const uint64_t cap = 2ull * l + 8;
  if (cap > 0xFFFFFFFFull) return Blob();
  // Every digit is checked before output starts. For a negative form, a stray FF byte wraps to FF
  // in the subtraction and fails the test too.
  for (uint64_t k = 0; k < places; ++k) {
    uint8_t b = p[3 + k / 2];
    if (negative) b = static_cast<uint8_t>(0xFE - b);
    if (((k % 2 == 0) ? (b >> 4) : (b & 15)) > 9) return Blob();
  }
  Blob out;
  out.Reserve(static_cast<uint32_t>(cap));
  char* o = reinterpret_cast<char*>(out.data);
  uint64_t ln = 0;
  auto put = [&](char c) {
    if (ln < cap) o[ln++] = c;
  };
  auto digit = [&](uint64_t k) -> char {
    uint8_t b = p[3 + k / 2];
    if (negative) b = static_cast<uint8_t>(0xFE - b);
    const uint8_t nib = (k % 2 == 0) ? (b >> 4) : (b & 15);
    return static_cast<char>('0' + nib);
  };

  if (negative) put('-');
  // Plain notation is used only if the point falls within or just after the stored digits. "100"
  // keeps just the byte 10, so 2 places are fewer than its exponent 3 and it prints as "1.e2",
  // which pack_number turns back into the same form.
  if (!exponent_negative && s <= places) {
    bool point = false;
    if (s == places) {
      for (uint64_t k = 0; k < places; ++k) put(digit(k));
    } else {
      if (s == 0) put('0');
      for (uint64_t k = 0; k < s; ++k) put(digit(k));
      put('.');
      point = true;
      for (uint64_t k = s; k < places; ++k) put(digit(k));
    }
    // pack_number drops whole zero bytes, so at most one padding zero is left. "123" is stored as
    // 12 30 with exponent 3: it prints as "123.0", loses the zero and then the point.
    if (point && ln > 0 && o[ln - 1] == '0') --ln;
    if (point && ln > 0 && o[ln - 1] == '.') --ln;
  } else {
    put(digit(0));
    put('.');
    const uint64_t point_at = ln;
    for (uint64_t k = 1; k < places; ++k) put(digit(k));
    while (ln > point_at && o[ln - 1] == '0') --ln;
    put('e');
    // A non-negative exponent counts from before the first digit, so moving the point behind that
    // digit lowers it by one. A negative one was stored already adjusted: "0.005" prints as
    // "5.e-3".
    uint64_t shown = s;
    if (exponent_negative) {
      put('-');
    } else {
      shown = s - 1;
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, shown);
    for (char* c = buf; c < r.ptr; ++c) put(*c);
  }
  if (ln == 0 || o[ln - 1] == 0x00) return Blob();
  out.size = static_cast<uint32_t>(ln);
  return out;
}

// Checks syntax only, without limits on length or exponent, so accepted text can still be refused
// by pack_number: "1e12345" passes here but has too many exponent digits there. One digit on
// either side of the point is enough, so ".5" and "5." pass and "." does not.
bool check_number(const Blob& text) {
  const uint8_t* s = text.data;
  const uint32_t n = s ? text.size : 0;
  if (n == 0) return false;
  uint32_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  uint32_t digits = 0;
  for (; i < n && is_digit(s[i]); ++i) ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    for (; i < n && is_digit(s[i]); ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i == n) return false;
    if (s[i] == '+' || s[i] == '-') ++i;
    for (; i < n && is_digit(s[i]); ++i) {
    }
  }
  return i == n;
}

// Works only on the form that pack_number writes; fixed-width keys carry no mark that would tell
// them apart. Calling it twice restores the original bytes.
void change_sign(Blob& packed) {
  if (packed.size == 0) return;
  uint8_t* p = packed.Freeze();
  if (packed.size == 1) {
    // The one-byte zero has no exponent or digits to invert, so only its sign flag changes.
    p[0] ^= ZERO_SIGN_BIT;
    return;
  }
  // Too short for the header and terminator that negate_form touches, so it is left unchanged.
  if (packed.size < 4) return;
  negate_form(p, packed.size);
}

}  // namespace tvr
