// Shared pieces of the toolstrip module: the view's type name and what
// toolstrip.cpp, the entry point, takes from click_data.cpp.
#pragma once

#include <lua.hpp>

#include "kes_app.h"
#include "kes_lua_glue.h"

inline constexpr const char* kClickDataType = "CustomButtonClickData";

// Sets the global "CustomButtonClickData" and the view metatable; leaves the
// stack as it found it.
void click_data_register(lua_State* L);
