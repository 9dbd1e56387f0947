// Lua values to JSON nodes: the converter shared by Encode and member
// assignment, and Encode itself.
#include "treedoc_internal.h"

#include <charconv>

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
      value.doc = static_cast<const JsonHandle*>(luaL_testudata(L, index, kJsonType));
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

// Raised when a table walk goes deeper than the limit: a table that appears
// twice on the path (the stack slots above `path` hold exactly the tables on
// the way down, with their keys) contains itself; else the nesting is deep.
int raise_too_deep(lua_State* L, int path) {
  luaL_checkstack(L, 4, "table nested too deeply");
  const int top = lua_gettop(L);
  lua_createtable(L, 0, static_cast<int>(kJNodeMaxDepth));
  const int seen = top + 1;
  for (int i = path + 1; i <= top; ++i) {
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

void table_to_node(lua_State* L, JNode& node, int table, int depth, int path);

// Converts the value at the top of the stack (a table's value) into child,
// popping it. Scalars are stored here directly; only those that allocate go
// through a guard.
inline void value_into(lua_State* L, JNode& child, int depth, int path) {
  switch (lua_type(L, -1)) {
    case LUA_TNUMBER:
      if (lua_isinteger(L, -1)) {
        child.set_integer(lua_tointeger(L, -1));
      } else {
        child.set_real(lua_tonumber(L, -1));
      }
      break;
    case LUA_TBOOLEAN:
      child.set_boolean(lua_toboolean(L, -1) != 0);
      break;
    case LUA_TTABLE: {
      const int table = lua_gettop(L);
      table_to_node(L, child, table, depth + 1, path);
      break;
    }
    default:
      json_value_to_node(L, child, depth, path);
      return;
  }
  lua_pop(L, 1);
}

// Fills node from the table at `table`, appending each entry as a child built
// in place, so that nothing of C++ is alive across lua_next. The values are
// converted at once; nothing that can raise runs while a C++ object lives.
void table_to_node(lua_State* L, JNode& node, int table, int depth, int path) {
  if (depth > static_cast<int>(kJNodeMaxDepth)) {
    raise_too_deep(L, path);
    return;
  }
  luaL_checkstack(L, 6, "table nested too deeply");

  node.change_kind(JNodeKind::Array);
  JsonFault fault;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const int key = table + 1;
    const char* name;
    size_t length = 0;
    char digits[24];
    bool copied = false;
    switch (lua_type(L, key)) {
      case LUA_TSTRING:
        if (node.kind() == JNodeKind::Array && !numeric_string(L, key)) node.change_kind(JNodeKind::Object);
        name = lua_tolstring(L, key, &length);
        break;
      case LUA_TNUMBER:
        if (lua_isinteger(L, key)) {
          // The text Lua's tostring gives an integer ("%lld").
          name = digits;
          length = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, lua_tointeger(L, key)).ptr - digits);
        } else {
          // From a copy: converting the key itself would confuse lua_next.
          lua_pushvalue(L, key);
          name = lua_tolstring(L, -1, &length);
          copied = true;
        }
        break;
      default:
        luaL_error(L, "invalid key type '%s' in table", luaL_typename(L, key));
        return;
    }
    JNode* child = nullptr;
    bool ok = json_try(fault, [&] {
      JNode fresh(JNodeKind::Object);
      fresh.rename(std::string_view(name, length));
      child = &node.append(std::move(fresh));
    });
    if (!ok) {
      json_raise(L, fault);
      return;
    }
    if (copied) lua_pop(L, 1);
    value_into(L, *child, depth, path);
  }
}

}  // namespace

void json_value_to_node(lua_State* L, JNode& node, int depth, int path) {
  if (lua_type(L, -1) == LUA_TTABLE) {
    const int table = lua_gettop(L);
    table_to_node(L, node, table, depth + 1, path);
    lua_settop(L, table - 1);
    return;
  }
  const JsonScalar value = json_read_scalar(L, -1);
  JsonFault fault;
  if (!json_try(fault, [&] { json_apply_scalar(node, value); })) {
    json_raise(L, fault);
    return;
  }
  lua_pop(L, 1);
}

int json_encode(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  JsonHandle* handle = json_new_handle(L);
  JsonLedger* ledger = json_ledger(L);
  JsonFault fault;
  bool ok = json_try(fault, [&] { json_adopt(ledger, handle, jn_new(JNodeKind::Object)); });
  if (!ok) return json_raise(L, fault);
  const int path = lua_gettop(L);
  lua_pushvalue(L, 1);
  json_value_to_node(L, *handle->node, 0, path);
  lua_settop(L, 2);
  return 1;
}
