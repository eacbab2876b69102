// Decimal text of doubles without the process's locale: the forms of
// printf("%.*g"), printf("%.*f") and strtod in the "C" locale, whatever
// locale a host has set (a comma-decimal locale must not change stored or
// query values). Thread-safe; no allocation.
#pragma once

#include <cstddef>

namespace tvr::text {

// Writes v as printf("%.*g", precision, v) would in the "C" locale, NUL
// terminated, and returns its length; a buffer of 32 bytes always suffices
// for precision up to 17.
size_t FormatGeneral(char* out, size_t capacity, double v, int precision);
// As printf("%.*f", precision, v) in the "C" locale.
size_t FormatFixed(char* out, size_t capacity, double v, int precision);

// As strtod(text, end) in the "C" locale: leading white space, an optional
// sign, then a decimal number, "inf"/"infinity" or "nan"; 0 with *end = text
// when there is no number. Out of range gives an infinity or 0.
double ParseDouble(const char* text, const char** end = nullptr);

}  // namespace tvr::text
