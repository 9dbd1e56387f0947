-- toolstrip: the "CustomButtonClickData" view -- what it wraps, its keys and
-- their values, and how long the memory it reads stays alive.
local T = require "testlib"
local ts = require "toolstrip"
local he = require "hostemu"

local wrap = CustomButtonClickData

T.case("values without a usable pointer give nil", function()
  local args = {table.pack(), table.pack(nil), table.pack(0), table.pack("text"), table.pack({}),
                table.pack(true), table.pack(print), table.pack(coroutine.create(print))}
  for i, a in ipairs(args) do T.eq(wrap(table.unpack(a, 1, a.n)), nil, "case " .. i) end
end)

T.case("a full userdata smaller than a click record gives nil", function()
  T.eq(wrap(he.block(0)), nil)
  T.eq(wrap(he.block(39)), nil)
  T.eq(wrap(io.stdout), nil)
  local view = wrap(he.record{ButtonID = 1})
  T.eq(wrap(view), nil, "a view is no record")
  T.truthy(wrap(he.block(40)), "a block of record size is a view")
end)

T.case("a clicked button reads back through the view", function()
  he.reset()
  T.eq(ts.AddButton{Module = "Mod \u{E9}", ButtonID = 0xFFFFFFFF}, 0)
  local p = he.click("Mod \u{E9}", 0xFFFFFFFF, 0x80000000, 0xFFFFFFFF)
  T.eq(type(p), "userdata")
  local view = wrap(p)
  T.eq(getmetatable(view), debug.getregistry().CustomButtonClickData)
  T.eq(view.Module, "Mod \u{E9}")
  T.eq(view.ButtonID, 0xFFFFFFFF)
  T.eq(view.hContact, 0x80000000, "top bit set reads positive")
  T.eq(view.Flags, 0xFFFFFFFF)
  T.eq(debug.getuservalue(view), nil, "a light userdata is not kept")
  he.reset()
end)

T.case("an all-zero record reads zeros and no module", function()
  for _, view in ipairs{wrap(he.block(40)), wrap(he.record{})} do
    T.eq(view.ButtonID, 0)
    T.eq(view.hContact, 0)
    T.eq(view.Flags, 0)
    T.eq(view.Module, nil)
  end
end)

T.case("keys match exactly; other keys read nil", function()
  local view = wrap(he.record{Module = "m", ButtonID = 1, hContact = 2, Flags = 3})
  local keys = {"module", "MODULE", "buttonid", "hcontact", "HContact", "flags", "Module ", "Modul",
                "", "1", 1, 2.5, true, false, {}, print, view}
  for _, k in ipairs(keys) do T.eq(view[k], nil, "key " .. tostring(k)) end
  T.eq(view[nil], nil)
  T.eq(view.Module, "m")
end)

T.case("Module is a new host copy on every read, released at once", function()
  local view = wrap(he.record{Module = "name", ButtonID = 1})
  local blocks = he.live_blocks()
  local first, second = view.Module, view.Module
  T.eq(first, "name")
  T.eq(second, "name")
  T.eq(he.live_blocks(), blocks)
  he.fail_allocation(1)
  T.raises("not enough memory", function() return view.Module end)
  he.fail_allocation(0)
  T.eq(he.live_blocks(), blocks)
  T.eq(view.ButtonID, 1, "numbers need no host memory")
end)

T.case("a view keeps its full userdata alive", function()
  local view
  do
    local record = he.record{Module = "kept", ButtonID = 5, hContact = 6, Flags = 7}
    view = wrap(record)
    T.eq(debug.getuservalue(view), record)
  end
  for _ = 1, 3 do
    he.record{Module = "other", ButtonID = 99}
    collectgarbage()
  end
  T.eq(view.Module, "kept")
  T.eq(view.ButtonID, 5)
  T.eq(view.hContact, 6)
  T.eq(view.Flags, 7)
end)

T.case("a view reads the record at every access", function()
  he.reset()
  T.eq(ts.AddButton{Module = "m", ButtonID = 1}, 0)
  local p = he.click("m", 1, 10, 20)
  local a, b = wrap(p), wrap(p)
  T.truthy(a ~= b, "each call makes a new view")
  T.eq(a.hContact, 10)
  T.eq(b.Flags, 20)
  he.reset()
  T.eq(a.Module, "m", "the click record outlives the button")
end)

T.case("views are read-only and __index checks its view", function()
  local view = wrap(he.record{ButtonID = 1})
  T.raises("attempt to index a CustomButtonClickData value", function() view.Flags = 1 end)
  T.raises("attempt to index", function() view.Other = 1 end)
  local index = getmetatable(view).__index
  T.raises("bad argument #1", function() return index(he.block(40), "Flags") end)
  T.raises("CustomButtonClickData expected, got userdata", function() return index(he.block(40), "Flags") end)
  T.raises("CustomButtonClickData expected, got no value", function() return index() end)
  -- A userdata given the view's metatable is no view: its bytes are not read
  -- as a record's address.
  for _, other in ipairs({ io.stdout, he.block(8), he.block(16), he.block(40) }) do
    local was = debug.getmetatable(other)
    debug.setmetatable(other, getmetatable(view))
    local ok, err = pcall(function() return other.ButtonID end)
    debug.setmetatable(other, was)
    T.eq(ok, false, "a foreign userdata refused")
    T.truthy(tostring(err):find("CustomButtonClickData expected, got userdata", 1, true), tostring(err))
  end
  T.eq(index(view, "ButtonID"), 1)
  T.eq(getmetatable(view).__gc, nil)
  T.eq(getmetatable(view).__newindex, nil)
end)

T.finish()
