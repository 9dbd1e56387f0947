-- toolstrip: argument errors with their exact messages, and that no error
-- path -- bad fields, failing metamethods, exhausted host memory -- leaks
-- host memory or reaches a service.
local T = require "testlib"
local ts = require "toolstrip"
local he = require "hostemu"

-- Runs fn expecting an error containing `needle`; checks that no host block
-- was left behind and that no service saw a call.
local function fails_cleanly(needle, fn)
  he.reset()
  local blocks = he.live_blocks()
  local calls = he.calls("add") + he.calls("modify") + he.calls("remove")
  T.raises(needle, fn)
  T.eq(he.live_blocks(), blocks, "host blocks after: " .. needle)
  T.eq(he.calls("add") + he.calls("modify") + he.calls("remove"), calls, "service calls")
end

local bad_tables = {
  {{}, "string expected, got nil"},
  {{Module = true, ButtonID = 1}, "string expected, got boolean"},
  {{Module = {}, ButtonID = 1}, "string expected, got table"},
  {{Module = "m"}, "number expected, got nil"},
  {{Module = "m", ButtonID = 1.5}, "number has no integer representation"},
  {{Module = "m", ButtonID = 2^63}, "number has no integer representation"},
  {{Module = "m", ButtonID = "x"}, "number expected, got string"},
  {{Module = "m", ButtonID = "1.5"}, "number has no integer representation"},
  {{Module = "m", ButtonID = {}}, "number expected, got table"},
}

T.case("bad button tables name argument -1", function()
  for _, c in ipairs(bad_tables) do
    local t, why = c[1], c[2]
    fails_cleanly("bad argument #-1 to 'AddButton' (" .. why .. ")", function() local r = ts.AddButton(t) end)
    fails_cleanly("bad argument #-1 to 'ModifyButton' (" .. why .. ")", function() local r = ts.ModifyButton(t) end)
  end
end)

T.case("a second argument that is no button table fails", function()
  local t = {Module = "m", ButtonID = 1}
  fails_cleanly("attempt to index a number value", function() local r = ts.AddButton(t, 5) end)
  fails_cleanly("attempt to index a boolean value", function() local r = ts.ModifyButton(t, true) end)
  -- A string is indexed through the string metatable, which has no Module.
  fails_cleanly("bad argument #-1 to 'AddButton' (string expected, got nil)",
                function() local r = ts.AddButton(t, "text") end)
end)

T.case("an error raised while a later field is read leaks nothing", function()
  for _, key in ipairs{"Module", "ButtonID", "Flags", "Tooltip", "Icon"} do
    local t = setmetatable({}, {__index = function(_, k)
      if k == key then error("no " .. k .. " here") end
      return ({Module = "m", ButtonID = 1, Tooltip = "tip"})[k]
    end})
    fails_cleanly("no " .. key .. " here", function() local r = ts.AddButton(t) end)
    fails_cleanly("no " .. key .. " here", function() local r = ts.ModifyButton(t) end)
  end
end)

T.case("RemoveButton checks both arguments before copying", function()
  local cases = {
    {table.pack(), "bad argument #1 to 'RemoveButton' (string expected, got no value)"},
    {table.pack("m"), "bad argument #2 to 'RemoveButton' (number expected, got no value)"},
    {table.pack({}, 1), "bad argument #1 to 'RemoveButton' (string expected, got table)"},
    {table.pack(nil, 1), "bad argument #1 to 'RemoveButton' (string expected, got nil)"},
    {table.pack("m", 1.5), "bad argument #2 to 'RemoveButton' (number has no integer representation)"},
    {table.pack("m", "x"), "bad argument #2 to 'RemoveButton' (number expected, got string)"},
    {table.pack("m", nil), "bad argument #2 to 'RemoveButton' (number expected, got nil)"},
  }
  for _, c in ipairs(cases) do
    local args, needle = c[1], c[2]
    fails_cleanly(needle, function() local r = ts.RemoveButton(table.unpack(args, 1, args.n)) end)
  end
end)

T.case("exhausted host memory raises and leaks nothing", function()
  local t = {Module = "m", ButtonID = 1, Tooltip = "tip"}
  -- Allocations: the descriptor, the module name copy, the tooltip.
  for n = 1, 3 do
    he.fail_allocation(n)
    fails_cleanly("not enough memory", function() local r = ts.AddButton(t) end)
    he.fail_allocation(n)
    fails_cleanly("not enough memory", function() local r = ts.ModifyButton(t) end)
  end
  he.fail_allocation(1)
  fails_cleanly("not enough memory", function() local r = ts.RemoveButton("m", 1) end)
  he.fail_allocation(0)
end)

T.case("a service that runs out of memory reports it and leaks nothing", function()
  he.reset()
  T.eq(ts.AddButton{Module = "m", ButtonID = 1, Tooltip = "old"}, he.results.OK)
  local blocks = he.live_blocks()
  he.fail_allocation(4)  -- after the three of the descriptor: the host's tooltip copy
  T.eq(ts.ModifyButton{Module = "m", ButtonID = 1, Tooltip = "new"}, he.results.NO_MEMORY)
  he.fail_allocation(0)
  T.eq(he.live_blocks(), blocks)
  T.eq(he.bar()[1].Tooltip, "old")
  he.reset()
end)

T.finish()
