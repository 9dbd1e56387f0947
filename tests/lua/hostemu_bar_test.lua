-- hostemu: the emulated host's view of the bar, icon handles, simulated
-- clicks, the copies of what the services received, and its own checks.
local T = require "testlib"
local he = require "hostemu"
local ts = require "toolstrip"

T.case("before any call there is no last descriptor", function()
  for _, s in ipairs{"add", "modify", "remove"} do
    T.eq(he.calls(s), 0)
    T.eq(he.last_descriptor(s), nil)
  end
  T.raises("bad argument #1 to 'last_descriptor' (invalid option 'Add')",
           function() local r = he.last_descriptor("Add") end)
  T.raises("bad argument #1 to 'calls' (string expected, got no value)", function() local r = he.calls() end)
end)

T.case("result codes", function()
  local r = he.results
  T.eq(r.OK, 0)
  T.eq(r.DUPLICATE, 1)
  T.eq(r.NOT_FOUND, 2)
  T.eq(r.BAD_DESCRIPTOR, 3)
  T.eq(r.BAD_ARGUMENT, 4)
  T.eq(r.NO_MEMORY, 5)
end)

T.case("icon handles are stable per name", function()
  local a, b = he.icon("star"), he.icon("moon")
  T.eq(type(a), "userdata")
  T.truthy(a ~= b, "different names, different handles")
  collectgarbage()
  T.eq(he.icon("star"), a)
  T.raises("bad argument #1 to 'icon'", function() local r = he.icon({}) end)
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
  for n = 1, 2 do
    he.fail_allocation(n)
    T.raises("not enough memory", function() local r = he.bar() end)
    T.eq(he.live_blocks(), blocks)
  end
  he.fail_allocation(0)
  T.eq(he.bar()[1].Tooltip, "tip")
  he.reset()
end)

T.case("clicks need a button on the bar", function()
  he.reset()
  T.raises("no button 5 of module 'm' on the bar", function() local r = he.click("m", 5) end)
  T.eq(ts.AddButton{Module = "m", ButtonID = 5}, 0)
  T.raises("no button 5 of module 'M' on the bar", function() local r = he.click("M", 5) end)
  T.raises("no button 6 of module 'm' on the bar", function() local r = he.click("m", 6) end)
  T.raises("bad argument #2 to 'click'", function() local r = he.click("m") end)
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
  T.raises("bad argument #1 to 'block' (size must not be negative)", function() local b = he.block(-1) end)
  T.raises("bad argument #1 to 'record' (table expected", function() local b = he.record("x") end)
end)

T.finish()
