// Member access on "JSON" handles: reading members (__index) and adding or
// replacing them by assignment (__newindex), through the library's lookup by
// name (child).
#include "treedoc_internal.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Names cross the library's interface zero-terminated: a name that holds a
// zero byte cannot be looked up or written.
int raise_zero_byte(lua_State* L) {
  return luaL_error(L, "a member name cannot hold a zero byte");
}

bool has_zero_byte(const JsonKeyName& name) {
  // A short name, the common one, in a loop without a call.
  constexpr size_t kShort = 16;
  if (name.length > kShort) return std::memchr(name.text, 0, name.length) != nullptr;
  for (size_t i = 0; i < name.length; ++i) {
    if (name.text[i] == 0) return true;
  }
  return false;
}

// What a member read gives, taken from the member inside the C++ scope, and
// pushed after it: a scalar, or the kind of a container.
struct Read {
  JNodeKind kind;
  JsonNumber number;
  bool boolean;
  char* text;          // a String: the host block holding its bytes,
  const char* bytes;   // which are bytes[0..length)
  size_t length;
};
static_assert(std::is_trivially_destructible_v<Read>);

// Reads `member` into *read; throws like the library.
void read_member(JNode& member, Read* read) {
  // A missing member (the library's null result) reads as nil, as a null
  // member does: the kind alone tells.
  read->kind = member.kind();
  switch (read->kind) {
    case JNodeKind::Number: {
      char* text = member.to_text();
      read->number = json_read_number_text(text);
      host_free(text);
      if (!read->number.ok) {
        // A number without a JSON form (NaN, an infinity): the library's
        // integer reading is what is left of it.
        read->number = JsonNumber{true, false, 0, static_cast<lua_Number>(member.int_value())};
      }
      return;
    }
    case JNodeKind::String: {
      // From the member's JSON text rather than string_value(), which ends
      // at a zero byte the string may hold.
      char* text = member.to_text();
      const JsonBytes bytes = json_unescape_string_text(text);
      if (bytes.data == nullptr) {
        host_free(text);
        text = member.string_value();
        *read = Read{read->kind, {}, false, text, text, std::strlen(text)};
        return;
      }
      *read = Read{read->kind, {}, false, text, bytes.data, bytes.length};
      return;
    }
    case JNodeKind::Boolean:
      read->boolean = member.bool_value();
      return;
    default:
      return;
  }
}

// Pushes a read that is not a container; false, pushing nothing, for one.
bool push_read(lua_State* L, Read* read) {
  switch (read->kind) {
    case JNodeKind::Null:
      lua_pushnil(L);
      return true;
    case JNodeKind::Number: {
      // Beyond 2^53 a float would round an integer, so it stays an integer.
      constexpr int64_t kExactLimit = int64_t{1} << 53;
      const JsonNumber& n = read->number;
      if (!n.is_integer) {
        lua_pushnumber(L, n.real);
      } else if (n.integer > kExactLimit || n.integer < -kExactLimit) {
        lua_pushinteger(L, n.integer);
      } else {
        lua_pushnumber(L, static_cast<lua_Number>(n.integer));
      }
      return true;
    }
    case JNodeKind::String:
      // json_index pushes at most a float key's text, the keeper and a new
      // handle before it: well within the LUA_MINSTACK slots of a call.
      kes_push_host_bytes_with_room(L, read->text, read->bytes, read->length);
      return true;
    case JNodeKind::Boolean:
      lua_pushboolean(L, read->boolean);
      return true;
    case JNodeKind::Array:
    case JNodeKind::Object:
      break;
  }
  return false;
}

// ---- assignment ---------------------------------------------------------------------

enum class Placement { replace, append, become_object, not_container, named_in_array };

// Where an assignment of `name` goes in root; a replacement also stores the
// member it replaces in *found. Throws like the library.
Placement placement(JNode& root, const char* name, JNode** found) {
  const JNodeKind kind = root.kind();
  if (kind != JNodeKind::Object && kind != JNodeKind::Array) return Placement::not_container;
  if (kind == JNodeKind::Array) {
    // An array's next element, the common assignment, names no element yet.
    const uint64_t count = root.child_count();
    char next[24];
    *std::to_chars(next, next + sizeof next - 1, count + 1).ptr = 0;
    if (std::strcmp(name, next) == 0) return Placement::append;
    JNode& member = root.child(name);
    if (member.holds_null()) return count == 0 ? Placement::become_object : Placement::named_in_array;
    *found = &member;
    return Placement::replace;
  }
  JNode& member = root.child(name);
  if (member.holds_null()) return Placement::append;
  *found = &member;
  return Placement::replace;
}

// Stores value as the member `name` of root where `where` says: in place
// of the member of that name (`found`, when the caller still has it), or at
// the end. Refuses a placement that takes no member (root changed while Lua
// ran after the first check).
void place(KesFault& fault, JNode& root, const char* name, JNode& value, Placement where, JNode* found) {
  switch (where) {
    case Placement::replace: {
      JNode& member = found != nullptr ? *found : root.child(name);
      value.rename(member.node_name());
      member = value;
      return;
    }
    case Placement::become_object: {
      // Built aside and put in place by an assignment, so that a failure on
      // the way leaves the empty array as it was.
      JNode object(JNodeKind::Object);
      object.rename(root.node_name());
      value.rename(name);
      object.append(value);
      root = object;
      return;
    }
    case Placement::append:
      value.rename(root.kind() == JNodeKind::Object ? name : "");
      root.append(value);
      return;
    default:
      kes_refuse(fault, "the document changed during the assignment");
  }
}

// A value stored by assignment, as read from the stack before any C++
// object exists.
enum class ValueForm { null, boolean, integer, real, text, document, table, none };
struct Value {
  ValueForm form;
  bool boolean;
  lua_Integer integer;
  lua_Number real;
  const char* text;  // zero-terminated, as Lua keeps strings
  size_t length;
  JsonHandle* document;
};
static_assert(std::is_trivially_destructible_v<Value>);

Value value_at(lua_State* L, int index) {
  Value v{};
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      v.form = ValueForm::null;
      break;
    case LUA_TBOOLEAN:
      v.form = ValueForm::boolean;
      v.boolean = lua_toboolean(L, index) != 0;
      break;
    case LUA_TNUMBER:
      if (lua_isinteger(L, index)) {
        v.form = ValueForm::integer;
        v.integer = lua_tointeger(L, index);
      } else {
        v.form = ValueForm::real;
        v.real = lua_tonumber(L, index);
      }
      break;
    case LUA_TSTRING:
      v.form = ValueForm::text;
      v.text = lua_tolstring(L, index, &v.length);
      break;
    case LUA_TTABLE:
      v.form = ValueForm::table;
      break;
    case LUA_TUSERDATA:
      v.document = json_test_handle(L, index);
      v.form = v.document != nullptr ? ValueForm::document : ValueForm::none;
      break;
    default:
      v.form = ValueForm::none;
      break;
  }
  return v;
}

bool fits_int32(lua_Integer v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Where a key's name is: the slot of its string (the key's own, or a float
// key's text), or 0 for digits in the name itself.
int name_slot(lua_State* L, const JsonKeyName& name) {
  if (name.pushed) return lua_gettop(L);
  return name.text == name.digits ? 0 : 2;
}

// After a step that can run Lua: the handle at slot 1 and the key's name
// must still be in their slots (a finalizer may have replaced them there and
// had them freed), else the call raises.
void check_handle_and_name(lua_State* L, const JsonHandle* handle, const JsonKeyName& name, int slot) {
  if (!json_holds_handle(L, 1, handle) || (slot != 0 && !json_holds_string(L, slot, name.text, name.length))) {
    json_raise_taken_away(L);
  }
}

}  // namespace

int json_index(lua_State* L) {
  // The handle's keeper stays on the stack for the whole read: a
  // container's handle is made with it.
  JsonHandle* handle = json_check_handle(L, 1);
  JsonKeeper* keeper = json_hold_keeper(L, 1, handle);
  const int keeper_slot = lua_gettop(L);
  JsonKeyName name;
  json_key_name(L, 2, &name);
  if (name.text == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  const int name_at = name_slot(L, name);
  if (has_zero_byte(name)) return raise_zero_byte(L);
  // A float key's text was made: an allocation, which may have run finalizers.
  if (name.pushed) {
    check_handle_and_name(L, handle, name, 0);
    keeper = json_keeper_at(L, keeper_slot, handle);
  }
  JNode* node = json_node(handle, keeper);
  if (node == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  Read read{};
  KesFault fault;
  JNode* member = nullptr;
  const bool found = kes_try(fault, [&] {
    member = &node->child(name.text);
    read_member(*member, &read);
  });
  if (!found) return kes_raise(L, fault);
  if (push_read(L, &read)) return 1;

  // A container: a handle of its own, made first; its allocation can run a
  // finalizer that changes or releases the document, so the member found
  // above is used only when the document is still this handle's and no
  // assignment began meanwhile; else it is looked up again, once, and read
  // as it then stands.
  // A document read means the keeper is held and open.
  const size_t assignments = keeper->assignments;
  // A finalizer can also free this handle and put a new one made at its
  // address, with a record at its record's, into its slot: the record's
  // count tells them apart.
  const JsonKept* kept = handle->kept;
  const uint64_t kept_made = kept->made;
  // The "JSON" metatable from the upvalue, not the handle's own: a script
  // may have given the handle another one (through the debug library).
  JsonHandle* result = json_new_handle(L, keeper_slot, lua_upvalueindex(1));
  // Its allocation can run finalizers: the handle is read from its slot
  // again, and the name before another lookup.
  check_handle_and_name(L, handle, name, 0);
  // Read again, as the document is: the result's keeper is the one its slot
  // held after the allocation, and the document's only when it is the same.
  if (result->keeper != handle->keeper || result->keeper_made != handle->keeper_made) keeper = nullptr;
  JNode* now = json_node(handle, keeper);
  if (now == nullptr) {
    lua_pushnil(L);
    return 1;
  }
  if (now != node || handle->kept != kept || kept->made != kept_made || keeper->assignments != assignments) {
    member = nullptr;
    check_handle_and_name(L, handle, name, name_at);
  }
  read = Read{};
  const bool ok = kes_try(fault, [&] {
    if (member == nullptr) {
      member = &now->child(name.text);
      read_member(*member, &read);
    } else {
      read.kind = member->kind();
    }
    if (read.kind == JNodeKind::Array || read.kind == JNodeKind::Object) json_store_copy(result, keeper, *member);
  });
  if (!ok) return kes_raise(L, fault);
  if (push_read(L, &read)) return 1;
  // The copy shares the member's storage until one side writes.
  result->depth = handle->depth > 0 ? handle->depth - 1 : 0;
  result->shared = true;
  return 1;
}

int json_newindex(lua_State* L) {
  JsonHandle* handle = json_check_handle(L, 1);
  lua_settop(L, 3);
  JsonKeeper* keeper = json_hold_keeper(L, 1, handle);
  const int keeper_slot = lua_gettop(L);
  // A container read that a finalizer interrupts looks its member up again,
  // and so does this assignment when another one began while Lua ran.
  const size_t assignments = keeper != nullptr ? ++keeper->assignments : 0;
  JsonKeyName name;
  json_key_name(L, 2, &name);
  if (name.text == nullptr) return luaL_error(L, "invalid key type '%s' for a JSON member", luaL_typename(L, 2));
  const int name_at = name_slot(L, name);
  if (has_zero_byte(name)) return raise_zero_byte(L);
  // A float key's text was made: an allocation, which may have run finalizers.
  if (name.pushed) {
    check_handle_and_name(L, handle, name, 0);
    keeper = json_keeper_at(L, keeper_slot, handle);
  }
  JNode* node = json_node(handle, keeper);
  if (node == nullptr) return luaL_error(L, "cannot set member '%s' of a JSON null", name.text);
  Placement where = Placement::replace;
  JNode* found = nullptr;
  KesFault fault;
  if (!kes_try(fault, [&] { where = placement(*node, name.text, &found); })) return kes_raise(L, fault);
  switch (where) {
    case Placement::not_container:
      return luaL_error(L, "cannot set member '%s' of a JSON %s", name.text, json_kind_name(node->kind()));
    case Placement::named_in_array:
      return luaL_error(L, "cannot set member '%s' of a non-empty JSON array", name.text);
    default:
      break;
  }

  const Value value = value_at(L, 3);
  // A document's keeper, held as the handle's is (a document is written as
  // no text: nothing is pushed above it).
  JsonKeeper* value_keeper = value.form == ValueForm::document ? json_hold_keeper(L, 3, value.document) : nullptr;
  const int value_keeper_slot = lua_gettop(L);
  // A value without a JSON form converts to nothing: an existing member
  // keeps what it holds, and a new one is null, as it starts.
  if (value.form == ValueForm::none && where == Placement::replace) return 0;

  // What the library cannot take through its setters goes as JSON text,
  // which it parses: a table, an integer beyond 32 bits, a string with a
  // zero byte. The text is the writer's (in its room or its userdata, which
  // stays on the stack), or the digits here.
  JsonWriter writer;
  char digits[24];
  const char* text = nullptr;
  int depth = 0;
  bool wrote = false;  // the writer ran a step that can run Lua
  if (value.form == ValueForm::table) {
    writer.room_hint = 0;
    json_write_table(L, 3, &writer);
    text = writer.data;
    depth = writer.depth;
    wrote = writer.steps != 0;
    if (depth >= kJsonMaxDepth) return luaL_error(L, "document nested deeper than %d levels", kJsonMaxDepth);
  } else if (value.form == ValueForm::integer && !fits_int32(value.integer)) {
    *std::to_chars(digits, digits + sizeof digits - 1, value.integer).ptr = 0;
    text = digits;
  } else if (value.form == ValueForm::text && std::memchr(value.text, 0, value.length) != nullptr) {
    json_write_string(L, 3, &writer);
    text = writer.data;
    wrote = writer.steps != 0;
  }
  // The writer's allocations can run finalizers: the handle, the key's name
  // and the value are read again (a handle keeps its node until it is
  // released), and the placement found first holds only while no other
  // assignment began (only an assignment adds or replaces members).
  if (wrote) check_handle_and_name(L, handle, name, name_at);
  keeper = json_keeper_at(L, keeper_slot, handle);
  node = json_node(handle, keeper);
  if (node == nullptr) return luaL_error(L, "the document was released during the assignment");
  const bool placed = keeper->assignments == assignments;
  if (value.form == ValueForm::document) value_keeper = json_keeper_at(L, value_keeper_slot, value.document);
  const JNode* document = value.form == ValueForm::document ? json_node(value.document, value_keeper) : nullptr;

  size_t copied = 0;  // host memory the assignment made, about
  size_t shared_copy = 0;  // and what it may have copied of a shared top level
  const bool ok = kes_try(fault, [&] {
    if (document != nullptr && !json_fits_as_member(value.document, *document)) {
      kes_refuse(fault, "document nested deeper than 1000 levels");
      return;
    }
    if (handle->shared) shared_copy = sizeof(JNode) * (node->child_count() + 1);
    JNode member(JNodeKind::Null);
    if (text != nullptr) {
      const std::unique_ptr<JNode, void (*)(JNode*)> parsed(jn_parse(text), [](JNode* n) { jn_delete(n); });
      member = *parsed;
      copied += std::strlen(text);
    } else {
      switch (value.form) {
        case ValueForm::boolean: member.set_boolean(value.boolean); break;
        case ValueForm::integer: member.set_integer(static_cast<int32_t>(value.integer)); break;
        case ValueForm::real:
          // No JSON form for NaN and the infinities: stored as null, as
          // the document's text says.
          if (std::isfinite(value.real)) member.set_real(value.real);
          break;
        case ValueForm::text: member.set_text(value.text); break;
        case ValueForm::document:
          if (document != nullptr) member = *document;
          break;
        default: break;
      }
    }
    // The member found first stands where it was when no Lua ran since
    // (nothing walked or pushed) and the value does not share the
    // document's storage (a document stored into itself).
    JNode* target = placed && text == nullptr && document != node ? found : nullptr;
    if (!placed) where = placement(*node, name.text, &target);
    place(fault, *node, name.text, member, where, target);
  });
  if (!ok) return kes_raise(L, fault);
  // The document now shares the value's storage: the next write through
  // the value's handle copies its top level.
  if (document != nullptr) {
    value.document->shared = true;
    depth = value.document->depth + 1;
  } else if (text != nullptr && value.form == ValueForm::table) {
    depth += 1;
  } else {
    depth = 1;
  }
  if (depth > handle->depth) handle->depth = depth;
  // A write through a handle whose storage another node shares copies its
  // top level first.
  handle->shared = false;
  // The shared write first: the collector's step may run finalizers, and
  // the keeper is not read after.
  if (shared_copy) json_hint_shared_write(L, keeper, shared_copy);
  json_hint_collector(L, copied);
  return 0;
}
