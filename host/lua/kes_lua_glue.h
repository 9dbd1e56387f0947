// kes_lua_glue: the little each Lua module of this project needs at its
// boundary with Lua and the host -- the export of its luaopen_ entry point,
// the error for host memory that ran out, and the push of a host string that
// must be released whatever happens.
// Header-only: every module (treedoc, toolstrip, hostemu, bench_probe)
// compiles its own copy, so no module calls another.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstring>

#include "kes_compiler.h"
#include "kes_core.h"

// The entry point, with unmangled linkage and the only symbol the module
// exports (on Windows the module's .def file pins that list as well).
#if defined(_WIN32)
#  define KES_LUA_EXPORT extern "C" __declspec(dllexport)
#else
#  define KES_LUA_EXPORT extern "C" KES_VISIBLE
#endif

// Raises the error for a host allocation that failed, "not enough memory"
// without a position, as Lua's own memory error reads; does not return.
inline int kes_raise_no_memory(lua_State* L) {
  lua_pushliteral(L, "not enough memory");
  return lua_error(L);
}

namespace kes_lua_glue {

struct HostText {
  const char* data;
  size_t length;
};

inline int push_text(lua_State* L) {
  const auto* text = static_cast<const HostText*>(lua_touserdata(L, 1));
  lua_pushlstring(L, text->data, text->length);
  return 1;
}

}  // namespace kes_lua_glue

// Pushes the `length` bytes of `text`, a host string (kes_core), and
// releases it with host_free, also when the push raises (out of memory, or
// an error of a finalizer the collector runs meanwhile): the push runs in a
// protected call, and its error is raised again once the text is gone. Any C++ object of the caller must be gone before the call.
inline void kes_push_host_lstring(lua_State* L, char* text, size_t length) {
  // Room for the function and its argument first: growing the stack is the
  // one way the two pushes before the protected call could fail.
  if (!lua_checkstack(L, 2)) {
    host_free(text);
    luaL_error(L, "stack overflow");
    return;
  }
  kes_lua_glue::HostText box{text, length};
  lua_pushcfunction(L, kes_lua_glue::push_text);
  lua_pushlightuserdata(L, &box);
  const int status = lua_pcall(L, 1, 1, 0);
  host_free(text);
  if (status != LUA_OK) lua_error(L);
}

// The same for a zero-terminated host string; nil for null.
inline void kes_push_host_string(lua_State* L, char* text) {
  if (text == nullptr) {
    lua_pushnil(L);
    return;
  }
  kes_push_host_lstring(L, text, std::strlen(text));
}
