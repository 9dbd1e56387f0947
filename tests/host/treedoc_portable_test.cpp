// treedoc built as it is where the machine has no SSE2: the module's sources
// compiled in with __SSE2__ undefined (tests/CMakeLists.txt), so that the
// word-and-byte copy of a string's plain runs is run here too, not only on
// the machines that lack SSE2.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <string>

#if defined(KES_PORTABLE_TREEDOC)

extern "C" int luaopen_treedoc(lua_State* L);

namespace {

// What a JSON string holds for the byte c.
std::string escaped(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (c >= 0x20) return std::string(1, static_cast<char>(c));
  static const char kHex[] = "0123456789abcdef";
  return std::string("\\u00") + kHex[c >> 4] + kHex[c & 15];
}

// The text of Encode({s}) and Encode({[s] = true}), joined by "|".
std::string encoded(lua_State* L, const std::string& s) {
  luaL_loadstring(L, "local s = ... return tostring(treedoc.Encode({ s })) .. '|' .. tostring(treedoc.Encode({ [s] = true }))");
  lua_pushlstring(L, s.data(), s.size());
  if (lua_pcall(L, 1, 1, 0) != LUA_OK) {
    std::string message = std::string("error: ") + lua_tostring(L, -1);
    lua_pop(L, 1);
    return message;
  }
  std::string out = lua_tostring(L, -1);
  lua_pop(L, 1);
  return out;
}

TEST(TreedocPortable, StringsAreEscapedAtEveryPositionAndLength) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  luaL_requiref(L, "treedoc", luaopen_treedoc, 1);
  lua_pop(L, 1);
  // Bytes that need an escape, and plain ones at the edges of the ranges
  // that do: each alone in a string of plain letters (which differ, so that
  // a byte copied twice or left out shows), and twice, at its place and at
  // the end.
  const unsigned char kBytes[] = {'"', '\\', '\n', 0, 1, 0x1F, 0x20, '!', '#', '[', ']', 0x7F};
  for (size_t n = 1; n <= 40; ++n) {
    for (unsigned char c : kBytes) {
      for (size_t at = 0; at < n; ++at) {
        for (bool also_last : {false, true}) {
          std::string s;
          std::string body;
          for (size_t i = 0; i < n; ++i) {
            const bool special = i == at || (also_last && i == n - 1);
            const unsigned char b = special ? c : static_cast<unsigned char>('a' + i % 26);
            s += static_cast<char>(b);
            body += escaped(b);
          }
          const std::string expected = "[\"" + body + "\"]|{\"" + body + "\":true}";
          ASSERT_EQ(encoded(L, s), expected) << "length " << n << ", byte " << int(c) << " at " << at;
        }
      }
    }
    // Plain letters only.
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    ASSERT_EQ(encoded(L, s), "[\"" + s + "\"]|{\"" + s + "\":true}");
  }
  EXPECT_EQ(encoded(L, ""), "[\"\"]|{\"\":true}");
  lua_close(L);
}

}  // namespace

#else

TEST(TreedocPortable, NeedsTheModuleCompiledIn) { GTEST_SKIP() << "built without the module's sources (tests/CMakeLists.txt)"; }

#endif
