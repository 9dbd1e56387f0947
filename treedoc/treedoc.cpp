// treedoc: JSON documents for scripts as "JSON" handles -- the entry point,
// Decode, and the whole-document metamethods.
#include "treedoc_internal.h"

#include "kes_core.h"
#include "kes_core_ext.h"

namespace {

int json_decode(lua_State* L) {
  const char* text = luaL_checklstring(L, 1, nullptr);
  JsonHandle* handle = json_new_handle(L);
  JsonLedger* ledger = json_ledger(L);
  JParseError error;
  JsonFault fault;
  const size_t before = host_thread_allocated_bytes();
  bool ok = json_try(fault, [&] { json_adopt(fault, ledger, handle, jn_parse(text, &error)); });
  if (!ok) return json_raise(L, fault);
  json_hint_collector(L, before);
  if (error.message == nullptr) return 1;
  lua_pushfstring(L, "invalid JSON at byte %I: %s", static_cast<lua_Integer>(error.offset), error.message);
  return 2;
}

int json_tostring(lua_State* L) {
  JsonHandle* handle = json_check_handle(L, 1);
  if (handle->node == nullptr) {
    lua_pushliteral(L, "null");
    return 1;
  }
  char* text = nullptr;
  size_t length = 0;
  JsonFault fault;
  if (!json_try(fault, [&] { text = handle->node->to_text(&length); })) return json_raise(L, fault);
  kes_push_host_lstring(L, text, length);
  return 1;
}

int json_len(lua_State* L) {
  JsonHandle* handle = json_check_handle(L, 1);
  uint64_t count = handle->node ? handle->node->child_count() : 0;
  lua_pushnumber(L, static_cast<lua_Number>(count));
  return 1;
}

int json_gc(lua_State* L) {
  json_check_handle(L, 1);
  json_release(L, 1);
  return 0;
}

const luaL_Reg kModuleFunctions[] = {
    {"Decode", json_decode},
    {"Encode", json_encode},
    {nullptr, nullptr},
};

const luaL_Reg kMetamethods[] = {
    {"__index", json_index},
    {"__newindex", json_newindex},
    {"__len", json_len},
    {"__tostring", json_tostring},
    {"__gc", json_gc},
    {nullptr, nullptr},
};

}  // namespace

KES_LUA_EXPORT int luaopen_treedoc(lua_State* L) {
  luaL_checkversion_(L, LUA_VERSION_NUM, LUAL_NUMSIZES);
  lua_createtable(L, 0, 2);
  json_push_ledger(L);
  luaL_newmetatable(L, kJsonType);
  // Every function holds the ledger and the metatable: the metatable for a
  // quick handle check and to give to the handles it makes.
  lua_pushvalue(L, -2);
  lua_pushvalue(L, -2);
  luaL_setfuncs(L, kMetamethods, 2);
  luaL_setfuncs(L, kModuleFunctions, 2);
  return 1;
}
