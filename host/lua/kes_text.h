// The byte-level pieces of JSON and UTF-8 text that the host libraries and
// treedoc each need (header only, so nothing is imported for them): a code
// point written as UTF-8, hex digits of a \u escape, and which way a number
// text beyond a double's range lies.
#pragma once

#include <cstddef>
#include <cstdint>

// The value of one hex digit, or -1.
inline int kes_hex_value(char ch) noexcept {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The four hex digits at p as a number, or -1.
inline int32_t kes_hex4(const char* p) noexcept {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = kes_hex_value(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Writes code point `cp` (at most 0x10FFFF) to `out` as UTF-8 and returns the
// byte count; `out` has room for 4 bytes. A lone surrogate gets the same
// three-byte form as any other code point below 0x10000.
inline size_t kes_put_utf8(char* out, uint32_t cp) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Whether a valid JSON number text [s, e) that no double holds (from_chars
// says out of range) is too large rather than too small: its decimal
// magnitude, the digits before the point from the first non-zero one (less
// the zeros after the point before it) plus the exponent, is positive.
inline bool kes_number_text_is_huge(const char* s, const char* e) noexcept {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s < e && *s == '-') ++s;
  int64_t magnitude = 0;
  bool seen = false;  // a non-zero digit
  const char* q = s;
  for (; q < e && digit(*q); ++q) {
    if (*q != '0') seen = true;
    if (seen) ++magnitude;
  }
  if (q < e && *q == '.') {
    for (++q; q < e && digit(*q); ++q) {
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
    const bool negative = q < e && *q == '-';
    if (q < e && (*q == '+' || *q == '-')) ++q;
    // Beyond 10^17 every exponent is out of any double's reach alike.
    for (; q < e && digit(*q); ++q) {
      if (exponent < 100000000000000000) exponent = exponent * 10 + (*q - '0');
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}
