// Order-preserving binary forms of numbers. Typed literals are dictionary
// keys ordered by Blob::cmp, so the byte order of these forms equals the
// numeric order of the numbers they hold. They are a stored format: every
// byte is fixed.
//
// Fixed-width forms (big-endian):
//   int / long long            (v + INT_MAX) modulo 2^32 / 2^64
//   unsigned / unsigned long long  v
//   float / double             IEEE bits; all inverted when negative, else
//                              only the sign bit set
//
// Big-number form (pack_number), a number written 0.M x 10^E:
//   flag byte, two BCD exponent bytes, M as packed BCD (trailing zero bytes
//   removed), terminator 0x00. Zero is the single byte 0x48 (0x40 for "-0").
//   Negative numbers invert the exponent, map every mantissa byte b to
//   0xFE - b and end with 0xFF, so that they sort below the positive ones.
//
// Every encoder returns a fresh owned Blob of type 0, or the empty Blob when
// the text does not parse or is out of range. Decoders return text.
#pragma once

#include <cstdint>

#include "tvr/blob.h"
#include "tvr/export.h"

namespace tvr {

// Flag byte of the big-number form.
constexpr uint8_t SIGN_BIT = 0x80;   // the number is positive
constexpr uint8_t ZERO_BIT = 0x40;   // the number is zero
constexpr uint8_t ESIGN_BIT = 0x20;  // the exponent is not negative
constexpr uint8_t ZERO_SIGN_BIT = 0x08;  // a zero without a leading "-"

// T is int, unsigned, long long, unsigned long long, float or double.
// Integer texts: optional sign and decimal digits, nothing else; the most
// negative value of a signed type is refused. Floating texts: the standard
// decimal conversion; trailing characters after a non-zero value are
// ignored. Empty text packs as 0.
template <class T>
Blob pack(const Blob& text);

// The text of a fixed-width form; the empty Blob when the form is shorter
// than sizeof(T). double prints with 17 significant digits so that decoding
// and re-encoding gives the same key; float with 16.
template <class T>
Blob unpack(const Blob& packed);

template <>
TVR_API Blob pack<int>(const Blob&);
template <>
TVR_API Blob unpack<int>(const Blob&);
template <>
TVR_API Blob pack<unsigned>(const Blob&);
template <>
TVR_API Blob unpack<unsigned>(const Blob&);
template <>
TVR_API Blob pack<long long>(const Blob&);
template <>
TVR_API Blob unpack<long long>(const Blob&);
template <>
TVR_API Blob pack<unsigned long long>(const Blob&);
template <>
TVR_API Blob unpack<unsigned long long>(const Blob&);
template <>
TVR_API Blob pack<float>(const Blob&);
template <>
TVR_API Blob unpack<float>(const Blob&);
template <>
TVR_API Blob pack<double>(const Blob&);
template <>
TVR_API Blob unpack<double>(const Blob&);

// Decimal text of up to 256 bytes, with optional sign, fraction and an
// exponent of at most four digits, to the big-number form.
TVR_API Blob pack_number(const Blob& text);
// Big-number form to text ("123.45", "1.e2", "5.e-3", "0", "-0"). A malformed
// form is a violated invariant.
TVR_API Blob unpack_number(const Blob& packed);
// Whether the whole text is a decimal number: [+-]digits[.digits][e[+-]digits]
// with at least one mantissa digit; after the exponent letter at least a sign
// or a digit must follow.
TVR_API bool check_number(const Blob& text);
// Turns the big-number form of x into the form of -x, in place.
TVR_API void change_sign(Blob& packed);

}  // namespace tvr
