// Fault injection for both modules: each scenario runs in a fresh Lua state
// once for every k until it no longer fails, with the k-th Lua allocation
// (and every one after it) refused, and again with the k-th host allocation
// failing; every run must end in a Lua error or success, and give back every
// byte and host block it took. Also the push of a host text onto a Lua stack
// that cannot grow any more.
#include <gtest/gtest.h>

#include <lua.hpp>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>

#include "kes_app.h"
#include "kes_app_testing.h"
#include "kes_core.h"
#include "kes_core_testing.h"
#include "../../host/lua/kes_lua_glue.h"

namespace {

// Lua's allocator with books and a trigger: once armed, the fail_at-th
// growing request and every later one get null. Shrinking never fails, as
// Lua requires.
struct CountingAllocator {
  size_t requests = 0;  // growing requests so far
  size_t fail_at = 0;   // 0: never fail
  size_t refused = 0;
  size_t live_blocks = 0;
  size_t live_bytes = 0;
};

void* counting_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  auto* a = static_cast<CountingAllocator*>(ud);
  const size_t old = ptr ? osize : 0;
  if (nsize == 0) {
    if (ptr) {
      a->live_blocks -= 1;
      a->live_bytes -= old;
      std::free(ptr);
    }
    return nullptr;
  }
  if (nsize > old) {
    a->requests += 1;
    if (a->fail_at != 0 && a->requests >= a->fail_at) {
      a->refused += 1;
      return nullptr;
    }
  }
  void* block = std::realloc(ptr, nsize);
  if (block == nullptr) return nullptr;
  if (!ptr) a->live_blocks += 1;
  a->live_bytes += nsize;
  a->live_bytes -= old;
  return block;
}

struct Scenario {
  const char* name;
  const char* chunk;
};

// Names the scenario in test listings instead of dumping its bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Put before every scenario: an expected error passes, but a memory error
// met on the way is raised again, so that it is never mistaken for the
// expected one.
constexpr const char* kPrelude = R"lua(
local function raises(f, ...)
  local ok, err = pcall(f, ...)
  if ok then error("expected an error", 2) end
  if err == "not enough memory" then error(err, 0) end
  return err
end
)lua";

// Together these call every module function and metamethod of treedoc and
// toolstrip (and the emulated host's functions the scripts use). They assert
// what they get, so a swallowed failure that changes a result shows as an
// error too.
const Scenario kScenarios[] = {
    {"treedoc_decode", R"lua(
local treedoc = require "treedoc"
local text = '{"a":[1,2.5,"x",true,null],"b":{"c":"d\\u0000e"},"e":9007199254740993,"f":-0.0}'
local d = treedoc.Decode(text)
assert(#d == 4.0)
assert(tostring(d) == text)
local bad, msg = treedoc.Decode('[1,')
assert(tostring(bad) == "null" and #bad == 0.0 and type(msg) == "string")
assert(tostring(treedoc.Decode(12)) == "12")
assert(tostring(treedoc.Decode('"s"')) == '"s"')
)lua"},
    {"treedoc_encode", R"lua(
local treedoc = require "treedoc"
local inner = treedoc.Decode('{"k":[1,2]}')
local d = treedoc.Encode{ name = "x", list = { 1, 2.0, "three", false }, obj = { k = "v" },
                          big = 9007199254740993, fn = print, doc = inner, nested = { { { 1 } } } }
local t = tostring(d)
assert(treedoc.Decode(t) and tostring(treedoc.Decode(t)) == t)
assert(tostring(treedoc.Encode{}) == "[]")
assert(tostring(treedoc.Encode{ 1, 2, 3 }) == "[1,2,3]")
local cyclic = {}
cyclic[1] = { cyclic }
raises(treedoc.Encode, cyclic)
raises(treedoc.Encode, { [true] = 1 })
raises(treedoc.Encode, "text")
local deep = {}
for _ = 1, 1000 do deep = { deep } end
raises(treedoc.Encode, deep)
assert(tostring(treedoc.Encode{ a = true }) == '{"a":true}')
-- Arrays that are not proper sequences are sorted by key.
assert(tostring(treedoc.Encode{ [30] = "c", [10] = "a", ["20"] = "b", [2.5] = { [9] = 1, [-1] = 0 } }) ==
       '[[0,1],"a","b","c"]')
raises(treedoc.Encode, { [5] = 1, [2] = { [3] = 1, [1] = { [true] = 1 } } })
local reversed = {}
for i = 40, 1, -1 do reversed[i] = i end
assert(treedoc.Encode(reversed)[40] == 40.0)
-- Texts beyond the writer's own room, cut short by an error (the state's
-- first such text) and written whole.
local long = string.rep("x", 10000)
raises(treedoc.Encode, { long, { [true] = 1 } })
assert(#tostring(treedoc.Encode{ long, long }) == 20007)
)lua"},
    {"treedoc_encode_long", R"lua(
local treedoc = require "treedoc"
-- Texts past the writer's room on the C stack, whole and with an error
-- after they left it, by Encode and by assignment.
local row = ("r"):rep(3000)
local rows = { row, row, row, row, row, row, row }
local text = tostring(treedoc.Encode(rows))
assert(#text > 20000)
local d = treedoc.Decode("{}")
d.rows = rows
assert(tostring(d) == '{"rows":' .. text .. "}")
rows[#rows + 1] = { [true] = 1 }
raises(treedoc.Encode, rows)
raises(function() d.more = rows end)
-- Their blocks' finalizers run at a depth of calls not reached before,
-- where a call needs memory of its own.
local function deeper(n) if n > 0 then return deeper(n - 1) + 1 end collectgarbage() return 0 end
deeper(40)
assert(tostring(d) == '{"rows":' .. text .. "}")
)lua"},
    {"treedoc_members", R"lua(
local treedoc = require "treedoc"
local d = treedoc.Encode{}
d.name = "x"
d.list = { 1, 2, 3 }
d.obj = { k = "v" }
d.n = 7
d.f = 2.5
d.z = nil
d.copy = treedoc.Decode('[true]')
d.n, d.fn = print, print
assert(d.fn == nil and tostring(d.copy) == "[true]")
assert(d.name == "x" and d.n == 7.0 and math.type(d.n) == "float" and d.f == 2.5 and d.z == nil)
local list = d.list
assert(#list == 3.0 and list[2] == 2.0 and list[4] == nil)
list[2] = "two"
list[#list + 1] = 4
assert(tostring(list) == '[1,"two",3,4]')
assert(tostring(d.list) == "[1,2,3]")
d.obj = { k = "w", m = { 1 } }
assert(d.obj.k == "w" and d.obj.m[1] == 1.0)
d.name = "y"
assert(#d == 8.0 and d.name == "y")
assert(d[true] == nil and d[{}] == nil)
raises(function() d[true] = 1 end)
raises(function() list.name = 1 end)
raises(function() treedoc.Decode("5").x = 1 end)
local mt = getmetatable(d)
mt.__gc(d)
assert(tostring(d) == "null" and #d == 0.0 and d.name == nil)
raises(function() d.name = 1 end)
d, list = nil, nil
collectgarbage()
)lua"},
    {"treedoc_errors_inside_calls", R"lua(
local treedoc = require "treedoc"
-- A finalizer that changes the table while Encode walks it.
local t = {}
for i = 1, 60 do t["k" .. i] = { i, { x = i } } end
local stop, changed = false, 0
local function arm()
  setmetatable({}, { __gc = function()
    if stop then return end
    changed = changed + 1
    t["new" .. changed] = { changed }
    t["k" .. changed] = nil
    arm()
  end })
end
collectgarbage("setpause", 20)
arm()
for _ = 1, 8 do
  local ok, d = pcall(treedoc.Encode, t)
  if ok then
    assert(treedoc.Decode(tostring(d)))
  elseif d == "not enough memory" then
    error(d, 0)
  end
end
stop = true
-- A finalizer that clears the document an assignment is writing into.
local target = treedoc.Encode{ a = 1 }
setmetatable({}, { __gc = function() getmetatable(target).__gc(target) end })
local ok, err = pcall(function()
  for i = 1, 50 do target["m" .. i] = { i, { i } } end
end)
if err == "not enough memory" then error(err, 0) end
assert(ok and #target == 51.0 or not ok and tostring(target) == "null")
collectgarbage("setpause", 200)
-- After all of that the state still works.
local d = treedoc.Encode{ after = { 1, 2 } }
d.more = "yes"
assert(tostring(d) == '{"after":[1,2],"more":"yes"}')
)lua"},
    {"treedoc_finalizers_change_reads", R"lua(
local treedoc = require "treedoc"
-- Finalizers at every allocation, each one changing the document a read of
-- a container member is looking at.
local doc = treedoc.Decode('{"m":[1,2],"o":{"k":1}}')
local kinds = { "text", 5, { 1 }, false, { k = 2 } }
local changes = 0
local function arm()
  setmetatable({}, { __gc = function()
    changes = changes + 1
    if changes > 40 then return end
    doc.m = kinds[changes % #kinds + 1]
    arm()
  end })
end
collectgarbage("setpause", 0)
collectgarbage()
arm()
for _ = 1, 40 do
  local m, o = doc.m, doc.o
  assert(type(m) ~= "userdata" or tostring(m):match("^[%[{]"))
  assert(o.k == 1.0)
end
collectgarbage("setpause", 200)
)lua"},
    {"treedoc_finalizers_dropped", R"lua(
local treedoc = require "treedoc"
-- Garbage handles whose finalizers run at allocations made deeper in the
-- call stack than ever before, where calling a finalizer needs a new call
-- record: when that allocation fails, Lua drops the finalizer and later
-- frees the handle without it, and its node is left to the state's close.
collectgarbage("setpause", 0)
collectgarbage()
local function deeper(n)
  if n == 0 then return 0 end
  treedoc.Decode('{"a":[1]}')
  local t = { n }
  return deeper(n - 1) + #t
end
local ok, err = pcall(deeper, 60)
collectgarbage("setpause", 200)
-- Frees such a handle before the state closes.
collectgarbage()
if not ok then error(err, 0) end
)lua"},
    {"treedoc_finalizers_at_close", R"lua(
-- Finalizers that make and read handles while the state closes: an older
-- one runs after the module's own keeper.
local keep = {}
old = setmetatable({}, { __gc = function()
  assert(tostring(keep.h) == "null" and keep.h.a == nil and keep.m.k == nil)
end })
local treedoc = require "treedoc"
local source = treedoc.Decode('{"m":{"k":[1]}}')
-- Texts past the writer's room on the C stack that an error leaves to
-- owners made during the close, which Lua never finalizes.
local row = ("r"):rep(3000)
local rows = { row, row, row, row, row, row, row, { [true] = 1 } }
new = setmetatable({}, { __gc = function()
  keep.h = treedoc.Decode('{"a":"x","b":[1]}')
  keep.m = source.m
  raises(treedoc.Encode, rows)
  raises(function() source.more = rows end)
end })
keep.early = treedoc.Encode{ 1, 2, { 3 } }
)lua"},
    {"treedoc_keeper_closed_by_hand", R"lua(
local treedoc = require "treedoc"
local doc = treedoc.Decode('{"a":[1,2],"s":"x"}')
local member = doc.a
local keeper = debug.getuservalue(doc)
local gc = getmetatable(keeper).__gc
-- With the collector running, a call by hand changes nothing.
assert(select("#", gc(keeper)) == 0 and tostring(doc.a) == "[1,2]")
-- Nor with it stopped while the registry holds the keeper.
collectgarbage("stop")
assert(select("#", gc(keeper)) == 0 and tostring(doc.a) == "[1,2]")
-- Taken out of the registry, the call is Lua's own as far as the keeper can
-- tell: it closes, and every node it held is released now.
local registry = debug.getregistry()
for k, v in pairs(registry) do if v == keeper then registry[k] = nil end end
local results = select("#", gc(keeper))
collectgarbage("restart")
assert(results == 0)
assert(tostring(doc) == "null" and tostring(member) == "null" and doc.s == nil)
assert(tostring(treedoc.Decode("[1]")) == "[1]")
)lua"},
    {"toolstrip_buttons", R"lua(
local hostemu = require "hostemu"
local toolstrip = require "toolstrip"
local icon = hostemu.icon("star")
assert(toolstrip.AddButton{ Module = "m", ButtonID = 1, Tooltip = "tip \u{e9}", Flags = 3, Icon = icon } == 0)
assert(toolstrip.AddButton{ Module = "m", ButtonID = 1 } == hostemu.results.DUPLICATE)
assert(toolstrip.AddButton{ Module = 7, ButtonID = (1 << 32) + 5 } == 0)
assert(toolstrip.ModifyButton{ Module = "m", ButtonID = 1, Tooltip = "new", Flags = 1.5 } == 0)
assert(toolstrip.ModifyButton{ Module = "none", ButtonID = 1 } == hostemu.results.NOT_FOUND)
local bar = hostemu.bar()
assert(#bar == 2 and bar[1].Tooltip == "new" and bar[1].Flags == 0 and bar[2].Module == "7" and bar[2].ButtonID == 5)
local view = CustomButtonClickData(hostemu.click("m", 1, 7, 0x80000000))
assert(view.Module == "m" and view.ButtonID == 1 and view.hContact == 7 and view.Flags == 0x80000000)
assert(view.Other == nil and view[1] == nil and view[true] == nil)
local record = hostemu.record{ Module = "r", ButtonID = 9, hContact = 4294967295, Flags = 0 }
local rview = CustomButtonClickData(record)
record = nil
collectgarbage()
assert(rview.Module == "r" and rview.hContact == 4294967295)
assert(CustomButtonClickData(nil) == nil and CustomButtonClickData(hostemu.block(8)) == nil)
assert(toolstrip.RemoveButton("m", 1) == 0)
assert(toolstrip.RemoveButton("m", 1) == hostemu.results.NOT_FOUND)
assert(toolstrip.RemoveButton(7, 5) == 0)
local soft = toolstrip.AddButton("x")
assert(type(soft) == "userdata" and soft ~= nil)
assert(type(toolstrip.ModifyButton(1)) == "userdata")
assert(#hostemu.bar() == 0)
)lua"},
    {"toolstrip_errors_inside_calls", R"lua(
local hostemu = require "hostemu"
local toolstrip = require "toolstrip"
local raising = setmetatable({}, { __index = function(_, k)
  if k == "Tooltip" then error("no tooltip here") end
  if k == "Module" then return "m" end
  if k == "ButtonID" then return 2 end
end })
raises(toolstrip.AddButton, raising)
raises(toolstrip.ModifyButton, raising)
raises(toolstrip.AddButton, { Module = {}, ButtonID = 1 })
raises(toolstrip.AddButton, { Module = "m", ButtonID = 1.5 })
raises(toolstrip.AddButton, { Module = "m" })
raises(toolstrip.RemoveButton, {}, 1)
raises(toolstrip.RemoveButton, "m", "x")
raises(toolstrip.AddButton, { Module = "m", ButtonID = 1 }, 5)
raises(getmetatable(CustomButtonClickData(hostemu.block(64))).__index, {}, "Module")
-- After all of that the state still works.
local supplied = setmetatable({}, { __index = { Module = "m", ButtonID = 2, Tooltip = "t" } })
assert(toolstrip.AddButton(supplied) == 0)
assert(toolstrip.ModifyButton(supplied) == 0)
assert(#hostemu.bar() == 1 and hostemu.bar()[1].Tooltip == "t")
assert(toolstrip.RemoveButton("m", 2) == 0)
)lua"},
};

// Keeps the modules mapped for the whole program, so that each state's
// require only takes another reference instead of loading them again.
void keep_modules_loaded() {
  static bool done = false;
  if (done) return;
  done = true;
  for (const char* name : {"treedoc", "toolstrip", "hostemu"}) {
    std::string path = std::string(KES_SCRIPTS_DIR) + "/" + name + KES_MODULE_SUFFIX;
#if defined(_WIN32)
    if (!LoadLibraryA(path.c_str())) ADD_FAILURE() << "cannot load " << path;
#else
    if (!dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
#endif
  }
}

enum class Fault { none, lua, host };

struct Outcome {
  bool ran = false;          // the state was made and the chunk ran
  bool fault_hit = false;    // the injected failure happened
  bool ok = false;           // the chunk ended without error
  std::string error;
};

// One run of a scenario in a fresh state; checks the books afterwards.
Outcome run_once(const Scenario& s, Fault fault, size_t k) {
  Outcome out;
  host_bar_clear();
  const size_t host_blocks = host_live_blocks();
  CountingAllocator alloc;
  lua_State* L = lua_newstate(counting_alloc, &alloc);
  if (L == nullptr) {
    ADD_FAILURE() << "no Lua state";
    return out;
  }
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_pushstring(L, KES_SCRIPTS_DIR "/?" KES_MODULE_SUFFIX);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  const std::string chunk = std::string(kPrelude) + s.chunk;
  if (luaL_loadbuffer(L, chunk.data(), chunk.size(), s.name) != LUA_OK) {
    ADD_FAILURE() << s.name << ": " << lua_tostring(L, -1);
    lua_close(L);
    return out;
  }
  if (fault == Fault::lua) alloc.fail_at = alloc.requests + k;
  if (fault == Fault::host) host_fail_allocation(k);

  int status = LUA_OK;
  bool crossed = false;
  try {
    status = lua_pcall(L, 0, 0, 0);
  } catch (...) {
    crossed = true;
  }

  alloc.fail_at = 0;
  if (fault == Fault::lua) out.fault_hit = alloc.refused > 0;
  if (fault == Fault::host) out.fault_hit = host_fail_allocation(0) == 0;
  if (crossed) {
    // The state is unusable after an exception went through the interpreter.
    ADD_FAILURE() << s.name << " k=" << k << ": a C++ exception crossed into Lua";
    return out;
  }
  out.ran = true;
  out.ok = status == LUA_OK;
  if (!out.ok) out.error = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error object)";

  lua_close(L);
  // The bar holds the buttons a run left on it, by design.
  host_bar_clear();
  EXPECT_EQ(alloc.live_blocks, 0u) << s.name << " k=" << k << ": Lua blocks not given back";
  EXPECT_EQ(alloc.live_bytes, 0u) << s.name << " k=" << k << ": Lua bytes not given back";
  EXPECT_EQ(host_live_blocks(), host_blocks) << s.name << " k=" << k << ": host blocks leaked (the run ended in: " << (out.ok ? "success" : out.error) << ")";
  return out;
}

struct Sweep {
  size_t runs = 0;
  size_t errors = 0;   // runs that ended in a Lua error
  size_t passes = 0;   // runs that ended in success although the failure happened
};

// Runs the scenario for k = 1, 2, ... until the failure no longer happens;
// that last run must succeed.
Sweep sweep(const Scenario& s, Fault fault) {
  Sweep sw;
  const bool trace = std::getenv("KES_FAULTS_TRACE") != nullptr;
  constexpr size_t kLimit = 200000;
  for (size_t k = 1; k <= kLimit; ++k) {
    if (trace) std::fprintf(stderr, "%s %s k=%zu\n", s.name, fault == Fault::lua ? "lua" : "host", k);
    Outcome out = run_once(s, fault, k);
    ++sw.runs;
    if (!out.ran || ::testing::Test::HasFailure()) {
      ADD_FAILURE() << s.name << ": stopped at k=" << k;
      return sw;
    }
    if (!out.fault_hit) {
      EXPECT_TRUE(out.ok) << s.name << ": fails without an injected failure: " << out.error;
      return sw;
    }
    if (out.ok) {
      ++sw.passes;
    } else {
      ++sw.errors;
    }
  }
  ADD_FAILURE() << s.name << ": still failing at k=" << kLimit;
  return sw;
}

class Faults : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override { keep_modules_loaded(); }
};

TEST_P(Faults, RunsCleanWithoutFailures) {
  Outcome out = run_once(GetParam(), Fault::none, 0);
  EXPECT_TRUE(out.ok) << out.error;
}

TEST_P(Faults, LuaAllocationFailures) {
  Sweep sw = sweep(GetParam(), Fault::lua);
  std::printf("%s: Lua allocation failures at k = 1..%zu: %zu errors, %zu passes\n", GetParam().name,
              sw.runs - 1, sw.errors, sw.passes);
}

TEST_P(Faults, HostAllocationFailures) {
  Sweep sw = sweep(GetParam(), Fault::host);
  std::printf("%s: host allocation failures at k = 1..%zu: %zu errors, %zu passes\n", GetParam().name,
              sw.runs - 1, sw.errors, sw.passes);
}

// Fills the stack until it cannot grow, leaves argument 2 slots of it free,
// then pushes a host text of the length given as argument 1 (no C++ object
// is alive at the push).
int push_onto_full_stack(lua_State* L) {
  const auto length = static_cast<size_t>(lua_tointeger(L, 1));
  const auto room = static_cast<int>(lua_tointeger(L, 2));
  while (lua_checkstack(L, 1)) lua_pushboolean(L, 1);
  lua_pop(L, room);
  char* text = static_cast<char*>(host_alloc(length + 1));
  std::memset(text, 'x', length);
  kes_push_host_lstring(L, text, length);
  return 1;
}

// Pushes the bytes of a host block that follow a prefix of three: only they
// reach Lua, and the whole block is released. With argument 2 true, through
// the push for a caller that knows a slot is free.
int push_text_of_length(lua_State* L) {
  const auto length = static_cast<size_t>(lua_tointeger(L, 1));
  const bool with_room = lua_toboolean(L, 2) != 0;
  char* block = static_cast<char*>(host_alloc(length + 4));
  std::memset(block, 'p', 3);
  std::memset(block + 3, 'x', length);
  if (with_room) {
    kes_push_host_bytes_with_room(L, block, block + 3, length);
  } else {
    kes_push_host_bytes(L, block, block + 3, length);
  }
  return 1;
}

// Short texts are copied out before the push, longer ones pushed in a
// protected call, which needs room for a call: a stack without it raises
// Lua's "stack overflow", and the text is released either way.
TEST(HostText, APushOntoAFullStackRaisesAndReleasesTheText) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  const size_t blocks = host_live_blocks();
  for (size_t length : {size_t{0}, size_t{10}, size_t{256}, size_t{257}, size_t{5000}}) {
    for (int room = 0; room <= 2; ++room) {
      lua_pushcfunction(L, push_onto_full_stack);
      lua_pushinteger(L, static_cast<lua_Integer>(length));
      lua_pushinteger(L, room);
      const bool pushed = lua_pcall(L, 2, 1, 0) == LUA_OK;
      EXPECT_EQ(pushed, length <= 256 && room > 0) << length << " bytes, room for " << room;
      if (pushed) {
        EXPECT_EQ(lua_rawlen(L, -1), length);
      } else {
        EXPECT_STREQ(lua_tostring(L, -1), "stack overflow") << length << " bytes, room for " << room;
      }
      lua_pop(L, 1);
      EXPECT_EQ(host_live_blocks(), blocks) << length << " bytes, room for " << room << ": the text is released";
    }

    for (const bool with_room : {false, true}) {
      lua_pushcfunction(L, push_text_of_length);
      lua_pushinteger(L, static_cast<lua_Integer>(length));
      lua_pushboolean(L, with_room);
      ASSERT_EQ(lua_pcall(L, 2, 1, 0), LUA_OK) << length;
      size_t pushed = 0;
      const char* bytes = lua_tolstring(L, -1, &pushed);
      EXPECT_EQ(std::string(bytes, pushed), std::string(length, 'x')) << with_room;
      lua_pop(L, 1);
      EXPECT_EQ(host_live_blocks(), blocks) << length << " bytes pushed: the text is released";
    }
  }
  lua_close(L);
}

// A host library's exception becomes the Lua error its message says, kept
// to the fault's room: the first 159 bytes.
int raise_host_exception(lua_State* L) {
  const auto length = static_cast<size_t>(lua_tointeger(L, 1));
  KesFault fault;
  if (!kes_try(fault, [&] { throw std::runtime_error(std::string(length, 'e')); })) return kes_raise(L, fault);
  return 0;
}

TEST(ErrorBoundary, AHostExceptionRaisesItsMessageCutToTheFaultsRoom) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  for (size_t length : {size_t{0}, size_t{20}, size_t{158}, size_t{159}, size_t{160}, size_t{161}, size_t{500}}) {
    lua_pushcfunction(L, raise_host_exception);
    lua_pushinteger(L, static_cast<lua_Integer>(length));
    ASSERT_NE(lua_pcall(L, 1, 0, 0), LUA_OK) << length;
    EXPECT_EQ(std::string(lua_tostring(L, -1)), std::string(length < 159 ? length : 159, 'e')) << length;
    lua_pop(L, 1);
  }
  lua_close(L);
}

// Encodes and assignments that raise after their text left the C stack
// leave its block to the collector: the state's allocator holds a few such
// texts at a time however many walks failed, not one for each.
int allocated_bytes(lua_State* L) {
  const auto* a = static_cast<const CountingAllocator*>(lua_touserdata(L, lua_upvalueindex(1)));
  lua_pushinteger(L, static_cast<lua_Integer>(a->live_bytes));
  return 1;
}

TEST(ErrorBoundary, WalksThatRaiseAfterTheTextLeftTheStackHoldAFewTextsAtATime) {
  CountingAllocator alloc;
  lua_State* L = lua_newstate(counting_alloc, &alloc);
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_pushstring(L, KES_SCRIPTS_DIR "/?" KES_MODULE_SUFFIX);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  lua_pushlightuserdata(L, &alloc);
  lua_pushcclosure(L, allocated_bytes, 1);
  lua_setglobal(L, "allocated");
  const char* chunk = R"(
    local treedoc = require "treedoc"
    local rows, row = {}, ("x"):rep(1000)
    for i = 1, 1000 do rows[i] = row end
    local length = #tostring(treedoc.Encode(rows))
    rows[#rows + 1] = { [true] = 1 }  -- raises once the whole text is written
    collectgarbage()
    local base, peak = allocated(), 0
    for _ = 1, 200 do
      assert(not pcall(treedoc.Encode, rows))
      assert(not pcall(function() treedoc.Decode("{}").rows = rows end))
      peak = math.max(peak, allocated() - base)
    end
    return peak, length
  )";
  ASSERT_EQ(luaL_loadstring(L, chunk), LUA_OK) << lua_tostring(L, -1);
  ASSERT_EQ(lua_pcall(L, 0, 2, 0), LUA_OK) << lua_tostring(L, -1);
  const lua_Integer peak = lua_tointeger(L, -2);
  const lua_Integer length = lua_tointeger(L, -1);
  EXPECT_LT(peak, 16 * length) << "a text of " << length << " bytes";
  lua_close(L);
  EXPECT_EQ(alloc.live_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Faults, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
