#include "base/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tvr::text {
namespace {

size_t Finish(char* out, size_t capacity, std::to_chars_result r) {
  if (capacity == 0) return 0;
  if (r.ec != std::errc() || r.ptr >= out + capacity) {
    out[0] = '\0';
    return 0;
  }
  *r.ptr = '\0';
  return static_cast<size_t>(r.ptr - out);
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

size_t FormatGeneral(char* out, size_t capacity, double v, int precision) {
  if (capacity == 0) return 0;
  // printf treats precision 0 of %g as 1.
  if (precision < 1) precision = 1;
  return Finish(out, capacity,
                std::to_chars(out, out + capacity - 1, v, std::chars_format::general, precision));
}

size_t FormatFixed(char* out, size_t capacity, double v, int precision) {
  if (capacity == 0) return 0;
  if (precision < 0) precision = 0;
  return Finish(out, capacity,
                std::to_chars(out, out + capacity - 1, v, std::chars_format::fixed, precision));
}

double ParseDouble(const char* text, const char** end) {
  if (end) *end = text;
  if (!text) return 0.0;
  const char* p = text;
  while (IsSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // from_chars takes no '+' and reads a '-' itself; a second sign is no number.
  if (*p == '+' || *p == '-') return 0.0;
  double v = 0.0;
  const char* last = p + std::strlen(p);
  auto r = std::from_chars(p, last, v, std::chars_format::general);
  if (r.ec == std::errc::invalid_argument) return 0.0;
  if (r.ec == std::errc::result_out_of_range) {
    // Like strtod: too large an infinity, too small zero. Tell them apart by
    // the exponent's sign in the text.
    const char* e = p;
    while (e < r.ptr && *e != 'e' && *e != 'E') ++e;
    const bool tiny = e + 1 < r.ptr && e[1] == '-';
    v = tiny ? 0.0 : HUGE_VAL;
  }
  if (end) *end = r.ptr;
  return negative ? -v : v;
}

}  // namespace tvr::text
