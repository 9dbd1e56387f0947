// The ledger: the records of every handle of an interpreter state.
//
// A "JSON" userdata holds only a pointer to its record (JsonHandle: the node
// it owns). The ledger hands records out from blocks it takes from Lua
// (userdata kept in its user value) and takes them back through a free list:
// a handle is made for every container read, so this is on the way of every
// such read, and it costs neither a search nor a host allocation.
//
// Lua 5.3 drops a finalizer that it cannot call for lack of memory (the call
// needs stack or call-info space); the handle's block is then freed without
// its "__gc". Its record stays in use, and its node is released when the
// state closes.
//
// The ledger is one userdata per state, held by the registry and by every
// function of the module as its upvalue; it is made before any handle, so at
// close every handle is finalized before it. Finalizers of objects older
// than the ledger run after it, and may still reach a handle that no
// finalizer cleared (one made by a finalizer at close gets none): the
// ledger's finalizer clears every record as it deletes the nodes, so such a
// use sees an empty null document. The ledger's block and its record blocks
// are Lua memory, freed only after every finalizer has run.
#include "treedoc_internal.h"

struct JsonLedger {
  JsonHandle* free_list;  // records not in use
  JsonHandle cleared;     // what the block of a finalized handle points to
  lua_Integer blocks;     // record blocks, at 1..blocks of the user value
  size_t in_use;          // records handed out and not given back
  size_t live_after_collect;  // in_use after the last collection asked for
  uint64_t changes;       // assignments and releases so far (json_changes)
  bool closed;            // the finalizer has run: no more handles
};

namespace {

const char kLedgerType[] = "treedoc.ledger";

// Releases the node the record owns, wherever it is kept, and clears it.
void drop_node(JsonHandle& record) noexcept {
  if (record.owns_node && record.node != nullptr) {
    if (record.node == reinterpret_cast<JNode*>(record.held)) {
      record.node->~JNode();
    } else {
      jn_delete(record.node);
    }
  }
  record.node = nullptr;
  record.owns_node = false;
}

// Record blocks grow from 64 records to 4096 (192 KiB).
size_t block_records(lua_Integer blocks) { return blocks < 6 ? size_t{64} << blocks : 4096; }

int ledger_gc(lua_State* L) {
  auto* ledger = static_cast<JsonLedger*>(luaL_checkudata(L, 1, kLedgerType));
  if (ledger->closed) return 0;
  ledger->closed = true;
  ++ledger->changes;
  ledger->free_list = nullptr;
  lua_getuservalue(L, 1);
  for (lua_Integer b = 1; b <= ledger->blocks; ++b) {
    lua_rawgeti(L, -1, b);
    auto* records = static_cast<JsonHandle*>(lua_touserdata(L, -1));
    const size_t count = lua_rawlen(L, -1) / sizeof(JsonHandle);
    for (size_t i = 0; records != nullptr && i < count; ++i) drop_node(records[i]);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return 0;
}

// Adds a block of free records. It is kept by the user value before its
// records are handed out, so a failure on the way leaves none behind.
void grow(lua_State* L, JsonLedger* ledger) {
  const size_t count = block_records(ledger->blocks);
  auto* records = static_cast<JsonHandle*>(lua_newuserdata(L, count * sizeof(JsonHandle)));
  lua_getuservalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, -2);
  lua_rawseti(L, -2, ledger->blocks + 1);
  lua_pop(L, 2);
  ++ledger->blocks;
  // Read after the allocations: a finalizer run by them may have changed it.
  JsonHandle* next = ledger->free_list;
  for (size_t i = count; i-- > 0;) {
    records[i].node = nullptr;
    records[i].owns_node = false;
    records[i].next_free = next;
    next = &records[i];
  }
  ledger->free_list = next;
}

// Whether to run a full collection before adding records. Lua runs a
// finalizer in the cycle that finds its object dead and frees the object in
// the next one, and it paces each cycle by the heap the last one left, which
// counts the handles still waiting for their finalizers: in a loop of
// container reads each cycle would start later than the one before and the
// waiting handles would keep piling up. A collection is asked for when the
// records in use have doubled since the last one asked for and the handles
// make at least half of the Lua heap, so that its cost, about that of the
// heap, is spread over as many handles; a script that stopped the collector
// keeps it stopped.
bool collect_first(lua_State* L, const JsonLedger* ledger) {
  constexpr size_t kHandleBytes = sizeof(JsonHandle) + 48;  // record and userdata, about
  if (ledger->in_use < 2 * ledger->live_after_collect + 256) return false;
  if (!lua_gc(L, LUA_GCISRUNNING, 0)) return false;
  const size_t heap = static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024;
  return 2 * ledger->in_use * kHandleBytes >= heap;
}

JsonLedger* raw_ledger(lua_State* L) { return static_cast<JsonLedger*>(lua_touserdata(L, lua_upvalueindex(1))); }

}  // namespace

void json_push_ledger(lua_State* L) {
  static const char registry_key = 0;
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &registry_key) == LUA_TUSERDATA &&
      luaL_testudata(L, -1, kLedgerType) != nullptr) {
    return;
  }
  lua_pop(L, 1);
  auto* ledger = static_cast<JsonLedger*>(lua_newuserdata(L, sizeof(JsonLedger)));
  *ledger = JsonLedger{nullptr, JsonHandle{nullptr, false, nullptr, {}}, 0, 0, 0, 0, false};
  if (luaL_newmetatable(L, kLedgerType)) {
    lua_pushcfunction(L, ledger_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  lua_createtable(L, 4, 0);
  lua_setuservalue(L, -2);
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &registry_key);
}

JsonLedger* json_ledger(lua_State* L) {
  JsonLedger* ledger = raw_ledger(L);
  return ledger != nullptr && !ledger->closed ? ledger : nullptr;
}

JsonHandle* json_new_handle(lua_State* L) {
  JsonLedger* ledger = json_ledger(L);
  // Only a finalizer that runs after the ledger's, while the state closes,
  // can ask for a handle without one.
  if (ledger == nullptr) luaL_error(L, "the interpreter state is closing");
  auto* block = static_cast<JsonHandle**>(lua_newuserdata(L, sizeof(JsonHandle*)));
  *block = &ledger->cleared;
  // Every function that makes handles holds the metatable as its upvalue 2.
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_setmetatable(L, -2);
  // Allocations run finalizers, which take and give back records: the
  // record is taken after the last one.
  if (ledger->free_list == nullptr && collect_first(L, ledger)) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    ledger->live_after_collect = ledger->in_use;
  }
  while (ledger->free_list == nullptr) grow(L, ledger);
  JsonHandle* handle = ledger->free_list;
  ledger->free_list = handle->next_free;
  ++ledger->in_use;
  handle->node = nullptr;
  handle->owns_node = false;
  handle->next_free = nullptr;
  *block = handle;
  return handle;
}

bool json_adopt(JsonFault& fault, JsonLedger* ledger, JsonHandle* handle, JNode* node) {
  if (ledger == nullptr) {
    jn_delete(node);
    json_refuse(fault, "the interpreter state is closing");
    return false;
  }
  handle->node = node;
  handle->owns_node = true;
  return true;
}

bool json_hold(JsonLedger* ledger, JsonHandle* handle, const JNode& value) noexcept {
  if (ledger == nullptr) return false;
  handle->node = new (handle->held) JNode(value);
  handle->owns_node = true;
  return true;
}

void json_release(lua_State* L, int index) noexcept {
  auto* block = static_cast<JsonHandle**>(lua_touserdata(L, index));
  JsonLedger* ledger = raw_ledger(L);
  JsonHandle* handle = *block;
  if (ledger == nullptr || handle == &ledger->cleared) return;
  ++ledger->changes;
  *block = &ledger->cleared;
  drop_node(*handle);
  // Once the ledger is closed its records are no longer handed out.
  if (!ledger->closed) {
    handle->next_free = ledger->free_list;
    ledger->free_list = handle;
    --ledger->in_use;
  }
}

uint64_t json_changes(lua_State* L) noexcept {
  const JsonLedger* ledger = raw_ledger(L);
  return ledger != nullptr ? ledger->changes : 0;
}

void json_count_change(lua_State* L) noexcept {
  if (JsonLedger* ledger = raw_ledger(L)) ++ledger->changes;
}
