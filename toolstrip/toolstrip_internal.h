// Shared pieces of the toolstrip module: the view's type name and what each
// source file provides to the other.
#pragma once

#include <lua.hpp>

#include "kes_app.h"
#include "kes_lua_glue.h"

inline constexpr const char* kClickDataType = "CustomButtonClickData";

// Sets the global "CustomButtonClickData" and the view metatable; leaves the
// stack as it found it.
void click_data_register(lua_State* L);

// Raises the error for a host allocation that failed; does not return.
int button_raise_no_memory(lua_State* L);
