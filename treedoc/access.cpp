// Member access on "JSON" handles: reading members (__index) and adding or
// replacing them by assignment (__newindex).
#include "treedoc_internal.h"

#include "kes_core_ext.h"

#include <charconv>

namespace {

// The member name an assignment's key at `index` gives, zero-terminated, or
// null for a key that is neither string nor number. A string is read where
// it stands; an integer (and a float with an integral value, which names the
// same member as the integer, as in a Lua table, so doc[#doc] reaches the
// last element) is written into `digits`, without making a Lua string; any
// other float is converted on top of the stack.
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

// The key of a read: a member name, or an integer (a float with an integral
// value counts as the integer), which an Array reads by position without
// writing it as a name.
struct ReadKey {
  std::string_view name;  // when not is_integer
  lua_Integer integer;
  bool is_integer;
};

// The key at `index`; false for a key that is neither string nor number. A
// float without an integral value is converted on top of the stack.
bool read_key(lua_State* L, int index, ReadKey* key) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      size_t length = 0;
      const char* name = lua_tolstring(L, index, &length);
      *key = ReadKey{std::string_view(name, length), 0, false};
      return true;
    }
    case LUA_TNUMBER: {
      int is_integral = 0;
      const lua_Integer integer = lua_tointegerx(L, index, &is_integral);
      if (is_integral) {
        *key = ReadKey{std::string_view(), integer, true};
        return true;
      }
      lua_pushvalue(L, index);
      size_t length = 0;
      const char* name = lua_tolstring(L, -1, &length);
      *key = ReadKey{std::string_view(name, length), 0, false};
      return true;
    }
    default:
      return false;
  }
}

// The member of node that key names, or null.
const JNode* member_of(const JNode* node, const ReadKey& key) {
  if (node == nullptr) return nullptr;
  if (!key.is_integer) return node->find(key.name);
  if (node->kind() == JNodeKind::Array) {
    // Past the end, at() gives a null node, which reads as nil.
    return key.integer >= 1 ? &node->at(static_cast<uint64_t>(key.integer - 1)) : nullptr;
  }
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, key.integer).ptr;
  return node->find(std::string_view(digits, static_cast<size_t>(end - digits)));
}

// Pushes what a read of member gives when that is not a handle: nil for no
// member or null, else the string, number or boolean; false for a container,
// pushing nothing. Only the string push allocates, after copying the text.
bool push_scalar(lua_State* L, const JNode* member) {
  if (member == nullptr) {
    lua_pushnil(L);
    return true;
  }
  const JNodeScalar value = jn_scalar(*member);
  switch (value.kind) {
    case JNodeKind::Null:
      lua_pushnil(L);
      return true;
    case JNodeKind::String:
      lua_pushlstring(L, value.text.data(), value.text.size());
      return true;
    case JNodeKind::Number: {
      // Beyond 2^53 a float would round an integer, so it stays an integer.
      constexpr int64_t kExactLimit = int64_t{1} << 53;
      if (!value.is_integer) {
        lua_pushnumber(L, value.real);
      } else if (value.integer > kExactLimit || value.integer < -kExactLimit) {
        lua_pushinteger(L, value.integer);
      } else {
        lua_pushnumber(L, static_cast<lua_Number>(value.integer));
      }
      return true;
    }
    case JNodeKind::Boolean:
      lua_pushboolean(L, value.boolean);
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
  ReadKey key;
  if (!read_key(L, 2, &key)) {
    lua_pushnil(L);
    return 1;
  }
  // A float key was turned into text, which allocates.
  if (!key.is_integer) handle = json_record(L, 1);
  const JNode* member = member_of(handle->node, key);
  if (push_scalar(L, member)) return 1;
  // A container: a handle of its own. Its allocation can run a finalizer
  // that changes the document; when any document changed meanwhile, the
  // member is looked up again and read as it now stands, and the handle
  // stays unused unless it is still a container. The copy shares the member's storage and is kept in the
  // handle's record: nothing is allocated outside the Lua heap.
  const uint64_t changes = json_changes(L);
  JsonHandle* result = json_new_handle(L);
  if (json_changes(L) != changes) {
    handle = json_record(L, 1);
    member = member_of(handle->node, key);
    if (push_scalar(L, member)) return 1;
  }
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
  handle = json_record(L, 1);  // the key's text may have been made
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

  const size_t before = host_thread_allocated_bytes();
  JsonFault fault;
  bool ok = false;
  const JsonValue value = json_classify(L, 3);
  // A value without a JSON form converts to nothing: an existing member
  // keeps what it holds, and a new one stays null, as it starts.
  if (value.form == JsonForm::none && where == Placement::replace) return 0;
  json_count_change(L);
  if (value.form == JsonForm::table) {
    // The table is converted into a document of its own and moved into
    // this one once complete: an error in the walk leaves the document as
    // it was, and nothing in the document is referenced while Lua runs.
    JBuild* build = json_build_table(L, 3);
    json_count_change(L);  // the walk may have run a read that finished first
    handle = json_record(L, 1);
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
  // An append or a change can unshare storage that a garbage handle still
  // shares, host memory the collector would not hear of otherwise.
  json_hint_collector(L, before);
  return 0;
}
