// Lua values to JSON nodes: the converter shared by Encode and member
// assignment, and Encode itself.
#include "treedoc_internal.h"

#include "kes_core.h"

#include <charconv>
#include <cstring>

JsonScalar json_read_scalar(lua_State* L, int index) {
  JsonScalar value{};
  value.type = lua_type(L, index);
  switch (value.type) {
    case LUA_TBOOLEAN:
      value.boolean = lua_toboolean(L, index) != 0;
      break;
    case LUA_TNUMBER:
      value.is_integer = lua_isinteger(L, index) != 0;
      if (value.is_integer) {
        value.integer = lua_tointeger(L, index);
      } else {
        value.number = lua_tonumber(L, index);
      }
      break;
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(L, index, &length);
      value.text = std::string_view(text, length);
      break;
    }
    case LUA_TUSERDATA:
      value.doc = json_test_handle(L, index);
      break;
    default:
      break;
  }
  return value;
}

void json_apply_scalar(JNode& node, const JsonScalar& value) {
  switch (value.type) {
    case LUA_TNIL:
      node.make_null();
      break;
    case LUA_TBOOLEAN:
      node.set_boolean(value.boolean);
      break;
    case LUA_TNUMBER:
      if (value.is_integer) {
        node.set_integer(value.integer);
      } else {
        node.set_real(value.number);
      }
      break;
    case LUA_TSTRING:
      node.set_text(value.text);
      break;
    case LUA_TUSERDATA:
      if (value.doc != nullptr) {
        // Copy first: the source may be the document that holds node.
        JNode copy = value.doc->node ? JNode(*value.doc->node) : JNode(JNodeKind::Null);
        copy.rename(node.name());
        node = std::move(copy);
      }
      break;
    default:
      // Functions, threads, light and foreign userdata have no JSON form:
      // the node keeps what it holds (an empty object for a fresh member).
      break;
  }
}

namespace {

// Whether the string key at `index` converts to a number, as lua_isnumber
// tells; a key whose first byte after white space cannot start a number is
// answered without the conversion attempt (most member names).
bool numeric_string(lua_State* L, int index) {
  size_t length = 0;
  const char* s = lua_tolstring(L, index, &length);
  size_t i = 0;
  while (i < length && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  if (i == length) return false;
  const char c = s[i];
  if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')) return false;
  return lua_isnumber(L, index) != 0;
}

// The state of one table walk, in plain storage: the walk runs in a
// protected call, and whatever it built is released after that call
// returns, also when it failed.
struct Walk {
  JBuild* build;
  JsonFault fault;
};

// Raised when a table walk goes deeper than the limit: a table that appears
// twice on the path (the stack slots above slot 1 of the walk hold exactly
// the tables on the way down, with their keys) contains itself; else the
// nesting is deep.
int raise_too_deep(lua_State* L) {
  luaL_checkstack(L, 4, "table nested too deeply");
  const int top = lua_gettop(L);
  lua_createtable(L, 0, static_cast<int>(kJNodeMaxDepth));
  const int seen = top + 1;
  for (int i = 2; i <= top; ++i) {
    if (lua_type(L, i) != LUA_TTABLE) continue;
    lua_pushvalue(L, i);
    if (lua_rawget(L, seen) != LUA_TNIL) return luaL_error(L, "table contains itself");
    lua_pop(L, 1);
    lua_pushvalue(L, i);
    lua_pushboolean(L, 1);
    lua_rawset(L, seen);
  }
  return luaL_error(L, "table nested deeper than %d levels", static_cast<int>(kJNodeMaxDepth));
}

// Runs a build step; a failure becomes a Lua error once the step is over.
template <class Fn>
void step(lua_State* L, Walk* w, Fn&& fn) {
  if (!json_try(w->fault, fn)) json_raise(L, w->fault);
}

void build_table(lua_State* L, Walk* w, int table, int depth, std::string_view name);

// The value at the top of the stack under `name`, popped afterwards.
void build_value(lua_State* L, Walk* w, int depth, std::string_view name) {
  JBuild* b = w->build;
  switch (lua_type(L, -1)) {
    case LUA_TNUMBER:
      if (lua_isinteger(L, -1)) {
        const lua_Integer v = lua_tointeger(L, -1);
        step(L, w, [&] { jn_build_integer(b, name, v); });
      } else {
        const lua_Number v = lua_tonumber(L, -1);
        step(L, w, [&] { jn_build_real(b, name, v); });
      }
      break;
    case LUA_TBOOLEAN: {
      const bool v = lua_toboolean(L, -1) != 0;
      step(L, w, [&] { jn_build_boolean(b, name, v); });
      break;
    }
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(L, -1, &length);
      step(L, w, [&] { jn_build_text(b, name, std::string_view(text, length)); });
      break;
    }
    case LUA_TTABLE:
      build_table(L, w, lua_gettop(L), depth + 1, name);
      break;
    case LUA_TUSERDATA:
      if (const JsonHandle* doc = json_test_handle(L, -1)) {
        // A document is stored as a copy of it (a cleared handle as null).
        step(L, w, [&] { jn_build_node(b, name, doc->node ? *doc->node : JNode(JNodeKind::Null)); });
        break;
      }
      [[fallthrough]];
    default:
      // Functions, threads, light and foreign userdata have no JSON form:
      // the member is an empty object, as a fresh member starts.
      step(L, w, [&] {
        jn_build_open(b, name);
        jn_build_close(b, JNodeKind::Object);
      });
      break;
  }
  lua_pop(L, 1);
}

// The table at `table` under `name`: an array while every key is a number
// (or a string that converts to one), else an object. Every element keeps
// the text of its key as its name, so that members met before the first
// other key are named in the object too.
void build_table(lua_State* L, Walk* w, int table, int depth, std::string_view name) {
  if (depth > static_cast<int>(kJNodeMaxDepth)) {
    raise_too_deep(L);
    return;
  }
  luaL_checkstack(L, 6, "table nested too deeply");
  JBuild* b = w->build;
  step(L, w, [&] { jn_build_open(b, name); });
  bool object = false;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const int key = table + 1;
    std::string_view key_name;
    char digits[64];
    switch (lua_type(L, key)) {
      case LUA_TSTRING: {
        if (!object && !numeric_string(L, key)) object = true;
        size_t length = 0;
        const char* text = lua_tolstring(L, key, &length);
        key_name = std::string_view(text, length);
        break;
      }
      case LUA_TNUMBER:
        if (lua_isinteger(L, key)) {
          // The text Lua's tostring gives an integer ("%lld").
          const auto end = std::to_chars(digits, digits + sizeof digits, lua_tointeger(L, key)).ptr;
          key_name = std::string_view(digits, static_cast<size_t>(end - digits));
        } else {
          // From a copy: converting the key itself would confuse lua_next.
          lua_pushvalue(L, key);
          size_t length = 0;
          const char* text = lua_tolstring(L, -1, &length);
          if (length > sizeof digits) length = sizeof digits;
          std::memcpy(digits, text, length);
          key_name = std::string_view(digits, length);
          lua_pop(L, 1);
        }
        break;
      default:
        luaL_error(L, "invalid key type '%s' in table", luaL_typename(L, key));
        return;
    }
    build_value(L, w, depth, key_name);
  }
  step(L, w, [&] { jn_build_close(b, object ? JNodeKind::Object : JNodeKind::Array); });
}

// Protected: the walk (light userdata) and the table.
int walk_table(lua_State* L) {
  auto* w = static_cast<Walk*>(lua_touserdata(L, 1));
  build_table(L, w, 2, 1, std::string_view());
  return 0;
}

}  // namespace

JBuild* json_build_table(lua_State* L, int index) {
  index = lua_absindex(L, index);
  // Room first: a failing check after jn_build_new would lose the build.
  luaL_checkstack(L, 3, "no room for a table walk");
  Walk walk{};
  if (!json_try(walk.fault, [&] { walk.build = jn_build_new(); })) json_raise(L, walk.fault);
  lua_pushcfunction(L, walk_table);
  lua_pushlightuserdata(L, &walk);
  lua_pushvalue(L, index);
  if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
    jn_build_delete(walk.build);
    lua_error(L);
  }
  return walk.build;
}

int json_encode(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  JsonHandle* handle = json_new_handle(L);
  JsonLedger* ledger = json_ledger(L);
  JsonFault fault;
  bool ok = json_try(fault, [&] { json_adopt(ledger, handle, jn_new(JNodeKind::Object)); });
  if (!ok) return json_raise(L, fault);
  const size_t before = host_live_bytes();
  JBuild* build = json_build_table(L, 1);
  ok = json_try(fault, [&] {
    JNode root = jn_build_take(build);
    if (handle->node) *handle->node = std::move(root);
  });
  jn_build_delete(build);
  if (!ok) return json_raise(L, fault);
  lua_settop(L, 2);
  json_account(L, before);
  return 1;
}
