// The ledger: every node a handle owns, per interpreter state.
//
// Lua 5.3 drops a finalizer that it cannot call for lack of memory (the call
// needs stack or call-info space); the handle's block is then freed without
// its "__gc", and its node would stay allocated for the life of the process.
// The ledger remembers each owned node, so that the nodes of such handles are
// released when the state closes. It is one userdata per state, held by the
// registry and by every function of the module as its upvalue; it is made
// before any handle, so at close every handle is finalized before it.
#include "treedoc_internal.h"

#include <unordered_set>

struct JsonLedger {
  std::unordered_set<JNode*> nodes;
};

namespace {

const char kLedgerType[] = "treedoc.ledger";

struct JsonLedgerBlock {
  JsonLedger* ledger;  // null once released
};

int ledger_gc(lua_State* L) {
  auto* block = static_cast<JsonLedgerBlock*>(luaL_checkudata(L, 1, kLedgerType));
  if (block->ledger != nullptr) {
    for (JNode* node : block->ledger->nodes) jn_delete(node);
    delete block->ledger;
    block->ledger = nullptr;
  }
  return 0;
}

}  // namespace

void json_push_ledger(lua_State* L) {
  static const char registry_key = 0;
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &registry_key) == LUA_TUSERDATA &&
      luaL_testudata(L, -1, kLedgerType) != nullptr) {
    return;
  }
  lua_pop(L, 1);
  auto* block = static_cast<JsonLedgerBlock*>(lua_newuserdata(L, sizeof(JsonLedgerBlock)));
  block->ledger = nullptr;
  if (luaL_newmetatable(L, kLedgerType)) {
    lua_pushcfunction(L, ledger_gc);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  JsonFault fault;
  if (!json_try(fault, [&] { block->ledger = new JsonLedger; })) json_raise(L, fault);
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &registry_key);
}

JsonLedger* json_ledger(lua_State* L) {
  auto* block = static_cast<JsonLedgerBlock*>(lua_touserdata(L, lua_upvalueindex(1)));
  return block ? block->ledger : nullptr;
}

void json_adopt(JsonLedger* ledger, JsonHandle* handle, JNode* node) {
  try {
    // Only a finalizer that runs after the ledger's, while the state closes,
    // can ask for a handle without one.
    if (ledger == nullptr) throw JNodeError("the interpreter state is closing");
    ledger->nodes.insert(node);
  } catch (...) {
    jn_delete(node);
    throw;
  }
  handle->node = node;
  handle->owns_node = true;
}

void json_release(JsonLedger* ledger, JsonHandle* handle) noexcept {
  if (handle->owns_node && handle->node != nullptr) {
    if (ledger != nullptr) {
      ledger->nodes.erase(handle->node);
      jn_delete(handle->node);
    }
    // Without a ledger the state is closing and the ledger has released
    // every node already.
  }
  handle->node = nullptr;
  handle->owns_node = false;
}
