// The byte-level pieces of JSON and UTF-8 text that the host libraries and
// treedoc each need (header only, so nothing is imported for them): a code
// point written as UTF-8, and hex digits of a \u escape.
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
