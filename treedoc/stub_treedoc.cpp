// placeholder until the module lands
#include <lua.hpp>
extern "C" __attribute__((visibility("default"))) int luaopen_treedoc(lua_State* L) { lua_newtable(L); return 1; }
