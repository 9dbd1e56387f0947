-- toolstrip: every byte of the descriptor that add, modify and remove hand to
-- the host, read back from the host's copy of what each service received.
local T = require "testlib"
local ts = require "toolstrip"
local he = require "hostemu"

local R = he.results
local ZERO12, ZERO8 = ("\0"):rep(12), ("\0"):rep(8)

local addr = he.address

-- Native-order UTF-16 bytes of a UTF-8 text: the host's tooltip form.
local function utf16(s)
  local out = {}
  for _, c in utf8.codes(s) do
    if c >= 0x10000 then
      c = c - 0x10000
      out[#out + 1] = string.pack("=I2I2", 0xD800 | (c >> 10), 0xDC00 | (c & 0x3FF))
    else
      out[#out + 1] = string.pack("=I2", c)
    end
  end
  return table.concat(out)
end

-- The latest descriptor a service got, field by field.
local function received(service)
  local bytes, module, tooltip = he.last_descriptor(service)
  T.eq(#bytes, 56, "descriptor size")
  local name_ptr, id, gap, tip_ptr, fixed, flags, icon, tail = string.unpack("=I8I4c12I8I4I4I8c8", bytes)
  return {
    name_ptr = name_ptr, ButtonID = id, gap = gap, tip_ptr = tip_ptr, fixed = fixed,
    Flags = flags, icon = icon, tail = tail, Module = module, Tooltip = tooltip,
  }
end

-- Checks a descriptor from add or modify against the expected fields
-- (Tooltip as UTF-8, nil for a null pointer; icon as an address).
local function check_filled(d, want)
  T.truthy(d.name_ptr ~= 0, "module name pointer set")
  T.eq(d.Module, want.Module, "module name text")
  T.eq(d.ButtonID, want.ButtonID, "button id")
  T.eq(d.gap, ZERO12, "bytes 12..23")
  if want.Tooltip == nil then
    T.eq(d.tip_ptr, 0, "tooltip pointer")
    T.eq(d.Tooltip, nil, "tooltip text")
  else
    T.truthy(d.tip_ptr ~= 0, "tooltip pointer set")
    T.eq(d.Tooltip, utf16(want.Tooltip), "tooltip text")
  end
  T.eq(d.fixed, 100, "fixed field")
  T.eq(d.Flags, want.Flags or 0, "flags")
  T.eq(d.icon, want.icon or 0, "icon handle")
  T.eq(d.tail, ZERO8, "bytes 48..55")
end

local function fresh_bar()
  he.reset()
  return he.live_blocks()
end

T.case("add hands over every field", function()
  fresh_bar()
  local icon = he.icon("star")
  local r = ts.AddButton{Module = "Mod", ButtonID = 42, Flags = 0x80000001,
                         Tooltip = "Tip \u{E9} \u{1F600}", Icon = icon}
  T.eq(r, R.OK)
  check_filled(received("add"), {Module = "Mod", ButtonID = 42, Flags = 0x80000001,
                                 Tooltip = "Tip \u{E9} \u{1F600}", icon = addr(icon)})
  T.eq(he.bar()[1].Tooltip, "Tip \u{E9} \u{1F600}")
end)

T.case("modify hands over every field and releases its descriptor", function()
  local base = fresh_bar()
  T.eq(ts.AddButton{Module = "Mod", ButtonID = 1}, R.OK)
  local with_one = he.live_blocks()
  local icon = he.icon("moon")
  T.eq(ts.ModifyButton{Module = "Mod", ButtonID = 1, Flags = 3, Tooltip = "new", Icon = icon}, R.OK)
  check_filled(received("modify"), {Module = "Mod", ButtonID = 1, Flags = 3, Tooltip = "new",
                                    icon = addr(icon)})
  T.eq(he.live_blocks(), with_one + 1, "the host's tooltip copy only")
  T.eq(ts.ModifyButton{Module = "Mod", ButtonID = 2, Tooltip = "x"}, R.NOT_FOUND)
  T.eq(he.live_blocks(), with_one + 1)
  he.reset()
  T.eq(he.live_blocks(), base)
end)

T.case("only Module and ButtonID: flags 0, null icon, 100, null tooltip", function()
  fresh_bar()
  T.eq(ts.AddButton{Module = "m", ButtonID = 1}, R.OK)
  check_filled(received("add"), {Module = "m", ButtonID = 1})
  T.eq(ts.ModifyButton{Module = "m", ButtonID = 1}, R.OK)
  check_filled(received("modify"), {Module = "m", ButtonID = 1})
end)

T.case("field conversions", function()
  local block = he.block(4)
  local cases = {
    {{Module = "m", ButtonID = (1 << 32) + 5}, {ButtonID = 5}},
    {{Module = "m", ButtonID = 2^32 + 5}, {ButtonID = 5}},
    {{Module = "m", ButtonID = -1}, {ButtonID = 0xFFFFFFFF}},
    {{Module = "m", ButtonID = 3.0}, {ButtonID = 3}},
    {{Module = "m", ButtonID = "12"}, {ButtonID = 12}},
    {{Module = "m", ButtonID = 1, Flags = 1.5}, {Flags = 0}},
    {{Module = "m", ButtonID = 1, Flags = 2.0}, {Flags = 2}},
    {{Module = "m", ButtonID = 1, Flags = "7"}, {Flags = 7}},
    {{Module = "m", ButtonID = 1, Flags = "x"}, {Flags = 0}},
    {{Module = "m", ButtonID = 1, Flags = true}, {Flags = 0}},
    {{Module = "m", ButtonID = 1, Flags = -1}, {Flags = 0xFFFFFFFF}},
    {{Module = "m", ButtonID = 1, Flags = (1 << 32) + 3}, {Flags = 3}},
    {{Module = "m", ButtonID = 1, Flags = 2^32 + 3}, {Flags = 3}},
    {{Module = 7, ButtonID = 1}, {Module = "7"}},
    {{Module = 1.5, ButtonID = 1}, {Module = "1.5"}},
    {{Module = "ab\0c", ButtonID = 1}, {Module = "ab"}},
    {{Module = "m", ButtonID = 1, Tooltip = 12}, {Tooltip = "12"}},
    {{Module = "m", ButtonID = 1, Tooltip = ""}, {Tooltip = ""}},
    {{Module = "m", ButtonID = 1, Tooltip = true}, {}},
    {{Module = "m", ButtonID = 1, Tooltip = {}}, {}},
    {{Module = "m", ButtonID = 1, Icon = block}, {icon = addr(block)}},
    {{Module = "m", ButtonID = 1, Icon = "icon"}, {}},
    {{Module = "m", ButtonID = 1, Icon = 5}, {}},
  }
  for i, c in ipairs(cases) do
    local input, want = c[1], c[2]
    want.Module = want.Module or "m"
    want.ButtonID = want.ButtonID or 1
    for _, op in ipairs{"add", "modify"} do
      fresh_bar()
      if op == "add" then
        T.eq(ts.AddButton(input), R.OK, "case " .. i)
      else
        ts.ModifyButton(input)
      end
      local ok, err = pcall(check_filled, received(op), want)
      if not ok then error(op .. " case " .. i .. ": " .. err, 0) end
    end
  end
  he.reset()
end)

T.case("fields may come from __index", function()
  fresh_bar()
  local t = setmetatable({Module = "m"}, {__index = {ButtonID = 9}})
  T.eq(ts.AddButton(t), R.OK)
  check_filled(received("add"), {Module = "m", ButtonID = 9})
  local seen = {}
  local proxy = setmetatable({}, {__index = function(_, k)
    seen[#seen + 1] = k
    return ({Module = "p", ButtonID = 4, Flags = 6, Tooltip = "t"})[k]
  end})
  T.eq(ts.ModifyButton(proxy), R.NOT_FOUND)
  check_filled(received("modify"), {Module = "p", ButtonID = 4, Flags = 6, Tooltip = "t"})
  T.eq(table.concat(seen, ","), "Module,ButtonID,Flags,Tooltip,Icon", "fields read in order")
  he.reset()
end)

T.case("with a second argument the fields come from it", function()
  fresh_bar()
  T.eq(ts.AddButton({Module = "first", ButtonID = 1}, {Module = "second", ButtonID = 2}), R.OK)
  check_filled(received("add"), {Module = "second", ButtonID = 2})
  ts.ModifyButton({Module = "first", ButtonID = 1}, {Module = "second", ButtonID = 2, Flags = 1})
  check_filled(received("modify"), {Module = "second", ButtonID = 2, Flags = 1})
  T.eq(he.bar()[1].Module, "second")
  he.reset()
end)

T.case("remove hands over only the key, in a zeroed record", function()
  local base = fresh_bar()
  T.eq(ts.AddButton{Module = "m", ButtonID = 5, Tooltip = "t", Flags = 1, Icon = he.icon("i")}, R.OK)
  T.eq(ts.RemoveButton("m", 2^32 + 5), R.OK)
  local d = received("remove")
  T.truthy(d.name_ptr ~= 0, "module name pointer set")
  T.eq(d.Module, "m")
  T.eq(d.ButtonID, 5)
  T.eq(d.gap, ZERO12)
  T.eq(d.tip_ptr, 0)
  T.eq(d.fixed, 0, "fixed field")
  T.eq(d.Flags, 0)
  T.eq(d.icon, 0)
  T.eq(d.tail, ZERO8)
  T.eq(he.live_blocks(), base)
  T.eq(ts.RemoveButton(7, "3"), R.NOT_FOUND)
  T.eq(received("remove").Module, "7")
  T.eq(received("remove").ButtonID, 3)
  T.eq(he.live_blocks(), base)
end)

T.case("service results come back unchanged", function()
  fresh_bar()
  T.eq(ts.AddButton{Module = "m", ButtonID = 1}, R.OK)
  T.eq(ts.AddButton{Module = "m", ButtonID = 1}, R.DUPLICATE)
  T.eq(ts.AddButton{Module = "M", ButtonID = 1}, R.OK)
  T.eq(ts.ModifyButton{Module = "m", ButtonID = 2}, R.NOT_FOUND)
  T.eq(ts.ModifyButton{Module = "m", ButtonID = 1}, R.OK)
  T.eq(ts.RemoveButton("m", 1), R.OK)
  T.eq(ts.RemoveButton("m", 1), R.NOT_FOUND)
  T.eq(math.type(ts.RemoveButton("m", 1)), "integer")
  he.reset()
end)

T.finish()
