// Shared pieces of the treedoc module: the handle record, the guard that keeps
// C++ exceptions away from Lua, and the functions each source file provides.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdio>
#include <new>
#include <string_view>
#include <type_traits>

#include "kes_lua_glue.h"
#include "kes_nodes.h"
#include "kes_nodes_ext.h"

inline constexpr const char* kJsonType = "JSON";

// The record of a "JSON" handle, kept by the state's ledger (see ledger.cpp);
// the userdata holds a pointer to it. A cleared handle (node null) reads as
// an empty null document. The node is a heap node (Decode's) or, for the
// handles made in numbers (container reads, Encode), the one constructed in
// `held`: the record is Lua memory, which the collector counts, and such a
// handle costs no host allocation of its own.
struct JsonHandle {
  JNode* node;
  bool owns_node;
  JsonHandle* next_free;  // the ledger's list of records not in use
  alignas(JNode) unsigned char held[sizeof(JNode)];
};

// Why a guarded C++ call failed, kept in plain storage so that the Lua error
// can be raised after every C++ object of the call is gone.
enum class JsonFaultCode { none, memory, other };
struct JsonFault {
  JsonFaultCode code = JsonFaultCode::none;
  char message[200] = {};
};

// Records treedoc's own refusal of a step, which fn then leaves: the module
// throws no exception of its own, so it needs no exception type of the
// JSON library.
inline void json_refuse(JsonFault& fault, const char* message) noexcept {
  fault.code = JsonFaultCode::other;
  std::snprintf(fault.message, sizeof fault.message, "%s", message);
}

// Runs fn, turning any exception into a fault; true when fn completed
// without a fault (see json_refuse). fn must not call a Lua function that
// can raise. Always inlined: it wraps every step of a table walk.
template <class Fn>
[[gnu::always_inline]] inline bool json_try(JsonFault& fault, Fn&& fn) noexcept {
  try {
    fn();
    return fault.code == JsonFaultCode::none;
  } catch (const std::bad_alloc&) {
    fault.code = JsonFaultCode::memory;
  } catch (const std::exception& e) {
    fault.code = JsonFaultCode::other;
    std::snprintf(fault.message, sizeof fault.message, "%s", e.what());
  } catch (...) {
    fault.code = JsonFaultCode::other;
    std::snprintf(fault.message, sizeof fault.message, "unexpected failure in the JSON library");
  }
  return false;
}

// handle.cpp: the helpers every part calls on a handle and at the boundary.

// Raises the Lua error for a fault; does not return.
int json_raise(lua_State* L, const JsonFault& fault);
// The record of the "JSON" userdata at `index`; raises for anything else.
// Every function holds the "JSON" metatable as its upvalue 2: comparing
// with it spares the registry lookup by name, inline, on the way of every
// member read. Anything else goes through the standard check, which also
// raises the standard error.
JsonHandle* json_check_handle_by_name(lua_State* L, int index);
inline JsonHandle* json_check_handle(lua_State* L, int index) {
  void* block = lua_touserdata(L, index);
  if (block != nullptr && lua_getmetatable(L, index)) {
    const bool handle = lua_topointer(L, -1) == lua_topointer(L, lua_upvalueindex(2));
    lua_pop(L, 1);
    if (handle) return *static_cast<JsonHandle**>(block);
  }
  return json_check_handle_by_name(L, index);
}
// The record of the "JSON" userdata at `index`, already checked, read again
// after a step that can run Lua: a finalizer may have released the handle
// (its "__gc" called by hand), whose record another handle may now hold.
inline JsonHandle* json_record(lua_State* L, int index) {
  return *static_cast<JsonHandle**>(lua_touserdata(L, index));
}
// The record of the "JSON" userdata at `index`, or null for anything else.
inline const JsonHandle* json_test_handle(lua_State* L, int index) {
  void* block = luaL_testudata(L, index, kJsonType);
  return block != nullptr ? *static_cast<JsonHandle**>(block) : nullptr;
}
// Tells the collector about the host memory this thread took since
// host_thread_allocated_bytes() was `before`: the nodes live outside the Lua heap, and
// without this a script that makes documents in a loop would pile them up
// (and their memory) until the collector happens to run. May run
// finalizers, so it is called with no C++ object alive.
void json_hint_collector(lua_State* L, size_t before);
// "null", "string", ...: the kind as error messages name it.
const char* json_kind_name(JNodeKind kind);

// ledger.cpp: the records of the handles, per state. Every function of the
// module has the ledger as its upvalue 1 and the "JSON" metatable as its
// upvalue 2.
struct JsonLedger;
// Pushes the state's ledger, making it on first use.
void json_push_ledger(lua_State* L);
// The ledger of the running module function; null once the state closes.
JsonLedger* json_ledger(lua_State* L);
// Pushes a new cleared handle and returns its record; the caller then stores
// the node it makes. Raises once the state's ledger is gone; its allocations
// may run finalizers.
JsonHandle* json_new_handle(lua_State* L);
// Makes handle the owner of node (a heap node) and returns true; without a
// ledger deletes node and refuses (see json_refuse).
bool json_adopt(JsonFault& fault, JsonLedger* ledger, JsonHandle* handle, JNode* node);
// Makes handle the owner of a copy of value (sharing its storage) kept in
// its record and returns true; false, with nothing made, without a ledger.
bool json_hold(JsonLedger* ledger, JsonHandle* handle, const JNode& value) noexcept;
// Deletes the node of the "JSON" userdata at `index` and clears the handle
// for good, giving its record back.
void json_release(lua_State* L, int index) noexcept;
// How many times a document of this state may have changed: every
// assignment and every release counts. A member found before a step that can
// run Lua (a finalizer) may be used after it as found while the count stays
// the same, since nothing else moves or frees a document's storage.
uint64_t json_changes(lua_State* L) noexcept;
// Counts a change (see json_changes).
void json_count_change(lua_State* L) noexcept;

// encode.cpp: the table walk, and Encode.

// Converts the table at `index` into a built document (see jn_build_new),
// walking it in a protected call; raises the walk's error after releasing
// what it built. The caller takes the root and deletes the build.
JBuild* json_build_table(lua_State* L, int index);

int json_encode(lua_State* L);

// key_order.cpp: for the n keys at 1..n of the table at `keys`, numbers and
// strings that convert to numbers, pushes a userdata that holds their
// indexes in ascending order of key and returns them.
const lua_Integer* json_sort_keys(lua_State* L, int keys, lua_Integer n);

// The JSON form of a Lua value, decided here for every conversion: Encode's
// table walk and member assignment both read a value through json_classify
// and store what it says.
enum class JsonForm {
  null,      // nil, or a cleared handle
  boolean,
  integer,
  real,
  text,
  document,  // a "JSON" handle: stored as a copy of its node
  table,     // converted by the table walk (json_build_table)
  none,      // a function, thread, light or foreign userdata: no JSON form
};

// A Lua value as its JSON form, in plain storage: it is held across Lua
// calls that can raise (see the table walk in encode.cpp), so it has
// nothing to destroy. The text and node stay valid while the value stays on
// the stack and no Lua code runs.
struct JsonValue {
  JsonForm form;
  bool boolean;
  lua_Integer integer;
  lua_Number real;
  std::string_view text;
  const JNode* node;  // form document
};
static_assert(std::is_trivially_destructible_v<JsonValue>);

// The JSON form of the value at `index`. Allocates nothing and runs no Lua
// code; inlined, as it is on the way of every value of a table walk.
[[gnu::always_inline]] inline JsonValue json_classify(lua_State* L, int index) {
  JsonValue value{};
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      value.form = JsonForm::null;
      break;
    case LUA_TBOOLEAN:
      value.form = JsonForm::boolean;
      value.boolean = lua_toboolean(L, index) != 0;
      break;
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) {
        value.form = JsonForm::integer;
        value.integer = lua_tointeger(L, index);
      } else {
        value.form = JsonForm::real;
        value.real = lua_tonumber(L, index);
      }
      break;
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(L, index, &length);
      value.form = JsonForm::text;
      value.text = std::string_view(text, length);
      break;
    }
    case LUA_TTABLE:
      value.form = JsonForm::table;
      break;
    case LUA_TUSERDATA:
      if (const JsonHandle* doc = json_test_handle(L, index)) {
        value.form = doc->node != nullptr ? JsonForm::document : JsonForm::null;
        value.node = doc->node;
        break;
      }
      value.form = JsonForm::none;
      break;
    default:
      value.form = JsonForm::none;
      break;
  }
  return value;
}

// access.cpp: member reads and assignments.
int json_index(lua_State* L);
int json_newindex(lua_State* L);
