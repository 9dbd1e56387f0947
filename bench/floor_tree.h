// Pieces of the bench_floor module shared by its sources.
#pragma once

#include <lua.hpp>

#include <cstddef>

// A JSON string's text (quotes included), as to_text writes it, unescaped
// in place; returns the count of its bytes. Enough for a floor: the short
// escapes and \uXXXX below U+0800.
size_t floor_unescape(char* text);

// Pushes tree(text), the maker of floor_tree.cpp's documents.
void push_tree_maker(lua_State* L);
