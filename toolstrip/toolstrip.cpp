// toolstrip: the module entry and the three button operations, which turn a
// script's button table into the host's ButtonDescriptor for kes_app.
#include "toolstrip_internal.h"

#include <cstring>
#include <new>

#include "kes_core.h"

namespace {

// The script's button fields, read and checked before any host memory is
// taken; the strings stay valid because their values stay on the stack.
struct ButtonFields {
  const char* module_name;
  uint32_t button_id;
  uint32_t flags;
  const char* tooltip;
  void* icon;
};

// Reads the button table on top of the stack, leaving the five field values
// above it. Each check runs while its value is on top, so a bad field is
// reported as argument -1.
ButtonFields button_read_fields(lua_State* L) {
  int source = lua_gettop(L);
  ButtonFields f;
  lua_getfield(L, source, "Module");
  f.module_name = luaL_checklstring(L, -1, nullptr);
  lua_getfield(L, source, "ButtonID");
  f.button_id = static_cast<uint32_t>(luaL_checkinteger(L, -1));
  lua_getfield(L, source, "Flags");
  f.flags = static_cast<uint32_t>(lua_tointegerx(L, -1, nullptr));
  lua_getfield(L, source, "Tooltip");
  f.tooltip = lua_tolstring(L, -1, nullptr);
  lua_getfield(L, source, "Icon");
  f.icon = lua_touserdata(L, -1);
  return f;
}

// Allocates a new descriptor (host_alloc) from the fields, with host copies
// of the strings; null, with the reason in fault and nothing left
// allocated, when the host could not make them. Calls no Lua.
ButtonDescriptor* button_alloc_descriptor(KesFault& fault, const ButtonFields& f) noexcept {
  ButtonDescriptor* d = nullptr;
  const bool ok = kes_try(fault, [&] {
    d = static_cast<ButtonDescriptor*>(host_alloc(sizeof(ButtonDescriptor)));
    d->fixed = 100;
    d->module_name = host_strdup(f.module_name);
    host_name_to_host(d->module_name, 0);
    d->button_id = f.button_id;
    d->flags = f.flags;
    d->tooltip = host_tooltip_to_host(f.tooltip);
    d->icon = f.icon;
  });
  if (ok) return d;
  if (d) {
    host_free(d->module_name);
    host_free(d->tooltip);
    host_free(d);
  }
  return nullptr;
}

// The descriptor for the button table on top of the stack: reads the table
// (raising for a bad field) and then allocates, raising when the host could
// not.
ButtonDescriptor* button_descriptor_from_table(lua_State* L) {
  ButtonFields fields = button_read_fields(L);
  KesFault fault;
  ButtonDescriptor* d = button_alloc_descriptor(fault, fields);
  if (!d) kes_raise(L, fault);
  return d;
}

int button_add(lua_State* L) {
  if (lua_type(L, 1) != LUA_TTABLE) {
    lua_pushlightuserdata(L, nullptr);
    return 1;
  }
  ButtonDescriptor* d = button_descriptor_from_table(L);
  // The host owns d from here on, whatever the result.
  int32_t r = host_add_button(d, 0);
  lua_pushinteger(L, r);
  return 1;
}

int button_modify(lua_State* L) {
  if (lua_type(L, 1) != LUA_TTABLE) {
    lua_pushlightuserdata(L, nullptr);
    return 1;
  }
  ButtonDescriptor* d = button_descriptor_from_table(L);
  int32_t r = host_modify_button(d);
  lua_pushinteger(L, r);
  host_free(d->module_name);
  host_free(d->tooltip);
  host_free(d);
  return 1;
}

// The module-name copy for a remove, or null with the reason in fault.
char* button_copy_name(KesFault& fault, const char* module_name) noexcept {
  char* copy = nullptr;
  kes_try(fault, [&] {
    copy = host_strdup(module_name);
    host_name_to_host(copy, 0);
  });
  if (fault.code != KesFault::none && copy != nullptr) {
    host_free(copy);
    copy = nullptr;
  }
  return copy;
}

int button_remove(lua_State* L) {
  const char* module_name = luaL_checklstring(L, 1, nullptr);
  lua_Integer button_id = luaL_checkinteger(L, 2);
  KesFault fault;
  char* copy = button_copy_name(fault, module_name);
  if (!copy) return kes_raise(L, fault);
  ButtonDescriptor d;
  std::memset(&d, 0, sizeof d);
  d.module_name = copy;
  d.button_id = static_cast<uint32_t>(button_id);
  int32_t r = host_remove_button(&d);
  lua_pushinteger(L, r);
  host_free(copy);
  return 1;
}

const luaL_Reg kModuleFunctions[] = {
    {"AddButton", button_add},
    {"ModifyButton", button_modify},
    {"RemoveButton", button_remove},
    {nullptr, nullptr},
};

}  // namespace

KES_LUA_EXPORT int luaopen_toolstrip(lua_State* L) {
  luaL_checkversion_(L, LUA_VERSION_NUM, LUAL_NUMSIZES);
  lua_createtable(L, 0, 3);
  luaL_setfuncs(L, kModuleFunctions, 0);
  click_data_register(L);
  return 1;
}
