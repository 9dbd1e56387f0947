// placeholder until the module lands
#include <lua.hpp>
extern "C" __attribute__((visibility("default"))) int luaopen_hostemu(lua_State* L) { lua_newtable(L); return 1; }
