// Several interpreter states on several threads at once, as the host drives
// them: each state loads both modules and the emulated host through require,
// works under a module name of its own, and checks that it sees exactly its
// own buttons, whatever the other states do to the shared bar meanwhile.
// Then the button services straight from C++, with readers copying the bar
// and the latest calls while writers change it.
#include <gtest/gtest.h>

#include <lua.hpp>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kes_app.h"
#include "kes_app_testing.h"
#include "kes_core.h"
#include "kes_core_testing.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 3000;

// Runs with the module name and the number of rounds as arguments. Each
// round decodes, reads, writes and encodes documents, and adds, modifies,
// clicks, lists and removes a button of its own module; the module's home
// button stays on the bar the whole time. The services' latest-call record
// is shared by every state, so of it only its shape is checked.
constexpr const char* kChunk = R"lua(
local M, rounds = ...
local treedoc = require "treedoc"
local toolstrip = require "toolstrip"
local hostemu = require "hostemu"
local OK, NOT_FOUND = hostemu.results.OK, hostemu.results.NOT_FOUND
local names = { m1 = true, m2 = true, m3 = true, m4 = true }
-- Texts past the writer's room on the C stack, of lengths that vary by
-- round: each state writes them in the block it kept from the last one.
local long = {}
for j = 1, 1500 do long[j] = M .. " row " .. j end

assert(toolstrip.AddButton{ Module = M, ButtonID = 0, Tooltip = "home of " .. M } == OK)
local adds = 0
for i = 1, rounds do
  local doc = treedoc.Decode('{"name":"' .. M .. '","ids":[1,2,3],"o":{"k":' .. i .. '}}')
  assert(doc.name == M and doc.o.k == i and #doc.ids == 3)
  doc.round = i
  local ids = doc.ids
  ids[#ids + 1] = i
  doc.ids = ids
  local text = tostring(doc)
  local back = treedoc.Decode(text)
  assert(back.round == i and back.ids[4] == i and back.name == M, text)
  local built = treedoc.Encode{ name = M, n = i, list = { i, i + 1 }, sub = { doc = back } }
  assert(built.name == M and built.n == i and built.list[2] == i + 1 and built.sub.doc.o.k == i)
  long[1500] = M .. (" tail"):rep(i % 7)
  assert(tostring(treedoc.Encode(long)) == '["' .. table.concat(long, '","') .. '"]', "a long text")
  if i % 3 == 0 then assert(tostring(treedoc.Encode({ i })) == "[" .. i .. "]") end

  local id = i % 5 + 1
  local icon = hostemu.icon(M .. id)
  assert(toolstrip.AddButton{ Module = M, ButtonID = id, Tooltip = M .. " \u{e9} " .. i, Flags = i & 0xFF } == OK)
  assert(toolstrip.ModifyButton{ Module = M, ButtonID = id, Tooltip = "t" .. i, Flags = 1, Icon = icon } == OK)
  local view = CustomButtonClickData(hostemu.click(M, id, i, 2))
  assert(view.Module == M and view.ButtonID == id and view.hContact == i and view.Flags == 2)

  local home, mine = 0, 0
  for _, b in ipairs(hostemu.bar()) do
    assert(names[b.Module], "a module nobody added: " .. tostring(b.Module))
    if b.Module == M then
      if b.ButtonID == 0 then
        home = home + 1
        assert(b.Tooltip == "home of " .. M and b.Icon == nil)
      else
        mine = mine + 1
        assert(b.ButtonID == id and b.Tooltip == "t" .. i and b.Flags == 1, "round " .. i)
        assert(b.Icon == icon and b.IconName == M .. id)
      end
    end
  end
  assert(home == 1 and mine == 1, "round " .. i .. ": " .. home .. " home, " .. mine .. " others")

  local calls = hostemu.calls("add")
  assert(calls > adds)
  adds = calls
  local bytes, name = hostemu.last_descriptor("modify")
  assert(#bytes == 56 and names[name])

  assert(toolstrip.RemoveButton(M, id) == OK)
  assert(toolstrip.RemoveButton(M, id) == NOT_FOUND)
  assert(toolstrip.ModifyButton{ Module = M, ButtonID = id } == NOT_FOUND)
end
assert(toolstrip.RemoveButton(M, 0) == OK)
)lua";

struct Worker {
  std::string module_name;
  lua_State* L = nullptr;
  std::string error;  // empty when the chunk ran to its end
};

void run(Worker* w, std::latch* done) {
  lua_State* L = w->L = luaL_newstate();
  if (!L) {
    w->error = "no Lua state";
    done->count_down();
    return;
  }
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  lua_pushstring(L, KES_SCRIPTS_DIR "/?" KES_MODULE_SUFFIX);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  if (luaL_loadstring(L, kChunk) != LUA_OK) {
    w->error = lua_tostring(L, -1);
  } else {
    lua_pushstring(L, w->module_name.c_str());
    lua_pushinteger(L, kRounds);
    if (lua_pcall(L, 2, 0, 0) != LUA_OK)
      w->error = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error object)";
  }
  // Closing a state that loaded hostemu clears the whole bar, so every
  // state finishes its rounds before any closes; then they close at once.
  done->arrive_and_wait();
  lua_close(L);
}

TEST(Threads, StatesOnSeveralThreadsKeepTheirOwnButtons) {
  host_bar_clear();
  const size_t blocks = host_live_blocks();
  std::vector<Worker> workers(kThreads);
  for (int t = 0; t < kThreads; ++t) workers[t].module_name = "m" + std::to_string(t + 1);
  std::latch done(kThreads);
  std::vector<std::thread> threads;
  for (Worker& w : workers) threads.emplace_back(run, &w, &done);
  for (std::thread& t : threads) t.join();
  for (const Worker& w : workers) EXPECT_EQ(w.error, "") << w.module_name;
  EXPECT_EQ(host_bar_count(), 0u);
  EXPECT_EQ(host_live_blocks(), blocks) << "host blocks left after every state closed";
}

// A state that loaded the emulated host clears the whole bar when it
// closes, whatever other states still run; a state with only toolstrip
// leaves its buttons there.
TEST(Threads, ClosingAStateThatLoadedHostemuClearsTheBar) {
  host_bar_clear();
  const size_t blocks = host_live_blocks();
  auto state = [](const char* chunk) {
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    lua_getglobal(L, "package");
    lua_pushstring(L, KES_SCRIPTS_DIR "/?" KES_MODULE_SUFFIX);
    lua_setfield(L, -2, "cpath");
    lua_pop(L, 1);
    EXPECT_EQ(luaL_dostring(L, chunk), LUA_OK) << lua_tostring(L, -1);
    return L;
  };
  const char* with_hostemu = R"lua(
    require "hostemu"
    assert(require("toolstrip").AddButton{ Module = "h", ButtonID = 1 } == 0)
  )lua";
  lua_State* plain = state(R"lua(assert(require("toolstrip").AddButton{ Module = "p", ButtonID = 1 } == 0))lua");
  lua_close(plain);
  EXPECT_EQ(host_bar_count(), 1u);
  lua_State* first = state(with_hostemu);
  lua_State* second = state("require 'hostemu'");
  EXPECT_EQ(host_bar_count(), 2u);
  lua_close(first);
  EXPECT_EQ(host_bar_count(), 0u);
  lua_close(second);
  EXPECT_EQ(host_live_blocks(), blocks);
}

// A descriptor as toolstrip builds it, with a tooltip that names the button
// ("module:id:round"), so that a copy mixing two records shows.
ButtonDescriptor* make(const std::string& module_name, uint32_t id, const std::string& tooltip) {
  auto* d = static_cast<ButtonDescriptor*>(host_alloc(sizeof(ButtonDescriptor)));
  d->fixed = 100;
  d->module_name = host_strdup(module_name.c_str());
  d->button_id = id;
  d->tooltip = host_tooltip_to_host(tooltip.c_str());
  return d;
}

// True when the tooltip is absent or belongs to the key ("module:id:").
bool tooltip_fits(const char* module_name, uint32_t id, const char16_t* tooltip) {
  if (!tooltip) return true;
  char* text = host_tooltip_to_script(tooltip);
  const std::string prefix = std::string(module_name) + ":" + std::to_string(id) + ":";
  const bool fits = std::string(text).rfind(prefix, 0) == 0;
  host_free(text);
  return fits;
}

TEST(Threads, ServicesTakeCallsFromSeveralThreads) {
  host_bar_clear();
  const size_t blocks = host_live_blocks();
  std::atomic<int> writers_left{kThreads};
  std::atomic<int> failed_calls{0}, torn_copies{0}, copies{0};

  auto writer = [&](int t) {
    const std::string name = "w" + std::to_string(t);
    for (int i = 0; i < kRounds; ++i) {
      const uint32_t id = static_cast<uint32_t>(i % 4);
      const std::string tip = name + ":" + std::to_string(id) + ":" + std::to_string(i);
      if (host_add_button(make(name, id, tip), 0) != HOST_BUTTON_OK) ++failed_calls;
      ButtonDescriptor* m = make(name, id, tip + "m");
      if (host_modify_button(m) != HOST_BUTTON_OK) ++failed_calls;
      host_free(m->module_name);
      host_free(m->tooltip);
      host_free(m);
      ButtonDescriptor found;
      if (host_bar_find(name.c_str(), id, &found) != HOST_BUTTON_OK) {
        ++failed_calls;
      } else {
        if (!tooltip_fits(name.c_str(), id, found.tooltip)) ++torn_copies;
        host_release_button(&found);
      }
      ButtonDescriptor key{};
      key.module_name = const_cast<char*>(name.c_str());
      key.button_id = id;
      if (host_remove_button(&key) != HOST_BUTTON_OK) ++failed_calls;
    }
    --writers_left;
  };
  auto reader = [&] {
    // At least one pass, even when the writers are done before a reader is
    // scheduled, so the count of copies below cannot come out zero.
    do {
      ButtonDescriptor* buttons = nullptr;
      size_t count = 0;
      if (host_bar_copy(&buttons, &count) != HOST_BUTTON_OK) ++failed_calls;
      for (size_t i = 0; i < count; ++i)
        if (!tooltip_fits(buttons[i].module_name, buttons[i].button_id, buttons[i].tooltip)) ++torn_copies;
      host_release_bar(buttons, count);
      for (int32_t service : {HOST_SERVICE_ADD, HOST_SERVICE_MODIFY}) {
        HostServiceCall call;
        if (host_last_call(service, &call) != HOST_BUTTON_OK) {
          ++failed_calls;
          continue;
        }
        ButtonDescriptor d;
        std::memcpy(&d, call.bytes, sizeof d);
        if (call.module_name && !tooltip_fits(call.module_name, d.button_id, call.tooltip)) ++torn_copies;
        host_release_call(&call);
        ++copies;
      }
    } while (writers_left > 0);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(writer, t);
  for (int t = 0; t < 2; ++t) threads.emplace_back(reader);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed_calls, 0);
  EXPECT_EQ(torn_copies, 0);
  EXPECT_GT(copies, 0);
  EXPECT_EQ(host_bar_count(), 0u);
  EXPECT_EQ(host_live_blocks(), blocks);
}

}  // namespace
