// treedoc with a node library that refuses a text it is given, as a host's
// library may refuse a text ours accepts (a stricter reading, a lower
// limit): the module's sources compiled in, and jn_parse wrapped by the
// linker (tests/CMakeLists.txt), which gives a Null node for the one text
// named in `refused`, as the contract's jn_parse does for text that is not
// JSON.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstring>
#include <string>

#include "kes_core_testing.h"
#include "kes_nodes.h"

#if defined(KES_WRAPPED_PARSE)

extern "C" int luaopen_treedoc(lua_State* L);

namespace {
const char* refused = nullptr;
}  // namespace

// The mangled name of JNode* jn_parse(const char*), which the linker's
// --wrap redirects here, and the library's own.
extern "C" JNode* __real__Z8jn_parsePKc(const char* text);
extern "C" JNode* __wrap__Z8jn_parsePKc(const char* text) {
  if (refused != nullptr && std::strcmp(text, refused) == 0) return jn_new(JNodeKind::Null);
  return __real__Z8jn_parsePKc(text);
}

namespace {

// A state with the base library and treedoc as the global `treedoc`.
struct State {
  lua_State* L = luaL_newstate();
  State() {
    luaL_openlibs(L);
    luaL_requiref(L, "treedoc", luaopen_treedoc, 1);
    lua_pop(L, 1);
  }
  ~State() {
    refused = nullptr;
    lua_close(L);
  }
  // Runs the chunk; its results joined by "|", or "error: " and the
  // message without the position before it.
  std::string run(const char* chunk) {
    const int top = lua_gettop(L);
    if (luaL_loadstring(L, chunk) != LUA_OK || lua_pcall(L, 0, LUA_MULTRET, 0) != LUA_OK) {
      std::string message = lua_tostring(L, -1);
      lua_settop(L, top);
      const size_t where = message.find("]:1: ");
      return "error: " + (where == std::string::npos ? message : message.substr(where + 5));
    }
    std::string out;
    for (int i = top + 1; i <= lua_gettop(L); ++i) {
      if (i > top + 1) out += "|";
      out += luaL_tolstring(L, i, nullptr);
      lua_pop(L, 1);
    }
    lua_settop(L, top);
    return out;
  }
};

TEST(TreedocRefusal, DecodeTellsThatTheLibraryRefusedATextThatIsJson) {
  State s;
  refused = "[1,2]";
  EXPECT_EQ(s.run("local d, why = treedoc.Decode('[1,2]') return tostring(d), why"),
            "null|invalid JSON at byte 0: the JSON library did not accept the text");
  // After a byte order mark, at the text's start all the same.
  EXPECT_EQ(s.run("local d, why = treedoc.Decode('\\xEF\\xBB\\xBF[1,2]') return tostring(d), why"),
            "null|invalid JSON at byte 3: the JSON library did not accept the text");
  // A refused null is a null.
  refused = "null";
  EXPECT_EQ(s.run("return select('#', treedoc.Decode('null'))"), "1");
  EXPECT_EQ(s.run("local d, why = treedoc.Decode('[1,2]') return tostring(d), why"), "[1,2]|nil");
}

TEST(TreedocRefusal, EncodeRaisesForATextTheLibraryRefusedAndHoldsNothing) {
  State s;
  refused = "[1,{\"a\":true}]";
  s.run("collectgarbage() collectgarbage()");
  const size_t blocks = host_live_blocks();
  EXPECT_EQ(s.run("return treedoc.Encode({ 1, { a = true } })"),
            "error: the JSON library did not accept the encoded table");
  s.run("collectgarbage() collectgarbage()");
  EXPECT_EQ(host_live_blocks(), blocks);
  EXPECT_EQ(s.run("return treedoc.Encode({ 1, { b = false } })"), "[1,{\"b\":false}]");
}

}  // namespace

#else

TEST(TreedocRefusal, NeedsTheLinkersWrap) { GTEST_SKIP() << "built without jn_parse wrapped (tests/CMakeLists.txt)"; }

#endif
