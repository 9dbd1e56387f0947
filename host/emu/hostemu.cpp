// hostemu: the emulated host's scripting side -- a script sees the button
// bar, gets icon handles, simulates clicks and checks what the services got.
#include <lua.hpp>

#include <cstdint>
#include <cstring>

#include "kes_app.h"
#include "kes_app_testing.h"
#include "kes_core.h"
#include "kes_core_ext.h"
#include "kes_core_testing.h"
#include "kes_lua_glue.h"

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

// A copy of the bar. The pushes run under lua_pcall, so that whatever
// happens there the caller releases it afterwards.
struct BarView {
  ButtonDescriptor* buttons;
  size_t count;
};

// Pushes what `convert` makes (a host string, or null for nil) and releases
// it, also when the push raises.
template <class Convert>
void hostemu_push_converted(lua_State* L, Convert convert) {
  char* text = nullptr;
  KesFault fault;
  if (!kes_try(fault, [&] { text = convert(); })) kes_raise(L, fault);
  kes_push_host_string(L, text);
}

int hostemu_push_bar(lua_State* L) {
  auto* view = static_cast<BarView*>(lua_touserdata(L, 1));
  lua_createtable(L, static_cast<int>(view->count), 0);
  for (size_t i = 0; i < view->count; ++i) {
    const ButtonDescriptor* d = &view->buttons[i];
    lua_createtable(L, 0, 6);
    hostemu_push_converted(L, [d] { return host_name_to_script(d->module_name); });
    lua_setfield(L, -2, "Module");
    lua_pushinteger(L, d->button_id);
    lua_setfield(L, -2, "ButtonID");
    hostemu_push_converted(L, [d] { return host_tooltip_to_script(d->tooltip); });
    lua_setfield(L, -2, "Tooltip");
    lua_pushinteger(L, d->flags);
    lua_setfield(L, -2, "Flags");
    if (d->icon) {
      lua_pushlightuserdata(L, d->icon);
      lua_setfield(L, -2, "Icon");
      hostemu_registry_table(L, kIcons);
      lua_pushlightuserdata(L, d->icon);
      lua_rawget(L, -2);
      lua_setfield(L, -3, "IconName");
      lua_pop(L, 1);
    }
    lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
  }
  return 1;
}

// The bar as it stood at one moment: other threads, or a finalizer run by
// the collector, may change it while the table is built.
int hostemu_bar(lua_State* L) {
  BarView view{nullptr, 0};
  if (host_bar_copy(&view.buttons, &view.count) != HOST_BUTTON_OK) return luaL_error(L, "not enough memory");
  lua_pushcfunction(L, hostemu_push_bar);
  lua_pushlightuserdata(L, &view);
  int status = lua_pcall(L, 1, 1, 0);
  host_release_bar(view.buttons, view.count);
  if (status != LUA_OK) return lua_error(L);
  return 1;
}

int hostemu_icon(lua_State* L) {
  luaL_checkstring(L, 1);
  lua_settop(L, 1);
  hostemu_registry_table(L, kIcons);
  lua_pushvalue(L, 1);
  if (lua_rawget(L, 2) != LUA_TUSERDATA) {
    // The handle is the address of a small block the state keeps until it closes.
    lua_pop(L, 1);  // the nil: no handle for this name yet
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
  if (host_bar_find(name, button_id, nullptr) != HOST_BUTTON_OK)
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

// The address a light or full userdata stands for, as an integer: what a
// descriptor's pointer field holds for it. Tests compare these instead of
// the text of %p, which each C runtime writes its own way.
int hostemu_address(lua_State* L) {
  if (!lua_isuserdata(L, 1)) {
    return luaL_argerror(L, 1, lua_pushfstring(L, "userdata expected, got %s", luaL_typename(L, 1)));
  }
  lua_pushinteger(L, static_cast<lua_Integer>(reinterpret_cast<uintptr_t>(lua_touserdata(L, 1))));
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

// Bytes the calling thread has taken from the host so far (releases do not
// lower it): the difference over a loop is the work its allocations did.
int hostemu_allocated_bytes(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(host_thread_allocated_bytes()));
  return 1;
}

int hostemu_fail_allocation(lua_State* L) {
  lua_Integer n = luaL_checkinteger(L, 1);
  luaL_argcheck(L, n >= 0, 1, "count must not be negative");
  host_fail_allocation(static_cast<size_t>(n));
  return 0;
}

int hostemu_calls(lua_State* L) {
  uint64_t calls = host_service_calls(luaL_checkoption(L, 1, nullptr, kServiceNames));
  lua_pushinteger(L, static_cast<lua_Integer>(calls));
  return 1;
}

// Runs under lua_pcall, so that the caller releases the copy's strings
// whatever happens here.
int hostemu_push_call(lua_State* L) {
  const auto* call = static_cast<const HostServiceCall*>(lua_touserdata(L, 1));
  lua_pushlstring(L, reinterpret_cast<const char*>(call->bytes), sizeof call->bytes);
  lua_pushstring(L, call->module_name);
  if (const char16_t* tooltip = call->tooltip) {
    size_t n = 0;
    while (tooltip[n]) ++n;
    lua_pushlstring(L, reinterpret_cast<const char*>(tooltip), n * sizeof(char16_t));
  } else {
    lua_pushnil(L);
  }
  return 3;
}

// The bytes of the latest descriptor a service got, then the module name
// and the tooltip it pointed at (the tooltip as raw UTF-16 units, native
// byte order); nil where there was none.
int hostemu_last_descriptor(lua_State* L) {
  int service = luaL_checkoption(L, 1, nullptr, kServiceNames);
  HostServiceCall call;
  if (host_last_call(service, &call) != HOST_BUTTON_OK) return luaL_error(L, "not enough memory");
  if (call.calls == 0 || call.descriptor_null) {
    host_release_call(&call);
    lua_pushnil(L);
    return 1;
  }
  lua_pushcfunction(L, hostemu_push_call);
  lua_pushlightuserdata(L, &call);
  int status = lua_pcall(L, 1, 3, 0);
  host_release_call(&call);
  if (status != LUA_OK) return lua_error(L);
  return 3;
}

int hostemu_sentinel_gc(lua_State*) {
  host_bar_clear();
  return 0;  // a finalizer's results are dropped
}

const luaL_Reg kFunctions[] = {
    {"bar", hostemu_bar},
    {"icon", hostemu_icon},
    {"click", hostemu_click},
    {"record", hostemu_record},
    {"block", hostemu_block},
    {"address", hostemu_address},
    {"reset", hostemu_reset},
    {"live_blocks", hostemu_live_blocks},
    {"live_bytes", hostemu_live_bytes},
    {"allocated_bytes", hostemu_allocated_bytes},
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

KES_LUA_EXPORT int luaopen_hostemu(lua_State* L) {
  luaL_checkversion_(L, LUA_VERSION_NUM, LUAL_NUMSIZES);
  if (lua_getfield(L, LUA_REGISTRYINDEX, kSentinel) == LUA_TNIL) {
    lua_newuserdata(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, hostemu_sentinel_gc);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, kSentinel);
  }
  lua_pop(L, 1);  // the sentinel, or the nil before it was made
  luaL_newlib(L, kFunctions);
  lua_createtable(L, 0, sizeof kResults / sizeof kResults[0]);
  for (const ResultName& r : kResults) {
    lua_pushinteger(L, r.code);
    lua_setfield(L, -2, r.name);
  }
  lua_setfield(L, -2, "results");
  return 1;
}
