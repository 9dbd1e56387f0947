// toolstrip: the read-only "CustomButtonClickData" view of a host click record.
#include "toolstrip_internal.h"

#include <cstring>

#include "kes_core.h"

namespace {

// The view's block: the record it reads, never null. A view of a full
// userdata also holds that userdata as its user value, keeping it alive.
struct ClickDataView {
  const unsigned char* record;
};

// Field reads go through memcpy: a light userdata may point anywhere the
// host chose, aligned or not.
uint32_t click_data_u32(const unsigned char* record, size_t offset) {
  uint32_t value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

// The module name in script form (possibly null) in *out; false, with the
// reason in fault, when the host could not convert it.
bool click_data_module_name(KesFault& fault, const unsigned char* record, char** out) noexcept {
  const char* host_name;
  std::memcpy(&host_name, record + offsetof(ClickRecord, module_name), sizeof host_name);
  return kes_try(fault, [&] { *out = host_name_to_script(host_name); });
}

int click_data_wrap(lua_State* L) {
  void* p = lua_touserdata(L, 1);
  // A full userdata too small for a record would be read past its end.
  if (!p || (lua_type(L, 1) == LUA_TUSERDATA && lua_rawlen(L, 1) < sizeof(ClickRecord))) {
    lua_pushnil(L);
    return 1;
  }
  auto* view = static_cast<ClickDataView*>(lua_newuserdata(L, sizeof(ClickDataView)));
  view->record = static_cast<const unsigned char*>(p);
  luaL_setmetatable(L, kClickDataType);
  if (lua_type(L, 1) == LUA_TUSERDATA) {
    lua_pushvalue(L, 1);
    lua_setuservalue(L, -2);
  }
  return 1;
}

int click_data_index(lua_State* L) {
  const auto* view = static_cast<const ClickDataView*>(luaL_checkudata(L, 1, kClickDataType));
  const char* name = lua_tolstring(L, 2, nullptr);
  const unsigned char* record = view->record;
  if (host_strcmp(name, "Module") == 0) {
    char* text = nullptr;
    KesFault fault;
    if (!click_data_module_name(fault, record, &text)) return kes_raise(L, fault);
    kes_push_host_string(L, text);  // nil for null
  } else if (host_strcmp(name, "ButtonID") == 0) {
    lua_pushinteger(L, click_data_u32(record, offsetof(ClickRecord, button_id)));
  } else if (host_strcmp(name, "hContact") == 0) {
    lua_pushinteger(L, click_data_u32(record, offsetof(ClickRecord, contact)));
  } else if (host_strcmp(name, "Flags") == 0) {
    lua_pushinteger(L, click_data_u32(record, offsetof(ClickRecord, flags)));
  } else {
    lua_pushnil(L);
  }
  return 1;
}

}  // namespace

void click_data_register(lua_State* L) {
  lua_pushcclosure(L, click_data_wrap, 0);
  lua_setglobal(L, "CustomButtonClickData");
  luaL_newmetatable(L, kClickDataType);
  lua_pushcclosure(L, click_data_index, 0);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
}
