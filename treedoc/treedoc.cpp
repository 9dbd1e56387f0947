// treedoc: JSON documents for scripts as "JSON" handles -- the entry point,
// Decode, and the whole-document metamethods.
#include "treedoc_internal.h"

#include <cstring>

namespace {

// A UTF-8 byte order mark, which text saved by some editors starts with.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

int json_decode(lua_State* L) {
  // Anything but a string is refused as luaL_checklstring refuses it, or a
  // number converted to its text in its slot.
  if (lua_type(L, 1) != LUA_TSTRING) luaL_checklstring(L, 1, nullptr);
  json_push_keeper(L);
  JsonHandle* handle = json_new_handle(L, -1, lua_upvalueindex(1));  // the "JSON" metatable
  // The text is read only after the allocations (the conversion's too),
  // whose finalizers can replace the slots of this call (debug.setlocal),
  // and no Lua runs from here until the library has parsed it.
  if (lua_type(L, 1) != LUA_TSTRING) return json_raise_taken_away(L);
  size_t given = 0;
  const char* text = lua_tolstring(L, 1, &given);
  // The text ends at its first zero byte, as the library reads it.
  const size_t length = std::strlen(text);
  size_t skipped = 0;
  if (std::string_view(text, length).substr(0, 3) == kByteOrderMark) skipped = kByteOrderMark.size();
  JsonKeeper* keeper = json_keeper_at(L, -2, handle);
  KesFault fault;
  JNodeKind kind = JNodeKind::Null;
  const bool ok = kes_try(fault, [&] {
    JNode* node = jn_parse(text + skipped);
    kind = node->kind();
    json_store_heap(handle, keeper, node);
  });
  if (!ok) return kes_raise(L, fault);
  // A document of n bytes nests at most n / 2 levels deep.
  const size_t body = length - skipped;
  handle->depth = body / 2 < static_cast<size_t>(kJsonMaxDepth) ? static_cast<int>(body / 2) : kJsonMaxDepth;
  json_hint_collector(L, body);
  if (kind != JNodeKind::Null) return 1;
  // The library gives a null document for a text that is not JSON; why it
  // is not, and where, is told by the second result. (The hint may have run
  // finalizers.)
  if (!json_holds_string(L, 1, text, given)) return json_raise_taken_away(L);
  const JsonSyntax syntax = json_check_syntax(std::string_view(text + skipped, body));
  if (syntax.message == nullptr && syntax.is_null) return 1;
  const char* why = syntax.message != nullptr ? syntax.message : "the JSON library did not accept the text";
  lua_pushfstring(L, "invalid JSON at byte %I: %s", static_cast<lua_Integer>(syntax.offset + skipped), why);
  return 2;
}


// The node of the handle a whole-document metamethod was called on, its
// keeper held on the stack.
const JNode* self_node(lua_State* L) {
  const JsonHandle* handle = json_check_handle(L, 1);
  return json_node(handle, json_hold_keeper(L, 1, handle));
}

int json_tostring(lua_State* L) {
  const JNode* node = self_node(L);
  if (node == nullptr) {
    lua_pushliteral(L, "null");
    return 1;
  }
  char* text = nullptr;
  KesFault fault;
  if (!kes_try(fault, [&] { text = node->to_text(); })) return kes_raise(L, fault);
  kes_push_host_string(L, text);
  return 1;
}

int json_len(lua_State* L) {
  const JNode* node = self_node(L);
  const uint64_t count = node != nullptr ? node->child_count() : 0;
  lua_pushnumber(L, static_cast<lua_Number>(count));
  return 1;
}

int json_gc(lua_State* L) {
  JsonHandle* handle = json_check_handle(L, 1);
  json_release(handle, json_hold_keeper(L, 1, handle));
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
  // The keeper first: made before any handle, it is finalized after them.
  json_push_keeper(L);
  lua_pop(L, 1);
  luaL_newmetatable(L, kJsonType);
  // Every metamethod holds the metatable as its upvalue: a container read
  // gives its handle that one.
  lua_pushvalue(L, -1);
  luaL_setfuncs(L, kMetamethods, 1);
  // Decode and Encode hold the metatable as their upvalue, so that a new
  // handle gets it without a lookup by name.
  lua_createtable(L, 0, 2);
  lua_insert(L, -2);
  luaL_setfuncs(L, kModuleFunctions, 1);
  return 1;
}
