// Number texts that the library keeps (nodes_internal.h, kNumberInline):
// packing them into a node, and the nearest double to one.
#include <bit>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "nodes_internal.h"
#include "kes_text.h"

using R = JNodeRep;

namespace {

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

// Powers of ten up to 10^15, each exact as a double.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr double kTwoTo53 = 9007199254740992.0;

// How many characters "d.ddde+XX" takes for `digits` significant digits;
// the doubles format_short_real writes have a decimal exponent of two
// digits (it lies within -16..15).
size_t scientific_length(size_t digits) { return digits + (digits > 1 ? 1 : 0) + 4; }

}  // namespace

// The division below must round once, as IEEE double arithmetic does.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic rounds to double");

// The shortest text that reads back to d has the fewest decimal places k
// for which some integer c gives c / 10^k == d. For each k from 0 the
// integer nearest d * 10^k is tried; c and 10^k are exact doubles below
// 2^53, so the division rounds the exact quotient once, as a reader of the
// text does. While 10^k times the spacing of doubles around d stays below
// 1/2, at most one integer lies in d's rounding interval, and it is the one
// tried, so the first k with a match gives to_chars's digits. The
// text is then written in fixed form when that is no longer than the
// scientific one, as to_chars chooses; otherwise, or once the spacing
// allows several integers, the general search is left to format_real.
size_t JNodeRep::format_short_real(double d, char* out) noexcept {
  const double a = std::fabs(d);
  if (!(a >= 1e-3 && a < 1e15)) return 0;  // also NaN and the infinities
  // The distance to the next double up (a is finite and positive).
  const double spacing = std::bit_cast<double>(std::bit_cast<uint64_t>(a) + 1) - a;
  for (int k = 0; k < 16; ++k) {
    const double scaled = a * kPowersOfTen[k];
    if (scaled >= kTwoTo53 || spacing * kPowersOfTen[k] >= 0.5) return 0;
    // A match lies within a quarter of d * 10^k (the spacing check), and
    // scaled within a quarter of that (the spacing check gives up from 2^52
    // up, so doubles are at most 1/2 apart here): the integer nearest scaled
    // is the one candidate. It is 0 only when none matches (a is positive).
    const double found = static_cast<double>(static_cast<int64_t>(scaled + 0.5));
    if (found / kPowersOfTen[k] != a) continue;
    char digits[24];
    const size_t count = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits,
                                                           static_cast<uint64_t>(found)).ptr - digits);
    const size_t places = static_cast<size_t>(k);
    // The significant digits (an integer's trailing zeros are not).
    size_t significant = count;
    while (significant > 1 && digits[significant - 1] == '0') --significant;
    const size_t fixed = count > places ? count + (places ? 1 : 0) : 2 + places;
    if (fixed > scientific_length(significant)) return 0;
    char* o = out;
    if (std::signbit(d)) *o++ = '-';
    if (count > places) {
      std::memcpy(o, digits, count - places);
      o += count - places;
    } else {
      *o++ = '0';
    }
    *o++ = '.';
    if (places == 0) {
      *o++ = '0';  // an integral double keeps a fraction, as format_real writes it
    } else if (count > places) {
      std::memcpy(o, digits + count - places, places);
      o += places;
    } else {
      std::memset(o, '0', places - count);
      o += places - count;
      std::memcpy(o, digits, count);
      o += count;
    }
    return static_cast<size_t>(o - out);
  }
  return 0;
}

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
    const double magnitude = kes_number_text_is_huge(s, e) ? std::numeric_limits<double>::infinity() : 0.0;
    d = *s == '-' ? -magnitude : magnitude;
  }
  return d;
}

double JNodeRep::kept_real(const JNode& n) noexcept {
  char buffer[kNumberInline];
  const std::string_view t = number_text(n, buffer);
  return nearest(t.data(), t.data() + t.size());
}
