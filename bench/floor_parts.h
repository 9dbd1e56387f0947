// Pieces of the bench_floor module shared by its sources.
#pragma once

#include <lua.hpp>

#include <cstddef>

// A JSON string's text (quotes included), as to_text writes it, unescaped
// in place; returns the count of its bytes. Enough for a floor: the short
// escapes and \uXXXX below U+0800.
size_t floor_unescape(char* text);

// read_ops(text, parent, name, child, n): seconds per walk of the contract
// operations of a sequence of member reads (floor_walk.cpp).
int floor_read_ops(lua_State* L);
