// Fuzz target for the treedoc module inside a real Lua state: the input's
// bytes up to its first zero byte are decoded, the rest drives a sequence of
// operations (decode, read and write members, encode generated tables,
// tostring, #, __gc by hand, collection), each checked by a small Lua helper.
#include <lua.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kes_core.h"
#include "kes_core_testing.h"

// Runs each fuzz input in a Lua state of its own. The entry point splits the input into a first
// text and operation bytes, then calls drive under lua_pcall with a Context that lives in the
// entry point's frame. drive loads the precompiled helper, decodes the first text into slot 1 and
// lets the remaining bytes pick operations, whose arguments the push_ functions leave on the Lua
// stack for call_helper. Results go back into a small table of slots, so later operations work on
// what earlier ones made. Lua errors are dropped, failed checks abort, and the host block count
// must be unchanged once the state is closed.
extern "C" int luaopen_treedoc(lua_State* L);

namespace {

// The checks run in Lua; fail() aborts the process, which libFuzzer reports.
constexpr const char* kHelper = R"lua(
local treedoc, fail = ...
local mt = debug.getregistry().JSON
local H = {}

local function is_doc(x) return type(x) == "userdata" and getmetatable(x) == mt end

-- Deepest nesting of arrays and objects in a JSON text.
local function nesting(text)
  local depth, deepest, i, n = 0, 0, 1, #text
  while i <= n do
    local c = text:byte(i)
    if c == 34 then
      i = i + 1
      while true do
        local b = text:byte(i)
        if b == 92 then i = i + 1 elseif b == 34 or b == nil then break end
        i = i + 1
      end
    elseif c == 91 or c == 123 then
      depth = depth + 1
      if depth > deepest then deepest = depth end
    elseif c == 93 or c == 125 then
      depth = depth - 1
    end
    i = i + 1
  end
  return deepest
end

-- tostring(d) decodes again to the same text, and # agrees.
local function check_fixed(d, where)
  local n = #d
  if math.type(n) ~= "float" then fail(where .. ": # is not a float") end
  local t1 = tostring(d)
  local d2, err = treedoc.Decode(t1)
  if err then
    -- Assignment can nest documents deeper than Decode accepts.
    if nesting(t1) > 1000 then return t1 end
    fail(where .. ": written text does not decode (" .. err .. "): " .. t1:sub(1, 300))
  end
  local t2 = tostring(d2)
  if t2 ~= t1 then fail(where .. ": not a fixed point:\n" .. t1:sub(1, 300) .. "\n" .. t2:sub(1, 300)) end
  if #d2 ~= n then fail(where .. ": # differs after a round trip") end
  return t1
end

function H.decode(text)
  local r = table.pack(treedoc.Decode(text))
  local d = r[1]
  if not is_doc(d) then fail("Decode gave no handle") end
  if r.n == 2 then
    if type(r[2]) ~= "string" then fail("Decode's second result is not a message") end
    if tostring(d) ~= "null" or #d ~= 0.0 then fail("a rejected text gave a non-null document") end
  elseif r.n == 1 then
    check_fixed(d, "decode")
  else
    fail("Decode gave " .. r.n .. " results")
  end
  local zero = text:find("\0", 1, true)
  if zero then
    local r2 = table.pack(treedoc.Decode(text:sub(1, zero - 1)))
    if r2.n ~= r.n or tostring(r2[1]) ~= tostring(d) then fail("Decode read past the first zero byte") end
  end
  return d
end

function H.get(x, k)
  local v = x[k]
  if is_doc(x) then
    local t = type(v)
    if t == "number" and math.type(v) == "integer" and v >= -(1 << 53) and v <= (1 << 53) then
      fail("a number member within 2^53 read back as an integer")
    elseif t == "userdata" and not is_doc(v) or t == "table" or t == "function" then
      fail("a member read back as a " .. t)
    elseif (type(k) ~= "string" and type(k) ~= "number") and v ~= nil then
      fail("a key without a name found a member")
    end
    if is_doc(v) then check_fixed(v, "member") end
  end
  return v
end

-- The nesting depth of JSON text (containers; 0 for a scalar).
local function text_depth(text)
  local depth, deepest, i, n = 0, 0, 1, #text
  while i <= n do
    local c = text:byte(i)
    if c == 91 or c == 123 then
      depth = depth + 1
      if depth > deepest then deepest = depth end
    elseif c == 93 or c == 125 then
      depth = depth - 1
    elseif c == 34 then
      i = i + 1
      while i <= n and text:byte(i) ~= 34 do
        if text:byte(i) == 92 then i = i + 1 end
        i = i + 1
      end
    end
    i = i + 1
  end
  return deepest
end

-- What Encode must do with t, read off the table itself: fail for a key
-- that is neither a string nor a number, a table that contains itself or
-- nesting deeper than 1000 levels (a document stored in it counts with its
-- own depth, a value without a JSON form as an empty object); succeed
-- otherwise. `first` is the depth of t itself: 1 for Encode, 2 for a table
-- assigned to a member.
local function must_fail(t, first)
  local path = {}
  local function walk(x, depth)
    if depth > 1000 or path[x] then return true end
    path[x] = true
    for k, v in next, x do
      local kt = type(k)
      if kt ~= "string" and kt ~= "number" then return true end
      local vt = type(v)
      if vt == "table" then
        if walk(v, depth + 1) then return true end
      elseif is_doc(v) then
        if depth + text_depth(tostring(v)) > 1000 then return true end
      elseif vt ~= "nil" and vt ~= "boolean" and vt ~= "number" and vt ~= "string" then
        if depth + 1 > 1000 then return true end
      end
    end
    path[x] = nil
    return false
  end
  return walk(t, first or 1)
end

function H.set(x, k, v)
  if not is_doc(x) then x[k] = v; return end
  local before, count = tostring(x), #x
  local vtext = is_doc(v) and tostring(v)
  local ok, err = pcall(function() x[k] = v end)
  if not ok then
    if tostring(x) ~= before then fail("a failed assignment changed the document") end
    error(err, 0)
  end
  if type(k) ~= "string" and type(k) ~= "number" then fail("an assignment with a key without a name succeeded") end
  if type(v) == "table" and must_fail(v, 2) then fail("an assignment took a table that would nest too deeply") end
  if vtext and 1 + text_depth(vtext) > 1000 then fail("an assignment took a document that would nest too deeply") end
  local back, t = x[k], type(v)
  if t == "string" or t == "boolean" or t == "nil" then
    if back ~= v then fail("member does not read back what was assigned") end
  elseif t == "number" then
    if v == v and back ~= v then fail("number member does not read back what was assigned") end
  elseif vtext then
    if vtext == "null" then
      if back ~= nil then fail("a null document assigned does not read back nil") end
    elseif is_doc(back) and tostring(back) ~= vtext then
      fail("an assigned document does not read back as a copy")
    end
  elseif t == "table" then
    if not is_doc(back) then fail("an assigned table does not read back as a document") end
  end
  if #x < count then fail("an assignment removed a member") end
  check_fixed(x, "set")
end

function H.append(x, v)
  if not is_doc(x) then return end
  local n = #x
  H.set(x, math.tointeger(n) + 1, v)
end

local encode_errors = {
  "table contains itself", "invalid key type '", "table nested deeper than 1000 levels",
  "document nested deeper than 1000 levels",
}

function H.encode(t)
  local bad = must_fail(t)
  local ok, d = pcall(treedoc.Encode, t)
  if not ok then
    if not bad then fail("Encode failed on a table it should take: " .. tostring(d)) end
    for _, e in ipairs(encode_errors) do
      if tostring(d):find(e, 1, true) then error(d, 0) end
    end
    fail("Encode raised an unexpected error: " .. tostring(d))
  end
  if bad then fail("Encode accepted a table that contains itself, nests too deeply or has a bad key") end
  if not is_doc(d) then fail("Encode gave no handle") end
  check_fixed(d, "encode")
  return d
end

function H.len(x)
  local n = #x
  if is_doc(x) and math.type(n) ~= "float" then fail("# is not a float") end
  return n
end

function H.str(x)
  if is_doc(x) then return check_fixed(x, "tostring") end
  return tostring(x)
end

function H.clear(x)
  if not is_doc(x) then return end
  mt.__gc(x)
  if tostring(x) ~= "null" or #x ~= 0.0 or x.a ~= nil or x[1] ~= nil then
    fail("a cleared handle does not read as an empty null document")
  end
  if pcall(function() x.a = 1 end) then fail("writing into a cleared handle succeeded") end
  mt.__gc(x)
end

function H.walk(x, limit)
  if not is_doc(x) then return end
  local n = math.min(#x, limit)
  for i = 1, n do H.get(x, i) end
  if n > 0 then
    local a, b = x[math.tointeger(n)], x[n + 0.0]
    if type(a) ~= type(b) or (not is_doc(a) and a == a and a ~= b) then fail("float and integer keys disagree") end
  end
end

return H
)lua";

// The driver draws these by number from 0 to kOpCount - 1, so kOpCount has to stay last. Inserting
// or reordering values changes what a saved input does.
enum Op {
  kDecode,
  kGet,
  kSet,
  kAppend,
  kEncode,
  kLen,
  kToString,
  kClear,
  kWalk,
  kDrop,
  kCollect,
  kCopySlot,
  kDecodeText,
  kOpCount
};

// Slots are numbered 1 to 8 like a Lua array, which leaves 0 free to mean "store nothing" in
// call_helper.
constexpr int kSlots = 8;
// Bounds the work of one input; operation bytes left after 48 operations go unused.
constexpr int kMaxOps = 48;

// Belongs to the entry point and reaches drive as a light userdata. helper and slots are 0 until
// drive has filled the stack, so call_helper and push_slot may only run after that.
struct Context {
  FuzzedDataProvider* data;
  // Kept here and not as a local: a Lua error raised by longjmp skips the destructors of the
  // frames it crosses, while this string is destroyed by the entry point, outside the protected
  // call.
  std::string scratch;
  int helper;  // stack slot of the helper table
  int slots;   // stack slot of the slot table
};

// Aborting, unlike a Lua error, cannot be caught by the pcall in call_helper or by those inside
// the helper, so a failed check is never mistaken for a normal error.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_treedoc: %s\n", what);
  std::abort();
}

// The helper's `fail`. push_value also uses it as a sample function value, one that has no JSON
// form.
int lua_fail(lua_State* L) {
  fail(luaL_optstring(L, 1, "check failed"));
}

// The length is passed along, so zero bytes inside the string survive. That is how H.decode gets
// texts with an embedded zero and can compare them with their shortened form.
void push_bytes(lua_State* L, Context& c, size_t max) {
  c.scratch = c.data->ConsumeRandomLengthString(max);
  lua_pushlstring(L, c.scratch.data(), c.scratch.size());
}

// A slot that was never filled, or was dropped, pushes nil, so the helpers must cope with values
// that are not documents.
void push_slot(lua_State* L, Context& c) {
  lua_rawgeti(L, c.slots, c.data->ConsumeIntegralInRange<int>(1, kSlots));
}

// Six kinds of key, with byte strings taking two of the eight draws. Booleans and tables are here
// because H.get demands that they find nothing and H.set that assigning through them fails.
void push_key(lua_State* L, Context& c) {
  switch (c.data->ConsumeIntegralInRange<int>(0, 7)) {
    // Small indexes on both sides of where an array starts, including 0 and negatives.
    case 0: lua_pushinteger(L, c.data->ConsumeIntegralInRange<lua_Integer>(-2, 12)); break;
    case 1: lua_pushinteger(L, c.data->ConsumeIntegral<lua_Integer>()); break;
    // Gives floats such as 3.0, which equals the integer key 3, and 3.5, which equals none.
    case 2: lua_pushnumber(L, c.data->ConsumeIntegralInRange<int>(-2, 12) + (c.data->ConsumeBool() ? 0.5 : 0.0)); break;
    case 3: {
      // Any bit pattern may come out, NaN and infinities included. With fewer than 8 bytes left
      // only those are copied, and the zero start value defines the rest.
      double d = 0;
      c.scratch = c.data->ConsumeBytesAsString(sizeof d);
      std::memcpy(&d, c.scratch.data(), c.scratch.size());
      lua_pushnumber(L, d);
      break;
    }
    case 4: lua_pushboolean(L, c.data->ConsumeBool()); break;
    case 5: lua_newtable(L); break;
    default: push_bytes(L, c, 12); break;
  }
}

// Declared early because push_table and push_value call each other.
void push_value(lua_State* L, Context& c, int depth);

// Keys that a Lua table accepts (no nil, no NaN); a boolean key is allowed
// and makes Encode raise.
void push_table_key(lua_State* L, Context& c, bool numbers) {
  // With `numbers` set, 8 of the 10 draws give a numeric key; otherwise 8 of 13 do, and strings
  // and booleans become more frequent.
  int choice = c.data->ConsumeIntegralInRange<int>(0, numbers ? 9 : 12);
  if (choice <= 5) {
    lua_pushinteger(L, c.data->ConsumeIntegralInRange<lua_Integer>(-3, 40));
  } else if (choice <= 7) {
    // Half steps from -1.5 to 20.0. Whole results meet integer keys: 4 * 0.5 is 2.0, which Lua
    // stores as key 2, so it can overwrite an earlier entry.
    lua_pushnumber(L, c.data->ConsumeIntegralInRange<int>(-3, 40) * 0.5);
  } else if (choice == 8 || choice == 10 || choice == 11) {
    push_bytes(L, c, 10);
  } else {
    lua_pushboolean(L, 1);
  }
}

// A table of up to 6 entries; now and then one entry is the table itself.
// Keys may repeat and values may be nil, so whether Encode must take the
// table is judged from the table as built (helper must_fail).
void push_table(lua_State* L, Context& c, int depth) {
  // Each level keeps its table and a pending key on the stack while the value is built, and a C
  // function is only guaranteed 20 slots.
  luaL_checkstack(L, 8, "generated table too deep");
  lua_newtable(L);
  // An absolute index, since the stack grows above the table while entries are built.
  const int self = lua_gettop(L);
  const bool numbers = c.data->ConsumeBool();
  const int entries = c.data->ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < entries; ++i) {
    if (numbers && c.data->ConsumeBool()) {
      // Taken on each pass, this yields the keys 1 to n, a plain sequence; mixed with the other
      // branch it leaves gaps and extra keys.
      lua_pushinteger(L, i + 1);
    } else {
      push_table_key(L, c, numbers);
    }
    // One draw in 32 makes a cycle. A provider that has run dry returns the lowest value of a
    // range, so a table cut off midway gets itself as its remaining entries.
    if (c.data->ConsumeIntegralInRange<int>(0, 31) == 0) {
      lua_pushvalue(L, self);
    } else {
      push_value(L, c, depth + 1);
    }
    // Raw, and it pops key and value. A nil value adds nothing and removes an earlier entry with
    // the same key.
    lua_rawset(L, self);
  }
}

// A chain of n nested one-element arrays.
void push_chain(lua_State* L, int n) {
  lua_newtable(L);
  for (int i = 1; i < n; ++i) {
    lua_createtable(L, 1, 0);
    lua_insert(L, -2);
    lua_rawseti(L, -2, 1);
  }
}

// `depth` counts the generated tables around the value. At 4 an integer takes the place of a
// table, which ends the recursion with push_table; chains are not held to that limit.
void push_value(lua_State* L, Context& c, int depth) {
  switch (c.data->ConsumeIntegralInRange<int>(0, 12)) {
    case 0: lua_pushnil(L); break;
    case 1: lua_pushboolean(L, c.data->ConsumeBool()); break;
    case 2: lua_pushinteger(L, c.data->ConsumeIntegralInRange<lua_Integer>(-3, 1000)); break;
    case 3: lua_pushinteger(L, c.data->ConsumeIntegral<lua_Integer>()); break;
    case 4: {
      double d = 0;
      c.scratch = c.data->ConsumeBytesAsString(sizeof d);
      std::memcpy(&d, c.scratch.data(), c.scratch.size());
      lua_pushnumber(L, d);
      break;
    }
    case 5: push_bytes(L, c, 24); break;
    case 6: push_slot(L, c); break;
    case 7:
    case 8:
    case 9:
      if (depth < 4) {
        push_table(L, c, depth);
      } else {
        lua_pushinteger(L, depth);
      }
      break;
    // This and the light userdata below are values without a JSON form, which must_fail counts as
    // one more level inside a table.
    case 10: lua_pushcfunction(L, lua_fail); break;
    case 11: lua_pushlightuserdata(L, &c); break;
    default:
      // The range straddles the limit of 1000 levels. Alone, a chain of 1000 must pass Encode and
      // 1001 must fail; assigned to a member it starts at level 2, so 999 is the longest that
      // fits.
      push_chain(L, c.data->ConsumeIntegralInRange<int>(1, 1003));
      break;
  }
}

// Calls helper[name] with the `nargs` values on top; stores a result (when
// `store` is a slot) and drops errors, which are a normal outcome.
void call_helper(lua_State* L, Context& c, const char* name, int nargs, int store) {
  lua_getfield(L, c.helper, name);
  // Moves the function below its arguments, as lua_pcall expects: with two arguments it goes to
  // index -3.
  lua_insert(L, -nargs - 1);
  if (lua_pcall(L, nargs, 1, 0) == LUA_OK && store > 0) {
    lua_rawseti(L, c.slots, store);
  } else {
    lua_pop(L, 1);
  }
}

// Lua calls this from its own frames, which a C++ exception must not cross. A nonzero result stops
// lua_dump and comes back as its status.
int dump_writer(lua_State*, const void* p, size_t size, void* out) {
  try {
    static_cast<std::string*>(out)->append(static_cast<const char*>(p), size);
    return 0;
  } catch (...) {
    return 1;
  }
}

// The helper compiled once: every input gets a new state, and compiling
// the helper for each would cost more than most inputs do.
const std::string& helper_chunk() {
  static const std::string chunk = [] {
    std::string out;
    lua_State* L = luaL_newstate();
    if (L == nullptr) fail("no Lua state");
    if (luaL_loadbuffer(L, kHelper, std::strlen(kHelper), "=helper") != LUA_OK) fail(lua_tostring(L, -1));
    // The 0 keeps debug information, so errors raised in the helper still carry line numbers.
    if (lua_dump(L, dump_writer, &out, 0) != 0) fail("cannot dump the helper");
    lua_close(L);
    return out;
  }();
  return chunk;
}

// Only the libraries the helper uses.
void open_libraries(lua_State* L) {
  const luaL_Reg libraries[] = {{"_G", luaopen_base},          {LUA_STRLIBNAME, luaopen_string},
                                {LUA_TABLIBNAME, luaopen_table}, {LUA_MATHLIBNAME, luaopen_math},
                                {LUA_DBLIBNAME, luaopen_debug},  {nullptr, nullptr}};
  for (const luaL_Reg* lib = libraries; lib->func != nullptr; ++lib) {
    // The 1 also sets the global the helper uses; the copy left on the stack is popped next.
    luaL_requiref(L, lib->name, lib->func, 1);
    lua_pop(L, 1);
  }
}

// Runs as a protected C function. The stack keeps a fixed base: the module at 1, the helper table
// at 2 and the slot table at 3.
int drive(lua_State* L) {
  Context& c = *static_cast<Context*>(lua_touserdata(L, 1));
  const char* first_text = static_cast<const char*>(lua_touserdata(L, 2));
  // Both pointers were read above and refer to the entry point's frame, so clearing the arguments
  // does not invalidate them.
  lua_settop(L, 0);

  // Must come before the helper runs, because the helper reads the JSON metatable from the
  // registry once, at its start. The 0 sets no global; the helper gets the module as an argument.
  luaL_requiref(L, "treedoc", luaopen_treedoc, 0);
  const std::string& chunk = helper_chunk();
  if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=helper") != LUA_OK) fail(lua_tostring(L, -1));
  lua_pushvalue(L, 1);
  lua_pushcfunction(L, lua_fail);
  lua_call(L, 2, 1);
  c.helper = lua_gettop(L);
  lua_createtable(L, kSlots, 0);
  c.slots = lua_gettop(L);

  // This text holds no zero byte, so the check for reading past one is only reached by texts
  // decoded later.
  lua_pushstring(L, first_text);
  call_helper(L, c, "decode", 1, 1);

  FuzzedDataProvider& d = *c.data;
  for (int op = 0; op < kMaxOps && d.remaining_bytes() > 0; ++op) {
    // Drawn even for operations that store nothing. push_slot draws the source separately, so both
    // may name the same slot.
    const int target = d.ConsumeIntegralInRange<int>(1, kSlots);
    switch (d.ConsumeIntegralInRange<int>(0, kOpCount - 1)) {
      case kDecode:
        push_bytes(L, c, 200);
        call_helper(L, c, "decode", 1, target);
        break;
      case kGet:
        push_slot(L, c);
        push_key(L, c);
        call_helper(L, c, "get", 2, target);
        break;
      case kSet:
        push_slot(L, c);
        push_key(L, c);
        push_value(L, c, 0);
        call_helper(L, c, "set", 3, 0);
        break;
      case kAppend:
        push_slot(L, c);
        push_value(L, c, 0);
        call_helper(L, c, "append", 2, 0);
        break;
      case kEncode:
        push_table(L, c, 0);
        call_helper(L, c, "encode", 1, target);
        break;
      case kLen:
        push_slot(L, c);
        call_helper(L, c, "len", 1, 0);
        break;
      case kToString:
        push_slot(L, c);
        call_helper(L, c, "str", 1, 0);
        break;
      // The cleared handle stays in its slot, so later operations and the collector's own __gc
      // call meet it again.
      case kClear:
        push_slot(L, c);
        call_helper(L, c, "clear", 1, 0);
        break;
      case kWalk:
        push_slot(L, c);
        lua_pushinteger(L, d.ConsumeIntegralInRange<int>(0, 64));
        call_helper(L, c, "walk", 2, 0);
        break;
      case kDrop:
        lua_pushnil(L);
        lua_rawseti(L, c.slots, target);
        break;
      case kCollect:
        lua_gc(L, LUA_GCCOLLECT, 0);
        break;
      // Both slots then hold the same handle, so a change or a clear through one shows through the
      // other.
      case kCopySlot:
        push_slot(L, c);
        lua_rawseti(L, c.slots, target);
        break;
      case kDecodeText:
        push_slot(L, c);
        call_helper(L, c, "str", 1, target);
        // If "str" failed, the slot still has its old value, which is decoded only when it is a
        // string. Otherwise the pushed value is left for lua_settop below.
        if (lua_rawgeti(L, c.slots, target) == LUA_TSTRING) {
          call_helper(L, c, "decode", 1, target);
        }
        break;
    }
    // Drops leftovers so that each operation starts from the same three base values.
    lua_settop(L, c.slots);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  helper_chunk();  // made here on the first input, outside any Lua call
  // Counted before the state exists, to be compared after it is closed.
  const size_t blocks = host_live_blocks();
  // The first text ends at the input's first zero byte; the rest is ops.
  const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  // For the six bytes of "[1]", a zero and "ab", the text length is 3 and 6 - 3 - 1 = 2 bytes
  // drive operations. Without a zero byte the whole input is text and no operation runs.
  const size_t text_length = zero ? static_cast<size_t>(zero - data) : size;
  // The copy adds the terminator that lua_pushstring in drive relies on, and it outlives the
  // protected call.
  std::string first(reinterpret_cast<const char*>(data), text_length);
  const size_t rest = zero ? size - text_length - 1 : 0;
  FuzzedDataProvider provider(zero ? zero + 1 : data + size, rest);
  Context context{&provider, {}, 0, 0};

  lua_State* L = luaL_newstate();
  if (L == nullptr) fail("no Lua state");
  open_libraries(L);
  lua_pushcfunction(L, drive);
  lua_pushlightuserdata(L, &context);
  lua_pushlightuserdata(L, first.data());
  // Errors from the helpers end in call_helper, so one that arrives here comes from the setup or
  // from building arguments, and counts as a failure.
  if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
    std::fprintf(stderr, "fuzz_treedoc: the driver raised: %s\n", lua_tostring(L, -1));
    std::abort();
  }
  // Closing runs the finalizers of all remaining handles, so the count below must come after it.
  lua_close(L);
  if (host_live_blocks() != blocks) fail("host blocks leaked");
  return 0;
}
