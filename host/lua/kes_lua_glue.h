// kes_lua_glue: the little each Lua module of this project needs at its
// boundary with Lua and the host -- the export of its luaopen_ entry point,
// the one shape of a guarded C++ step and its error, and the push of a host
// string that must be released whatever happens.
// Header-only: every module (treedoc, toolstrip, hostemu, bench_probe)
// compiles its own copy, so no module calls another.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>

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

// The error boundary. Lua errors are longjmps, which skip C++ destructors,
// and C++ exceptions must not cross into Lua. So a C++ step runs in kes_try,
// which calls no Lua function and turns any exception into a KesFault kept in
// plain storage; once the step's scope has closed, kes_raise raises the Lua
// error the fault stands for. A step refuses on its own with kes_refuse.
struct KesFault {
  enum Code : unsigned char { none, memory, other };
  Code code = none;
  // Written by kes_refuse, read by kes_raise only for `other`; left
  // uncleared, since every guarded step of every call makes a fault.
  char message[160];
};
static_assert(std::is_trivially_destructible_v<KesFault>);

inline void kes_refuse(KesFault& fault, const char* message) noexcept {
  fault.code = KesFault::other;
  std::snprintf(fault.message, sizeof fault.message, "%s", message);
}

// Runs fn; true when it completed without an exception or a refusal.
template <class Fn>
KES_ALWAYS_INLINE bool kes_try(KesFault& fault, Fn&& fn) noexcept {
  try {
    fn();
    return fault.code == KesFault::none;
  } catch (const std::bad_alloc&) {
    fault.code = KesFault::memory;
  } catch (const std::exception& e) {
    kes_refuse(fault, e.what());
  } catch (...) {
    kes_refuse(fault, "unexpected failure in a host library");
  }
  return false;
}

// Raises the Lua error for a fault: "not enough memory" for memory, else its
// message. Does not return.
inline int kes_raise(lua_State* L, const KesFault& fault) {
  if (fault.code == KesFault::memory) return kes_raise_no_memory(L);
  return luaL_error(L, "%s", fault.message);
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

// Pushes the `length` bytes at `bytes`, which lie inside `block`, a host
// block (kes_core), and releases the block with host_free, also when the
// push raises (out of memory, or an error of a finalizer the collector runs
// meanwhile). Short bytes are copied to the C stack and the block released
// before the push, which then holds nothing an error could leak; longer ones
// are pushed in a protected call, whose error is raised again once the block
// is gone. Any C++ object of the caller must be gone before the call.
namespace kes_lua_glue {

inline constexpr size_t kShortBytes = 256;

// The push of short bytes: copied, the block released, then pushed. Needs
// room for one value on the stack.
inline void push_short_copy(lua_State* L, char* block, const char* bytes, size_t length) {
  char copy[kShortBytes];
  if (length != 0) std::memcpy(copy, bytes, length);
  host_free(block);
  lua_pushlstring(L, copy, length);
}

}  // namespace kes_lua_glue

inline void kes_push_host_bytes(lua_State* L, char* block, const char* bytes, size_t length) {
  if (length <= kes_lua_glue::kShortBytes && lua_checkstack(L, 1)) {
    kes_lua_glue::push_short_copy(L, block, bytes, length);
    return;
  }
  // Room for the function and its argument first: growing the stack is the
  // one way the two pushes before the protected call could fail.
  if (!lua_checkstack(L, 2)) {
    host_free(block);
    luaL_error(L, "stack overflow");
    return;
  }
  kes_lua_glue::HostText box{bytes, length};
  lua_pushcfunction(L, kes_lua_glue::push_text);
  lua_pushlightuserdata(L, &box);
  const int status = lua_pcall(L, 1, 1, 0);
  host_free(block);
  if (status != LUA_OK) lua_error(L);
}

// The same for a caller that knows the stack has room for one more value: a
// C function that has pushed fewer than LUA_MINSTACK values (Lua gives every
// call that many), where short bytes need no lua_checkstack.
inline void kes_push_host_bytes_with_room(lua_State* L, char* block, const char* bytes, size_t length) {
  if (length <= kes_lua_glue::kShortBytes) {
    kes_lua_glue::push_short_copy(L, block, bytes, length);
    return;
  }
  kes_push_host_bytes(L, block, bytes, length);
}

// The same for the `length` bytes of `text`, a host string, from its start.
inline void kes_push_host_lstring(lua_State* L, char* text, size_t length) {
  kes_push_host_bytes(L, text, text, length);
}

// The same for a zero-terminated host string; nil for null.
inline void kes_push_host_string(lua_State* L, char* text) {
  if (text == nullptr) {
    lua_pushnil(L);
    return;
  }
  kes_push_host_lstring(L, text, std::strlen(text));
}
