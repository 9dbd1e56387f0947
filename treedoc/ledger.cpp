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

#include <cstdint>
#include <vector>

// The owned nodes as an open-addressing set of pointers (linear probing, no
// allocation per node): a handle is made for every container read, so
// entering and leaving the ledger is on the way of every such read.
struct JsonLedger {
  std::vector<JNode*> slots = std::vector<JNode*>(64, nullptr);
  size_t used = 0;   // live entries
  size_t filled = 0; // live entries and tombstones

  static JNode* tombstone() { return reinterpret_cast<JNode*>(uintptr_t{1}); }
  size_t home(JNode* node) const {
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & (slots.size() - 1);
  }
  // Throws bad_alloc when the set must grow and cannot.
  void insert(JNode* node) {
    if ((filled + 1) * 4 > slots.size() * 3) rehash(used * 2 + 1 > slots.size() / 2 ? slots.size() * 2 : slots.size());
    size_t i = home(node);
    while (slots[i] != nullptr && slots[i] != tombstone()) i = (i + 1) & (slots.size() - 1);
    if (slots[i] == nullptr) ++filled;
    slots[i] = node;
    ++used;
  }
  bool erase(JNode* node) noexcept {
    for (size_t i = home(node); slots[i] != nullptr; i = (i + 1) & (slots.size() - 1)) {
      if (slots[i] == node) {
        slots[i] = tombstone();
        --used;
        return true;
      }
    }
    return false;
  }
  void rehash(size_t size) {
    std::vector<JNode*> old(size, nullptr);
    old.swap(slots);
    filled = used;
    for (JNode* node : old) {
      if (node == nullptr || node == tombstone()) continue;
      size_t i = home(node);
      while (slots[i] != nullptr) i = (i + 1) & (slots.size() - 1);
      slots[i] = node;
    }
  }
};

namespace {

const char kLedgerType[] = "treedoc.ledger";

struct JsonLedgerBlock {
  JsonLedger* ledger;  // null once released
};

int ledger_gc(lua_State* L) {
  auto* block = static_cast<JsonLedgerBlock*>(luaL_checkudata(L, 1, kLedgerType));
  if (block->ledger != nullptr) {
    for (JNode* node : block->ledger->slots) {
      if (node != nullptr && node != JsonLedger::tombstone()) jn_delete(node);
    }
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
    ledger->insert(node);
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
      ledger->erase(handle->node);
      jn_delete(handle->node);
    }
    // Without a ledger the state is closing and the ledger has released
    // every node already.
  }
  handle->node = nullptr;
  handle->owns_node = false;
}
