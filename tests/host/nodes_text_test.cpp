// kes_nodes and JSON text: writing, parsing, errors with offsets, nesting
// limits, and the public conformance suite when it is present.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kes_core.h"
#include "kes_core_testing.h"
#include "kes_nodes.h"
#include "kes_nodes_ext.h"
#include "shared_data.h"

namespace {

std::string text_of(const JNode& n) {
  size_t length = 0;
  char* t = jn_to_text(n, &length);
  EXPECT_EQ(std::strlen(t) <= length, true);
  std::string s(t, length);
  host_free(t);
  return s;
}

struct Parsed {
  JNode node;
  JParseError error;
};

Parsed parse_at(const char* text, size_t length) {
  Parsed p;
  JNode* n = jn_parse_n(text, length, &p.error);
  jn_move_assign(p.node, *n);
  jn_delete(n);
  return p;
}

// Bytes that would carry on a number (its digits, fraction, exponent or the
// exponent's sign), a literal, a string, an escape or a container (or close
// one just opened) if the parser read past the end of its text.
const char* const kPastTheEnd[] = {"0.5e+1", ".5", "+5", "e", "l", "\"]}", "\\u0041\"", " ,1]", "]", "}"};

// The text parsed from a heap block of exactly its size, without a zero byte
// after it (a sanitizer sees a read past it); the same text followed, in a
// larger buffer, by bytes that would change the result if they were read
// must parse the same.
Parsed parse(std::string_view text) {
  auto exact = std::make_unique<char[]>(text.size());
  std::memcpy(exact.get(), text.data(), text.size());
  Parsed p = parse_at(exact.get(), text.size());
  for (const char* after : kPastTheEnd) {
    const std::string longer = std::string(text) + after;
    Parsed q = parse_at(longer.data(), text.size());
    char* a = jn_to_text(p.node, nullptr);
    char* b = jn_to_text(q.node, nullptr);
    EXPECT_STREQ(a, b) << "followed by " << after;
    EXPECT_EQ(p.error.message, q.error.message) << "followed by " << after;
    EXPECT_EQ(p.error.offset, q.error.offset) << "followed by " << after;
    host_free(a);
    host_free(b);
  }
  return p;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Text : public ::testing::Test {
 protected:
  void SetUp() override { blocks_ = host_live_blocks(); }
  void TearDown() override { EXPECT_EQ(host_live_blocks(), blocks_); }
  size_t blocks_ = 0;
};

TEST_F(Text, WritesNumbers) {
  const struct {
    double value;
    const char* text;
  } reals[] = {{1.0, "1.0"},
               {0.1 + 0.2, "0.30000000000000004"},
               {2147483648.0, "2147483648.0"},
               {1e300, "1e+300"},
               {-0.0, "-0.0"},
               {0.0, "0.0"},
               {-2.5, "-2.5"},
               {5e-324, "5e-324"},
               {1e21, "1e+21"},
               {123456789012345680.0, "123456789012345680.0"},
               // integral doubles: the integer's digits, unless the
               // scientific form is shorter (ties go to the digits)
               {100000.0, "1e+05"},
               {-100000.0, "-1e+05"},
               {10000.0, "10000.0"},
               {12000000.0, "1.2e+07"},
               {1200000.0, "1200000.0"},
               {123000000.0, "1.23e+08"},
               {12300000.0, "12300000.0"},
               {1230000000.0, "1.23e+09"},
               {1378922400000.0, "1378922400000.0"},
               {9007199254740991.0, "9007199254740991.0"},
               {9007199254740992.0, "9007199254740992.0"},
               {-4821.0, "-4821.0"},
               {std::numeric_limits<double>::quiet_NaN(), "null"},
               {std::numeric_limits<double>::infinity(), "null"},
               {-std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : reals) {
    JNode n;
    n.set_real(c.value);
    EXPECT_EQ(text_of(n), c.text);
  }
  const struct {
    int64_t value;
    const char* text;
  } integers[] = {{0, "0"}, {-1, "-1"}, {9007199254740993, "9007199254740993"},
                  {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"}};
  for (const auto& c : integers) {
    JNode n;
    jn_set_integer64(n, c.value);
    EXPECT_EQ(text_of(n), c.text);
  }
}

// A number's to_text() is written apart from the document writer, with a
// quicker search for doubles of few digits: both must give the same text,
// on both sides of every place where that search gives up (17 digits, the
// fixed form growing longer than the scientific one, 2^53, 10^15) and for
// the doubles nearest to decimals of every length and magnitude.
TEST_F(Text, NumberTextMatchesTheWriter) {
  std::vector<double> values = {0.1 + 0.2, 0.001, 0.0015, 0.0001, 0.00123, 1e14, 1e15, 1.5e15, 999999999999999.0,
                                123456789012345.0, 12345678901234.5, 1234567890123.45, 9007199254740991.0,
                                9007199254740992.0, 4503599627370495.5, 0.3, 2.0 / 3.0, 1e-3 * 7, 100.0, 1500.0,
                                1e13, 5e-324, 1e300, -0.0, 0.0, 1.0, 0.5, 8.589973e9, 2.2250738585072014e-308};
  std::mt19937_64 rng(20261225);
  for (int i = 0; i < 200000; ++i) {
    // decimals of 1 to 17 digits scaled by 10^-20 .. 10^20, and raw bit patterns
    const int digits = 1 + static_cast<int>(rng() % 17);
    const uint64_t mantissa = rng() % static_cast<uint64_t>(std::pow(10.0, digits));
    const std::string text = std::to_string(mantissa) + "e" + std::to_string(static_cast<int>(rng() % 41) - 20);
    values.push_back(std::strtod(text.c_str(), nullptr));
    uint64_t bits = rng();
    double raw = 0;
    std::memcpy(&raw, &bits, sizeof raw);
    values.push_back(raw);
  }
  for (double v : {1.0, 0.001, 1e15}) {
    for (double d = v, k = 0; k < 4; ++k) values.push_back(d = std::nextafter(d, 0.0));
    for (double d = v, k = 0; k < 4; ++k) values.push_back(d = std::nextafter(d, 2 * v));
  }
  for (double v : values) {
    for (double d : {v, -v}) {
      JNode n;
      n.set_real(d);
      char* text = n.to_text();
      EXPECT_EQ(text, text_of(n)) << std::hexfloat << d;
      host_free(text);
    }
  }
}

// A number's to_text() copies its text out of a local buffer in moves of
// fixed sizes: texts of every length it writes, integers, doubles and kept
// texts up to the longest a node holds, come out as the writer writes them.
TEST_F(Text, NumberTextOfEveryLengthMatchesTheWriter) {
  const std::string digits = "1234567890123456789012345678";
  std::vector<std::string> texts;
  for (size_t length = 1; length <= digits.size(); ++length) {
    if (length <= 19) texts.push_back(digits.substr(0, length));
    if (length >= 2 && length <= 19) texts.push_back("-" + digits.substr(0, length - 1));
    if (length >= 3) texts.push_back("1." + digits.substr(1, length - 2));
    if (length >= 4) texts.push_back("-1." + digits.substr(1, length - 3));
  }
  for (const std::string& text : texts) {
    Parsed p = parse(text);
    ASSERT_EQ(p.error.message, nullptr) << text;
    char* written = p.node.to_text();
    EXPECT_EQ(written, text_of(p.node)) << text;
    host_free(written);
  }
}

// A string's to_text() is quoted apart from the writer when nothing in it
// needs escaping: the same text either way, inline and long, with a byte to
// escape at the start, the middle or the end, or none.
TEST_F(Text, StringTextMatchesTheWriter) {
  const std::vector<std::string> plains = {"", "a", "abcdefghijklmn", "abcdefghijklmno", std::string(1000, 'x'),
                                           "caf\xc3\xa9 \x7f ~", "\x80\xfe\xff"};
  for (const std::string& plain : plains) {
    for (const char* escape : {"", "\"", "\\", "\n", "\x01", "\x1f"}) {
      for (size_t at : {size_t{0}, plain.size() / 2, plain.size()}) {
        std::string s = plain;
        s.insert(at, escape);
        JNode n;
        n.set_text(s.c_str());
        const size_t bytes = host_live_bytes();
        char* text = n.to_text();
        // Nothing to escape: the quoted bytes, in a block of their size.
        if (!*escape) {
          EXPECT_EQ(text, "\"" + s + "\"");
          EXPECT_EQ(host_live_bytes() - bytes, s.size() + 3) << s;
        }
        EXPECT_EQ(text, text_of(n)) << s;
        host_free(text);
      }
    }
  }
}

TEST_F(Text, WritesStringsAndContainers) {
  JNode s;
  static const char raw[] = "q\" b\\ / \b\f\n\r\t \x01\x1f\x7f \xc3\xa9\xff \0.";
  jn_set_text(s, std::string_view(raw, sizeof raw - 1));
  EXPECT_EQ(text_of(s), "\"q\\\" b\\\\ / \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xc3\xa9\xff \\u0000.\"");

  JNode doc(JNodeKind::Object);
  JNode a(JNodeKind::Array);
  JNode t;
  t.set_boolean(true);
  t.rename("ignored in an array");
  a.append(t);
  a.append(JNode());
  a.append(JNode(JNodeKind::Object));
  a.append(JNode(JNodeKind::Array));
  a.rename("b");
  JNode one;
  one.set_integer(1);
  one.rename("a");
  doc.append(one);
  doc.append(a);
  JNode unnamed;
  unnamed.set_text("x");
  doc.append(unnamed);
  JNode odd_name;
  jn_rename(odd_name, "\"\n");
  doc.append(odd_name);
  EXPECT_EQ(text_of(doc), R"({"a":1,"b":[true,null,{},[]],"":"x","\"\n":null})");
  EXPECT_EQ(text_of(JNode()), "null");
  EXPECT_EQ(text_of(JNode(JNodeKind::String)), "\"\"");
}

// Texts of every length around the writer's first sizes (256, 512, 1024
// bytes with the final zero), ending in each kind of value, so that one of
// them fills its buffer exactly; the buffer grows geometrically (a few
// allocations for a long text).
TEST_F(Text, WritesTextsThatFillTheirBuffer) {
  // Lengths around the first growth steps of a host block, and around the
  // writer's room on the C stack (8 KiB) and twice that, where a text first
  // moves into a host block and where that block first grows.
  std::vector<size_t> lengths;
  for (const auto& [first, last] : {std::pair<size_t, size_t>{200, 1100}, {8150, 8250}, {16330, 16420}}) {
    for (size_t length = first; length <= last; ++length) lengths.push_back(length);
  }
  for (const size_t length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::string plain(length - 2, 'x');  // with its quotes
    JNode s;
    jn_set_text(s, plain);
    EXPECT_EQ(text_of(s), "\"" + plain + "\"");
    // Controls take six bytes each, the most a byte takes.
    const std::string controls(length / 6, '\x01');
    jn_set_text(s, controls);
    std::string expected = "\"";
    for (size_t i = 0; i < controls.size(); ++i) expected += "\\u0001";
    EXPECT_EQ(text_of(s), expected + "\"");
    // Brackets and literals alone, which reserve no more room than they take.
    if (length % 2 == 0 && length / 2 <= kJNodeMaxDepth) {
      const std::string nested = std::string(length / 2, '[') + std::string(length / 2, ']');
      EXPECT_EQ(text_of(parse(nested).node), nested);
    }
    for (const char* word : {"true", "null", "false"}) {
      const size_t step = std::strlen(word) + 1;
      if ((length - 2 + 1) % step) continue;
      std::string words = "[";
      for (size_t i = 0; i < (length - 1) / step; ++i) words += std::string(i ? "," : "") + word;
      words += "]";
      ASSERT_EQ(words.size(), length);
      EXPECT_EQ(text_of(parse(words).node), words);
    }
    // A number text kept as it came (no double holds it), written in one
    // piece: alone, and after a bracket.
    const std::string digits(length, '7');
    EXPECT_EQ(text_of(parse_at(digits.data(), digits.size()).node), digits);
    const std::string in_array = "[" + std::string(length - 2, '7') + "]";
    EXPECT_EQ(text_of(parse_at(in_array.data(), in_array.size()).node), in_array);
    // [x,x,...] closed by a number, a literal or a bracket.
    for (const char* last : {"-9223372036854775808", "-2.2250738585072014e-308", "false", "[]"}) {
      const size_t rest = std::strlen(last) + 2;
      if (length < rest + 4) continue;
      const std::string text = "[\"" + std::string(length - rest - 4, 'y') + "\"," + last + "]";
      Parsed p = parse(text);
      ASSERT_EQ(p.error.message, nullptr) << text;
      EXPECT_EQ(text_of(p.node), text);
    }
  }
  // A text of some megabytes takes a few dozen allocations, not one per
  // growth step of a constant size.
  JNode big(JNodeKind::Array);
  for (int i = 0; i < 100000; ++i) big.append(JNode(JNodeKind::Array));
  host_fail_allocation(40);
  char* text = jn_to_text(big, nullptr);
  EXPECT_NE(host_fail_allocation(0), 0u) << "more than 39 allocations for " << std::strlen(text) << " bytes";
  host_free(text);
}

// Strings of every length up to a few 16-byte blocks, plain or with one byte
// to escape at each place, as values and as names, made directly and by
// parsing (so held inline, in a text of their own, or in parsed storage):
// the text matches a byte-by-byte escaper and parses back to the same bytes.
TEST_F(Text, EscapesAtEveryPlaceOfEveryLength) {
  auto escape = [](std::string_view s) {
    std::string out = "\"";
    static const char hex[] = "0123456789abcdef";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  const char specials[] = {'"', '\\', '\n', '\x01', '\x1f', '\0'};
  for (size_t length = 0; length <= 40; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (char special : specials) {
        std::string s;
        for (size_t i = 0; i < length; ++i) s += static_cast<char>('a' + (i * 7) % 26);
        if (at < length) s[at] = special;
        if (at == length && special != specials[0]) continue;  // the plain string once
        SCOPED_TRACE("length " + std::to_string(length) + ", escape at " + std::to_string(at));
        JNode value;
        jn_set_text(value, s);
        EXPECT_EQ(text_of(value), escape(s));
        JNode member;
        jn_rename(member, s);
        JNode object(JNodeKind::Object);
        object.append(member);
        const std::string text = "{" + escape(s) + ":" + escape(s) + "}";
        Parsed back = parse(text);
        ASSERT_EQ(back.error.message, nullptr);
        EXPECT_EQ(text_of(back.node), text);
        EXPECT_EQ(jn_name(jn_at(back.node, 0)), s);
        EXPECT_EQ(jn_string_view(jn_at(back.node, 0)), s);
        EXPECT_EQ(text_of(object), "{" + escape(s) + ":null}");
      }
    }
  }
}

TEST_F(Text, ParsesValues) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , -0 , -0.0 , 0.5e1 , 1E2 , 1e-400 , -1e-400 ] } \n",
       R"({"a":[1,-0.0,-0.0,5.0,100.0,1e-400,-1e-400]})"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9223372036854775808"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"0.1", "0.1"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"\"\"", "\"\""},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00")", "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\"\xff\xfe raw bytes\"", "\"\xff\xfe raw bytes\""},
      {R"({"a":1,"a":2,"b":{"a":3}})", R"({"a":1,"a":2,"b":{"a":3}})"},
      // Each kind of white space, alone in a short text and in runs longer
      // than a 16-byte block, before and after values and separators.
      {"\t1", "1"}, {"\n1", "1"}, {"\r1", "1"}, {"1\t", "1"}, {"1\n", "1"}, {"1\r", "1"},
      {"[\t1\n,\r2 ]", "[1,2]"}, {"{\r\"a\"\t:\n1\r}", R"({"a":1})"},
      {"\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\ttrue\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r\r", "true"},
      {"[\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n1 \t\r\n \t\r\n \t\r\n \t\r\n \t\r\n]", "[1]"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.in);
    EXPECT_EQ(p.error.message, nullptr) << c.in << " at " << p.error.offset;
    EXPECT_EQ(text_of(p.node), c.out) << c.in;
  }
  // Strings whose decoded bytes outgrow the parser's room for them: long
  // plain runs after an escape, in a later string than the first one with
  // an escape, and thousands of escapes in a row.
  const std::string run(3000, 'x');
  const struct {
    std::string in, out;
  } long_strings[] = {
      {"[\"\\n\",\"" + run + "\\n\"]", "[\"\\n\",\"" + run + "\\n\"]"},
      {"\"\\t" + run + "\"", "\"\\t" + run + "\""},
      {"\"" + run + "\\/" + run + "\"", "\"" + run + "/" + run + "\""},
      {"\"" + [] { std::string e; for (int i = 0; i < 2000; ++i) e += "\\u00e9"; return e; }() + "\"",
       "\"" + [] { std::string e; for (int i = 0; i < 2000; ++i) e += "\xc3\xa9"; return e; }() + "\""},
  };
  for (const auto& c : long_strings) {
    Parsed p = parse(c.in);
    ASSERT_EQ(p.error.message, nullptr) << p.error.offset;
    EXPECT_EQ(text_of(p.node), c.out);
  }
  // A 4-byte character decoded at each place around the end of that room.
  for (size_t k = 240; k <= 260; ++k) {
    const std::string plain(k, 'x');
    Parsed p = parse("\"\\n" + plain + "\\ud83d\\ude00\"");
    EXPECT_EQ(jn_string_view(p.node), "\n" + plain + "\xF0\x9F\x98\x80") << k;
  }

  Parsed z = parse(R"({"\u0000k":"a\u0000b"})");
  ASSERT_EQ(z.node.child_count(), 1u);
  EXPECT_EQ(jn_name(jn_at(z.node, 0)), std::string_view("\0k", 2));
  EXPECT_EQ(jn_string_view(jn_at(z.node, 0)), std::string_view("a\0b", 3));
  EXPECT_EQ(text_of(z.node), R"({"\u0000k":"a\u0000b"})");

  Parsed kinds = parse("[1,1.0,-0,1e2,12345678901234567890]");
  EXPECT_TRUE(jn_is_integer(jn_at(kinds.node, 0)));
  EXPECT_FALSE(jn_is_integer(jn_at(kinds.node, 1)));
  EXPECT_FALSE(jn_is_integer(jn_at(kinds.node, 2)));
  EXPECT_FALSE(jn_is_integer(jn_at(kinds.node, 3)));
  EXPECT_FALSE(jn_is_integer(jn_at(kinds.node, 4)));
  EXPECT_EQ(jn_real_value(jn_at(kinds.node, 4)), 12345678901234567890.0);
}

TEST_F(Text, ZeroKeepsItsSign) {
  // 0 is the integer 0; every negative zero is the double -0.0.
  const struct {
    const char* in;
    bool integer;
    bool negative;
    const char* out;
  } cases[] = {
      {"0", true, false, "0"},          {"-0", false, true, "-0.0"},      {"-0.0", false, true, "-0.0"},
      {"-0e0", false, true, "-0.0"},    {"-0E+5", false, true, "-0.0"},   {"-0.000e-3", false, true, "-0.0"},
      {"0.0", false, false, "0.0"},     {"0e0", false, false, "0.0"},     {"-1e-400", false, true, "-1e-400"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.in);
    ASSERT_EQ(p.error.message, nullptr) << c.in;
    EXPECT_EQ(p.node.kind(), JNodeKind::Number) << c.in;
    EXPECT_EQ(jn_is_integer(p.node), c.integer) << c.in;
    EXPECT_EQ(jn_real_value(p.node), 0.0) << c.in;
    EXPECT_EQ(std::signbit(jn_real_value(p.node)), c.negative) << c.in;
    EXPECT_EQ(text_of(p.node), c.out) << c.in;
    EXPECT_EQ(text_of(parse(text_of(p.node)).node), c.out) << c.in << " written and read again";
  }
}

TEST_F(Text, NumbersKeepTheirValueWrittenBack) {
  // A number whose double might not be written back with its value (more
  // than 15 significant digits, 2^53 or more, subnormal or beyond a
  // double's range) is written back as its text (out null: the text as it
  // came), in the node up to 28 bytes and in a text of its own beyond;
  // reads give the nearest double, integer reads saturate. Others are
  // written from their int64 or double.
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* in;
    const char* out;
    bool is_integer;
    double real;
    int64_t integer;
  } cases[] = {
      // Integers beyond 64 bits, both signs, and the 2^53, 2^63, 2^64 boundaries.
      {"12345678901234567890", nullptr, false, 12345678901234567890.0, INT64_MAX},
      {"-9223372036854775809", nullptr, false, -9223372036854775808.0, INT64_MIN},
      {"-123456789012345678901234567890", nullptr, false, -1.2345678901234568e29, INT64_MIN},
      {"9223372036854775807", "9223372036854775807", true, 9223372036854775807.0, INT64_MAX},
      {"-9223372036854775808", "-9223372036854775808", true, -9223372036854775808.0, INT64_MIN},
      {"9223372036854775808", nullptr, false, 9223372036854775808.0, INT64_MAX},
      {"18446744073709551616", nullptr, false, 18446744073709551616.0, INT64_MAX},
      {"9007199254740993", "9007199254740993", true, 9007199254740992.0, 9007199254740993},
      {"9007199254740993.0", nullptr, false, 9007199254740992.0, 9007199254740992},
      {"9007199254740992.0", nullptr, false, 9007199254740992.0, 9007199254740992},
      {"100000000000000000000", nullptr, false, 1e20, INT64_MAX},
      {"1234567890123456789012345678", nullptr, false, 1234567890123456789012345678.0, INT64_MAX},
      {"-1234567890123456789012345678", nullptr, false, -1234567890123456789012345678.0, INT64_MIN},
      // Beyond 2^53 an integral double is written with its exact digits.
      {"900714407741911e2", nullptr, false, 90071440774191100.0, 90071440774191104},
      {"9.0071440774191104e16", nullptr, false, 90071440774191104.0, 90071440774191104},
      // Mantissas longer than a double keeps; digits a double does keep.
      {"3.14159265358979323846264338327950288", nullptr, false, 3.141592653589793, 3},
      {"0.10000000000000001", nullptr, false, 0.1, 0},
      {"1.00000000000000000000000000000000000000001", nullptr, false, 1.0, 1},
      {"-65.613616999999977", nullptr, false, -65.613616999999977, -65},
      {"0.30000000000000004", nullptr, false, 0.30000000000000004, 0},
      {"30000000000000004e-17", nullptr, false, 0.30000000000000004, 0},
      {"1.0000000000000000000", nullptr, false, 1.0, 1},
      {"1.000000000000000", nullptr, false, 1.0, 1},  // 16 digits are kept, 15 are not
      {"1.00000000000000", "1.0", false, 1.0, 1},
      {"0.1", "0.1", false, 0.1, 0},
      {"1E2", "100.0", false, 100.0, 100},
      {"-1.5e-300", "-1.5e-300", false, -1.5e-300, 0},
      {"123456789012345e-20", "1.23456789012345e-06", false, 123456789012345e-20, 0},
      // Exponents beyond a double's range, subnormals, DBL_MAX.
      {"1e400", nullptr, false, inf, INT64_MAX},
      {"-1E+400", nullptr, false, -inf, INT64_MIN},
      {"1e-400", nullptr, false, 0.0, 0},
      {"-1e-400", nullptr, false, -0.0, 0},
      {"1e99999999999999999999999", nullptr, false, inf, INT64_MAX},
      {"0.000001e-99999999999999999999999", nullptr, false, 0.0, 0},
      {"1.7976931348623157e308", nullptr, false, 1.7976931348623157e308, INT64_MAX},
      {"1.7976931348623159e308", nullptr, false, inf, INT64_MAX},
      {"4.9e-324", nullptr, false, 5e-324, 0},
      {"5e-324", nullptr, false, 5e-324, 0},
      {"1e-310", nullptr, false, 1e-310, 0},
      {"2.2250738585072014e-308", nullptr, false, 2.2250738585072014e-308, 0},
      // Zeros keep their sign.
      {"-0", "-0.0", false, -0.0, 0},
      {"-0.00000000000000000000e-999", nullptr, false, -0.0, 0},
      {"0e999", "0.0", false, 0.0, 0},
  };
  for (const auto& c : cases) {
    const std::string out = c.out ? c.out : c.in;
    Parsed p = parse(c.in);
    ASSERT_EQ(p.error.message, nullptr) << c.in;
    ASSERT_EQ(p.node.kind(), JNodeKind::Number) << c.in;
    EXPECT_EQ(text_of(p.node), out) << c.in;
    EXPECT_EQ(jn_is_integer(p.node), c.is_integer) << c.in;
    EXPECT_EQ(jn_real_value(p.node), c.real) << c.in;
    EXPECT_EQ(std::signbit(jn_real_value(p.node)), std::signbit(c.real)) << c.in;
    EXPECT_EQ(jn_integer_value(p.node), c.integer) << c.in;
    EXPECT_EQ(p.node.int_value(), static_cast<int32_t>(std::clamp<int64_t>(c.integer, INT32_MIN, INT32_MAX))) << c.in;
    const JNodeScalar scalar = jn_scalar(p.node);
    EXPECT_EQ(scalar.is_integer, c.is_integer) << c.in;
    if (!c.is_integer) {
      EXPECT_EQ(scalar.real, c.real) << c.in;
    }
    // Inside documents, and once more from what was written.
    const std::string doc = std::string("{\"long member name\":[") + c.in + "," + c.in + "],\"k\":" + c.in + "}";
    const std::string doc_out = "{\"long member name\":[" + out + "," + out + "],\"k\":" + out + "}";
    Parsed d = parse(doc);
    ASSERT_EQ(d.error.message, nullptr) << doc;
    EXPECT_EQ(text_of(d.node), doc_out) << c.in;
    EXPECT_EQ(text_of(parse(doc_out).node), doc_out) << c.in << " written and read again";
    EXPECT_EQ(jn_real_value(*jn_find(d.node, "k")), c.real) << c.in;
  }
}

// A number of at most 15 digits is read from the digits the scan gathers,
// by one exact operation while its decimal exponent lies within 10^+-22,
// else by the general reader: either way the double strtod gives, at the
// exponent's edges, with leading zeros and long exponents, and over
// random texts of every digit count and point place.
TEST_F(Text, ShortNumbersReadAsTheGeneralReaderDoes) {
  std::vector<std::string> texts = {
      "1e22", "3e23", "1e-22", "1e-23", "9e22", "123456789012345e-22", "123456789012345e-23", "12345678901234.5e-21",
      "0.00000000000001e-8", "0.0000000000001", "1e001", "1e0001", "1e-0022", "1.5e+022", "9.99999999999999e22",
      "999999999999999e-15", "999999999999999.0", "0.1e-21", "17.5e-23", "2.5E+3", "8.98846567431158e307",
      "4.9e-324", "2.2250738585072e-308", "-0.0", "-0e-0", "0e22", "-123.456", "1e-1000", "1e1000"};
  std::mt19937_64 rng(7103);
  for (int i = 0; i < 20000; ++i) {
    const size_t digits = 1 + rng() % 15;
    std::string text = std::to_string(1 + rng() % 9);
    for (size_t d = 1; d < digits; ++d) text += static_cast<char>('0' + rng() % 10);
    const size_t point = rng() % (digits + 1);
    if (point < digits) text.insert(point ? point : 0, point ? "." : "0.");
    if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    if (rng() % 4 == 0) text.insert(0, "-");
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    Parsed p = parse(text.c_str());
    ASSERT_EQ(p.error.message, nullptr) << text;
    const double expected = std::strtod(text.c_str(), nullptr);
    EXPECT_EQ(jn_real_value(p.node), expected) << text;
    EXPECT_EQ(std::signbit(jn_real_value(p.node)), std::signbit(expected)) << text;
  }
}

// An integer part's digits are read eight bytes at a time: runs of every
// length up to 20 (within a block, filling it, past it, beyond 64 bits) read
// as the general reader does, whatever follows them, and a byte just
// outside the digits ('/', ':') ends the run wherever it falls in a block.
TEST_F(Text, DigitRunsReadAtEveryLength) {
  const std::string all = "98765432109876543210";
  for (size_t length = 1; length <= all.size(); ++length) {
    for (const char* tail : {"", ".0", ".25", "e3", "E-2"}) {
      const std::string text = all.substr(0, length) + tail;
      SCOPED_TRACE(text);
      for (const std::string& in : {text, "[" + text + "]", "[" + text + "," + text + "]"}) {
        Parsed p = parse(in);
        ASSERT_EQ(p.error.message, nullptr);
        const JNode& n = in[0] == '[' ? jn_at(p.node, 0) : p.node;
        EXPECT_EQ(jn_real_value(n), std::strtod(text.c_str(), nullptr));
        int64_t integer = 0;
        if (*tail == 0 && std::from_chars(text.data(), text.data() + text.size(), integer).ec == std::errc()) {
          EXPECT_TRUE(jn_is_integer(n));
          EXPECT_EQ(jn_integer_value(n), integer);
        }
      }
    }
  }
  for (size_t at = 0; at < 9; ++at) {
    for (const char stray : {'/', ':'}) {
      std::string text = "[123456789]";
      text[1 + at] = stray;
      SCOPED_TRACE(text);
      EXPECT_NE(parse(text).error.message, nullptr);
    }
  }
}

TEST_F(Text, LoneSurrogatesBecomeReplacementCharacters) {
  // U+FFFD for each surrogate escape without its partner; a proper pair is
  // one 4-byte character; raw bytes pass through as they are.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* in;  // the string's JSON text without its quotes
    std::string out;
  } cases[] = {
      {R"(\ud800)", fffd},
      {R"(\udbff)", fffd},
      {R"(\udc00)", fffd},
      {R"(\udfff)", fffd},
      {R"(x\ud800)", "x" + fffd},
      {R"(\udc00x)", fffd + "x"},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\n)", fffd + "\n"},
      {R"(\ud800\\)", fffd + "\\"},
      {R"(\ud800 \udc00)", fffd + " " + fffd},
      {R"(\udc00\ud800)", fffd + fffd},
      {R"(\ud800\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\udbff\udfff)", "\xF4\x8F\xBF\xBF"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\ufffd\uffff)", fffd + "\xEF\xBF\xBF"},
      {"\xED\xA0\x80 raw \xFF\xFE", "\xED\xA0\x80 raw \xFF\xFE"},
  };
  for (const auto& c : cases) {
    const std::string quoted = std::string("\"") + c.in + "\"";
    Parsed value = parse(quoted);
    ASSERT_EQ(value.error.message, nullptr) << c.in;
    EXPECT_EQ(jn_string_view(value.node), c.out) << c.in;
    EXPECT_EQ(jn_string_view(parse(text_of(value.node)).node), c.out) << c.in << " written and read again";
    Parsed name = parse("{" + quoted + ":1}");
    ASSERT_EQ(name.node.child_count(), 1u) << c.in;
    EXPECT_EQ(jn_name(jn_at(name.node, 0)), c.out) << c.in;
  }
}

TEST_F(Text, RejectsWithOffsets) {
  const struct {
    std::string_view in;
    size_t offset;
  } cases[] = {
      {"", 0},          {"   ", 3},        {"[1,]", 3},        {"[1 2]", 3},      {"{\"a\" 1}", 5},
      {"{\"a\":}", 5},  {"{,}", 1},        {"{\"a\":1,}", 7},  {"[1}", 2},        {"{\"a\":1]", 6},
      {"01", 1},        {"-", 1},          {"1.", 2},          {"1.e3", 2},       {".5", 0},
      {"1e", 2},        {"1e+", 3},        {"+1", 0},          {"0x1", 1},        {"tru", 0},
      {"nulll", 4},     {"True", 0},       {"\"abc", 4},       {"\"a\x01\"", 2},  {"\"\\x\"", 1},
      {"\"\\u12g4\"", 1}, {"\"\\u12\"", 1}, {"[1] 2", 4},
      {std::string_view("[1]\0", 4), 3},   {std::string_view("\"a\0\"", 4), 2}, {"\xef\xbb\xbf{}", 0},
      {"[\f1]", 1},     {"\"\t\"", 1},     {"'a'", 0},         {"[1,,2]", 3},     {"{\"a\":1 \"b\":2}", 7},
      // The text ends inside an escape: the offset is its end.
      {"\"abc\\", 5},   {"\"\\", 2},       {"\"\\u", 3},       {"\"\\u12", 5},    {"\"\\ud800\\u", 9},
      {"\"\\ud800\\udc0", 12},
      // An escape letter that is none, as the last byte: the escape's offset.
      {"\"\\x", 1},      {"{\"\\q", 2},
      // A high surrogate before an escape that is not a proper \u one.
      {"\"\\ud800\\udd0g\"", 7}, {"\"\\ud800\\u+dc0\"", 7},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.in);
    ASSERT_NE(p.error.message, nullptr) << c.in;
    EXPECT_EQ(p.error.offset, c.offset) << c.in << ": " << p.error.message;
    EXPECT_EQ(p.node.kind(), JNodeKind::Null);
    EXPECT_EQ(p.node.child_count(), 0u);
  }
  JParseError error;
  JNode* n = jn_parse("[1,2] x", &error);
  EXPECT_EQ(error.offset, 6u);
  EXPECT_EQ(n->kind(), JNodeKind::Null);
  jn_delete(n);
  // No text at all is the empty text, whatever length comes with it.
  const Parsed empty = parse("");
  n = jn_parse(nullptr, &error);
  EXPECT_STREQ(error.message, empty.error.message);
  EXPECT_EQ(error.offset, 0u);
  jn_delete(n);
  n = jn_parse_n(nullptr, 5, &error);
  EXPECT_STREQ(error.message, empty.error.message);
  EXPECT_EQ(error.offset, 0u);
  jn_delete(n);
  n = jn_parse("[1]", nullptr);
  EXPECT_EQ(n->child_count(), 1u);
  jn_delete(n);
}

// Every proper prefix of a document is rejected: at its end, as an end of
// text, except inside a literal (at the literal) or a number (at its end,
// whatever the message).
TEST_F(Text, RejectsEveryCutOfADocument) {
  enum Token { kOther, kLiteral, kNumber };
  const struct {
    const char* text;
    Token token;
  } document[] = {
      {"{", kOther},      {" \"a\\n\\u00e9\\ud83d\\ude00\"", kOther}, {" : ", kOther}, {"[", kOther},
      {"-12.5e+3", kNumber}, {",", kOther},   {"true", kLiteral}, {" , ", kOther}, {"null", kLiteral},
      {",", kOther},      {"{ }", kOther},   {",", kOther},      {"[ ]", kOther},  {",", kOther},
      {"\"\"", kOther},   {",", kOther},     {"0", kNumber},     {"]", kOther},    {",", kOther},
      {"\"b\"", kOther},  {":", kOther},     {"false", kLiteral}, {",", kOther},
      // Runs of string bytes and of white space longer than a 16-byte step,
      // cut at every length.
      {"\"abcdefghijklmnopqrstuvwxyz0123456789\"", kOther}, {"                                   ", kOther},
      {":", kOther}, {"1", kNumber}, {"}", kOther},
  };
  std::string before;
  for (const auto& t : document) {
    for (size_t k = 0; k < std::strlen(t.text); ++k) {
      const std::string cut = before + std::string(t.text, k);
      Parsed p = parse(cut);
      ASSERT_NE(p.error.message, nullptr) << cut;
      if (t.token == kLiteral && k > 0) {
        EXPECT_EQ(p.error.offset, before.size()) << cut;
        continue;
      }
      EXPECT_EQ(p.error.offset, cut.size()) << cut << ": " << p.error.message;
      if (t.token != kNumber || k == 0) {
        EXPECT_EQ(std::string(p.error.message).rfind("unexpected end of text", 0), 0u) << cut << ": " << p.error.message;
      }
    }
    before += t.text;
  }
  EXPECT_EQ(parse(before).error.message, nullptr) << before;
}

TEST_F(Text, ParseStopsAtZeroByte) {
  const char text[] = "[1]\0garbage";
  JParseError error;
  JNode* n = jn_parse(text, &error);
  EXPECT_EQ(error.message, nullptr);
  EXPECT_EQ(n->child_count(), 1u);
  jn_delete(n);
}

TEST_F(Text, NestingLimit) {
  const size_t limit = kJNodeMaxDepth;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  Parsed p = parse(ok);
  EXPECT_EQ(p.error.message, nullptr);
  EXPECT_EQ(text_of(p.node), ok);

  const std::string objects = [&] {
    std::string s;
    for (size_t i = 0; i < limit; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(limit, '}');
    return s;
  }();
  EXPECT_EQ(parse(objects).error.message, nullptr);

  Parsed deep = parse(std::string(limit + 1, '[') + std::string(limit + 1, ']'));
  ASSERT_NE(deep.error.message, nullptr);
  EXPECT_EQ(deep.error.offset, limit);
  EXPECT_EQ(deep.node.kind(), JNodeKind::Null);

  Parsed huge = parse(std::string(1000000, '['));
  ASSERT_NE(huge.error.message, nullptr);
  EXPECT_EQ(huge.error.offset, limit);
}

// Writes over the stack below the caller's frame, where a parse that just
// returned kept its room.
[[gnu::noinline]] void overwrite_stack() {
  volatile unsigned char bytes[16384];
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7);
}

// Small texts are parsed into room on the C stack and then moved into a host
// block: every pointer of the document must follow, at both sides of the
// size limit, in the densest text (nested arrays) and with every kind of
// block (shared long names, long strings, kept number texts).
TEST_F(Text, SmallDocumentsOutliveTheirParse) {
  const std::string nested = std::string(127, '[') + "1" + std::string(127, ']');
  const std::string names = [] {
    std::string s = "{";
    for (int i = 0; i < 18; ++i) s += std::string(i ? "," : "") + "\"member_" + char('a' + i % 3) + "\":[" + std::to_string(i) + "]";
    return s + "}";
  }();
  struct Case {
    std::string text;
    const char* member;  // one to copy, or null
  };
  const Case cases[] = {
      {"{\"ok\":true}", "ok"},
      {"\"a string longer than fourteen bytes\"", nullptr},
      {"12345678901234567890123456789012345", nullptr},
      {"[{\"a long member name\":\"a long string value here\",\"n\":1.25e-400}," + std::string(20, ' ') + "[[],{}]]",
       "1"},
      {nested, "1"},
      {"[" + nested + "]", "1"},
      {names, "member_b"},
      {std::string(256 - 2, ' ') + "[]", nullptr},
      {std::string(257 - 9, ' ') + "[\"x\",[1]]", "2"},
  };
  for (const Case& c : cases) {
    const std::string& text = c.text;
    JNode* n = jn_parse_n(text.data(), text.size(), nullptr);
    ASSERT_NE(n->kind(), JNodeKind::Null) << text;
    const std::string expected = [&] {
      JNode* reference = jn_parse_n(text.data(), text.size(), nullptr);
      std::string t = text_of(*reference);
      jn_delete(reference);
      return t;
    }();
    overwrite_stack();
    EXPECT_EQ(text_of(*n), expected) << text;
    if (c.member == nullptr) {
      jn_delete(n);
      continue;
    }
    // A copy of a member keeps what it holds after the document goes.
    const JNode member(n->child(c.member));
    const std::string member_text = text_of(member);
    EXPECT_NE(member_text, "null") << text;
    jn_delete(n);
    overwrite_stack();
    EXPECT_EQ(text_of(member), member_text) << text;
  }
  // What a small document holds in host memory is its node and its blocks.
  const size_t before = host_live_bytes();
  JNode* ok = jn_parse("{\"ok\":true}");
  EXPECT_LE(host_live_bytes() - before, 128u);
  jn_delete(ok);
}

// The parser keeps the nodes of its open containers in room of its own
// until they outgrow it (64) and then in a host block that doubles: nodes
// moved at each growth keep their names and values, whether the siblings
// of one container or nodes open at several depths cross the limit.
TEST_F(Text, ParsesAcrossTheOpenNodesRoom) {
  const auto members = [](int count, bool object) {
    std::string s = object ? "{" : "[";
    for (int i = 0; i < count; ++i) {
      if (i) s += ",";
      if (object) s += "\"member number " + std::to_string(i) + "\":";
      s += i % 2 ? "\"a value longer than fourteen " + std::to_string(i) + "\"" : std::to_string(i * 1001);
    }
    return s + (object ? "}" : "]");
  };
  std::vector<std::string> texts;
  for (const int count : {63, 64, 65, 129}) {
    texts.push_back(members(count, false));
    texts.push_back(members(count, true));
    // Nodes open at three depths: count - 32 members, then 32 more inside
    // the last of them, all on the stack at once.
    const std::string inner = members(count - 32, true);
    texts.push_back("[" + inner.substr(0, inner.size() - 1) + ",\"last\":" + members(32, false) + "}]");
  }
  for (const std::string& text : texts) {
    JNode* n = jn_parse_n(text.data(), text.size(), nullptr);
    EXPECT_EQ(text_of(*n), text);
    jn_delete(n);
  }
}

TEST_F(Text, RoundTripsCorpus) {
  const std::filesystem::path dir = kes_test::shared_dir() / "corpus";
  KES_SKIP_WITHOUT_SHARED_DIR(dir, "corpus");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    const std::string text = read_file(entry.path());
    Parsed first = parse(text);
    ASSERT_EQ(first.error.message, nullptr) << entry.path() << " at " << first.error.offset;
    const std::string written = text_of(first.node);
    Parsed second = parse(written);
    ASSERT_EQ(second.error.message, nullptr) << entry.path();
    EXPECT_EQ(text_of(second.node), written) << entry.path();
  }
}

TEST_F(Text, ConformanceSuite) {
  const std::filesystem::path dir = kes_test::shared_dir() / "JSONTestSuite" / "test_parsing";
  KES_SKIP_WITHOUT_SHARED_DIR(dir, "JSONTestSuite");
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    Parsed p = parse(text);
    if (name[0] == 'y') {
      EXPECT_EQ(p.error.message, nullptr) << name << " at " << p.error.offset;
      // What was accepted writes as text that reads back the same.
      const std::string written = text_of(p.node);
      EXPECT_EQ(text_of(parse(written).node), written) << name;
    } else if (name[0] == 'n') {
      EXPECT_NE(p.error.message, nullptr) << name;
      if (p.error.message) {
        EXPECT_LE(p.error.offset, text.size()) << name;
      }
    } else {
      host_free(p.node.to_text());
    }
    ++seen;
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
