// Member access on "JSON" handles: reading members (__index) and adding or
// replacing them by assignment (__newindex).
#include "treedoc_internal.h"

#include <charconv>

namespace {

// The member name for the key at `index`, zero-terminated, or null for a key
// that is neither string nor number. A string is read where it stands; an
// integer (and a float with an integral value, which names the same member
// as the integer, as in a Lua table, so doc[#doc] reaches the last element)
// is written into `digits`, without making a Lua string; any other float is
// converted on top of the stack.
const char* key_name(lua_State* L, int index, char (&digits)[24], size_t* length) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
      return lua_tolstring(L, index, length);
    case LUA_TNUMBER: {
      int is_integral = 0;
      const lua_Integer integer = lua_tointegerx(L, index, &is_integral);
      if (!is_integral) {
        lua_pushvalue(L, index);
        return lua_tolstring(L, -1, length);
      }
      char* end = std::to_chars(digits, digits + sizeof digits - 1, integer).ptr;
      *end = 0;
      *length = static_cast<size_t>(end - digits);
      return digits;
    }
    default:
      return nullptr;
  }
}

void push_number(lua_State* L, const JNode& member) {
  if (!member.is_integer()) {
    lua_pushnumber(L, member.real_value());
    return;
  }
  // Beyond 2^53 a float would round the value, so it stays an integer.
  constexpr int64_t kExactLimit = int64_t{1} << 53;
  const int64_t value = member.integer_value();
  if (value > kExactLimit || value < -kExactLimit) {
    lua_pushinteger(L, value);
  } else {
    lua_pushnumber(L, static_cast<lua_Number>(value));
  }
}

// Pushes what a read of member gives when that is not a handle: nil for no
// member or null, else the string, number or boolean; false for a container,
// pushing nothing. Only the string push allocates, after copying the text.
bool push_scalar(lua_State* L, const JNode* member) {
  switch (member ? member->kind() : JNodeKind::Null) {
    case JNodeKind::Null:
      lua_pushnil(L);
      return true;
    case JNodeKind::String: {
      const std::string_view text = member->string_view();
      lua_pushlstring(L, text.data(), text.size());
      return true;
    }
    case JNodeKind::Number:
      push_number(L, *member);
      return true;
    case JNodeKind::Boolean:
      lua_pushboolean(L, member->bool_value());
      return true;
    case JNodeKind::Array:
    case JNodeKind::Object:
      break;
  }
  return false;
}

enum class Placement { replace, append, become_object, not_container, named_in_array };

// Where an assignment of `name` goes in root; reads only.
Placement placement(const JNode& root, std::string_view name) {
  const JNodeKind kind = root.kind();
  if (kind == JNodeKind::Object) return root.find(name) ? Placement::replace : Placement::append;
  if (kind != JNodeKind::Array) return Placement::not_container;
  if (root.find(name)) return Placement::replace;
  const uint64_t count = root.child_count();
  char next[24];
  auto end = std::to_chars(next, next + sizeof next, count + 1).ptr;
  if (name == std::string_view(next, static_cast<size_t>(end - next))) return Placement::append;
  return count == 0 ? Placement::become_object : Placement::named_in_array;
}

// Stores value as the member `name` of root. Throws on memory exhaustion, and
// refuses when root no longer takes the member (it can change while Lua runs
// between the first check and this one).
void place(JsonFault& fault, JNode& root, std::string_view name, JNode&& value) {
  switch (placement(root, name)) {
    case Placement::replace: {
      JNode& member = root.child(name);
      value.rename(member.name());
      member = std::move(value);
      return;
    }
    case Placement::become_object:
      root.change_kind(JNodeKind::Object);
      [[fallthrough]];
    case Placement::append:
      value.rename(name);
      root.append(std::move(value));
      return;
    default:
      json_refuse(fault, "the document changed during the assignment");
  }
}

// Stores a value that is not a table into member, a fresh null node (not
// yet in the document, so a document value may be the one that receives
// it); may throw.
void set_member(JNode& member, const JsonValue& value) {
  switch (value.form) {
    case JsonForm::null:
    case JsonForm::table:
    case JsonForm::none:
      break;
    case JsonForm::boolean:
      member.set_boolean(value.boolean);
      break;
    case JsonForm::integer:
      member.set_integer(value.integer);
      break;
    case JsonForm::real:
      member.set_real(value.real);
      break;
    case JsonForm::text:
      member.set_text(value.text);
      break;
    case JsonForm::document:
      member = *value.node;
      break;
  }
}

}  // namespace

int json_index(lua_State* L) {
  JsonHandle* handle = json_check_handle(L, 1);
  // The stack is not trimmed: the result is pushed last, and a read needs
  // nothing below it.
  char digits[24];
  size_t length = 0;
  const char* name = key_name(L, 2, digits, &length);
  if (name == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  const std::string_view key(name, length);
  const JNode* member = handle->node ? handle->node->find(key) : nullptr;
  if (push_scalar(L, member)) return 1;
  // A container: a handle of its own. Its allocation can run a finalizer
  // that changes the document, so the member is looked up again afterwards
  // and read as it now stands; the handle stays unused unless it is still
  // a container. The copy shares the member's storage and is kept in the
  // handle's record: nothing is allocated outside the Lua heap.
  JsonHandle* result = json_new_handle(L);
  member = handle->node ? handle->node->find(key) : nullptr;
  if (push_scalar(L, member)) return 1;
  if (!json_hold(json_ledger(L), result, *member)) return luaL_error(L, "the interpreter state is closing");
  return 1;
}

int json_newindex(lua_State* L) {
  JsonHandle* handle = json_check_handle(L, 1);
  lua_settop(L, 3);
  char digits[24];
  size_t length = 0;
  const char* name = key_name(L, 2, digits, &length);
  if (name == nullptr) return luaL_error(L, "invalid key type '%s' for a JSON member", luaL_typename(L, 2));
  const std::string_view key(name, length);
  if (handle->node == nullptr) return luaL_error(L, "cannot set member '%s' of a JSON null", name);
  const Placement where = placement(*handle->node, key);
  switch (where) {
    case Placement::not_container:
      return luaL_error(L, "cannot set member '%s' of a JSON %s", name, json_kind_name(handle->node->kind()));
    case Placement::named_in_array:
      return luaL_error(L, "cannot set member '%s' of a non-empty JSON array", name);
    default:
      break;
  }

  JsonFault fault;
  bool ok = false;
  const JsonValue value = json_classify(L, 3);
  // A value without a JSON form converts to nothing: an existing member
  // keeps what it holds, and a new one stays null, as it starts.
  if (value.form == JsonForm::none && where == Placement::replace) return 0;
  if (value.form == JsonForm::table) {
    // The table is converted into a document of its own and moved into
    // this one once complete: an error in the walk leaves the document as
    // it was, and nothing in the document is referenced while Lua runs.
    JBuild* build = json_build_table(L, 3);
    ok = json_try(fault, [&] {
      if (handle->node == nullptr) {
        json_refuse(fault, "the document was released during the assignment");
        return;
      }
      place(fault, *handle->node, key, jn_build_take(build));
    });
    jn_build_delete(build);
  } else {
    ok = json_try(fault, [&] {
      JNode member(JNodeKind::Null);
      set_member(member, value);
      place(fault, *handle->node, key, std::move(member));
    });
  }
  if (!ok) return json_raise(L, fault);
  return 0;
}
