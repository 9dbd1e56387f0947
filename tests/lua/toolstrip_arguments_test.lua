-- toolstrip: the required fields and arguments with a value of every type
-- give the interpreter's standard argument error word for word, reach no
-- service, hold no host memory, and leave the module as usable as before.
-- (Numeric edge cases of the same checks are in toolstrip_errors_test.)
local T = require "testlib"
local ts = require "toolstrip"
local he = require "hostemu"
local treedoc = require "treedoc"

-- One value of every kind a script can pass, with the name the interpreter
-- gives its type in an argument error.
local function samples()
  return {
    { nil, "nil" },
    { true, "boolean" },
    { 7, "number" },
    { 2.5, "number" },
    { "text", "string" },
    { {}, "table" },
    { setmetatable({}, { __name = "Thing" }), "Thing" },
    { print, "function" },
    { coroutine.create(function() end), "thread" },
    { he.icon("icon"), "light userdata" },
    { io.stdout, "FILE*" },
    { he.block(16), "userdata" },
    { CustomButtonClickData(he.block(40)), "CustomButtonClickData" },
    { treedoc.Decode("[1]"), "JSON" },
  }
end

-- Strings and numbers are names; numbers with an integer value (also in
-- strings) are button ids.
local function accepted(check, value)
  local t = type(value)
  if t ~= "string" and t ~= "number" then return false end
  return check == "string" or math.tointeger(tonumber(value)) ~= nil
end

local function message(err)
  return tostring(err):match("^.-:%d+: (.*)$") or tostring(err)
end

local function service_calls()
  return he.calls("add") + he.calls("modify") + he.calls("remove")
end

-- Runs call, which must raise `expected` exactly, without a service call or
-- a host block left behind.
local function fails_with(expected, call, ...)
  collectgarbage()
  local blocks, calls = he.live_blocks(), service_calls()
  local ok, err = pcall(call, ...)
  T.eq(ok, false, expected)
  T.eq(message(err), expected)
  collectgarbage()
  T.eq(he.live_blocks(), blocks, "host blocks after: " .. expected)
  T.eq(service_calls(), calls, "service calls after: " .. expected)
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

local add = function(t) local r = ts.AddButton(t) end
local modify = function(t) local r = ts.ModifyButton(t) end
local remove = function(...) local r = ts.RemoveButton(...) end

T.case("Module and ButtonID of every type", function()
  he.reset()
  local fields = {
    { "Module", "string", function(v) return { Module = v, ButtonID = 1 } end },
    { "ButtonID", "number", function(v) return { Module = "m", ButtonID = v } end },
  }
  for _, f in ipairs(fields) do
    local field, check, button = f[1], f[2], f[3]
    for _, s in ipairs(samples()) do
      local value, type_name = s[1], s[2]
      if not accepted(check, value) then
        local why = check == "number" and type_name == "number" and "number has no integer representation"
                    or string.format("%s expected, got %s", check, type_name)
        fails_with("bad argument #-1 to 'AddButton' (" .. why .. ")", add, button(value))
        fails_with("bad argument #-1 to 'ModifyButton' (" .. why .. ")", modify, button(value))
      end
    end
    usable()
  end
end)

T.case("ButtonID values that are numbers without an integer form", function()
  for _, v in ipairs({ 0 / 0, 1 / 0, -1 / 0, -2^63 - 2^11, "1e100", "0x1p-1" }) do
    fails_with("bad argument #-1 to 'AddButton' (number has no integer representation)", add,
               { Module = "m", ButtonID = v })
  end
  usable()
end)

T.case("RemoveButton's two arguments of every type", function()
  he.reset()
  for _, s in ipairs(samples()) do
    local value, type_name = s[1], s[2]
    if not accepted("string", value) then
      fails_with("bad argument #1 to 'RemoveButton' (string expected, got " .. type_name .. ")", remove, value, 1)
      -- The first argument is checked first, whatever the second is.
      fails_with("bad argument #1 to 'RemoveButton' (string expected, got " .. type_name .. ")", remove, value, {})
    end
    if not accepted("number", value) then
      local why = type_name == "number" and "number has no integer representation"
                  or "number expected, got " .. type_name
      fails_with("bad argument #2 to 'RemoveButton' (" .. why .. ")", remove, "m", value)
    end
  end
  for _, v in ipairs({ 0 / 0, 1 / 0, 2^63 }) do
    fails_with("bad argument #2 to 'RemoveButton' (number has no integer representation)", remove, "m", v)
  end
  usable()
end)

T.case("the click view's __index with a first argument of every type", function()
  local mt = debug.getregistry().CustomButtonClickData
  local call = function(...) local r = mt.__index(...) end
  for _, s in ipairs(samples()) do
    local value, type_name = s[1], s[2]
    if type_name ~= "CustomButtonClickData" then
      fails_with("bad argument #1 to '__index' (CustomButtonClickData expected, got " .. type_name .. ")",
                 call, value, "Flags")
    end
  end
  fails_with("bad argument #1 to '__index' (CustomButtonClickData expected, got no value)", call)
  -- A real view still reads.
  local view = CustomButtonClickData(he.record{ Module = "m", ButtonID = 3, Flags = 5 })
  T.eq(mt.__index(view, "Flags"), 5)
  T.eq(view.ButtonID, 3)
  usable()
end)

T.finish()
