// Number texts that the library keeps (nodes_internal.h, JNodeRep::nearest):
// the nearest double to a text, and whether the double written back would
// change the text's value.
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "nodes_internal.h"

using R = JNodeRep;

namespace {

bool is_digit(char ch) noexcept { return ch >= '0' && ch <= '9'; }

// The value of a JSON number text as 0.d1d2...dn * 10^exponent: its
// significant digits without leading or trailing zeros (none for a zero),
// of which the first kDigits are kept; `longer` when there are more.
struct Decimal {
  static constexpr size_t kDigits = 17;  // the most a double's shortest text has
  bool negative = false;
  bool longer = false;
  size_t count = 0;
  int64_t exponent = 0;
  char digits[kDigits];

  bool operator==(const Decimal& o) const noexcept {
    if (longer || o.longer || negative != o.negative || count != o.count) return false;
    return count == 0 || (exponent == o.exponent && std::memcmp(digits, o.digits, count) == 0);
  }
};

// Reads the valid JSON number text at [s, e).
Decimal decimal(const char* s, const char* e) noexcept {
  Decimal d;
  if (*s == '-') {
    d.negative = true;
    ++s;
  }
  int64_t place = 0;  // digits before the point, counted from the first significant one
  size_t seen = 0;    // significant digits so far, trailing zeros included
  bool point = false;
  const char* q = s;
  for (; q < e; ++q) {
    const char ch = *q;
    if (ch == '.') {
      point = true;
      continue;
    }
    if (!is_digit(ch)) break;
    if (seen == 0 && ch == '0') {
      if (point) --place;  // a zero between the point and the first significant digit
      continue;
    }
    if (!point) ++place;
    if (ch != '0') {
      if (seen >= Decimal::kDigits) d.longer = true;
      d.count = seen + 1;
    }
    if (seen < Decimal::kDigits) d.digits[seen] = ch;
    ++seen;
  }
  int64_t exponent = 0;
  if (q < e && (*q == 'e' || *q == 'E')) {
    ++q;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    // Beyond 10^17 every exponent is out of any double's reach alike.
    for (; q < e; ++q) {
      if (exponent < 100000000000000000) exponent = exponent * 10 + (*q - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (d.count > Decimal::kDigits) d.count = Decimal::kDigits;
  d.exponent = place + exponent;
  return d;
}

}  // namespace

double JNodeRep::nearest(const char* s, const char* e) noexcept {
  double d = 0;
  if (std::from_chars(s, e, d).ec == std::errc::result_out_of_range) {
    const Decimal v = decimal(s, e);
    const double magnitude = v.exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    d = v.negative ? -magnitude : magnitude;
  }
  return d;
}

bool JNodeRep::text_needed(const char* s, const char* e, double d) noexcept {
  if (!std::isfinite(d)) return true;  // written as null
  char written[32];
  const size_t n = format_real(d, written);
  return !(decimal(s, e) == decimal(written, written + n));
}
