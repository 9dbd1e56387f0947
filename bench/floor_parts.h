// Pieces of the bench_floor module shared by its sources.
#pragma once

#include <lua.hpp>

#include <chrono>
#include <cstddef>

#include "kes_nodes.h"

// A JSON string's text (quotes included), as to_text writes it, unescaped
// in place; returns the count of its bytes. Enough for a floor: the short
// escapes and \uXXXX below U+0800.
size_t floor_unescape(char* text);

// What a read through the contract takes of a member it found: a number's
// to_text parsed with std::from_chars (0 when that fails), or a string's
// to_text unescaped, its bytes (at most 64) copied to out, as a push would;
// each text released with host_free. Throw like the library.
double floor_number_of(const JNode& member);
size_t floor_string_of(const JNode& member, char* out);

// A handle's host record: a copy of a member, constructed in held.
struct FloorRecord {
  JNode* node;
  alignas(JNode) unsigned char held[sizeof(JNode)];
};
// A record holding a copy of member, and its release (host_alloc and
// host_free). Throw like the library.
FloorRecord* floor_hold(const JNode& member);
void floor_release(FloorRecord* record) noexcept;

// Seconds per call of n calls of fn (after one untimed call).
template <class Fn>
double floor_seconds_per(long long n, Fn&& fn) {
  fn();
  const auto t0 = std::chrono::steady_clock::now();
  for (long long i = 0; i < n; ++i) fn();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count() / static_cast<double>(n > 0 ? n : 1);
}

// read_ops(text, parent, name, child, n): seconds per walk of the contract
// operations of a sequence of member reads (floor_walk.cpp).
int floor_read_ops(lua_State* L);

// Adds reader(text), the least module a decode + read can run on, to the
// table on top of the stack (floor_reader.cpp).
void floor_add_reader(lua_State* L);
