// The helpers every part of treedoc calls on a handle and at the boundary
// with Lua: checking a handle, raising a guarded call's fault, the collector
// hint for host memory, and the names of node kinds.
#include "treedoc_internal.h"

#include "kes_core_ext.h"

#include <climits>

int json_raise(lua_State* L, const JsonFault& fault) {
  if (fault.code == JsonFaultCode::memory) return kes_raise_no_memory(L);
  return luaL_error(L, "%s", fault.message);
}

JsonHandle* json_check_handle_by_name(lua_State* L, int index) {
  return *static_cast<JsonHandle**>(luaL_checkudata(L, index, kJsonType));
}

void json_hint_collector(lua_State* L, size_t before) {
  // A script that stopped the collector keeps it stopped.
  if (!lua_gc(L, LUA_GCISRUNNING, 0)) return;
  const size_t taken = host_thread_allocated_bytes() - before;
  if (taken >= 1024) {
    const size_t kib = taken / 1024;
    lua_gc(L, LUA_GCSTEP, kib > INT_MAX ? INT_MAX : static_cast<int>(kib));
  }
}

const char* json_kind_name(JNodeKind kind) {
  switch (kind) {
    case JNodeKind::Null: return "null";
    case JNodeKind::String: return "string";
    case JNodeKind::Number: return "number";
    case JNodeKind::Boolean: return "boolean";
    case JNodeKind::Array: return "array";
    case JNodeKind::Object: return "object";
  }
  return "value";
}
