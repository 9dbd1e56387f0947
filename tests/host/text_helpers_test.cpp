// The byte-level text helpers the node library and treedoc share
// (host/lua/kes_text.h), on their own: each UTF-8 length and hex digit range
// on both sides of its limit, and which way an out-of-range number text lies,
// with texts of forms no writer of ours makes (long digit runs, leading zeros
// in the exponent, exponents beyond 64 bits). Texts are also placed just
// before an unreadable page, so a read past their end faults.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "kes_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// A copy of `text` whose last byte is the last readable one: the page after
// it is unreadable.
struct TextAtPageEnd {
  char* base = nullptr;
  size_t mapped = 0;
  const char* begin = nullptr;
  const char* end = nullptr;

  explicit TextAtPageEnd(const std::string& text) {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
#else
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    const size_t readable = (text.size() + page - 1) / page * page + page;
    mapped = readable + page;
#ifdef _WIN32
    base = static_cast<char*>(VirtualAlloc(nullptr, mapped, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base == nullptr || !VirtualProtect(base + readable, page, PAGE_NOACCESS, &old)) std::abort();
#else
    void* m = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base = static_cast<char*>(m);
    if (mprotect(base + readable, page, PROT_NONE) != 0) std::abort();
#endif
    char* start = base + readable - text.size();
    std::memcpy(start, text.data(), text.size());
    begin = start;
    end = start + text.size();
  }
  TextAtPageEnd(const TextAtPageEnd&) = delete;
  TextAtPageEnd& operator=(const TextAtPageEnd&) = delete;
  ~TextAtPageEnd() {
#ifdef _WIN32
    VirtualFree(base, 0, MEM_RELEASE);
#else
    munmap(base, mapped);
#endif
  }
};

TEST(TextHelpers, HexDigitsAndTheirNeighbours) {
  struct Case {
    char ch;
    int value;
  };
  const Case cases[] = {
      {'/', -1}, {'0', 0},   {'5', 5},   {'9', 9},   {':', -1},   {'@', -1}, {'A', 10}, {'D', 13},
      {'F', 15}, {'G', -1},  {'`', -1},  {'a', 10},  {'c', 12},   {'f', 15}, {'g', -1}, {'\0', -1},
      {' ', -1}, {'x', -1},  {'-', -1},  {'\x80', -1}, {'\xff', -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.ch)));
    EXPECT_EQ(kes_hex_value(c.ch), c.value);
  }
}

TEST(TextHelpers, FourHexDigits) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"0000", 0},       {"0001", 1},       {"1000", 0x1000},  {"FFFF", 0xFFFF}, {"ffff", 0xFFFF},
      {"12aB", 0x12AB},  {"D83D", 0xD83D},  {"dE00", 0xDE00},  {"09af", 0x09AF},
      {"g000", -1},      {"0g00", -1},      {"00g0", -1},      {"000g", -1},
      {"000/", -1},      {"000:", -1},      {"@000", -1},      {"-123", -1},     {"12 4", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kes_hex4(c.text), c.value);
    const TextAtPageEnd at_end(c.text);
    EXPECT_EQ(kes_hex4(at_end.begin), c.value);
  }
  // A text shorter than four digits stops at its end.
  EXPECT_EQ(kes_hex4("12"), -1);
  EXPECT_EQ(kes_hex4(""), -1);
}

TEST(TextHelpers, Utf8OnBothSidesOfEachLength) {
  struct Case {
    uint32_t cp;
    const char* bytes;
    size_t size;
  };
  const Case cases[] = {
      {0x0, "\x00", 1},
      {0x41, "A", 1},
      {0x7F, "\x7F", 1},
      {0x80, "\xC2\x80", 2},
      {0xE9, "\xC3\xA9", 2},
      {0x7FF, "\xDF\xBF", 2},
      {0x800, "\xE0\xA0\x80", 3},
      {0x20AC, "\xE2\x82\xAC", 3},
      {0xD7FF, "\xED\x9F\xBF", 3},
      // Lone surrogates: the three-byte form like any other.
      {0xD800, "\xED\xA0\x80", 3},
      {0xDBFF, "\xED\xAF\xBF", 3},
      {0xDC00, "\xED\xB0\x80", 3},
      {0xDFFF, "\xED\xBF\xBF", 3},
      {0xE000, "\xEE\x80\x80", 3},
      {0xFFFF, "\xEF\xBF\xBF", 3},
      {0x10000, "\xF0\x90\x80\x80", 4},
      {0x1F600, "\xF0\x9F\x98\x80", 4},
      {0x10FFFF, "\xF4\x8F\xBF\xBF", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    char out[8];
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(kes_put_utf8(out, c.cp), c.size);
    EXPECT_EQ(std::string(out, c.size), std::string(c.bytes, c.size));
    // Nothing written past the count.
    EXPECT_EQ(std::string(out + c.size, sizeof out - c.size), std::string(sizeof out - c.size, '#'));
  }
}

std::string run(char c, size_t n) { return std::string(n, c); }

TEST(TextHelpers, OutOfRangeNumberTextIsHugeOrTiny) {
  struct Case {
    std::string text;
    bool huge;
  };
  const Case cases[] = {
      // Just beyond a double's largest and smallest.
      {"1.8e308", true},
      {"-1.8e308", true},
      {"1.7976931348623159e308", true},
      {"179769313486231590000" + run('0', 288), true},
      {"2e-324", false},
      {"-2e-324", false},
      {"0." + run('0', 323) + "2", false},
      {"1e400", true},
      {"1E400", true},
      {"1e+400", true},
      {"-1e400", true},
      {"1e-400", false},
      {"1E-400", false},
      {"-1e-400", false},
      // Zeros and nines among the digits.
      {"10e-400", false},
      {"19e-400", false},
      {"1.0e-400", false},
      {"1.5e-400", false},
      {"90e-400", false},
      // No exponent: the digits alone.
      {"1" + run('0', 400), true},
      {"-1" + run('0', 400), true},
      {"0." + run('0', 400) + "1", false},
      {"-0." + run('0', 400) + "1", false},
      // Zeros after the point count only before the first non-zero digit.
      {"1." + run('0', 500) + "e310", true},
      {"0.5" + run('0', 500) + "e400", true},
      {"0." + run('9', 800) + "e400", true},
      {"0." + run('0', 10) + "1e400", true},
      {"0." + run('0', 10) + "1e+400", true},
      {"0." + run('0', 400) + "1e-5", false},
      // Many digits against an exponent of about their count.
      {"1" + run('0', 400) + "e-050", true},
      {"1" + run('0', 400) + "e-0000", true},
      {"1" + run('0', 1319) + "e-1000", true},
      {"1" + run('0', 6999) + "e-10000", false},
      {"1" + run('0', 12000) + "e-10000", true},
      // Exponents around 10^17, the 64-bit limits and beyond.
      {"1e99999999999999999", true},
      {"1e100000000000000000", true},
      {"1e100000000000000001", true},
      {"1e9223372036854775807", true},
      {"1e9223372036854775808", true},
      {"1e-9223372036854775808", false},
      {"1e-9223372036854775809", false},
      {"1e" + run('9', 40), true},
      {"1e-" + run('9', 40), false},
      {"0." + run('0', 400) + "1e" + run('9', 25), true},
      {"1" + run('0', 400) + "e-" + run('9', 25), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 60 ? c.text.substr(0, 30) + "..." + c.text.substr(c.text.size() - 30) : c.text);
    // The helper's precondition: no double holds the text.
    double d = 0;
    ASSERT_EQ(std::from_chars(c.text.data(), c.text.data() + c.text.size(), d).ec, std::errc::result_out_of_range);
    const TextAtPageEnd at_end(c.text);
    EXPECT_EQ(kes_number_text_is_huge(at_end.begin, at_end.end), c.huge);
    // As a view into a longer text whose next bytes would change it: only
    // the text given counts.
    for (const char* more : {"9", "0", ".5", "e-999", "e999"}) {
      const std::string longer = c.text + more;
      EXPECT_EQ(kes_number_text_is_huge(longer.data(), longer.data() + c.text.size()), c.huge) << "followed by " << more;
    }
  }
}

// Integers are written as std::to_chars writes them, and nothing past their
// digits: every count of digits at both of its ends, where the writer moves
// between its short, eight-digit and top parts (10^8 and 10^16), zeros
// inside and at the end, and the 64-bit limits.
TEST(TextHelpers, IntegerDigitsAtEachLength) {
  std::vector<int64_t> values = {0, INT64_MAX, INT64_MIN, INT64_MIN + 1, 100000001, 1000000000000001,
                                 1000000010000000, 1000000000000000000, 1372701600000, 1700000000, 90250};
  for (int64_t power = 1; power <= INT64_MAX / 10; power *= 10) {
    for (const int64_t v : {power, power * 10 - 1, power + 1, power * 9}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (const int64_t v : values) {
    SCOPED_TRACE(v);
    char want[32];
    const size_t length = static_cast<size_t>(std::to_chars(want, want + sizeof want, v).ptr - want);
    char out[32];
    std::memset(out, '#', sizeof out);
    ASSERT_EQ(kes_put_integer(out, v), length);
    EXPECT_EQ(std::string(out, length), std::string(want, length));
    EXPECT_EQ(std::string(out + length, sizeof out - length), std::string(sizeof out - length, '#'));
  }
  // Beyond INT64_MAX, unsigned: the top part's largest, 1844.
  char out[32];
  ASSERT_EQ(kes_put_digits(out, UINT64_MAX), 20u);
  EXPECT_EQ(std::string(out, 20), "18446744073709551615");
  ASSERT_EQ(kes_put_digits(out, uint64_t{10000000000000000000u}), 20u);
  EXPECT_EQ(std::string(out, 20), "10000000000000000000");
}

}  // namespace
