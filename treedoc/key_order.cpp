// The order of the keys of an array that is not a proper sequence:
// ascending by value, a numeric string by the number it converts to.
#include "treedoc_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// A key of an array that is not a proper sequence, for the sort: its number
// (a string key's by conversion) and, for a string, its bytes, which the key
// table keeps alive.
struct SortKey {
  bool is_integer;
  lua_Integer integer;
  lua_Number number;
  const char* text;  // null for a number key
  size_t length;
  lua_Integer slot;  // the key's index in the key table
};

// An integer against a float that is not NaN, exactly: -1, 0 or 1.
int compare_integer_real(lua_Integer i, lua_Number f) {
  constexpr lua_Number kTwo63 = 9223372036854775808.0;
  if (f >= kTwo63) return -1;
  if (f < -kTwo63) return 1;
  const lua_Number floor = std::floor(f);
  const auto whole = static_cast<lua_Integer>(floor);
  if (i != whole) return i < whole ? -1 : 1;
  return floor < f ? -1 : 0;
}

int compare_numbers(const SortKey& a, const SortKey& b) {
  if (a.is_integer && b.is_integer) return (a.integer > b.integer) - (a.integer < b.integer);
  if (!a.is_integer && !b.is_integer) return (a.number > b.number) - (a.number < b.number);
  if (a.is_integer) return compare_integer_real(a.integer, b.number);
  return -compare_integer_real(b.integer, a.number);
}

// Ascending by number; of keys with the same number, a number key first,
// then strings by their bytes. Distinct keys never compare equal, so the
// order does not depend on the traversal.
bool key_less(const SortKey& a, const SortKey& b) noexcept {
  if (const int c = compare_numbers(a, b)) return c < 0;
  if ((a.text == nullptr) != (b.text == nullptr)) return a.text == nullptr;
  if (a.text == nullptr) return false;
  const int c = std::memcmp(a.text, b.text, std::min(a.length, b.length));
  return c != 0 ? c < 0 : a.length < b.length;
}

// Reads the number key (or numeric string key) at the top of the stack.
SortKey sort_key(lua_State* L, lua_Integer slot) {
  SortKey k{};
  k.slot = slot;
  if (lua_type(L, -1) == LUA_TSTRING) {
    k.text = lua_tolstring(L, -1, &k.length);
    // Converted into a new value, so the key stays a string.
    const size_t used = lua_stringtonumber(L, k.text);
    if (used != k.length + 1) {
      // Only a finalizer changing the table during the walk gets here. The
      // error unwinds the stack, the number a partial conversion pushed too.
      luaL_error(L, "table changed while it was converted");
    }
  } else {
    lua_pushvalue(L, -1);
  }
  k.is_integer = lua_isinteger(L, -1) != 0;
  if (k.is_integer) {
    k.integer = lua_tointeger(L, -1);
  } else {
    k.number = lua_tonumber(L, -1);
  }
  lua_pop(L, 1);
  return k;
}

}  // namespace

const lua_Integer* json_sort_keys(lua_State* L, int keys, lua_Integer n) {
  keys = lua_absindex(L, keys);
  if (static_cast<lua_Unsigned>(n) > SIZE_MAX / sizeof(SortKey)) luaL_error(L, "table too large to convert");
  auto* records = static_cast<SortKey*>(json_new_userdata(L, static_cast<size_t>(n) * sizeof(SortKey)));
  // Its finalizers may have replaced the keys' table in its slot.
  if (lua_type(L, keys) != LUA_TTABLE) json_raise_taken_away(L);
  for (lua_Integer i = 1; i <= n; ++i) {
    const int type = lua_rawgeti(L, keys, i);
    if (type != LUA_TNUMBER && type != LUA_TSTRING) luaL_error(L, "table changed while it was converted");
    records[i - 1] = sort_key(L, i);
    lua_pop(L, 1);
  }
  std::sort(records, records + n, key_less);
  auto* slots = static_cast<lua_Integer*>(json_new_userdata(L, static_cast<size_t>(n) * sizeof(lua_Integer)));
  // And the keys' records, which its allocation may have let go the same way.
  if (lua_touserdata(L, -2) != records) luaL_error(L, "a value the call was making was taken away");
  for (lua_Integer i = 0; i < n; ++i) slots[i] = records[i].slot;
  lua_remove(L, -2);
  return slots;
}
