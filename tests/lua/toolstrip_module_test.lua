-- toolstrip: the module table, the global and metatable it installs, loading
-- it again, and the soft result for a non-table argument.
local T = require "testlib"
local ts = require "toolstrip"
local he = require "hostemu"

local sorted_keys = T.sorted_keys

-- A light userdata (no metatable) that stands for the null pointer.
local function is_null(p)
  return type(p) == "userdata" and debug.getmetatable(p) == nil and he.address(p) == 0
end

T.case("module table, global and view metatable", function()
  T.eq(sorted_keys(ts), "AddButton,ModifyButton,RemoveButton")
  T.eq(type(CustomButtonClickData), "function")
  T.eq(rawget(ts, "CustomButtonClickData"), nil)
  local mt = debug.getregistry().CustomButtonClickData
  T.eq(sorted_keys(mt), "__index,__name")
  T.eq(mt.__name, "CustomButtonClickData")
end)

T.case("loading again sets the global again and reuses the metatable", function()
  local mt = debug.getregistry().CustomButtonClickData
  local old_wrap = CustomButtonClickData
  local view = CustomButtonClickData(he.record{ButtonID = 3})
  CustomButtonClickData = nil
  mt.__index = nil
  package.loaded.toolstrip = nil
  local again = require "toolstrip"
  T.truthy(again ~= ts, "a new module table")
  T.eq(sorted_keys(again), "AddButton,ModifyButton,RemoveButton")
  T.eq(type(CustomButtonClickData), "function")
  T.eq(debug.getregistry().CustomButtonClickData, mt)
  T.eq(sorted_keys(mt), "__index,__name")
  T.eq(view.ButtonID, 3, "an older view reads through the new __index")
  T.eq(old_wrap(he.record{ButtonID = 4}).ButtonID, 4)
end)

T.case("a non-table argument gives a null light userdata and calls no service", function()
  local args = {table.pack("text"), table.pack(), table.pack(nil), table.pack(5), table.pack(true),
                table.pack("x", {Module = "m", ButtonID = 1})}
  for _, op in ipairs{"AddButton", "ModifyButton"} do
    for i, a in ipairs(args) do
      local calls = he.calls("add") + he.calls("modify")
      local blocks = he.live_blocks()
      local r = ts[op](table.unpack(a, 1, a.n))
      T.truthy(is_null(r), op .. " case " .. i .. " null light userdata")
      T.truthy(r, "counts as true")
      T.eq(CustomButtonClickData(r), nil, "a null pointer wraps to nil")
      T.eq(he.calls("add") + he.calls("modify"), calls, "service calls")
      T.eq(he.live_blocks(), blocks)
    end
  end
end)

T.finish()
