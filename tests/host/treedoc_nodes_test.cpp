// treedoc over nodes that a host library may hold but treedoc's own calls
// never make: the module is loaded as a script loads it, and the test puts
// such a node into a document through the handle's record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kes_nodes_ext.h"
#include "treedoc_internal.h"

namespace {

struct State {
  lua_State* L = luaL_newstate();
  State() {
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_pushstring(L, KES_SCRIPTS_DIR "/?" KES_MODULE_SUFFIX);
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);
  }
  ~State() { lua_close(L); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Runs a chunk that returns one value, left on the stack.
  void run(const char* chunk) {
    ASSERT_EQ(luaL_loadstring(L, chunk), LUA_OK);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
  }
};

// A number without a JSON form (an infinity, NaN), which our library writes
// as null, reads as the library's integer reading of it, a float.
TEST(TreedocNodes, ANumberWithoutAJsonFormReadsAsItsIntegerReading) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    double read;
  } cases[] = {
      {inf, 2147483647.0},
      {-inf, -2147483648.0},
      {std::nan(""), 0.0},
  };
  for (const auto& c : cases) {
    State s;
    s.run("doc = require('treedoc').Decode('{\"v\":1.5,\"list\":[2.5]}') return doc");
    auto* handle = static_cast<JsonHandle*>(lua_touserdata(s.L, -1));
    ASSERT_NE(handle, nullptr);
    // The document's keeper is alive: the registry and its user value hold it.
    JNode* node = json_node(handle, handle->keeper);
    ASSERT_NE(node, nullptr);
    // By position: this program's copy of the library seeds its name
    // hashes apart from the module's.
    jn_at(*node, 0).set_real(c.value);
    jn_at(jn_at(*node, 1), 0).set_real(c.value);
    lua_pop(s.L, 1);
    s.run("local list = doc.list return { doc.v, math.type(doc.v), list[1], tostring(doc) }");
    for (int i = 1; i <= 4; ++i) lua_rawgeti(s.L, -i, i);  // the table moves down by one each time
    EXPECT_EQ(lua_tonumber(s.L, -4), c.read) << c.value;
    EXPECT_STREQ(lua_tostring(s.L, -3), "float") << c.value;
    EXPECT_EQ(lua_tonumber(s.L, -2), c.read) << c.value << " in a member document";
    EXPECT_STREQ(lua_tostring(s.L, -1), "{\"v\":null,\"list\":[null]}") << c.value;
  }
}

}  // namespace
