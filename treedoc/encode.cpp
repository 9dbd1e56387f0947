// Lua values to JSON nodes: the converter shared by Encode and member
// assignment, and Encode itself.
#include "treedoc_internal.h"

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

// Fills node from the table at `table`, appending each entry as a child built
// in place, so that nothing of C++ is alive across lua_next.
void table_to_node(lua_State* L, JNode& node, int table, int depth, int path) {
  if (depth > static_cast<int>(kJNodeMaxDepth)) {
    luaL_error(L, "table nested deeper than %d levels", static_cast<int>(kJNodeMaxDepth));
    return;
  }
  luaL_checkstack(L, 6, "table nested too deeply");
  lua_pushvalue(L, table);
  if (lua_rawget(L, path) != LUA_TNIL) {
    luaL_error(L, "table contains itself");
    return;
  }
  lua_pop(L, 1);
  lua_pushvalue(L, table);
  lua_pushboolean(L, 1);
  lua_rawset(L, path);

  node.change_kind(JNodeKind::Array);
  JsonFault fault;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const int key = table + 1;
    const int key_type = lua_type(L, key);
    if (key_type != LUA_TSTRING && key_type != LUA_TNUMBER) {
      luaL_error(L, "invalid key type '%s' in table", luaL_typename(L, key));
      return;
    }
    const bool numeric = key_type == LUA_TNUMBER || lua_isnumber(L, key);
    if (!numeric && node.kind() == JNodeKind::Array) node.change_kind(JNodeKind::Object);
    // The name comes from a copy: converting the key itself would confuse lua_next.
    lua_pushvalue(L, key);
    size_t length = 0;
    const char* name = lua_tolstring(L, -1, &length);
    JNode* child = nullptr;
    bool ok = json_try(fault, [&] {
      child = &node.append(JNode(JNodeKind::Object));
      child->rename(std::string_view(name, length));
    });
    if (!ok) {
      json_raise(L, fault);
      return;
    }
    lua_pop(L, 1);
    json_value_to_node(L, *child, depth, path);
  }

  lua_pushvalue(L, table);
  lua_pushnil(L);
  lua_rawset(L, path);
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
  lua_newtable(L);
  const int path = lua_gettop(L);
  lua_pushvalue(L, 1);
  json_value_to_node(L, *handle->node, 0, path);
  lua_settop(L, 2);
  return 1;
}
