// Number texts that the library keeps (nodes_internal.h, kNumberInline):
// packing them into a node, and the nearest double to one.
#include <charconv>
#include <limits>
#include <system_error>

#include "nodes_internal.h"

using R = JNodeRep;

namespace {

bool is_digit(char ch) noexcept { return ch >= '0' && ch <= '9'; }

// The bytes of a JSON number as four-bit codes and back: digits are their
// value, then '.', '-', '+', 'e', 'E'.
constexpr char kLetters[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '.', '-', '+', 'e', 'E', '?'};
constexpr auto kCodes = [] {
  struct Table {
    unsigned char code[256];
  } t{};
  for (int i = 0; i < 15; ++i) t.code[static_cast<unsigned char>(kLetters[i])] = static_cast<unsigned char>(i);
  return t;
}();

// Whether a valid JSON number text that no double holds (from_chars says
// out of range) is too large rather than too small: its decimal magnitude,
// digits before the point from the first non-zero one plus the exponent,
// is positive.
bool huge(const char* s, const char* e) noexcept {
  if (*s == '-') ++s;
  int64_t magnitude = 0;
  bool seen = false;  // a non-zero digit
  const char* q = s;
  for (; q < e && is_digit(*q); ++q) {
    if (*q != '0') seen = true;
    if (seen) ++magnitude;
  }
  if (q < e && *q == '.') {
    for (++q; q < e && is_digit(*q); ++q) {
      if (seen) continue;
      if (*q != '0') {
        seen = true;
        continue;
      }
      --magnitude;
    }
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
  return magnitude + exponent > 0;
}

}  // namespace

void JNodeRep::pack_number(unsigned char* packed, const char* text, size_t length) noexcept {
  for (size_t i = 0; i < length; ++i) {
    packed[i / 2] = static_cast<unsigned char>(packed[i / 2] | kCodes.code[static_cast<unsigned char>(text[i])] << (4 * (i & 1)));
  }
}

void JNodeRep::unpack_number(char* text, const unsigned char* packed, size_t length) noexcept {
  for (size_t i = 0; i < length; ++i) text[i] = kLetters[(packed[i / 2] >> (4 * (i & 1))) & 15];
}

double JNodeRep::nearest(const char* s, const char* e) noexcept {
  double d = 0;
  if (std::from_chars(s, e, d).ec == std::errc::result_out_of_range) {
    const double magnitude = huge(s, e) ? std::numeric_limits<double>::infinity() : 0.0;
    d = *s == '-' ? -magnitude : magnitude;
  }
  return d;
}

double JNodeRep::kept_real(const JNode& n) noexcept {
  char buffer[kNumberInline];
  const std::string_view t = number_text(n, buffer);
  return nearest(t.data(), t.data() + t.size());
}
