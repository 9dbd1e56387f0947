// treedoc's own readers of JSON text (treedoc/text.cpp), on their own: the
// forms any host library may write (escapes of every kind, white space,
// exponents), and the syntax check that explains a refused Decode, against
// our library's parser.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kes_nodes_ext.h"
#include "treedoc_internal.h"

namespace {

struct NumberCase {
  const char* text;
  bool ok;
  bool is_integer;
  lua_Integer integer;
  double real;
};

void expect_number(const JsonNumber& n, const NumberCase& c) {
  ASSERT_EQ(n.ok, c.ok);
  if (!c.ok) return;
  ASSERT_EQ(n.is_integer, c.is_integer);
  if (c.is_integer) {
    EXPECT_EQ(n.integer, c.integer);
  } else {
    EXPECT_EQ(n.real, c.real);
  }
}

TEST(TreedocText, ReadsNumbersInEveryFormJsonAllows) {
  using Case = NumberCase;
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"7", true, true, 7, 0},
      {" \t7\r\n", true, true, 7, 0},
      {"-7", true, true, -7, 0},
      {"0", true, true, 0, 0},
      {"9223372036854775807", true, true, INT64_MAX, 0},
      {"-9223372036854775808", true, true, INT64_MIN, 0},
      {"9223372036854775808", true, false, 0, 9223372036854775808.0},
      {"-9223372036854775809", true, false, 0, -9223372036854775808.0},
      {"0.5", true, false, 0, 0.5},
      {"1E+5", true, false, 0, 100000.0},
      {"1e5", true, false, 0, 100000.0},
      {"25e-1", true, false, 0, 2.5},
      {"1e400", true, false, 0, inf},
      {"-1e400", true, false, 0, -inf},
      {"123456789012345678901234567890e300", true, false, 0, inf},
      {"0.000001e-400", true, false, 0, 0.0},
      {"1e-400", true, false, 0, 0.0},
      {"", false, false, 0, 0},
      {"  ", false, false, 0, 0},
      {"abc", false, false, 0, 0},
      {"1x", false, false, 0, 0},
      // Out of a double's range and followed by more: not one number either.
      {"1e400x", false, false, 0, 0},
      {"-1e400 1", false, false, 0, 0},
      {"1e-400x", false, false, 0, 0},
      {"null", false, false, 0, 0},
      // Either side of the short cut for plain decimals: 18 digits and 19,
      // a mantissa of 2^53 and one past it, 19 digits with a point and 20,
      // leading zeros, digits missing on either side of the point.
      {"999999999999999999", true, true, 999999999999999999, 0},
      {"-999999999999999999", true, true, -999999999999999999, 0},
      {"1000000000000000000", true, true, 1000000000000000000, 0},
      {"9007199254740992.0", true, false, 0, 9007199254740992.0},
      {"900719925474099.3", true, false, 0, 900719925474099.3},
      {"9007199254740993.0", true, false, 0, 9007199254740992.0},
      {"-9007199254740993.5", true, false, 0, -9007199254740994.0},
      {"0.1234567890123456789", true, false, 0, 0.1234567890123456789},
      {"1.2345678901234567891", true, false, 0, 1.2345678901234567891},
      {"0.000000000000000001", true, false, 0, 1e-18},
      {"-0.000000000000000001", true, false, 0, -1e-18},
      {"0.0000000000000000001", true, false, 0, 1e-19},
      {"0.0000000000000000000001", true, false, 0, 1e-22},
      {"0.00000000000000000000001", true, false, 0, 1e-23},
      {"0.30000000000000004", true, false, 0, 0.30000000000000004},
      {"007.50", true, false, 0, 7.5},
      {"12.5", true, false, 0, 12.5},
      {"-12.5", true, false, 0, -12.5},
      {"1.5e2", true, false, 0, 150.0},
      // Not JSON, but the general reader takes them: the short cut leaves
      // them to it.
      {"1.", true, false, 0, 1.0},
      {"-.5", true, false, 0, -0.5},
      // 19 places after no digit: one more than the short cut has powers for.
      {".0000000000000000001", true, false, 0, 1e-19},
      {"-.0000000000000000001", true, false, 0, -1e-19},
      {"-", false, false, 0, 0},
      // Where the reader of a zero-terminated text stops its one pass: a
      // second point, bytes after the digits, a sign or a point alone,
      // white space, 20 bytes after the sign with the point and 21.
      {"1.5.5", false, false, 0, 0},
      {"1.5x", false, false, 0, 0},
      {"12x5", false, false, 0, 0},
      {"1.5:", false, false, 0, 0},
      {"1.5/", false, false, 0, 0},
      {"-x", false, false, 0, 0},
      {".", false, false, 0, 0},
      {"-1.", true, false, 0, -1.0},
      {"12.5 ", true, false, 0, 12.5},
      {"7 ", true, true, 7, 0},
      {"1234567890.123456789", true, false, 0, 1234567890.123456789},
      {"12345678901.123456789", true, false, 0, 12345678901.123456789},
      {"-1234567890.123456789", true, false, 0, -1234567890.123456789},
      // 20 digits whose integer, 2^64 + 5, wraps to 5 in 64 bits.
      {"18446744073.709551621", true, false, 0, 18446744073.709551621},
      {"1.5.5", false, false, 0, 0},
      {"1.5x", false, false, 0, 0},
      {"12x", false, false, 0, 0},
      // ':' and '/' border the digits.
      {"1:", false, false, 0, 0},
      {"1/", false, false, 0, 0},
      {"1:5.5", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // On its own, and as a view into a longer buffer whose next bytes would
    // make it a float: only the text given counts.
    const std::string buffer = std::string(c.text) + ".5e1";
    for (const std::string_view text : {std::string_view(c.text), std::string_view(buffer).substr(0, std::strlen(c.text))}) {
      expect_number(json_read_number(text), c);
    }
    // Up to its zero byte, as to_text gives it.
    expect_number(json_read_number_text(c.text), c);
  }
  // Zeros keep their sign, which only a float can.
  for (const char* text : {"-0", "-0.0", "-0.000", "-1e-400"}) {
    for (const JsonNumber n : {json_read_number(text), json_read_number_text(text)}) {
      EXPECT_TRUE(n.ok && !n.is_integer && n.real == 0.0 && std::signbit(n.real)) << text;
    }
  }
}

// Plain decimals of every length of digits and places the short cut takes
// and just beyond, with mantissas spread over the range up to 2^53 and past
// it: the same double as std::from_chars.
TEST(TreedocText, ReadsPlainDecimalsAsFromChars) {
  std::mt19937_64 random(20240611);
  for (int round = 0; round < 200000; ++round) {
    const int digits = 1 + static_cast<int>(random() % 20);
    const int places = 1 + static_cast<int>(random() % 24);
    std::string text = random() % 2 ? "-" : "";
    std::string all;
    for (int i = 0; i < digits; ++i) all += static_cast<char>('0' + random() % 10);
    if (random() % 4 == 0) all = std::to_string((uint64_t{1} << 53) - 2 + random() % 5);
    if (static_cast<int>(all.size()) <= places) all.insert(0, static_cast<size_t>(places + 1) - all.size(), '0');
    text += all.substr(0, all.size() - static_cast<size_t>(places)) + "." + all.substr(all.size() - static_cast<size_t>(places));
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    for (const JsonNumber n : {json_read_number(text), json_read_number_text(text.c_str())}) {
      ASSERT_TRUE(n.ok && !n.is_integer) << text;
      ASSERT_EQ(n.real, expected) << text;
      ASSERT_EQ(std::signbit(n.real), std::signbit(expected)) << text;
    }
  }
}

std::string unescaped(std::string text) {
  // The reader of a zero-terminated text, on a copy, gives the same: the
  // copy in a block that ends at its zero byte (a sanitizer sees a read past
  // it), after a byte that is no part of it.
  std::vector<char> block(1, 'x');
  block.insert(block.end(), text.begin(), text.end());
  block.push_back(0);
  char* const copy = block.data() + 1;
  const JsonBytes bytes = json_unescape_string(text.data(), text.size());
  const JsonBytes from_text = json_unescape_string_text(copy);
  EXPECT_EQ(from_text.data == nullptr, bytes.data == nullptr) << text;
  if (bytes.data == nullptr) return "<not a JSON string>";
  EXPECT_TRUE(bytes.data >= text.data() && bytes.data + bytes.length <= text.data() + text.size());
  if (from_text.data != nullptr) {
    EXPECT_EQ(from_text.data - copy, bytes.data - text.data()) << text;
    EXPECT_EQ(std::string(from_text.data, from_text.length), std::string(bytes.data, bytes.length)) << text;
  }
  return std::string(bytes.data, bytes.length);
}

TEST(TreedocText, UnescapesEveryFormOfAJsonString) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("abc")", "abc"},
      {R"( "abc" )", "abc"},
      {R"("")", ""},
      {R"("a\u0000b")", std::string("a\0b", 3)},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      // Escapes first, last, in a run, after bytes that stay in place.
      {R"(  "ab\n" )", "ab\n"},
      {R"("\nab")", "\nab"},
      {R"("ab\\\\cd\"e")", "ab\\\\cd\"e"},
      {R"("\u0041")", "A"},
      {R"("\u007f\u0080\u07FF\u0800")", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80"},
      {R"("\uD7FF\uE000\uFFFF")", "\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
      {R"("\uD800\uDC00\uDBFF\uDFFF")", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      {R"("\uD83D\uDE00!")", "\xf0\x9f\x98\x80!"},
      // Surrogates without their partner become U+FFFD.
      {R"("\uD800")", "\xef\xbf\xbd"},
      {R"("\uDC00\uD800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\uD800x")", "\xef\xbf\xbdx"},
      {R"("\uD800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\uD800\uD800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\uDFFF")", "\xef\xbf\xbd"},
      {R"("\uD800xuDC00")", "\xef\xbf\xbdxuDC00"},
      // Only a high surrogate pairs with what follows.
      {R"("\u0041\uDC00")", "A\xef\xbf\xbd"},
      {R"("\uE000\uDC00")", "\xee\x80\x80\xef\xbf\xbd"},
      {"\"\xc3\xa9 raw\"", "\xc3\xa9 raw"},
      // Either side of the length a zero-terminated text is scanned to in
      // one pass, plain and with an escape at its end; a quote before the
      // last one; bytes after the closing quote.
      {"\"" + std::string(63, 'x') + "\"", std::string(63, 'x')},
      {"\"" + std::string(64, 'x') + "\"", std::string(64, 'x')},
      {"\"" + std::string(65, 'x') + "\"", std::string(65, 'x')},
      {"\"" + std::string(63, 'x') + "\\n\"", std::string(63, 'x') + "\n"},
      {"\"" + std::string(64, 'x') + "\\n\"", std::string(64, 'x') + "\n"},
      {"\"a\"b\"", "a\"b"},
      {"\"ab\" ", "ab"},
      {"\"ab\"x", "<not a JSON string>"},
      {"\"ab\"\"", "ab\""},
      // Not JSON strings: also a quote and its end, and bytes after a
      // string's last quote.
      {"abc", "<not a JSON string>"},
      {"x\"", "<not a JSON string>"},
      {"\"ab\"\x01", "<not a JSON string>"},
      {"\"\xff\xfe\"\x01", "<not a JSON string>"},
      {"\"", "<not a JSON string>"},
      {"\"abc", "<not a JSON string>"},
      {R"("a\")", "<not a JSON string>"},
      {R"("\x")", "<not a JSON string>"},
      {R"("\u12")", "<not a JSON string>"},
      {R"("\u12g4")", "<not a JSON string>"},
      {R"("\ug123")", "<not a JSON string>"},
      {R"("\u123g")", "<not a JSON string>"},
      {R"("\uD800\uDG00")", "<not a JSON string>"},
  };
  for (const auto& [text, bytes] : cases) {
    EXPECT_EQ(unescaped(text), bytes) << text;
  }
}

TEST(TreedocText, MeasuresTheDepthOfText) {
  const std::pair<const char*, int> cases[] = {
      {"1", 0},           {"\"[[[\"", 0},          {"[]", 1},
      {"[[],[[]]]", 3},   {R"({"a":[{}]})", 3},    {R"(["\"]", [1]])", 2},
      {"[ [ ] ]", 2},     {R"(["\\", [[]]])", 3},  {"\"\\", 0},
  };
  for (const auto& [text, depth] : cases) {
    EXPECT_EQ(json_text_depth(text), depth) << text;
    // Only the text given counts, not what follows it in the buffer.
    const std::string buffer = std::string(text) + "[[";
    EXPECT_EQ(json_text_depth(std::string_view(buffer).substr(0, std::strlen(text))), depth) << text;
  }
  EXPECT_EQ(json_text_depth(std::string(1000, '[') + std::string(1000, ']')), 1000);
}

// The syntax check explains what our library's parser refuses, in the same
// words and at the same offset. It reads only the text it is given: the text
// followed by bytes that would continue it (as a view into a longer buffer)
// gets the same answer.
void expect_agrees(const std::string& text) {
  JParseError error;
  JNode* node = jn_parse_n(text.data(), text.size(), &error);
  const bool parsed = error.message == nullptr;
  const bool is_null = parsed && node->kind() == JNodeKind::Null;
  jn_delete(node);
  for (const char* after : {"", " ", "0", ".5", "e5", "+5", "]", "}", "\""}) {
    const std::string buffer = text + after;
    const JsonSyntax syntax = json_check_syntax(std::string_view(buffer).substr(0, text.size()));
    if (parsed) {
      EXPECT_EQ(syntax.message, nullptr) << text << " + " << after;
      EXPECT_EQ(syntax.is_null, is_null) << text << " + " << after;
      // What Decode names as the place when the library refuses a text
      // that is JSON all the same.
      EXPECT_EQ(syntax.offset, 0u) << text << " + " << after;
      continue;
    }
    ASSERT_NE(syntax.message, nullptr) << text << " + " << after;
    EXPECT_STREQ(syntax.message, error.message) << text << " + " << after;
    EXPECT_EQ(syntax.offset, error.offset) << text << " + " << after;
    EXPECT_FALSE(syntax.is_null) << text << " + " << after;
  }
}

TEST(TreedocText, TheSyntaxCheckAgreesWithTheParser) {
  const char* cases[] = {
      "null", " null ", "[null]", "{}", "[]", "1", "-0", "\"x\"", "true", "false",
      "", " ", "[", "[1,]", "[1 2]", "{\"a\" 1}", "{1:2}", "{\"a\":1 \"b\":2}", "{\"a\":}",
      "tru", "nul", "fals", "\"a", "\"\x01\"", "\"\\x\"", "\"\\u12g4\"", "\"\\u12", "\"\\",
      "01", "-", "1.", "1e", "1e+", ".5", "+1", "[1] x", "{\"a\":1,}", "[,1]", "{,}",
      "\"\\uD800\"", "1e400", "[1e400]", "\t\r\n[1]\t\r\n", "[\"a\"", "{\"a\"", "{\"a\":1",
      "\"\\x", "\"\\\"", "\"\\u", "\"\\ug123\"", "\"\\u123g\"", "\"\\u0041\"", "0.25", "12", "12.5e+3",
      "[1.5", "[-0.5e-3", "1e-", "{", "[[]", "{\"a\":{}",
  };
  for (const char* text : cases) expect_agrees(text);
  expect_agrees(std::string(1000, '[') + std::string(1000, ']'));
  expect_agrees(std::string(1001, '[') + std::string(1001, ']'));
  expect_agrees(std::string(999, '[') + "{\"a\":" + std::string(1, '[') + "]}" + std::string(999, ']'));
  // Texts cut and changed at random from valid ones.
  const std::string seeds[] = {
      R"({"a":[1,2.5e3,-0,"x\"y\\z\u00e9"],"b":{"c":null,"d":true,"e":false},"f":""})",
      R"([[],[{}],{"k":[1,[2,[3]]]}," \t ",1e-2,-12.5E+2])",
  };
  std::mt19937 random(1234);
  const std::string alphabet = "[]{},:\"\\ 0123456789.eE+-tfnulrsa\x01";
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 3000; ++i) {
      std::string text = seed;
      const int changes = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < changes; ++k) {
        const size_t at = random() % (text.size() + 1);
        switch (random() % 3) {
          case 0: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
          case 1: if (at < text.size()) text.erase(at, 1); break;
          default: text.resize(at); break;
        }
      }
      expect_agrees(text);
    }
  }
}

}  // namespace
