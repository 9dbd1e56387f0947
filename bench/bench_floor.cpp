// bench_floor: a benchmark-only Lua module giving the floor of a member read,
// so lua_bench.lua can put each treedoc read against it in the same run.
// Each function returns a full userdata whose metatable has a C __index that
// does nothing but push its result:
//   number()  pushes a number: the floor of any member read
//   checked()  pushes a number after checking that its argument is a
//             userdata with this metatable (its upvalue), as any safe
//             __index must: the floor of a member read of a handle
//   string()  pushes a constant short string (interned on every push)
//   handle()  pushes a new 16-byte userdata with this same metatable: the
//             least a read that returns a new handle can cost
//   handle_gc()  the same with an empty C __gc in the metatable: the least
//             a read that returns a handle with a finalizer can cost
#include <lua.hpp>

#include "kes_lua_glue.h"

namespace {

int number_index(lua_State* L) {
  lua_pushnumber(L, 12.5);
  return 1;
}

// upvalue 1: the metatable of the handles
int checked_index(lua_State* L) {
  if (lua_touserdata(L, 1) == nullptr || !lua_getmetatable(L, 1)) return luaL_error(L, "not a handle");
  const bool handle = lua_topointer(L, -1) == lua_topointer(L, lua_upvalueindex(1));
  lua_pop(L, 1);
  if (!handle) return luaL_error(L, "not a handle");
  lua_pushnumber(L, 12.5);
  return 1;
}

int string_index(lua_State* L) {
  lua_pushlstring(L, "abcdef", 6);
  return 1;
}

// upvalue 1: the metatable of the handles
int handle_index(lua_State* L) {
  lua_newuserdata(L, 16);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_setmetatable(L, -2);
  return 1;
}

int empty_gc(lua_State*) { return 0; }

// upvalue 1: the metatable to give the new userdata
int make(lua_State* L) {
  lua_newuserdata(L, 16);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_setmetatable(L, -2);
  return 1;
}

// Pushes a metatable whose __index is fn; for handle_index and
// checked_index the metatable is also fn's upvalue.
void push_metatable(lua_State* L, lua_CFunction fn, bool self_upvalue, bool gc) {
  lua_createtable(L, 0, 2);
  if (gc) {
    lua_pushcfunction(L, empty_gc);
    lua_setfield(L, -2, "__gc");
  }
  if (self_upvalue) {
    lua_pushvalue(L, -1);
    lua_pushcclosure(L, fn, 1);
  } else {
    lua_pushcfunction(L, fn);
  }
  lua_setfield(L, -2, "__index");
}

struct Floor {
  const char* name;
  lua_CFunction index;
  bool self_upvalue;
  bool gc;
};

const Floor kFloors[] = {
    {"number", number_index, false, false},
    {"checked", checked_index, true, false},
    {"string", string_index, false, false},
    {"handle", handle_index, true, false},
    {"handle_gc", handle_index, true, true},
};

}  // namespace

KES_LUA_EXPORT int luaopen_bench_floor(lua_State* L) {
  lua_createtable(L, 0, 5);
  for (const Floor& f : kFloors) {
    push_metatable(L, f.index, f.self_upvalue, f.gc);
    lua_pushcclosure(L, make, 1);
    lua_setfield(L, -2, f.name);
  }
  return 1;
}
