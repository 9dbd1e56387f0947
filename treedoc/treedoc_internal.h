// Shared pieces of the treedoc module: the handle record and the keeper of
// its nodes, the guard that keeps C++ exceptions away from Lua, and the
// functions each source file provides.
//
// treedoc uses the host's libraries only through their contract headers
// (kes_nodes.h, kes_core.h): no other host header is on its include path.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>

#include "kes_compiler.h"
#include "kes_core.h"
#include "kes_lua_glue.h"
#include "kes_nodes.h"

inline constexpr const char* kJsonType = "JSON";

// Deepest nesting of arrays and objects a document may have: every
// document treedoc makes can be parsed back by a parser with this limit.
inline constexpr int kJsonMaxDepth = 1000;

// A new full userdata of `size` bytes, pushed. Its allocation may run
// finalizers, and one can replace the slot it is in (debug.setlocal) and
// have it collected: the call raises then, before it writes into it.
inline void* json_new_userdata(lua_State* L, size_t size) {
  void* block = lua_newuserdata(L, size);
  if (lua_touserdata(L, -1) != block || lua_rawlen(L, -1) != size) {
    luaL_error(L, "a value the call was making was taken away");
  }
  return block;
}

// A finalizer that runs inside a call (any allocation can run one) can
// replace any slot of the call's frame (debug.setlocal) and collect what the
// slot held. So a call that goes on to use a pointer into a value on its
// stack (a handle's record, a string's bytes) reads it from its slot again
// after every step that can run Lua, and raises this when the slot no longer
// holds that value.
inline int json_raise_taken_away(lua_State* L) {
  return luaL_error(L, "a value the call was using was taken away");
}
// Whether the slot at `index` still holds the string whose bytes are
// text[0, length): a string (reading one runs no Lua) with those bytes.
inline bool json_holds_string(lua_State* L, int index, const char* text, size_t length) {
  if (lua_type(L, index) != LUA_TSTRING) return false;
  size_t n = 0;
  return lua_tolstring(L, index, &n) == text && n == length;
}

// ---- handles and their nodes (handle.cpp) -----------------------------------
//
// One mechanism keeps a handle's node: the node lives in host memory, in a
// JsonKept record on its state's keeper list, and the handle's userdata
// holds a JsonHandle pointing at it.
// - "__gc" unlinks and deletes the node and clears the record; running it
//   twice, or by hand, is harmless, and a cleared handle reads as an empty
//   null document. A record that json_pace's own collection releases waits
//   off the list, as a spare, for a handle made after it (handle.cpp); the
//   first release outside such a collection, and the keeper's finalizer,
//   give the spares back to the host.
// - A handle whose finalizer Lua drops (it cannot call it for lack of
//   memory) leaves its node on the list; the keeper deletes what is left when
//   it is finalized. It is made before any handle, so at state close it is
//   finalized after every handle that existed then, and also after those
//   that finalizers make during the close (which Lua never finalizes).
// - After the keeper's finalizer the keeper is closed: no handle reads its
//   node through it, and no new handle is made.
// The keeper is Lua memory, anchored by every handle as its user value; a
// script can replace that user value (through the debug library), and the
// keeper may then be freed while the handle lives. So a metamethod uses a
// handle's keeper only once it holds it on the stack for the call
// (json_hold_keeper), and a handle whose keeper it cannot hold reads as a
// cleared one.

struct JsonKept {
  JsonKept* prev;
  JsonKept* next;
  JNode* node;  // a heap node (jn_parse's), or the one constructed in held
  uint64_t made;  // its keeper's count of records taken, when it took this one
  alignas(JNode) unsigned char held[sizeof(JNode)];
};
static_assert(std::is_trivially_destructible_v<JsonKept>);

struct JsonKeeper {
  const void* mark;           // tells a keeper from any other userdata (see handle.cpp)
  uint64_t made;              // when it was made: tells it from a keeper freed at its address
  JsonKept list;              // the circular list's head, holding no node
  size_t live;                // nodes on the list
  size_t live_after_collect;  // `live` after the last collection json_pace ran
  size_t other_heap;          // the Lua heap then, less what it finalized, in bytes
  size_t shared_writes;       // bytes json_hint_shared_write deferred
  size_t assignments;         // member assignments begun on its documents
  size_t long_text;           // the length of the last Encode's text past a writer's own room
  const char* text_block;     // the block of that text, kept for the next Encode (its user value)
  size_t text_room;           // and its room
  JsonKept* spare;            // records json_pace's collection released, for reuse (linked by `next`)
  size_t spares;              // how many
  uint64_t records_taken;     // records put on its list so far (JsonKept::made)
  bool pacing;                // json_pace's collection is running
  bool closed;                // finalized: its nodes are gone
};

struct JsonHandle {
  const void* mark;     // &json_handle_mark: tells a handle from any other userdata
  JsonKept* kept;       // null until the node is stored, and once released
  JsonKeeper* keeper;   // the keeper that holds kept; only json_hold_keeper reads it
  uint64_t keeper_made; // and its `made`
  int depth;            // at least the document's nesting depth (see json_depth)
  bool shared;          // the top level may share storage with another node
  bool released;        // "__gc" has run: the handle stays an empty document
};
static_assert(std::is_trivially_destructible_v<JsonHandle>);

// A handle's mark, and a keeper's, which by its address also keys the
// keeper in the registry (handle.cpp). Only treedoc writes these addresses
// into a userdata, and a script cannot write a userdata's bytes.
extern const char json_handle_mark;
extern const char json_keeper_key;

// The record of the handle at `index`, or null for any other value: a full
// userdata of a record's size that starts with the handle's mark. Its
// metatable and user value do not matter (a script may have replaced them).
inline JsonHandle* json_test_handle(lua_State* L, int index) {
  // Only a userdata has an address, and of those only a full one a length
  // (a light one's is 0); the size first: only then are its bytes a record's.
  auto* handle = static_cast<JsonHandle*>(lua_touserdata(L, index));
  if (handle == nullptr || lua_rawlen(L, index) != sizeof(JsonHandle)) return nullptr;
  return handle->mark == &json_handle_mark ? handle : nullptr;
}
// Whether the slot at `index` still holds the handle whose record is
// `handle`; a handle that a finalizer took out of it may have been freed.
inline bool json_holds_handle(lua_State* L, int index, const JsonHandle* handle) {
  return json_test_handle(L, index) == handle;
}
// Raises the standard argument error for the value at `index`, which is no
// handle (handle.cpp); returns nothing.
JsonHandle* json_raise_not_handle(lua_State* L, int index);
// The record of the handle at `index`; raises for anything else.
inline JsonHandle* json_check_handle(lua_State* L, int index) {
  if (JsonHandle* handle = json_test_handle(L, index)) return handle;
  return json_raise_not_handle(L, index);
}

// The keeper `handle` names when the value at `index` is that keeper, else
// null: the full userdata at that address, of a keeper's size and marked,
// made when the handle's keeper was (another keeper may since have taken
// the address of a freed one). A call that holds the keeper at `index`
// asks again after every step that can run Lua: a finalizer can replace
// the slots of a C function's stack (debug.setlocal), and then collect the
// keeper.
inline JsonKeeper* json_keeper_at(lua_State* L, int index, const JsonHandle* handle) {
  const void* block = lua_touserdata(L, index);
  if (block == nullptr || block != handle->keeper || lua_rawlen(L, index) != sizeof(JsonKeeper)) return nullptr;
  const bool same = handle->keeper->mark == &json_keeper_key && handle->keeper->made == handle->keeper_made;
  return same ? handle->keeper : nullptr;
}
// Pushes the keeper of the handle at `index` and returns it, when it is
// the handle's user value (as it is unless a script replaced that) or the
// registry's keeper; else pushes that other value and returns null: the
// keeper may be gone, and the handle reads as a cleared one. Held on the
// stack, the keeper stays alive while the slot holds it. Raises only for
// lack of stack room, which a metamethod's LUA_MINSTACK slots leave.
inline JsonKeeper* json_hold_keeper(lua_State* L, int index, const JsonHandle* handle) {
  lua_getuservalue(L, index);
  if (JsonKeeper* keeper = json_keeper_at(L, -1, handle)) return keeper;
  lua_pop(L, 1);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &json_keeper_key);
  return json_keeper_at(L, -1, handle);
}

// The node of a handle whose keeper the call holds (json_hold_keeper's
// result, null when it holds none), or null for a cleared handle (not yet
// stored, released, its keeper not held, or its state closing). The one
// way a metamethod reaches a document; read again after every step that can
// run Lua (a finalizer may release the handle by calling its "__gc" by hand).
inline JNode* json_node(const JsonHandle* handle, const JsonKeeper* keeper) noexcept {
  if (handle->kept == nullptr || keeper == nullptr || keeper->closed) return nullptr;
  return handle->kept->node;
}

// Pushes the state's keeper, making it on first use (and again when a
// script took it out of the registry); raises once the state is closing.
void json_push_keeper(lua_State* L);
// Pushes a new cleared handle held by the keeper at stack slot `keeper`
// and returns its record; its metatable is the one at `metatable` (the
// "JSON" metatable, an upvalue). The handle is released from the start
// (its keeper null) when the slot holds no keeper once its allocations ran;
// else its keeper is the one the slot holds then.
// May raise, and its allocations may run finalizers.
JsonHandle* json_new_handle(lua_State* L, int keeper, int metatable);
// Makes `handle` the owner of the heap node `node` (jn_parse's or jn_new's),
// given its keeper as the call holds it (json_keeper_at). Deletes node
// instead when there is none, or the handle was released or its state is
// closing meanwhile. Throws std::bad_alloc (node deleted) when host memory
// runs out.
void json_store_heap(JsonHandle* handle, JsonKeeper* keeper, JNode* node);
// Makes `handle` the owner of a copy of `value`, as json_store_heap does.
// Nothing is made without a keeper, or when the handle was released or its
// state is closing. Throws like host_alloc.
void json_store_copy(JsonHandle* handle, JsonKeeper* keeper, const JNode& value);
// Deletes the handle's node and clears it for good, given the keeper the
// call holds; without one (null) it does nothing: the node, if its keeper
// lives on, stays on its list until the keeper's finalizer deletes it.
void json_release(JsonHandle* handle, JsonKeeper* keeper) noexcept;
// Called by json_new_handle with the keeper at stack slot `slot`: keeps
// the handles that wait for their finalizers from piling up in a loop that
// makes them (see handle.cpp). Runs a full collection at times, so it may
// run finalizers, and it reads the keeper from its slot after.
void json_pace(lua_State* L, JsonKeeper* keeper, int slot);

// ---- the error boundary -------------------------------------------------------
// kes_try, KesFault, kes_refuse and kes_raise (kes_lua_glue.h): every C++
// step of a metamethod runs in kes_try, and its error is raised after.

// Tells the collector about `bytes` of host memory a call made or may have
// copied: a document's nodes live outside the Lua heap, and without this a
// script that makes documents in a loop would pile them up until the
// collector happens to run. May run finalizers: called with no C++ object
// alive.
void json_hint_collector(lua_State* L, size_t bytes);
// The same for `bytes` that a write through a handle sharing its storage
// may have copied, told in batches (see handle.cpp).
void json_hint_shared_write(lua_State* L, JsonKeeper* keeper, size_t bytes);

// The member name a key gives, zero-terminated: a string as it is; an
// integer, and a float with an integral value (which names the same member,
// as in a Lua table, so doc[#doc] reaches the last element), as its decimal
// text, written into `digits`; any other float as Lua's tostring gives it,
// converted on top of the stack (`pushed`: an allocation, which may run
// finalizers). `text` is null for any other key. The one conversion of a
// key for reads, writes and Encode.
struct JsonKeyName {
  const char* text;
  size_t length;
  bool pushed;
  char digits[24];
};
static_assert(std::is_trivially_destructible_v<JsonKeyName>);
// json_key_name for a key that is not a string (handle.cpp).
void json_key_name_of_other(lua_State* L, int index, JsonKeyName* name);
// A string key, the common one, here without a call.
inline void json_key_name(lua_State* L, int index, JsonKeyName* name) {
  if (lua_type(L, index) != LUA_TSTRING) {
    json_key_name_of_other(L, index, name);
    return;
  }
  name->text = lua_tolstring(L, index, &name->length);
  name->pushed = false;
}

// "null", "string", ...: the kind as error messages name it.
const char* json_kind_name(JNodeKind kind);

// ---- JSON text (text.cpp) -------------------------------------------------------

// The nesting depth of the JSON text (containers, 0 for a scalar): the text
// is one the library wrote or accepted.
int json_text_depth(std::string_view text) noexcept;
// Whether the node's depth stays within kJsonMaxDepth when it becomes a
// member (one level deeper): from the handle's bound, else measured on the
// node's text (and the bound made exact). Throws like to_text.
bool json_fits_as_member(JsonHandle* handle, const JNode& node);

// Why a text that the library did not parse is not JSON: a static message
// and the 0-based byte offset where it stopped being JSON. `message` is null
// (and `offset` 0) when the text is JSON after all.
struct JsonSyntax {
  const char* message;
  size_t offset;
  bool is_null;  // the text is JSON, and its value is null
};
JsonSyntax json_check_syntax(std::string_view text) noexcept;

// Reads the JSON text of a number, as to_text writes it, into a Lua
// integer (is_integer) or float.
struct JsonNumber {
  bool ok;
  bool is_integer;
  lua_Integer integer;
  lua_Number real;
};
JsonNumber json_read_number(std::string_view text) noexcept;
// The same for a zero-terminated text (to_text's): a plain one ("-?d+",
// "-?d+.d+") measured and read in one pass, any other through
// json_read_number.
JsonNumber json_read_number_text(const char* text) noexcept;

// Turns the JSON text of a string, in place, into its bytes: they start
// right after the opening quote, where a text without escapes has them
// already, and nothing moves. `data` is null when the text is no JSON string.
struct JsonBytes {
  char* data;
  size_t length;
};
JsonBytes json_unescape_string(char* text, size_t length) noexcept;
// The same for a zero-terminated text (to_text's): a short one without
// escapes found so in one pass, without measuring it first; any other
// through json_unescape_string.
JsonBytes json_unescape_string_text(char* text) noexcept;

// ---- Lua values as JSON text (encode.cpp) -------------------------------------

// The JSON text of a table, as Encode and member assignment write it before
// the library parses it. Plain storage: it lives on the C stack across Lua
// calls that raise. A text of up to 8 KiB (the size of a luaL_Buffer's
// own room, and of most messages a script sends) stays in `local`; a longer
// one in a userdata at stack slot `slot`, which would cost a collection
// step for each allocation.
struct JsonWriter {
  char* data;        // the text so far, zero-terminated when done
  size_t length;
  size_t capacity;
  int slot;          // the stack slot of the writer's userdata
  int depth;         // the text's nesting depth
  size_t steps;      // steps that could run Lua so far (allocations): a walk
                     // reads its tables' slots again only when this moved
  size_t room_hint;  // the length the text may reach, when known (else 0)
  char local[8192];
};
static_assert(std::is_trivially_destructible_v<JsonWriter>);

// Writes the JSON text of the table at `index` into *w, pushing one value
// (the slot of w's userdata). Raises for a table that has no JSON form: a
// key that is neither a string nor a number, nesting beyond kJsonMaxDepth
// (a document stored in it counts with its own depth), a table that
// contains itself.
void json_write_table(lua_State* L, int index, JsonWriter* w);
// Writes the JSON text of the string at `index` into *w, as json_write_table
// writes a string value, pushing one value (the slot of w's userdata).
void json_write_string(lua_State* L, int index, JsonWriter* w);

int json_encode(lua_State* L);

// key_order.cpp: for the n keys at 1..n of the table at `keys`, numbers and
// strings that convert to numbers, pushes a userdata that holds their
// indexes in ascending order of key and returns them.
const lua_Integer* json_sort_keys(lua_State* L, int keys, lua_Integer n);

// ---- member access (access.cpp) -------------------------------------------------
int json_index(lua_State* L);
int json_newindex(lua_State* L);
