// bench_probe: a benchmark-only Lua module reporting the host allocator's
// accounting, so memory held outside the Lua heap can be measured.
#include <lua.hpp>

#include "kes_core.h"
#include "kes_core_testing.h"
#include "kes_lua_glue.h"

namespace {

int probe_live_bytes(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(host_live_bytes()));
  return 1;
}

int probe_live_blocks(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(host_live_blocks()));
  return 1;
}

const luaL_Reg kFunctions[] = {
    {"live_bytes", probe_live_bytes},
    {"live_blocks", probe_live_blocks},
    {nullptr, nullptr},
};

}  // namespace

KES_LUA_EXPORT int luaopen_bench_probe(lua_State* L) {
  luaL_newlib(L, kFunctions);
  return 1;
}
