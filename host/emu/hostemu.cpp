// hostemu: the emulated host's scripting side -- a script sees the button
// bar, gets icon handles, simulates clicks and checks what the services got.
#include <lua.hpp>

#include <cstring>

#include "kes_app.h"
#include "kes_core.h"

#if defined(_WIN32)
#  define HOSTEMU_EXPORT extern "C" __declspec(dllexport)
#else
#  define HOSTEMU_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// Registry keys: icon handles by name and by handle, the click records
// handed out, and the sentinel whose __gc tears the bar down at state close.
constexpr const char* kIcons = "hostemu.icons";
constexpr const char* kClicks = "hostemu.clicks";
constexpr const char* kSentinel = "hostemu.sentinel";

const char* const kServiceNames[] = {"add", "modify", "remove", nullptr};

// Pushes the registry table under `key`, creating it on first use.
void hostemu_registry_table(lua_State* L, const char* key) {
  if (lua_getfield(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_newtable(L);
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, key);
}

// One bar button in script form, converted while no Lua call runs.
struct ButtonSnapshot {
  char* module_name;
  char* tooltip;
  uint32_t button_id;
  uint32_t flags;
  void* icon;
};

bool hostemu_snapshot(const ButtonDescriptor* d, ButtonSnapshot* s) noexcept {
  s->module_name = nullptr;
  s->tooltip = nullptr;
  try {
    s->module_name = host_name_to_script(d->module_name);
    s->tooltip = host_tooltip_to_script(d->tooltip);
  } catch (...) {
    host_free(s->module_name);
    return false;
  }
  s->button_id = d->button_id;
  s->flags = d->flags;
  s->icon = d->icon;
  return true;
}

// Runs under lua_pcall so that the snapshot's strings are released by the
// caller whatever happens here.
int hostemu_push_button(lua_State* L) {
  const auto* s = static_cast<const ButtonSnapshot*>(lua_touserdata(L, 1));
  lua_createtable(L, 0, 6);
  lua_pushstring(L, s->module_name);
  lua_setfield(L, -2, "Module");
  lua_pushinteger(L, s->button_id);
  lua_setfield(L, -2, "ButtonID");
  lua_pushstring(L, s->tooltip);
  lua_setfield(L, -2, "Tooltip");
  lua_pushinteger(L, s->flags);
  lua_setfield(L, -2, "Flags");
  if (s->icon) {
    lua_pushlightuserdata(L, s->icon);
    lua_setfield(L, -2, "Icon");
    hostemu_registry_table(L, kIcons);
    lua_pushlightuserdata(L, s->icon);
    lua_rawget(L, -2);
    lua_setfield(L, -3, "IconName");
    lua_pop(L, 1);
  }
  return 1;
}

int hostemu_bar(lua_State* L) {
  lua_newtable(L);
  // Count and button are fetched afresh each round: a finalizer run by the
  // collector may have changed the bar meanwhile.
  for (size_t i = 0; i < host_bar_count(); ++i) {
    const ButtonDescriptor* d = host_bar_button(i);
    ButtonSnapshot s;
    if (!d) break;
    if (!hostemu_snapshot(d, &s)) return luaL_error(L, "not enough memory");
    lua_pushcfunction(L, hostemu_push_button);
    lua_pushlightuserdata(L, &s);
    int status = lua_pcall(L, 1, 1, 0);
    host_free(s.module_name);
    host_free(s.tooltip);
    if (status != LUA_OK) return lua_error(L);
    lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
  }
  return 1;
}

int hostemu_icon(lua_State* L) {
  luaL_checkstring(L, 1);
  lua_settop(L, 1);
  hostemu_registry_table(L, kIcons);
  lua_pushvalue(L, 1);
  if (lua_rawget(L, 2) != LUA_TUSERDATA) {
    // The handle is the address of a small block the state keeps until it closes.
    lua_pop(L, 1);
    void* handle = lua_newuserdata(L, 1);
    lua_pushvalue(L, 1);
    lua_pushvalue(L, -2);
    lua_rawset(L, 2);
    lua_pushlightuserdata(L, handle);
    lua_pushvalue(L, 1);
    lua_rawset(L, 2);
  }
  lua_pushlightuserdata(L, lua_touserdata(L, -1));
  return 1;
}

// A new full userdata holding a ClickRecord, followed by the module name it
// points at (`name` may be null for a record without one).
ClickRecord* hostemu_new_record(lua_State* L, const char* name, uint32_t button_id,
                                uint32_t contact, uint32_t flags) {
  size_t length = name ? std::strlen(name) + 1 : 0;
  auto* block = static_cast<unsigned char*>(lua_newuserdata(L, sizeof(ClickRecord) + length));
  std::memset(block, 0, sizeof(ClickRecord));
  auto* record = reinterpret_cast<ClickRecord*>(block);
  if (name) {
    std::memcpy(block + sizeof(ClickRecord), name, length);
    record->module_name = reinterpret_cast<const char*>(block + sizeof(ClickRecord));
  }
  record->button_id = button_id;
  record->contact = contact;
  record->flags = flags;
  return record;
}

int hostemu_click(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  auto button_id = static_cast<uint32_t>(luaL_checkinteger(L, 2));
  auto contact = static_cast<uint32_t>(luaL_optinteger(L, 3, 0));
  auto flags = static_cast<uint32_t>(luaL_optinteger(L, 4, 0));
  if (!host_bar_find(name, button_id))
    return luaL_error(L, "no button %I of module '%s' on the bar", static_cast<lua_Integer>(button_id),
                      name);
  // The name compares equal to the bar's, so its bytes are the host form.
  ClickRecord* record = hostemu_new_record(L, name, button_id, contact, flags);
  hostemu_registry_table(L, kClicks);
  lua_pushvalue(L, -2);
  lua_rawseti(L, -2, static_cast<lua_Integer>(lua_rawlen(L, -2)) + 1);
  lua_pushlightuserdata(L, record);
  return 1;
}

// A free-standing click record as a full userdata, for views of full userdata.
int hostemu_record(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_getfield(L, 1, "Module");
  const char* name = luaL_optstring(L, -1, nullptr);
  lua_getfield(L, 1, "ButtonID");
  auto button_id = static_cast<uint32_t>(luaL_optinteger(L, -1, 0));
  lua_getfield(L, 1, "hContact");
  auto contact = static_cast<uint32_t>(luaL_optinteger(L, -1, 0));
  lua_getfield(L, 1, "Flags");
  auto flags = static_cast<uint32_t>(luaL_optinteger(L, -1, 0));
  hostemu_new_record(L, name, button_id, contact, flags);
  return 1;
}

int hostemu_block(lua_State* L) {
  lua_Integer size = luaL_checkinteger(L, 1);
  luaL_argcheck(L, size >= 0, 1, "size must not be negative");
  void* block = lua_newuserdata(L, static_cast<size_t>(size));
  std::memset(block, 0, static_cast<size_t>(size));
  return 1;
}

int hostemu_reset(lua_State*) {
  host_bar_clear();
  return 0;
}

int hostemu_live_blocks(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(host_live_blocks()));
  return 1;
}

int hostemu_live_bytes(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(host_live_bytes()));
  return 1;
}

int hostemu_fail_allocation(lua_State* L) {
  lua_Integer n = luaL_checkinteger(L, 1);
  luaL_argcheck(L, n >= 0, 1, "count must not be negative");
  host_fail_allocation(static_cast<size_t>(n));
  return 0;
}

int hostemu_calls(lua_State* L) {
  const HostServiceCall* call = host_last_call(luaL_checkoption(L, 1, nullptr, kServiceNames));
  lua_pushinteger(L, static_cast<lua_Integer>(call->calls));
  return 1;
}

// The bytes of the latest descriptor a service got, then the module name
// and the tooltip it pointed at (the tooltip as raw UTF-16 units, native
// byte order); nil where there was none.
int hostemu_last_descriptor(lua_State* L) {
  const HostServiceCall* call = host_last_call(luaL_checkoption(L, 1, nullptr, kServiceNames));
  if (call->calls == 0 || call->descriptor_null) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushlstring(L, reinterpret_cast<const char*>(call->bytes), sizeof call->bytes);
  if (call->module_name)
    lua_pushstring(L, call->module_name);
  else
    lua_pushnil(L);
  if (const char16_t* tooltip = call->tooltip) {
    size_t n = 0;
    while (tooltip[n]) ++n;
    lua_pushlstring(L, reinterpret_cast<const char*>(tooltip), n * sizeof(char16_t));
  } else {
    lua_pushnil(L);
  }
  return 3;
}

int hostemu_sentinel_gc(lua_State*) {
  host_bar_clear();
  return 0;
}

const luaL_Reg kFunctions[] = {
    {"bar", hostemu_bar},
    {"icon", hostemu_icon},
    {"click", hostemu_click},
    {"record", hostemu_record},
    {"block", hostemu_block},
    {"reset", hostemu_reset},
    {"live_blocks", hostemu_live_blocks},
    {"live_bytes", hostemu_live_bytes},
    {"fail_allocation", hostemu_fail_allocation},
    {"calls", hostemu_calls},
    {"last_descriptor", hostemu_last_descriptor},
    {nullptr, nullptr},
};

struct ResultName {
  const char* name;
  int32_t code;
};

const ResultName kResults[] = {
    {"OK", HOST_BUTTON_OK},
    {"DUPLICATE", HOST_BUTTON_DUPLICATE},
    {"NOT_FOUND", HOST_BUTTON_NOT_FOUND},
    {"BAD_DESCRIPTOR", HOST_BUTTON_BAD_DESCRIPTOR},
    {"BAD_ARGUMENT", HOST_BUTTON_BAD_ARGUMENT},
    {"NO_MEMORY", HOST_BUTTON_NO_MEMORY},
};

}  // namespace

HOSTEMU_EXPORT int luaopen_hostemu(lua_State* L) {
  luaL_checkversion_(L, LUA_VERSION_NUM, LUAL_NUMSIZES);
  if (lua_getfield(L, LUA_REGISTRYINDEX, kSentinel) == LUA_TNIL) {
    lua_newuserdata(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, hostemu_sentinel_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, kSentinel);
  }
  lua_pop(L, 1);
  luaL_newlib(L, kFunctions);
  lua_createtable(L, 0, sizeof kResults / sizeof kResults[0]);
  for (const ResultName& r : kResults) {
    lua_pushinteger(L, r.code);
    lua_setfield(L, -2, r.name);
  }
  lua_setfield(L, -2, "results");
  return 1;
}
