// Lua values to JSON nodes: the converter shared by Encode and member
// assignment, and Encode itself.
#include "treedoc_internal.h"

#include "kes_core.h"
#include "kes_core_ext.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <type_traits>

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
  // Arrays list their values in ascending order of their keys. A first walk
  // writes every table in traversal order, which for a proper sequence in
  // its table's array part is that order already, and so costs nothing
  // extra. When it meets an array whose keys come in any other order it
  // stops (restart) and the walk starts again sorting: each table's keys are
  // looked at before its values are written, a proper sequence is read by
  // index and any other array through a sort of its keys.
  bool sorting;
  bool restart;
};

// Every frame of the walk below (build_table, build_value, build_entries,
// build_sorted, shape_of) raises Lua errors, which longjmp past it without
// running destructors: its locals are plain values, pointers into the Lua
// stack and the types checked here, none with a destructor. A local that
// needs one belongs inside a build_or_raise call.
static_assert(std::is_trivially_destructible_v<Walk>);
static_assert(std::is_trivially_destructible_v<JsonValue>);
static_assert(std::is_trivially_destructible_v<std::string_view>);

// Raised when a table walk goes deeper than the limit: a table that appears
// twice on the path (the stack slots above slot 1 of the walk hold the
// tables on the way down, with their keys and, for arrays being sorted, a
// fresh key table and their order) contains itself; else the nesting is
// deep.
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

// Runs a call of the builder; a failure becomes a Lua error once the call
// is over (the builder's objects are gone, the fault is in the Walk).
template <class Fn>
[[gnu::always_inline]] inline void build_or_raise(lua_State* L, Walk* w, Fn&& fn) {
  static_assert(std::is_trivially_destructible_v<std::remove_reference_t<Fn>>,
                "the call's closure stays in a frame that raises");
  if (!json_try(w->fault, fn)) json_raise(L, w->fault);
}

void build_table(lua_State* L, Walk* w, int table, int depth, std::string_view name);

// The value at the top of the stack under `name`, popped afterwards; inlined
// into the loop of build_entries, on the way of almost every value, and
// called as build_value from the others.
[[gnu::always_inline]] inline void build_value_inline(lua_State* L, Walk* w, int depth, std::string_view name) {
  JBuild* b = w->build;
  const JsonValue v = json_classify(L, -1);
  switch (v.form) {
    case JsonForm::null:
      build_or_raise(L, w, [&] { jn_build_node(b, name, JNode(JNodeKind::Null)); });
      break;
    case JsonForm::boolean:
      build_or_raise(L, w, [&] { jn_build_boolean(b, name, v.boolean); });
      break;
    case JsonForm::integer:
      build_or_raise(L, w, [&] { jn_build_integer(b, name, v.integer); });
      break;
    case JsonForm::real:
      build_or_raise(L, w, [&] { jn_build_real(b, name, v.real); });
      break;
    case JsonForm::text:
      build_or_raise(L, w, [&] { jn_build_text(b, name, v.text); });
      break;
    case JsonForm::document:
      build_or_raise(L, w, [&] { jn_build_node(b, name, *v.node); });
      break;
    case JsonForm::table:
      build_table(L, w, lua_gettop(L), depth + 1, name);
      break;
    case JsonForm::none:
      // No JSON form: inside a table the entry is an empty object.
      build_or_raise(L, w, [&] {
        jn_build_open(b, name);
        jn_build_close(b, JNodeKind::Object);
      });
      break;
  }
  lua_pop(L, 1);
}

[[gnu::noinline]] void build_value(lua_State* L, Walk* w, int depth, std::string_view name) {
  build_value_inline(L, w, depth, name);
}

// What a table becomes, from its keys: an object when a key is neither a
// number nor a string that converts to one (the traversal stops at the
// first), else an array, which is a proper sequence when its keys are
// exactly the integers 1..count.
struct Shape {
  bool object = false;
  bool sequence = true;
  lua_Integer count = 0;
};

static_assert(std::is_trivially_destructible_v<Shape>);

Shape shape_of(lua_State* L, int table) {
  Shape shape;
  lua_Integer largest = 0;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    lua_pop(L, 1);
    const int key = table + 1;
    switch (lua_type(L, key)) {
      case LUA_TNUMBER:
        if (!lua_isinteger(L, key) || lua_tointeger(L, key) < 1) {
          shape.sequence = false;
        } else if (lua_tointeger(L, key) > largest) {
          largest = lua_tointeger(L, key);
        }
        break;
      case LUA_TSTRING:
        if (!numeric_string(L, key)) {
          shape.object = true;
          lua_pop(L, 1);
          return shape;
        }
        shape.sequence = false;
        break;
      default:
        luaL_error(L, "invalid key type '%s' in table", luaL_typename(L, key));
        return shape;
    }
    ++shape.count;
  }
  shape.sequence = shape.sequence && largest == shape.count;
  return shape;
}

// The values of the array table at `table` in ascending order of their keys.
// The keys go into a table and their order into a userdata, both owned by
// Lua, so an error on the way leaves nothing behind.
void build_sorted(lua_State* L, Walk* w, int table, int depth, lua_Integer count) {
  lua_createtable(L, static_cast<int>(std::min<lua_Integer>(count, INT_MAX)), 0);
  const int keys = lua_gettop(L);
  lua_Integer n = 0;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    lua_rawseti(L, keys, ++n);
  }
  const lua_Integer* order = json_sort_keys(L, keys, n);
  for (lua_Integer i = 0; i < n; ++i) {
    lua_rawgeti(L, keys, order[i]);
    if (lua_rawget(L, table) == LUA_TNIL) {
      lua_pop(L, 1);  // removed while the walk ran
      continue;
    }
    build_value(L, w, depth, std::string_view());
  }
  lua_pop(L, 2);
}

// Whether a key after the one at `key`, in the traversal of the table at
// `table`, makes it an object (or is no valid key at all, which the walk
// will meet). Pushes nothing.
bool object_after(lua_State* L, int table, int key) {
  lua_pushvalue(L, key);
  while (lua_next(L, table) != 0) {
    lua_pop(L, 1);
    const int type = lua_type(L, -1);
    if (type != LUA_TNUMBER && (type != LUA_TSTRING || !numeric_string(L, -1))) {
      lua_pop(L, 1);
      return true;
    }
  }
  return false;
}

// In a first walk, called at the first key of a table that does not come in
// the order 1, 2, 3, ...: unless the table is an object, it stops the walk
// (see Walk).
[[gnu::noinline]] void check_order(lua_State* L, Walk* w, int table, int key, bool object) {
  if (w->sorting || object || object_after(L, table, key)) return;
  w->restart = true;
  lua_pushlightuserdata(L, w);  // allocates nothing
  lua_error(L);
}

// The entries of the table at `table` in traversal order, each named by the
// text of its key; returns whether the table is an object (a key that is
// neither a number nor a string that converts to one). Inlined: it is most
// of a table's walk.
[[gnu::always_inline]] inline bool build_entries(lua_State* L, Walk* w, int table, int depth) {
  bool object = false;
  lua_Integer expected = 1;  // the key that keeps the order 1, 2, 3, ...; 0 once broken
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    const int key = table + 1;
    std::string_view key_name;
    char digits[64];
    switch (lua_type(L, key)) {
      case LUA_TSTRING: {
        if (!object && !numeric_string(L, key)) object = true;
        if (expected != 0) {
          expected = 0;
          check_order(L, w, table, key, object);
        }
        size_t length = 0;
        const char* text = lua_tolstring(L, key, &length);
        key_name = std::string_view(text, length);
        break;
      }
      case LUA_TNUMBER:
        if (lua_isinteger(L, key)) {
          const lua_Integer k = lua_tointeger(L, key);
          if (k == expected) {
            ++expected;
          } else if (expected != 0) {
            expected = 0;
            check_order(L, w, table, key, object);
          }
          // The text Lua's tostring gives an integer ("%lld").
          const auto end = std::to_chars(digits, digits + sizeof digits, k).ptr;
          key_name = std::string_view(digits, static_cast<size_t>(end - digits));
        } else {
          if (expected != 0) {
            expected = 0;
            check_order(L, w, table, key, object);
          }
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
        return object;
    }
    build_value_inline(L, w, depth, key_name);
  }
  return object;
}

// The table at `table` under `name`: an array while every key is a number
// (or a string that converts to one), else an object. An array lists its
// values in ascending order of their keys (see Walk); an object keeps the
// text of each key as its member's name, in the table's traversal order.
void build_table(lua_State* L, Walk* w, int table, int depth, std::string_view name) {
  if (depth > static_cast<int>(kJNodeMaxDepth)) {
    raise_too_deep(L);
    return;
  }
  luaL_checkstack(L, 6, "table nested too deeply");
  JBuild* b = w->build;
  build_or_raise(L, w, [&] { jn_build_open(b, name); });
  JNodeKind kind = JNodeKind::Array;
  Shape shape;
  if (w->sorting) shape = shape_of(L, table);
  if (!w->sorting || shape.object) {
    if (build_entries(L, w, table, depth)) kind = JNodeKind::Object;
  } else if (shape.sequence) {
    // Sorting, elements go without the names of their keys, which an array
    // has no use for.
    for (lua_Integer i = 1; i <= shape.count; ++i) {
      if (lua_rawgeti(L, table, i) == LUA_TNIL) {
        lua_pop(L, 1);  // removed while the walk ran
        continue;
      }
      build_value(L, w, depth, std::string_view());
    }
  } else {
    build_sorted(L, w, table, depth, shape.count);
  }
  build_or_raise(L, w, [&] { jn_build_close(b, kind); });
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
  for (;;) {
    if (!json_try(walk.fault, [&] { walk.build = jn_build_new(); })) json_raise(L, walk.fault);
    lua_pushcfunction(L, walk_table);
    lua_pushlightuserdata(L, &walk);
    lua_pushvalue(L, index);
    if (lua_pcall(L, 2, 0, 0) == LUA_OK) return walk.build;
    jn_build_delete(walk.build);
    walk.build = nullptr;
    if (!walk.restart) lua_error(L);
    lua_pop(L, 1);
    walk.restart = false;
    walk.sorting = true;
  }
}

int json_encode(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_settop(L, 1);
  JsonHandle* handle = json_new_handle(L);
  JsonLedger* ledger = json_ledger(L);
  if (!json_hold(ledger, handle, JNode(JNodeKind::Object))) return luaL_error(L, "the interpreter state is closing");
  const size_t before = host_thread_allocated_bytes();
  JBuild* build = json_build_table(L, 1);
  // The walk runs Lua: a finalizer may have released the new handle by hand
  // (reaching it through the debug library), and its record may now be
  // another handle's.
  handle = json_record(L, 2);
  JsonFault fault;
  const bool ok = json_try(fault, [&] {
    JNode root = jn_build_take(build);
    if (handle->node) *handle->node = std::move(root);
  });
  jn_build_delete(build);
  if (!ok) return json_raise(L, fault);
  lua_settop(L, 2);
  json_hint_collector(L, before);
  return 1;
}
