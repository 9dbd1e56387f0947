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

}  // namespace

// Two bytes of text a packed byte, the first in its low four bits.
void JNodeRep::pack_number(unsigned char* packed, const char* text, size_t length) noexcept {
  const auto code = [text](size_t i) { return kCodes.code[static_cast<unsigned char>(text[i])]; };
  size_t i = 0;
  for (; i + 2 <= length; i += 2) packed[i / 2] = static_cast<unsigned char>(code(i) | code(i + 1) << 4);
  if (i < length) packed[i / 2] = code(i);
}

void JNodeRep::unpack_number(char* text, const unsigned char* packed, size_t length) noexcept {
  size_t i = 0;
  for (; i + 2 <= length; i += 2) {
    const unsigned byte = packed[i / 2];
    text[i] = kLetters[byte & 15];
    text[i + 1] = kLetters[byte >> 4];
  }
  if (i < length) text[i] = kLetters[packed[i / 2] & 15];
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
