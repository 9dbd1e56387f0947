// toolstrip: the read-only "CustomButtonClickData" view of a host click record.
#include "toolstrip_internal.h"

#include <cstring>

#include "kes_core.h"

namespace {

// The view's block: its mark and the record it reads, never null. A view
// of a full userdata also holds that userdata as its user value, keeping it
// alive.
struct ClickDataView {
  const void* mark;  // &kViewMark: tells a view from any other userdata
  const unsigned char* record;
};

// Only this module writes this address into a userdata, and a script
// cannot write a userdata's bytes: a userdata given the view's metatable
// (through the debug library) is no view.
const char kViewMark = 0;

// The view at argument 1; raises the standard argument error for anything
// else, as luaL_checkudata does.
const ClickDataView* check_view(lua_State* L) {
  if (lua_type(L, 1) == LUA_TUSERDATA && lua_rawlen(L, 1) == sizeof(ClickDataView)) {
    const auto* view = static_cast<const ClickDataView*>(lua_touserdata(L, 1));
    if (view->mark == &kViewMark) return view;
  }
  // luaL_checkudata words the error as the standard library does, but it
  // takes any userdata given the view's metatable.
  const int type = lua_type(L, 1);
  if (type == LUA_TLIGHTUSERDATA || (type == LUA_TUSERDATA && luaL_testudata(L, 1, kClickDataType) != nullptr)) {
    const char* got = type == LUA_TLIGHTUSERDATA ? "light userdata" : "userdata";
    luaL_argerror(L, 1, lua_pushfstring(L, "%s expected, got %s", kClickDataType, got));
  }
  luaL_checkudata(L, 1, kClickDataType);  // raises: any other value has another metatable
  return nullptr;
}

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
  view->mark = &kViewMark;
  view->record = static_cast<const unsigned char*>(p);
  luaL_setmetatable(L, kClickDataType);
  if (lua_type(L, 1) == LUA_TUSERDATA) {
    lua_pushvalue(L, 1);
    lua_setuservalue(L, -2);
  }
  return 1;
}

int click_data_index(lua_State* L) {
  const ClickDataView* view = check_view(L);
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
