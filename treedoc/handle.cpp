// Handles and the keeper of their nodes (see treedoc_internal.h), the
// error boundary's raise, the collector hint and the names of node kinds.
#include "treedoc_internal.h"

#include <charconv>
#include <chrono>
#include <climits>

const char json_handle_mark = 0;
const char json_keeper_key = 0;  // its address keys the keeper in the registry

namespace {

const char kKeeperType[] = "treedoc.keeper";

void unlink(JsonKept* kept) noexcept {
  kept->prev->next = kept->next;
  kept->next->prev = kept->prev;
}

void delete_node(JsonKept* kept) noexcept {
  if (kept->node == reinterpret_cast<JNode*>(kept->held)) {
    kept->node->~JNode();
  } else {
    jn_delete(kept->node);
  }
}

void free_spares(JsonKeeper* keeper) noexcept {
  while (JsonKept* kept = keeper->spare) {
    keeper->spare = kept->next;
    host_free(kept);
  }
  keeper->spares = 0;
}

// The records json_pace's collection releases, all at once, are kept for
// the handles made after it (a loop of reads makes as many as it released),
// up to a batch of them; any other release gives its record back to the
// host, and the spares with it: they are held only between such a
// collection and the reads that follow it.
constexpr size_t kSpareRecords = 4096;

void release_record(JsonKeeper* keeper, JsonKept* kept) noexcept {
  if (keeper->pacing && keeper->spares < kSpareRecords) {
    kept->next = keeper->spare;
    keeper->spare = kept;
    ++keeper->spares;
    return;
  }
  host_free(kept);
  if (keeper->spare != nullptr && !keeper->pacing) free_spares(keeper);
}

// The keeper at `index`, told from any other value by its size and its mark
// (a script cannot write a userdata's bytes), without the lookup of a
// metatable by name that luaL_testudata makes on every call; else null.
JsonKeeper* keeper_at(lua_State* L, int index) {
  auto* keeper = static_cast<JsonKeeper*>(lua_touserdata(L, index));
  if (keeper == nullptr || lua_rawlen(L, index) != sizeof(JsonKeeper)) return nullptr;
  return keeper->mark == &json_keeper_key ? keeper : nullptr;
}

// Deletes every node still on the list: those of handles whose finalizer
// Lua dropped, and of handles made while the state closes.
int keeper_gc(lua_State* L) {
  // Told by its record, not by the metatable's name, whose registry entry
  // a script may have replaced.
  JsonKeeper* keeper = keeper_at(L, 1);
  if (keeper == nullptr) return luaL_argerror(L, 1, "treedoc.keeper expected");
  // The collector does not run while it calls a finalizer: a call with the
  // collector running is a script's, by hand, and changes nothing.
  if (keeper->closed || lua_gc(L, LUA_GCISRUNNING, 0)) return 0;
  // Nor does a call while the registry holds the keeper, unless the state
  // closes: there the collector calls finalizers with no function below.
  // A script's call always has a caller, also with the collector stopped
  // or from inside another finalizer.
  lua_Debug caller;
  lua_rawgetp(L, LUA_REGISTRYINDEX, &json_keeper_key);
  const bool registered = lua_touserdata(L, -1) == keeper;
  lua_pop(L, 1);
  if (registered && lua_getstack(L, 1, &caller)) return 0;
  keeper->closed = true;
  JsonKept* head = &keeper->list;
  for (JsonKept* kept = head->next; kept != head;) {
    JsonKept* next = kept->next;
    delete_node(kept);
    host_free(kept);
    kept = next;
  }
  head->next = head->prev = head;
  keeper->live = 0;
  free_spares(keeper);
  return 0;
}

// A new record on the keeper's list; throws std::bad_alloc.
JsonKept* new_kept(JsonKeeper* keeper) {
  JsonKept* kept = keeper->spare;
  if (kept != nullptr) {
    keeper->spare = kept->next;
    --keeper->spares;
  } else {
    kept = static_cast<JsonKept*>(host_alloc(sizeof(JsonKept)));
  }
  JsonKept* head = &keeper->list;
  kept->prev = head;
  kept->next = head->next;
  kept->node = nullptr;
  kept->made = ++keeper->records_taken;
  head->next->prev = kept;
  head->next = kept;
  ++keeper->live;
  return kept;
}

bool can_store(const JsonHandle* handle, const JsonKeeper* keeper) noexcept {
  return keeper != nullptr && !handle->released && handle->kept == nullptr && !keeper->closed;
}

// The keeper in the registry, pushed (or what the registry holds there).
JsonKeeper* registered_keeper(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &json_keeper_key);
  return keeper_at(L, -1);
}

// A keeper's `made`: a clock's ticks. A keeper made at the address of one
// that was freed is made after that one's finalizer ran, so later.
uint64_t keeper_made_now() {
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace

JsonHandle* json_raise_not_handle(lua_State* L, int index) {
  // luaL_checkudata says it as the standard library does, but it takes a
  // light userdata once a script gave all of them (they share one) the
  // "JSON" metatable, and any full userdata given that metatable.
  const int type = lua_type(L, index);
  if (type == LUA_TLIGHTUSERDATA) luaL_argerror(L, index, "JSON expected, got light userdata");
  if (type == LUA_TUSERDATA && luaL_testudata(L, index, kJsonType) != nullptr) {
    luaL_argerror(L, index, "JSON expected, got userdata");
  }
  luaL_checkudata(L, index, kJsonType);  // raises: any other value has another metatable
  return nullptr;
}

void json_push_keeper(lua_State* L) {
  if (const JsonKeeper* keeper = registered_keeper(L)) {
    if (keeper->closed) luaL_error(L, "the interpreter state is closing");
    return;
  }
  lua_pop(L, 1);
  auto* keeper = static_cast<JsonKeeper*>(json_new_userdata(L, sizeof(JsonKeeper)));
  keeper->mark = &json_keeper_key;
  keeper->made = keeper_made_now();
  keeper->list.prev = keeper->list.next = &keeper->list;
  keeper->list.node = nullptr;
  keeper->live = 0;
  keeper->live_after_collect = 0;
  keeper->other_heap = 0;
  keeper->shared_writes = 0;
  keeper->assignments = 0;
  keeper->long_text = 0;
  keeper->text_block = nullptr;
  keeper->text_room = 0;
  keeper->spare = nullptr;
  keeper->spares = 0;
  keeper->records_taken = 0;
  keeper->pacing = false;
  keeper->closed = false;
  if (!luaL_newmetatable(L, kKeeperType) && lua_type(L, -1) != LUA_TTABLE) {
    // A script replaced the registry's entry for the name with a value
    // that lua_setmetatable cannot take: this keeper gets a table of its own.
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
  }
  lua_pushcfunction(L, keeper_gc);
  lua_setfield(L, -2, "__gc");
  // The metatable's allocations may have run finalizers, which can replace
  // the new keeper's slot: a caller reads a keeper from the slot it pushed.
  if (keeper_at(L, -2) != keeper) json_raise_taken_away(L);
  lua_setmetatable(L, -2);
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &json_keeper_key);
}

JsonHandle* json_new_handle(lua_State* L, int keeper, int metatable) {
  keeper = lua_absindex(L, keeper);
  metatable = lua_absindex(L, metatable);
  // The caller gives a keeper's slot, which holds one: json_push_keeper's
  // (checked after its allocations), or one it read after its last step
  // that could run Lua.
  json_pace(L, static_cast<JsonKeeper*>(lua_touserdata(L, keeper)), keeper);
  auto* handle = static_cast<JsonHandle*>(json_new_userdata(L, sizeof(JsonHandle)));
  // The pace and the allocation may have run finalizers, which can change
  // the stack slots of a C function (debug.setlocal): the keeper is read
  // from its slot after them.
  JsonKeeper* held_by = keeper_at(L, keeper);
  *handle = JsonHandle{&json_handle_mark, nullptr, held_by, held_by != nullptr ? held_by->made : 0, 0, false,
                       held_by == nullptr};
  // A table, unless a script replaced the upvalue it comes from
  // (debug.setupvalue); lua_setmetatable takes nothing else.
  if (lua_type(L, metatable) == LUA_TTABLE) {
    lua_pushvalue(L, metatable);
    lua_setmetatable(L, -2);
  }
  lua_pushvalue(L, keeper);
  lua_setuservalue(L, -2);
  return handle;
}

void json_store_heap(JsonHandle* handle, JsonKeeper* keeper, JNode* node) {
  if (!can_store(handle, keeper)) {
    jn_delete(node);
    return;
  }
  JsonKept* kept = nullptr;
  try {
    kept = new_kept(keeper);
  } catch (...) {
    jn_delete(node);
    throw;
  }
  kept->node = node;
  handle->kept = kept;
}

void json_store_copy(JsonHandle* handle, JsonKeeper* keeper, const JNode& value) {
  if (!can_store(handle, keeper)) return;
  JsonKept* kept = new_kept(keeper);
  try {
    kept->node = new (kept->held) JNode(value);
  } catch (...) {
    unlink(kept);
    --keeper->live;
    release_record(keeper, kept);
    throw;
  }
  handle->kept = kept;
}

void json_release(JsonHandle* handle, JsonKeeper* keeper) noexcept {
  if (keeper == nullptr) return;
  JsonKept* kept = handle->kept;
  handle->kept = nullptr;
  handle->released = true;
  // Once the keeper is closed it has deleted every node it held.
  if (kept == nullptr || keeper->closed) return;
  unlink(kept);
  --keeper->live;
  delete_node(kept);
  release_record(keeper, kept);
}

namespace {

int collect_all(lua_State* L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}

}  // namespace

// Lua 5.3 frees an object with a finalizer in the cycle after the one that
// finalized it, and paces each cycle by the heap the last one left, which
// still holds the objects just finalized: in a loop that makes such objects
// each cycle starts later than the one before and the objects waiting pile
// up without bound (a loop of 800,000 plain Lua tables with an empty __gc
// ends with 465,000 of them waiting; a loop of member reads, each a handle,
// the same, with a host node each). So before a handle is made, a full
// collection runs when the nodes alive have doubled since the last one it
// ran and the handles make at least half of the Lua heap, not counting the
// handles that collection finalized (they are freed only by the next
// cycle): its cost, about that of the heap, is then spread over at least as
// many reads as there are handles, and a script whose heap is mostly its
// own data is not charged for it. Both figures of the last collection are
// lowered to what stands now when the heap or the handles have shrunk since
// (the script dropped data or documents): a loop of reads that follows
// holds what the present heap allows, not what the largest one did. A
// script that stopped the collector keeps it stopped, and no collection
// runs from inside a finalizer (the collector does not run there).
void json_pace(lua_State* L, JsonKeeper* keeper, int slot) {
  // A loop of fewer handles is left to the collector alone.
  constexpr size_t kFirstBatch = 4096;
  // The Lua memory of a handle: the userdata's header (40 bytes in Lua 5.3
  // on a 64-bit machine) and the record.
  constexpr size_t kHandleBytes = 40 + sizeof(JsonHandle);
  // The handles alive now include every one the last collection left.
  if (keeper->live < keeper->live_after_collect) keeper->live_after_collect = keeper->live;
  if (keeper->live < 2 * keeper->live_after_collect + kFirstBatch) return;
  const size_t handles = keeper->live * kHandleBytes;
  if (handles < 2 * keeper->other_heap) {
    // The rest of the heap now is at most the heap less the handles.
    const size_t heap = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024;
    const size_t other = heap > handles ? heap - handles : 0;
    if (other >= keeper->other_heap) return;
    keeper->other_heap = other;
    if (handles < 2 * other) return;
  }
  // The protected call below needs a slot for its function; without one
  // this handle goes without the collection.
  if (!lua_gc(L, LUA_GCISRUNNING, 0) || !lua_checkstack(L, 1)) return;
  const size_t before = keeper->live;
  keeper->pacing = true;
  // Protected: a finalizer's error ends the collection, and the keeper must
  // not go on taking every release as one of its own.
  lua_pushcfunction(L, collect_all);
  const int status = lua_pcall(L, 0, 0, 0);
  // Its finalizers may have taken the keeper out of its slot (and it then
  // keeps the records it has spare, at most a batch, until it closes).
  if (keeper_at(L, slot) != keeper) {
    if (status != LUA_OK) lua_error(L);
    return;
  }
  keeper->pacing = false;
  if (status != LUA_OK) {
    // Its spares go back to the host at the next release, as after any
    // collection but this one.
    lua_error(L);
  }
  keeper->live_after_collect = keeper->live;
  // Finalizers that made more handles than the collection released leave
  // none counted as finalized.
  const size_t finalized = before > keeper->live ? (before - keeper->live) * kHandleBytes : 0;
  const size_t heap = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024;
  keeper->other_heap = heap > finalized ? heap - finalized : 0;
}

void json_hint_collector(lua_State* L, size_t bytes) {
  // Small amounts are left to the collector's own pacing; a script that
  // stopped the collector keeps it stopped.
  if (bytes < 1024 || !lua_gc(L, LUA_GCISRUNNING, 0)) return;
  const size_t kib = bytes / 1024;
  lua_gc(L, LUA_GCSTEP, kib > INT_MAX ? INT_MAX : static_cast<int>(kib));
}

// A write through a handle that shares its storage (the copy a member read
// gives) may copy the handle's top level, or not: a node library may append
// in place at the end of storage it shares. Telling the collector at once
// costs a whole cycle a write whenever the charge exceeds the Lua heap,
// which in the idiom `local a = d.list; a[#a + 1] = v; d.list = a` is most
// of the round. So such charges are told once they add up to kBatch times
// the latest one: where every write did copy, about kBatch garbage copies
// of that size wait for the collector at most, and the memory held stays
// linear in the document; where none did, a cycle runs every kBatch writes
// instead of after each.
void json_hint_shared_write(lua_State* L, JsonKeeper* keeper, size_t bytes) {
  constexpr size_t kBatch = 16;
  keeper->shared_writes += bytes;
  if (keeper->shared_writes < kBatch * bytes) return;
  const size_t due = keeper->shared_writes;
  keeper->shared_writes = 0;
  json_hint_collector(L, due);
}

void json_key_name_of_other(lua_State* L, int index, JsonKeyName* name) {
  name->text = nullptr;
  name->length = 0;
  name->pushed = false;
  switch (lua_type(L, index)) {
    case LUA_TNUMBER: {
      int is_integral = 0;
      const lua_Integer integer = lua_tointegerx(L, index, &is_integral);
      if (!is_integral) {
        // From a copy: converting the key itself would confuse lua_next.
        // The conversion allocates, and a finalizer it runs can replace the
        // copy's slot: the text is read once the slot holds a string.
        lua_pushvalue(L, index);
        lua_tolstring(L, -1, nullptr);
        if (lua_type(L, -1) != LUA_TSTRING) json_raise_taken_away(L);
        name->text = lua_tolstring(L, -1, &name->length);
        name->pushed = true;
        return;
      }
      char* end = std::to_chars(name->digits, name->digits + sizeof name->digits - 1, integer).ptr;
      *end = 0;
      name->text = name->digits;
      name->length = static_cast<size_t>(end - name->digits);
      return;
    }
    default:
      return;
  }
}

const char* json_kind_name(JNodeKind kind) {
  switch (kind) {
    case JNodeKind::Null: return "null";
    case JNodeKind::String: return "string";
    case JNodeKind::Number: return "number";
    case JNodeKind::Boolean: return "boolean";
    case JNodeKind::Array: return "array";
    case JNodeKind::Object: return "object";
  }
  return "value";
}
