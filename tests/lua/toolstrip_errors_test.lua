-- toolstrip: bad arguments and bad fields give the interpreter's standard
-- argument error word for word, and no error path -- a bad value, a failing
-- metamethod, exhausted host memory -- reaches a service, holds host memory
-- or leaves the module less usable than before.
local T = require "testlib"
local ts = require "toolstrip"
local he = require "hostemu"

local fails_with = T.fails_with

-- Strings and numbers are names; numbers with an integer value (also in
-- strings) are button ids.
local function accepted(check, value)
  local t = type(value)
  if t ~= "string" and t ~= "number" then return false end
  return check == "string" or math.tointeger(tonumber(value)) ~= nil
end

-- The module still puts up, changes and takes down a button.
local function usable()
  he.reset()
  T.eq(ts.AddButton{ Module = "ok", ButtonID = 1, Tooltip = "tip" }, he.results.OK)
  T.eq(ts.ModifyButton{ Module = "ok", ButtonID = 1, Tooltip = "new" }, he.results.OK)
  T.eq(he.bar()[1].Tooltip, "new")
  T.eq(ts.RemoveButton("ok", 1), he.results.OK)
  T.eq(#he.bar(), 0)
  he.reset()
end

-- Plain calls (no tail calls), so that the interpreter names the function
-- in the message as it does for a script's call.
local function add(...) ts.AddButton(...) end
local function modify(...) ts.ModifyButton(...) end
local function remove(...) ts.RemoveButton(...) end

-- The message for a value of type `type_name` where a `check` is expected.
local function why(check, type_name)
  if check == "number" and type_name == "number" then return "number has no integer representation" end
  return string.format("%s expected, got %s", check, type_name)
end

T.case("Module and ButtonID of every type", function()
  he.reset()
  local fields = {
    { "string", function(v) return { Module = v, ButtonID = 1 } end },
    { "number", function(v) return { Module = "m", ButtonID = v } end },
  }
  for _, f in ipairs(fields) do
    local check, button = f[1], f[2]
    for _, s in ipairs(T.samples()) do
      local value, type_name = s[1], s[2]
      if not accepted(check, value) then
        fails_with("bad argument #-1 to 'AddButton' (" .. why(check, type_name) .. ")", add, button(value))
        fails_with("bad argument #-1 to 'ModifyButton' (" .. why(check, type_name) .. ")", modify, button(value))
      end
    end
    usable()
  end
end)

T.case("ButtonID values that are numbers without an integer form", function()
  for _, v in ipairs({ 0 / 0, 1 / 0, -1 / 0, 2^63, -2^63 - 2^11, "1.5", "1e100", "0x1p-1" }) do
    local button = { Module = "m", ButtonID = v }
    fails_with("bad argument #-1 to 'AddButton' (number has no integer representation)", add, button)
    fails_with("bad argument #-1 to 'ModifyButton' (number has no integer representation)", modify, button)
  end
  usable()
end)

T.case("RemoveButton's two arguments of every type", function()
  he.reset()
  for _, s in ipairs(T.samples()) do
    local value, type_name = s[1], s[2]
    if not accepted("string", value) then
      fails_with("bad argument #1 to 'RemoveButton' (" .. why("string", type_name) .. ")", remove, value, 1)
      -- The first argument is checked first, whatever the second is.
      fails_with("bad argument #1 to 'RemoveButton' (" .. why("string", type_name) .. ")", remove, value, {})
    end
    if not accepted("number", value) then
      fails_with("bad argument #2 to 'RemoveButton' (" .. why("number", type_name) .. ")", remove, "m", value)
    end
  end
  for _, v in ipairs({ 0 / 0, 1 / 0, 2^63 }) do
    fails_with("bad argument #2 to 'RemoveButton' (number has no integer representation)", remove, "m", v)
  end
  fails_with("bad argument #1 to 'RemoveButton' (string expected, got no value)", remove)
  fails_with("bad argument #2 to 'RemoveButton' (number expected, got no value)", remove, "m")
  usable()
end)

T.case("a second argument that is no button table fails", function()
  local t = { Module = "m", ButtonID = 1 }
  fails_with("attempt to index a number value", add, t, 5)
  fails_with("attempt to index a boolean value", modify, t, true)
  -- A string is indexed through the string metatable, which has no Module.
  fails_with("bad argument #-1 to 'AddButton' (string expected, got nil)", add, t, "text")
  usable()
end)

T.case("an error raised while a field is read leaks nothing", function()
  for _, key in ipairs{ "Module", "ButtonID", "Flags", "Tooltip", "Icon" } do
    local t = setmetatable({}, { __index = function(_, k)
      if k == key then error("no " .. k .. " here") end
      return ({ Module = "m", ButtonID = 1, Tooltip = "tip" })[k]
    end })
    fails_with("no " .. key .. " here", add, t)
    fails_with("no " .. key .. " here", modify, t)
  end
  usable()
end)

-- The bar as text: module, id, tooltip and flags of each button in order.
local function bar_text()
  local lines = {}
  for i, b in ipairs(he.bar()) do
    lines[i] = string.format("%s/%s/%s/%s", b.Module, b.ButtonID, b.Tooltip, b.Flags)
  end
  return table.concat(lines, "\n")
end

-- Runs call() with the n-th host allocation from now failing, for n = 1, 2,
-- ... until it returns OK, whichever allocations it makes and in whatever
-- order (the fault sweeps of faults_test go through the same points; this
-- checks what they do not: the exact outcome). A failure in the module
-- raises exactly "not enough memory" before any service is called; one in a
-- service comes back as its NO_MEMORY result. Either way the bar is as it
-- was and no host block is left. Returns the number of runs that raised and
-- of those that reported NO_MEMORY.
local function each_host_allocation_failing(call)
  local raised, reported = 0, 0
  for n = 1, 100 do
    T.settle()
    local blocks, calls, bar = he.live_blocks(), he.calls("add") + he.calls("modify") + he.calls("remove"), bar_text()
    he.fail_allocation(n)
    local ok, result = pcall(call)
    he.fail_allocation(0)
    if ok and result == he.results.OK then return raised, reported end
    if ok then
      T.eq(result, he.results.NO_MEMORY, "result with allocation " .. n .. " failing")
      reported = reported + 1
    else
      T.eq(T.message(result), "not enough memory", "error with allocation " .. n .. " failing")
      T.eq(he.calls("add") + he.calls("modify") + he.calls("remove"), calls, "service calls after a raise")
      raised = raised + 1
    end
    T.settle()
    T.eq(he.live_blocks(), blocks, "host blocks with allocation " .. n .. " failing")
    T.eq(bar_text(), bar, "the bar with allocation " .. n .. " failing")
  end
  error("the call still fails with its 100th host allocation failing")
end

T.case("exhausted host memory at any allocation of a call raises or is reported, and leaks nothing", function()
  he.reset()
  local t = { Module = "m", ButtonID = 1, Tooltip = "tip" }
  -- Each sweep ends with the call done; the next call starts from there.
  -- ModifyButton's service allocates its copy of the tooltip.
  local steps = {
    { "AddButton", function() return ts.AddButton(t) end, false },
    { "ModifyButton", function() return ts.ModifyButton{ Module = "m", ButtonID = 1, Tooltip = "new" } end, true },
    { "RemoveButton", function() return ts.RemoveButton("m", 1) end, false },
  }
  for _, step in ipairs(steps) do
    local raised, reported = each_host_allocation_failing(step[2])
    T.truthy(raised > 0, step[1] .. ": a failure in the module")
    if step[3] then T.truthy(reported > 0, step[1] .. ": a failure in the service") end
  end
  T.eq(#he.bar(), 0)
  usable()
end)

T.case("the click view's __index with a first argument of every type", function()
  local mt = debug.getregistry().CustomButtonClickData
  local function index(...) mt.__index(...) end
  for _, s in ipairs(T.samples()) do
    local value, type_name = s[1], s[2]
    if type_name ~= "CustomButtonClickData" then
      fails_with("bad argument #1 to '__index' (CustomButtonClickData expected, got " .. type_name .. ")",
                 index, value, "Flags")
    end
  end
  fails_with("bad argument #1 to '__index' (CustomButtonClickData expected, got no value)", index)
  -- A real view still reads.
  local view = CustomButtonClickData(he.record{ Module = "m", ButtonID = 3, Flags = 5 })
  T.eq(mt.__index(view, "Flags"), 5)
  T.eq(view.ButtonID, 3)
  usable()
end)

T.finish()
