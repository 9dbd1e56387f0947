// Fuzz target for kes_nodes: parse, write, parse again (the second text must
// equal the first), checked against an independent RFC 8259 recognizer, every
// number written back with the value its text had and read as the nearest
// double, plus copies, lookups and the host-memory books around every input.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "kes_core.h"
#include "kes_core_testing.h"
#include "kes_nodes.h"
#include "kes_nodes_ext.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz_nodes: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  text (%zu bytes): %.*s\n", detail.size(), static_cast<int>(detail.size() > 400 ? 400 : detail.size()),
                 detail.data());
  }
  std::abort();
}

// What RFC 8259 says of a text: it must be accepted, must be rejected, or
// the library may do either (bytes above 0x7F, which the library passes
// through unchecked; escaped surrogates; a leading byte order mark). Every
// number is accepted, also beyond a double's range or precision.
enum class Verdict { accept, reject, either };

struct Recognizer {
  const unsigned char* p;
  const unsigned char* end;
  bool loose = false;  // something met that makes the verdict "either"
  std::vector<std::string_view>* numbers = nullptr;  // the number texts met, when given

  bool at_end() const { return p == end; }
  void skip_ws() {
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
  }
  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool string() {
    ++p;  // opening quote
    while (p != end) {
      unsigned char c = *p++;
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c >= 0x80) loose = true;
      if (c != '\\') continue;
      if (p == end) return false;
      c = *p++;
      if (c == 'u') {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
          if (p == end || hex(*p) < 0) return false;
          v = v * 16 + static_cast<unsigned>(hex(*p++));
        }
        if (v >= 0xD800 && v <= 0xDFFF) loose = true;
      } else if (!std::strchr("\"\\/bfnrt", c) || c == 0) {
        return false;
      }
    }
    return false;
  }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }
  bool number() {
    const unsigned char* start = p;
    if (*p == '-') ++p;
    if (p == end || !digit(*p)) return false;
    if (*p == '0') {
      ++p;
    } else {
      while (p != end && digit(*p)) ++p;
    }
    if (p != end && *p == '.') {
      ++p;
      if (p == end || !digit(*p)) return false;
      while (p != end && digit(*p)) ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !digit(*p)) return false;
      while (p != end && digit(*p)) ++p;
    }
    if (numbers) numbers->emplace_back(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    return true;
  }
  // Iterative over the nesting, so deep inputs cannot exhaust the stack.
  bool value() {
    // One entry per open container: true for an object.
    static bool stack[kJNodeMaxDepth + 2];
    size_t depth = 0;
    for (;;) {
      skip_ws();
      if (p == end) return false;
      bool opened = false;
      switch (*p) {
        case '{':
        case '[':
          if (depth == kJNodeMaxDepth) return false;
          stack[depth++] = *p == '{';
          ++p;
          opened = true;
          break;
        case '"':
          if (!string()) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (*p != '-' && !digit(*p)) return false;
          if (!number()) return false;
      }
      if (opened) {
        skip_ws();
        if (p == end) return false;
        unsigned char close = stack[depth - 1] ? '}' : ']';
        if (*p == close) {
          ++p;
          --depth;
        } else {
          if (stack[depth - 1] && !member_name()) return false;
          continue;
        }
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (depth == 0) return true;
        skip_ws();
        if (p == end) return false;
        unsigned char close = stack[depth - 1] ? '}' : ']';
        if (*p == close) {
          ++p;
          --depth;
          continue;
        }
        if (*p != ',') return false;
        ++p;
        if (stack[depth - 1] && !member_name()) return false;
        break;
      }
    }
  }
  bool member_name() {
    skip_ws();
    if (p == end || *p != '"' || !string()) return false;
    skip_ws();
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  }
};

Verdict judge(const unsigned char* data, size_t size, std::vector<std::string_view>* numbers = nullptr) {
  Recognizer r{data, data + size};
  r.numbers = numbers;
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
    r.p += 3;
    r.loose = true;
  }
  bool ok = r.value();
  if (ok) {
    r.skip_ws();
    ok = r.at_end();
  }
  if (!ok) return Verdict::reject;
  return r.loose ? Verdict::either : Verdict::accept;
}

// A compact text has no whitespace outside strings.
bool compact(std::string_view text) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

// Whether the bytes are UTF-8 (no surrogates, no overlong forms, at most
// U+10FFFF).
bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || s.size() - i < n) return false;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3F);
    }
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// The value a JSON number text denotes, as sign, significant digits (no
// leading or trailing zeros; none for a zero) and the power of ten of the
// first digit; `exact` is false when the exponent was too long to hold.
struct Decimal {
  bool negative = false;
  bool exact = true;
  std::string digits;
  int64_t exponent = 0;
};

Decimal decimal_value(std::string_view t) {
  Decimal v;
  size_t i = 0;
  if (t[i] == '-') {
    v.negative = true;
    ++i;
  }
  std::string all;
  size_t point = std::string::npos;
  for (; i < t.size() && (Recognizer::digit(static_cast<unsigned char>(t[i])) || t[i] == '.'); ++i) {
    if (t[i] == '.') {
      point = all.size();
    } else {
      all += t[i];
    }
  }
  if (point == std::string::npos) point = all.size();
  int64_t exponent = 0;
  if (i < t.size()) {
    ++i;  // e or E
    const bool negative = t[i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    for (; i < t.size(); ++i) {
      exponent = exponent * 10 + (t[i] - '0');
      if (exponent > 1000000000000000) {
        exponent = 1000000000000000;
        v.exact = false;
      }
    }
    if (negative) exponent = -exponent;
  }
  const size_t lead = all.find_first_not_of('0');
  if (lead == std::string::npos) {
    v.exact = true;  // a zero, whatever its exponent
    return v;
  }
  const size_t last = all.find_last_not_of('0');
  v.digits = all.substr(lead, last - lead + 1);
  v.exponent = static_cast<int64_t>(point) - static_cast<int64_t>(lead) + exponent;
  return v;
}

bool same_value(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const Decimal x = decimal_value(a), y = decimal_value(b);
  return x.exact && y.exact && x.negative == y.negative && x.digits == y.digits &&
         (x.digits.empty() || x.exponent == y.exponent);
}

// The numbers of a document in document order, as doubles.
void number_reads(const JNode& node, std::vector<double>& out) {
  if (node.kind() == JNodeKind::Number) out.push_back(jn_real_value(node));
  for (uint64_t i = 0, n = node.child_count(); i < n; ++i) number_reads(jn_at(node, i), out);
}

// Every number of a parsed text written back with its value, and read as the
// double nearest to its text.
void check_numbers(const std::vector<std::string_view>& in, const JNode& doc, std::string_view written) {
  std::vector<std::string_view> out;
  judge(reinterpret_cast<const unsigned char*>(written.data()), written.size(), &out);
  if (out.size() != in.size()) fail("written text has another count of numbers", written);
  std::vector<double> reads;
  number_reads(doc, reads);
  if (reads.size() != in.size()) fail("document has another count of numbers", written);
  for (size_t i = 0; i < in.size(); ++i) {
    if (!same_value(in[i], out[i])) fail("a number was written back with another value", in[i]);
    double nearest = 0;
    const auto r = std::from_chars(in[i].data(), in[i].data() + in[i].size(), nearest);
    const bool negative = in[i][0] == '-';
    if (r.ec == std::errc()) {
      if (!(reads[i] == nearest && std::signbit(reads[i]) == std::signbit(nearest))) {
        fail("a number reads other than its nearest double", in[i]);
      }
    } else if (!((std::isinf(reads[i]) || reads[i] == 0) && std::signbit(reads[i]) == negative)) {
      fail("a number beyond a double's range reads other than +-inf or +-0", in[i]);
    }
  }
}

// Looks up the first children of a container by name: in an object the first
// member of a name is found; in an array the decimal position is.
void check_lookups(const JNode& node) {
  uint64_t count = node.child_count();
  if (node.kind() != JNodeKind::Array && node.kind() != JNodeKind::Object) {
    if (count != 0) fail("a scalar has children");
    return;
  }
  for (uint64_t i = 0; i < count && i < 16; ++i) {
    const JNode& child = jn_at(node, i);
    if (node.kind() == JNodeKind::Array) {
      char name[24];
      auto end = std::to_chars(name, name + sizeof name, i + 1).ptr;
      if (jn_find(node, std::string_view(name, static_cast<size_t>(end - name))) != &child)
        fail("array element not found by its position");
    } else {
      const JNode* found = jn_find(node, jn_name(child));
      if (found == nullptr) fail("object member not found by its name");
      for (uint64_t j = 0; j < i; ++j) {
        if (jn_name(jn_at(node, j)) == jn_name(child)) {
          if (found != &jn_at(node, j)) fail("lookup did not give the first member of a name");
          break;
        }
      }
      if (jn_name(*found) != jn_name(child)) fail("lookup gave a member of another name");
    }
    check_lookups(child);
  }
}

std::string_view text_of(const char* text, size_t length) { return std::string_view(text, length); }

void run(const uint8_t* data, size_t size) {
  const char* input = reinterpret_cast<const char*>(data);
  std::vector<std::string_view> numbers;
  const Verdict verdict = judge(data, size, &numbers);

  JParseError error;
  JNode* doc = jn_parse_n(input, size, &error);
  if (doc == nullptr) fail("jn_parse_n returned null");
  if (error.message == nullptr) {
    if (verdict == Verdict::reject) fail("accepted a text that is not JSON", text_of(input, size));
  } else {
    if (verdict == Verdict::accept) fail("rejected a JSON text", text_of(input, size));
    if (doc->kind() != JNodeKind::Null || doc->child_count() != 0) fail("a rejected text gave a non-null node");
    if (error.offset > size) fail("error offset past the end of the text");
    jn_delete(doc);
    return;
  }

  size_t length1 = 0;
  char* text1 = jn_to_text(*doc, &length1);
  const std::string_view first(text1, length1);
  if (std::strlen(text1) > length1) fail("to_text length shorter than the text");
  if (!compact(first)) fail("written text is not compact", first);
  Verdict written = judge(reinterpret_cast<const unsigned char*>(text1), length1);
  if (written == Verdict::reject) fail("written text is not JSON", first);
  // Escapes decode to UTF-8 (a lone surrogate to U+FFFD): from a text that
  // is UTF-8 the written text is UTF-8 too.
  if (valid_utf8(text_of(input, size)) && !valid_utf8(first)) fail("written text is not UTF-8", first);
  check_numbers(numbers, *doc, first);

  JParseError error2;
  JNode* again = jn_parse_n(text1, length1, &error2);
  if (error2.message != nullptr) fail("written text does not parse again", first);
  size_t length2 = 0;
  char* text2 = jn_to_text(*again, &length2);
  if (first != std::string_view(text2, length2)) fail("second text differs from the first", first);
  if (again->child_count() != doc->child_count() || again->kind() != doc->kind()) fail("reparsed shape differs");

  check_lookups(*doc);

  // Copies are independent: writing to one leaves the other's text alone.
  JNode copy(*doc);
  JNode assigned(JNodeKind::Boolean);
  assigned = *again;
  if (copy.kind() == JNodeKind::Array || copy.kind() == JNodeKind::Object) {
    copy.append(JNode(JNodeKind::Null));
    if (copy.child_count() != doc->child_count() + 1) fail("append to a copy did not add a child");
    // Copy, append, store back: the room stays within twice the children.
    for (int round = 0; round < 4; ++round) {
      JNode grown(copy);
      grown.append(JNode(JNodeKind::Boolean));
      copy = grown;
      if (jn_child_capacity(copy) > 2 * copy.child_count() + 4) fail("room grew beyond twice the children");
    }
    if (assigned.child_count() > 0) jn_at(assigned, 0).set_integer(7);
  } else {
    copy.set_text("x");
  }
  size_t length3 = 0;
  char* text3 = jn_to_text(*doc, &length3);
  if (first != std::string_view(text3, length3)) fail("writing to a copy changed the original", first);
  size_t length4 = 0;
  char* text4 = jn_to_text(*again, &length4);
  if (first != std::string_view(text4, length4)) fail("writing to an assigned node changed its source", first);

  host_free(text1);
  host_free(text2);
  host_free(text3);
  host_free(text4);
  jn_delete(again);
  jn_delete(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t blocks = host_live_blocks();
  run(data, size);
  if (host_live_blocks() != blocks) fail("host blocks leaked");
  return 0;
}
