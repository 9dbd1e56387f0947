// JSON text as treedoc reads it itself: the depth of a text, why a text is
// not JSON (Decode's second result), numbers and strings as the library
// writes them (member reads), all without allocating.
#include "treedoc_internal.h"

#include "kes_text.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept { return kes_hex_value(c); }
uint32_t hex4(const char* p) noexcept { return static_cast<uint32_t>(kes_hex4(p)); }

// [begin, end) without the white space around it.
KES_ALWAYS_INLINE void trim_space(const char*& begin, const char*& end) noexcept {
  while (begin < end && is_space(*begin)) ++begin;
  while (end > begin && is_space(end[-1])) --end;
}

// The syntax check: a recursive-descent walk with an explicit stack of open
// containers, bounded by kJsonMaxDepth.
struct Checker {
  const char* begin;
  const char* p;
  const char* end;
  const char* message = nullptr;
  size_t offset = 0;

  bool fail(const char* why, const char* at) noexcept {
    message = why;
    offset = static_cast<size_t>(at - begin);
    return false;
  }
  void skip_space() noexcept {
    while (p < end && is_space(*p)) ++p;
  }

  // After the opening quote.
  bool string() noexcept {
    for (;;) {
      if (p == end) return fail("unexpected end of text in a string", p);
      const char c = *p;
      if (c == '"') {
        ++p;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string", p);
      if (c != '\\') {
        ++p;
        continue;
      }
      if (end - p < 2) return fail("unexpected end of text in a string", end);
      switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          continue;
        case 'u': {
          const char* h = p + 2;
          for (; h < p + 6; ++h) {
            if (h == end) return fail("unexpected end of text in a string", end);
            if (hex_value(*h) < 0) return fail("invalid \\u escape", p);
          }
          p = h;
          continue;
        }
        default:
          return fail("invalid escape in a string", p);
      }
    }
  }

  bool number() noexcept {
    if (*p == '-') ++p;
    if (p == end || !is_digit(*p)) return fail("invalid number", p);
    if (*p == '0') {
      ++p;
    } else {
      while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && *p == '.') {
      ++p;
      if (p == end || !is_digit(*p)) return fail("invalid number", p);
      while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !is_digit(*p)) return fail("invalid number", p);
      while (p < end && is_digit(*p)) ++p;
    }
    return true;
  }

  bool literal(const char* word, size_t length) noexcept {
    if (static_cast<size_t>(end - p) < length || std::memcmp(p, word, length) != 0) {
      return fail("invalid literal", p);
    }
    p += length;
    return true;
  }

  bool run(bool* is_null) noexcept {
    bool object_at[kJsonMaxDepth];  // the open containers, innermost last
    int depth = 0;
    skip_space();
  value:
    if (p == end) return fail("unexpected end of text", p);
    switch (*p) {
      case '{':
      case '[': {
        if (depth == kJsonMaxDepth) return fail("nesting deeper than 1000 levels", p);
        const bool object = *p == '{';
        object_at[depth++] = object;
        ++p;
        skip_space();
        if (p < end && *p == (object ? '}' : ']')) {
          ++p;
          --depth;
          goto after;
        }
        if (object) goto member;
        goto value;
      }
      case '"':
        ++p;
        if (!string()) return false;
        goto after;
      case 't':
        if (!literal("true", 4)) return false;
        goto after;
      case 'f':
        if (!literal("false", 5)) return false;
        goto after;
      case 'n':
        if (!literal("null", 4)) return false;
        if (depth == 0) *is_null = true;
        goto after;
      default:
        if (*p == '-' || is_digit(*p)) {
          if (!number()) return false;
          goto after;
        }
        return fail("expected a value", p);
    }
  member:
    if (p == end) return fail("unexpected end of text", p);
    if (*p != '"') return fail("expected a member name", p);
    ++p;
    if (!string()) return false;
    skip_space();
    if (p == end) return fail("unexpected end of text", p);
    if (*p != ':') return fail("expected ':' after a member name", p);
    ++p;
    skip_space();
    goto value;
  after:
    skip_space();
    if (depth == 0) {
      if (p != end) return fail("unexpected text after the value", p);
      return true;
    }
    if (p == end) return fail("unexpected end of text", p);
    {
      const bool object = object_at[depth - 1];
      if (*p == ',') {
        ++p;
        skip_space();
        if (object) goto member;
        goto value;
      }
      if (*p == (object ? '}' : ']')) {
        ++p;
        --depth;
        goto after;
      }
      return fail(object ? "expected ',' or '}' in an object" : "expected ',' or ']' in an array", p);
    }
  }
};

}  // namespace

int json_text_depth(std::string_view text) noexcept {
  int depth = 0;
  int deepest = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    switch (*p++) {
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case '"':
        // To the closing quote, over escapes.
        while (p < end && *p != '"') {
          if (*p == '\\' && end - p > 1) ++p;
          ++p;
        }
        if (p < end) ++p;
        break;
      default:
        break;
    }
  }
  return deepest;
}

bool json_fits_as_member(JsonHandle* handle, const JNode& node) {
  if (handle->depth < kJsonMaxDepth) return true;
  // The bound is loose or exact at the limit: measure.
  char* text = node.to_text();
  handle->depth = json_text_depth(text);
  host_free(text);
  return handle->depth < kJsonMaxDepth;
}

JsonSyntax json_check_syntax(std::string_view text) noexcept {
  Checker checker{text.data(), text.data(), text.data() + text.size()};
  bool is_null = false;
  if (checker.run(&is_null)) return JsonSyntax{nullptr, 0, is_null};
  return JsonSyntax{checker.message, checker.offset, false};
}

namespace {

// The division in read_plain_number must round once, as IEEE double
// arithmetic does.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic rounds to double");

// Powers of ten up to 10^18, each exact as a double.
constexpr double kExactPowersOfTen[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                        1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

// The common texts read without from_chars: "-?d+" of at most 18 digits (not
// "-0"), and "-?d+.d+" of at most 19 digits whose digits, taken as one
// integer m, make at most 2^53. Both m and 10^places (places <= 18) are then
// exact doubles, and their quotient rounds once, to the double nearest the
// text, as from_chars gives it. False, leaving *n alone, for any other text.
bool read_plain_number(const char* p, const char* end, JsonNumber* n) noexcept {
  constexpr uint64_t kExactMantissa = uint64_t{1} << 53;
  const bool negative = *p == '-';
  if (negative) ++p;
  // At most 19 digits and a point: m stays below 10^19, within 64 bits.
  if (end - p > 20) return false;
  const char* digits = p;
  const char* point = nullptr;
  uint64_t m = 0;
  for (; p < end; ++p) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
    if (digit < 10) {
      m = m * 10 + digit;
    } else if (*p == '.' && point == nullptr) {
      point = p;
    } else {
      return false;
    }
  }
  if (point == nullptr) {
    if (end == digits || end - digits > 18 || (negative && m == 0)) return false;
    const auto v = static_cast<int64_t>(m);
    *n = JsonNumber{true, true, negative ? -v : v, 0.0};
    return true;
  }
  const ptrdiff_t places = end - point - 1;
  if (point == digits || places == 0 || m > kExactMantissa) return false;
  const double d = static_cast<double>(m) / kExactPowersOfTen[places];
  *n = JsonNumber{true, false, 0, negative ? -d : d};
  return true;
}

}  // namespace

JsonNumber json_read_number(std::string_view text) noexcept {
  const char* p = text.data();
  const char* end = p + text.size();
  trim_space(p, end);
  JsonNumber n{false, false, 0, 0.0};
  if (p == end) return n;
  if (read_plain_number(p, end, &n)) return n;
  // One pass over the text: a fraction or an exponent makes it a float.
  bool integral = true;
  for (const char* q = p; q < end && integral; ++q) integral = *q != '.' && *q != 'e' && *q != 'E';
  // "-0" keeps its sign, which only a float can.
  const bool negative_zero = end - p == 2 && p[0] == '-' && p[1] == '0';
  if (integral && !negative_zero) {
    int64_t v = 0;
    const auto r = std::from_chars(p, end, v);
    if (r.ec == std::errc() && r.ptr == end) {
      n.ok = true;
      n.is_integer = true;
      n.integer = v;
      return n;
    }
    // Beyond 64 bits: the nearest float, below.
  }
  double d = 0.0;
  const auto r = std::from_chars(p, end, d);
  // Bytes after the number, or none that make one (then from_chars ends
  // at the start): not one number, whether or not it is in range.
  if (r.ptr != end) return n;
  if (r.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double.
    const bool huge = kes_number_text_is_huge(p, end);
    d = huge ? std::numeric_limits<double>::infinity() : 0.0;
    if (*p == '-') d = -d;
  }
  n.ok = true;
  n.real = d;
  return n;
}

JsonNumber json_read_number_text(const char* text) noexcept {
  // The texts read_plain_number takes, read the same way, but up to the
  // zero byte rather than to a measured end.
  constexpr uint64_t kExactMantissa = uint64_t{1} << 53;
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* const digits = p;
  // m may wrap for a long text, which then goes to json_read_number.
  uint64_t m = 0;
  for (unsigned digit; (digit = static_cast<unsigned>(static_cast<unsigned char>(*p) - '0')) < 10; ++p) {
    m = m * 10 + digit;
  }
  if (*p == 0) {
    if (p != digits && p - digits <= 18 && !(negative && m == 0)) {
      const auto v = static_cast<int64_t>(m);
      return JsonNumber{true, true, negative ? -v : v, 0.0};
    }
    return json_read_number(text);
  }
  const char* const point = p;
  if (*p == '.' && p != digits) {
    for (++p; static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') < 10; ++p) {
      m = m * 10 + static_cast<unsigned>(*p - '0');
    }
    // At most 19 digits and the point: m did not wrap, and places <= 18.
    const ptrdiff_t places = p - point - 1;
    if (*p == 0 && places > 0 && p - digits <= 20) {
      double d = 0;
      if (m <= kExactMantissa) {
        d = static_cast<double>(m) / kExactPowersOfTen[places];
      } else {
        // A plain decimal of at most 19 digits, well inside a double's
        // range: from_chars reads it without json_read_number's checks.
        std::from_chars(digits, p, d);
      }
      return JsonNumber{true, false, 0, negative ? -d : d};
    }
  }
  return json_read_number(text);
}

JsonBytes json_unescape_string_text(char* text) noexcept {
  // Longer texts are measured and searched by the library calls, which
  // scan faster than this loop.
  constexpr size_t kShort = 64;
  // The bytes that end the scan: the quote, a backslash, the end.
  static constexpr auto kStop = [] {
    struct Table {
      bool stop[256];
    } t{};
    t.stop[0] = t.stop[static_cast<unsigned char>('"')] = t.stop[static_cast<unsigned char>('\\')] = true;
    return t;
  }();
  if (text[0] == '"') {
    const char* const bytes = text + 1;
    size_t n = 0;
    while (n < kShort && !kStop.stop[static_cast<unsigned char>(bytes[n])]) ++n;
    // The closing quote, with nothing after it.
    if (n < kShort && bytes[n] == '"' && bytes[n + 1] == 0) return JsonBytes{text + 1, n};
  }
  return json_unescape_string(text, std::strlen(text));
}

JsonBytes json_unescape_string(char* text, size_t length) noexcept {
  constexpr JsonBytes kNoString{nullptr, 0};
  const char* in = text;
  const char* end = text + length;
  trim_space(in, end);
  if (end - in < 2 || *in != '"' || end[-1] != '"') return kNoString;
  ++in;
  --end;
  // Unescaping never makes the text longer, so it is written over itself,
  // from where the bytes start: those before the first escape stay put.
  char* const bytes = text + (in - text);
  char* out = bytes;
  while (in < end) {
    const char* slash = static_cast<const char*>(std::memchr(in, '\\', static_cast<size_t>(end - in)));
    const char* stop = slash != nullptr ? slash : end;
    if (out != in) std::memmove(out, in, static_cast<size_t>(stop - in));
    out += stop - in;
    in = stop;
    if (in == end) break;
    if (end - in < 2) return kNoString;
    switch (in[1]) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '/': *out++ = '/'; break;
      case 'b': *out++ = '\b'; break;
      case 'f': *out++ = '\f'; break;
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'u': {
        if (end - in < 6) return kNoString;
        for (int i = 2; i < 6; ++i) {
          if (hex_value(in[i]) < 0) return kNoString;
        }
        uint32_t cp = hex4(in + 2);
        in += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF && end - in >= 6 && in[0] == '\\' && in[1] == 'u') {
          // Digits that are not four hex digits read as 0xFFFFFFFF: no low
          // surrogate, and the escape is refused on the next round.
          const uint32_t low = hex4(in + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            in += 6;
          }
        }
        // A surrogate without its partner has no UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        out += kes_put_utf8(out, cp);
        continue;
      }
      default:
        return kNoString;
    }
    in += 2;
  }
  return JsonBytes{bytes, static_cast<size_t>(out - bytes)};
}
