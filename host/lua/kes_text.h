// The byte-level pieces of JSON and UTF-8 text that the host libraries and
// treedoc each need (header only, so nothing is imported for them): a code
// point written as UTF-8, hex digits of a \u escape, which way a number
// text beyond a double's range lies, the decimal digits of an integer and the
// shortest text of most doubles.
#pragma once

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// ---- decimal digits of integers ----------------------------------------------

// "00" to "99", two bytes each: a pair of digits is written by one copy.
inline constexpr char kKesDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// x < 10^8 as exactly eight digits, leading zeros included: two halves of
// four, each two pairs, in 32-bit arithmetic.
inline void kes_put_8_digits(char* out, uint32_t x) noexcept {
  const uint32_t high = x / 10000;
  const uint32_t low = x - high * 10000;
  std::memcpy(out, kKesDigitPairs + 2 * (high / 100), 2);
  std::memcpy(out + 2, kKesDigitPairs + 2 * (high % 100), 2);
  std::memcpy(out + 4, kKesDigitPairs + 2 * (low / 100), 2);
  std::memcpy(out + 6, kKesDigitPairs + 2 * (low % 100), 2);
}

// x < 10^8 without leading zeros (0 is "0"); returns the count of digits.
inline size_t kes_put_short_digits(char* out, uint32_t x) noexcept {
  const size_t count = x < 10000 ? (x < 100 ? (x < 10 ? 1 : 2) : (x < 1000 ? 3 : 4))
                                 : (x < 1000000 ? (x < 100000 ? 5 : 6) : (x < 10000000 ? 7 : 8));
  char* p = out + count;
  while (x >= 100) {
    p -= 2;
    std::memcpy(p, kKesDigitPairs + 2 * (x % 100), 2);
    x /= 100;
  }
  if (x >= 10) {
    std::memcpy(p - 2, kKesDigitPairs + 2 * x, 2);
  } else {
    p[-1] = static_cast<char>('0' + x);
  }
  return count;
}

// The decimal digits of v, as std::to_chars writes them (at most 20); returns
// their count. The digits below the top ones go eight at a time.
inline size_t kes_put_digits(char* out, uint64_t v) noexcept {
  constexpr uint64_t k8 = 100000000;
  if (v < k8) return kes_put_short_digits(out, static_cast<uint32_t>(v));
  if (v < k8 * k8) {
    const size_t count = kes_put_short_digits(out, static_cast<uint32_t>(v / k8));
    kes_put_8_digits(out + count, static_cast<uint32_t>(v % k8));
    return count + 8;
  }
  const uint64_t rest = v % (k8 * k8);
  const size_t count = kes_put_short_digits(out, static_cast<uint32_t>(v / (k8 * k8)));
  kes_put_8_digits(out + count, static_cast<uint32_t>(rest / k8));
  kes_put_8_digits(out + count + 8, static_cast<uint32_t>(rest % k8));
  return count + 16;
}

// v in decimal, with '-' before a negative one, as std::to_chars writes it (at
// most 20 characters); returns their count.
inline size_t kes_put_integer(char* out, int64_t v) noexcept {
  if (v >= 0) return kes_put_digits(out, static_cast<uint64_t>(v));
  *out = '-';
  // The magnitude in unsigned arithmetic, which INT64_MIN has too.
  return 1 + kes_put_digits(out + 1, 0 - static_cast<uint64_t>(v));
}

// The division below must round once, as IEEE double arithmetic does.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic rounds to double");

// The shortest text that reads back to d, as std::to_chars writes it, with
// ".0" after an integral value, for a double from 10^-3 to below 10^15 whose
// shortest digits take the fixed form (most doubles a script or a document
// holds); 0, writing nothing, for any other double. out has room for 32
// bytes.
//
// The shortest text has the fewest decimal places k for which some integer
// c gives c / 10^k == d. The search starts at the most places K (at most
// 15) for which 10^K times the spacing of doubles around d stays below 1/2:
// at most one integer then lies in d's rounding interval at K, and at every
// k below it. The integer nearest d * 10^K is tried; c and 10^K are exact
// doubles below 2^53, so the division rounds the exact quotient once, as a
// reader of the text does. A match at fewer places k is the same value
// times 10^(K - k), the one integer at K, so the match at K with its
// trailing zeros taken off gives the fewest places; no match at K means
// none at any k. The text is then written in fixed form when that is no
// longer than the scientific one, as to_chars chooses.
inline size_t kes_format_short_real(double d, char* out) noexcept {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double a = std::fabs(d);
  if (!(a >= 1e-3 && a < 1e15)) return 0;  // also NaN and the infinities
  // The distance to the next double up (a is finite and positive), a power
  // of two, so its products with powers of ten below are exact. Where the
  // spacing allows K, d * 10^K is below 2^52: exact integers lie either side.
  const double spacing = std::bit_cast<double>(std::bit_cast<uint64_t>(a) + 1) - a;
  int k = 15;
  while (spacing * kPowersOfTen[k] >= 0.5) {
    if (--k < 0) return 0;
  }
  // The one candidate at K: an integer c that reads back to d lies within
  // 1/4 of d * 10^K (half of d's spacing times 10^K), and the product, below
  // 2^52, is rounded by at most 1/4, so c is the integer nearest to it. The
  // same holds at every k below K, whose products are smaller.
  double x = 0;
  const auto matches = [&](int places) {
    x = static_cast<double>(static_cast<int64_t>(a * kPowersOfTen[places] + 0.5));
    return x / kPowersOfTen[places] == a;
  };
  // Most doubles a script or a document holds have at most 3 places (2.5,
  // 19.99): tried first, fewest first, the first match has the fewest.
  size_t places = 0;
  const int few = k < 3 ? k : 3;
  while (static_cast<int>(places) <= few && !matches(static_cast<int>(places))) ++places;
  uint64_t c = static_cast<uint64_t>(x);
  if (static_cast<int>(places) > few) {
    if (!matches(k)) return 0;
    c = static_cast<uint64_t>(x);
    // The trailing zeros off, at most K of them: 8, 4, 2 and 1 at a time.
    places = static_cast<size_t>(k);
    static constexpr uint64_t kStrips[] = {100000000, 10000, 100, 10};
    for (size_t step = 0, zeros = 8; step < 4; ++step, zeros /= 2) {
      if (places >= zeros && c % kStrips[step] == 0) {
        c /= kStrips[step];
        places -= zeros;
      }
    }
  }
  // c < 2^52 has at most 16 digits; the room after them lets the copies
  // below move a fixed 15 bytes, without a call.
  char digits[32];
  std::memset(digits, '0', sizeof digits);
  const size_t count = kes_put_digits(digits, c);
  // The significant digits (an integer's trailing zeros are not).
  size_t significant = count;
  while (significant > 1 && digits[significant - 1] == '0') --significant;
  // The scientific form, "d.ddde-XX": its exponent has two digits, as the
  // decimal exponent lies within -3..14.
  const size_t scientific = significant + (significant > 1 ? 1 : 0) + 4;
  const size_t fixed = count > places ? count + (places ? 1 : 0) : 2 + places;
  if (fixed > scientific) return 0;
  char* o = out;
  if (std::signbit(d)) *o++ = '-';
  if (count > places) {
    // The integer digits: at most 15, as d < 10^15.
    std::memcpy(o, digits, 15);
    o += count - places;
  } else {
    *o++ = '0';
  }
  *o++ = '.';
  if (places == 0) {
    *o++ = '0';  // an integral double keeps a fraction, so it reads back as a double
  } else if (count > places) {
    // At most 15 places, after the sign, at most 15 digits and the point:
    // to out + 32 at most.
    std::memcpy(o, digits + count - places, 15);
    o += places;
  } else {
    std::memset(o, '0', places - count);
    o += places - count;
    std::memcpy(o, digits, count);
    o += count;
  }
  return static_cast<size_t>(o - out);
}
