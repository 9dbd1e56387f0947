-- hostemu: the emulated host's view of the bar, icon handles, simulated
-- clicks, the copies of what the services received, and its own checks.
local T = require "testlib"
local he = require "hostemu"
local ts = require "toolstrip"

local fails_with = T.fails_with

T.case("before any call there is no last descriptor", function()
  for _, s in ipairs{"add", "modify", "remove"} do
    T.eq(he.calls(s), 0)
    T.eq(select("#", he.last_descriptor(s)), 1)
    T.eq(he.last_descriptor(s), nil)
  end
  fails_with("bad argument #1 to 'last_descriptor' (invalid option 'Add')", function() he.last_descriptor("Add") end)
  fails_with("bad argument #1 to 'calls' (string expected, got no value)", function() he.calls() end)
end)

T.case("icon handles are stable per name", function()
  local a, b = he.icon("star"), he.icon("moon")
  T.eq(type(a), "userdata")
  T.truthy(a ~= b, "different names, different handles")
  collectgarbage()
  T.eq(he.icon("star"), a)
  T.eq(he.icon("sun", "more", {}), he.icon("sun"), "arguments after the name change nothing")
  fails_with("bad argument #1 to 'icon' (string expected, got table)", function() he.icon({}) end)
end)

T.case("the bar lists buttons in order, tooltips back in UTF-8", function()
  he.reset()
  local base = he.live_blocks()
  local star = he.icon("star")
  T.eq(ts.AddButton{Module = "b", ButtonID = 2, Tooltip = "\u{1F600} and \u{20AC}", Flags = 0x80000000,
                    Icon = star}, 0)
  T.eq(ts.AddButton{Module = "a", ButtonID = 1}, 0)
  T.eq(ts.AddButton{Module = "a", ButtonID = 3, Icon = he.block(8)}, 0)
  local bar = he.bar()
  T.eq(#bar, 3)
  local b = bar[1]
  T.eq(b.Module, "b")
  T.eq(b.ButtonID, 2)
  T.eq(b.Tooltip, "\u{1F600} and \u{20AC}")
  T.eq(b.Flags, 0x80000000)
  T.eq(b.Icon, star)
  T.eq(b.IconName, "star")
  T.eq(bar[2].Module, "a")
  T.eq(bar[2].Tooltip, nil)
  T.eq(bar[2].Icon, nil)
  T.eq(bar[3].ButtonID, 3)
  T.eq(type(bar[3].Icon), "userdata")
  T.eq(bar[3].IconName, nil, "not a host icon")
  T.eq(he.live_blocks() - base, 7, "descriptor and name each, one tooltip")
  he.reset()
  T.eq(#he.bar(), 0)
  T.eq(he.live_blocks(), base)
end)

T.case("listing the bar with exhausted host memory leaks nothing", function()
  he.reset()
  T.eq(ts.AddButton{Module = "m", ButtonID = 1, Tooltip = "tip"}, 0)
  local blocks = he.live_blocks()
  -- Each allocation in turn, the copies' and the conversions': an error,
  -- never a bar with a field missing.
  local n, ok, bar = 0
  repeat
    n = n + 1
    he.fail_allocation(n)
    ok, bar = pcall(he.bar)
    he.fail_allocation(0)
    T.eq(he.live_blocks(), blocks)
    if not ok then T.eq(bar, "not enough memory") end
  until ok
  T.eq(bar[1].Module, "m")
  T.eq(bar[1].Tooltip, "tip")
  T.truthy(n > 5, "the copies and both conversions failed in turn")
  fails_with("bad argument #1 to 'fail_allocation' (count must not be negative)", function() he.fail_allocation(-1) end)
  he.reset()
end)

T.case("an error while a copy is pushed comes out as it was raised", function()
  -- The C stack overflow, at each depth in turn: bar and last_descriptor
  -- push under a protected call of their own, so at some depth that inner
  -- call is the one that overflows. Compared with a function that makes the
  -- same calls through C (a protected call inside a protected call).
  he.reset()
  T.eq(ts.AddButton{Module = "m", ButtonID = 1, Tooltip = "t"}, 0)
  local function same_calls() local ok, err = pcall(type, 1); if not ok then error(err, 0) end end
  local function nest(n, f, ...)
    if n == 0 then
      local ok, err = pcall(f, ...)
      return ok and "ok" or "error: " .. tostring(err)
    end
    local ok, r = pcall(nest, n - 1, f, ...)
    return ok and r or "outer: " .. tostring(r)
  end
  local failed = 0
  for n = 0, 260 do
    local expected = nest(n, same_calls)
    if expected ~= "ok" then failed = failed + 1 end
    T.eq(nest(n, he.last_descriptor, "add"), expected, "last_descriptor at depth " .. n)
    T.eq(nest(n, he.bar), expected, "bar at depth " .. n)
  end
  T.truthy(failed > 0, "the stack overflowed")
  he.reset()
end)

T.case("clicks need a button on the bar", function()
  he.reset()
  fails_with("no button 5 of module 'm' on the bar", he.click, "m", 5)
  T.eq(ts.AddButton{Module = "m", ButtonID = 5}, 0)
  fails_with("no button 5 of module 'M' on the bar", he.click, "M", 5)
  fails_with("no button 6 of module 'm' on the bar", he.click, "m", 6)
  fails_with("bad argument #2 to 'click' (number expected, got no value)", function() he.click("m") end)
  local view = CustomButtonClickData(he.click("m", 5))
  T.eq(view.hContact, 0, "contact defaults to 0")
  T.eq(view.Flags, 0, "flags default to 0")
  he.reset()
end)

T.case("click records live until the state closes", function()
  he.reset()
  T.eq(ts.AddButton{Module = "kept", ButtonID = 1}, 0)
  local views = {}
  for i = 1, 20 do views[i] = CustomButtonClickData(he.click("kept", 1, i, i * 2)) end
  T.eq(ts.RemoveButton("kept", 1), 0)
  collectgarbage()
  collectgarbage()
  for i = 1, 20 do
    T.eq(views[i].Module, "kept")
    T.eq(views[i].hContact, i)
    T.eq(views[i].Flags, i * 2)
  end
end)

T.case("free-standing records and blocks", function()
  local r = he.record{Module = "x", ButtonID = -1, hContact = (1 << 32) + 1, Flags = 2}
  local view = CustomButtonClickData(r)
  T.eq(view.ButtonID, 0xFFFFFFFF)
  T.eq(view.hContact, 1)
  T.eq(view.Module, "x")
  fails_with("bad argument #1 to 'block' (size must not be negative)", function() he.block(-1) end)
  fails_with("bad argument #1 to 'record' (table expected, got string)", function() he.record("x") end)
end)

T.case("addresses of light and full userdata", function()
  local star, block = he.icon("star"), he.block(8)
  T.eq(math.type(he.address(star)), "integer")
  T.truthy(he.address(star) ~= 0 and he.address(block) ~= 0, "non-null addresses")
  T.eq(he.address(he.icon("star")), he.address(star), "one handle, one address")
  T.truthy(he.address(block) ~= he.address(he.block(8)), "two blocks, two addresses")
  T.eq(he.address(ts.AddButton(1)), 0, "the null light userdata")
  fails_with("bad argument #1 to 'address' (userdata expected, got table)", function() he.address({}) end)
  fails_with("bad argument #1 to 'address' (userdata expected, got no value)", function() he.address() end)
end)

T.finish()
